"""Drives every function of the module from eight threads at once, from its first use on: streams
received with recv and recv_many (one of them shared by every thread), the probe, the lexicon with the
small model, scoring and mining with hostile patterns and small budgets, command batches, a signal
handler that itself calls the module every few milliseconds, and forks. ThreadSanitizer does not
follow a child of a multi-threaded fork (it ends one that starts threads, and one may spin in its
runtime): the children leave at once, so the forks show the parent's side, its fork handlers taking and
letting go the locks while the threads work, and a child that does not end soon is killed. Run under
ThreadSanitizer by scripts/tsan.sh; the fork tests of the suite use the children."""
import json
import warnings
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
from pathlib import Path

TESTS = Path(__file__).resolve().parents[1]
DATA = TESTS / "data"
cache = tempfile.mkdtemp(prefix="lumetra-tsan-")
model_dir = Path(cache) / "lumetra" / "udpipe"
model_dir.mkdir(parents=True)
shutil.copyfile(DATA / "udpipe" / "english-ewt-small.udpipe", model_dir / "english-ewt-ud-2.5-191206.udpipe")
os.environ["XDG_CACHE_HOME"] = cache

import _lumcore  # noqa: E402  (after the cache folder is set)

PATHS = [(str(p), float(i)) for i, p in enumerate(sorted((DATA / "transcripts").glob("*.jsonl")))]
SHORT = (DATA / "transcripts" / "short.jsonl").read_bytes()
HOSTILE = json.dumps({"stages": [
    {"kind": "FrustrationShortCircuit", "groups": [["nested", "(?:a+)+$"], ["g", "(?:\\Gq)?x"]], "score": 1},
    {"kind": "MildIrritationDemote", "trigger_groups": [["why", "\\bwhy\\b"]], "hostile_groups": [],
     "from_score": 2, "to_score": 1, "hostile_floor": 3}]})
MINING = json.dumps({
    "detectors": ["transcript_message", "exit_plan_rejection", "plan_reentry", "denial", "interrupt",
                  "review_comment", "ask_user_question"],
    "reentry_lookback": 10, "edit_tools": ["Edit", "Write"], "plan_tools": ["ExitPlanMode"],
    "denial_excluded_tools": [], "provenance": {"subagent_tools": ["Task"]},
    "user_message": {"stages": [{"kind": "Base", "band": 0.6, "reason": "base"}]},
    "calibrated": {"stages": []},
    "review": {"surfaces": ["typed", "surfaced"],
               "regex_formats": [{"name": "r", "multiline": True, "groups": [["r", "^([\\w./-]+):(\\d+): (.*)$"]],
                                  "file_group": 1, "line_start_group": 2, "comment_groups": [3]}]}})
start = threading.Barrier(9)
shared = None


def on_usr1(signum, frame):
    _lumcore.lexicon_polarity("good")
    _lumcore.command_prefixes(["sudo make"])


def drain(stream, many):
    while True:
        got = stream.recv_many(3) if many else stream.recv()
        if not got:
            return


def work(i):
    global shared
    start.wait()
    for round_ in range(3):
        kind = (i + round_) % 6
        if kind == 0:
            drain(_lumcore.stream_parse(PATHS, 2), many=i % 2 == 0)
        elif kind == 1:
            _lumcore.session_activity_probe(PATHS[i % len(PATHS)][0])
        elif kind == 2:
            _lumcore.lexicon_has_hit("I hated the failing tests", 2, True)
            _lumcore.score_post_process(HOSTILE, [["why again", "a" * 3000 + "!"]], [2])
        elif kind == 3:
            _lumcore.score_short_circuit(HOSTILE, [["a" * 20000 + "!", "q" * 100]])
        elif kind == 4:
            _lumcore.mine_signals(SHORT, MINING)
        else:
            _lumcore.command_prefixes(["git status && npm run build | tee log"] * (8 + i) + ["ls && " * 5000])
        if shared is not None:
            drain(shared, many=True)


def fork_now():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    for _ in range(1000):
        if os.waitpid(pid, os.WNOHANG)[0]:
            return
        threading.Event().wait(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads is the point
signal.signal(signal.SIGUSR1, on_usr1)
sys.setswitchinterval(1e-6)
threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
shared = _lumcore.stream_parse(PATHS, 4)
start.wait()
rng = random.Random(7)
for n in range(60):
    threading.Event().wait(rng.uniform(0.001, 0.02))
    os.kill(os.getpid(), signal.SIGUSR1)
    if n % 20 == 10:
        fork_now()
for t in threads:
    t.join()
drain(shared, many=False)
shutil.rmtree(cache, ignore_errors=True)
