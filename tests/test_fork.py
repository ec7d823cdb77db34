"""Process-wide state under pressure: the model classes imported while Python code runs on the same
thread, and a child forked while other threads of the parent make their first calls.

Each scenario runs in fresh interpreters (the module's process-wide state starts empty there) with a
time-out, so that a hang fails the test instead of stalling the suite.
"""
import json
import subprocess
import textwrap

import pytest

from entries import assistant, text, user, write
from isolated import RecordingProxy, SMALL_MODEL, cache_with_model, fresh_argv, fresh_env, isolated_env
from transcripts import TRANSCRIPTS


def run_script(script, *args, env=None, base_env=None, timeout=30):
    """Starts the script (dedented) in a fresh interpreter, in the environment of fresh_env; give it
    to finish()."""
    proc = subprocess.Popen(fresh_argv(script, *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=fresh_env(env, base_env))
    proc.deadline = timeout
    return proc


def finish(proc):
    """(exit code, stdout, stderr); the exit code is None when the script did not end in time."""
    try:
        out, err = proc.communicate(timeout=proc.deadline)
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return None, out, err


# --- the model classes are imported with no lock of the module held ---


def test_a_signal_handler_that_receives_during_the_class_import(tmp_path):
    # The first conversion imports `lumetra.models`; a finder raises SIGUSR1 as the import looks the
    # module up, and the handler receives from a second stream, which converts on the same thread in
    # the middle of that import. Both receives return, with the same classes.
    path = write(tmp_path, "small.jsonl", user("hello"), assistant([text("hi")]))
    rc, out, err = finish(run_script("""
        import importlib.abc, os, signal, sys, _lumcore
        assert "lumetra.models" not in sys.modules
        first, second = (_lumcore.stream_parse([(sys.argv[1], 1.0)], 1) for _ in range(2))
        inner = []
        def handler(signum, frame):
            inner.append(second.recv())
        signal.signal(signal.SIGUSR1, handler)
        class Finder(importlib.abc.MetaPathFinder):
            fired = False
            def find_spec(self, name, path=None, target=None):
                if name == "lumetra.models" and not Finder.fired:
                    Finder.fired = True
                    os.kill(os.getpid(), signal.SIGUSR1)
                return None
        sys.meta_path.insert(0, Finder())
        outer = first.recv()
        print(Finder.fired, len(inner), [type(e).__name__ for e in outer[2]],
              [type(a) is type(b) for a, b in zip(outer[2], inner[0][2])])
    """, path, timeout=20))
    assert rc is not None, "the first recv never returned (a lock held over the import)\n" + err
    assert rc == 0, err
    assert out.split("\n")[0] == "True 1 ['UserEvent', 'AssistantEvent'] [True, True]"


# The end of a script that forks while a thread imports `lumetra.models`: `finder` goes first in
# sys.meta_path, a thread's first receive imports the module through it, and the main thread forks
# once `started` is set. The child runs child() under a time-out (SIGALRM ends a hung child); the
# parent waits for the child and the thread.
FORK_DURING_A_THREADS_IMPORT = """
sys.meta_path.insert(0, finder)
stream = _lumcore.stream_parse([(sys.argv[1], 1.0)], 1)
thread = threading.Thread(target=lambda: print("thread", len(stream.recv()[2]), flush=True))
thread.start()
started.wait()
pid = os.fork()
if pid == 0:
    signal.alarm(10)
    child()
    os._exit(0)
_, status = os.waitpid(pid, 0)
thread.join()
print("child exit", os.waitstatus_to_exitcode(status))
"""


def fork_during_a_threads_import(script, path):
    """(exit code, stdout, stderr) of `script` (dedented) followed by FORK_DURING_A_THREADS_IMPORT."""
    return finish(run_script(textwrap.dedent(script) + FORK_DURING_A_THREADS_IMPORT, path, timeout=30))


def test_a_fork_while_another_thread_imports_the_model_classes(tmp_path):
    # A thread's first receive imports `lumetra.models`, slowly (a finder sleeps as the import looks
    # the module up); the main thread forks in the middle of it. The fork waits for that import, and
    # the child converts as the parent does instead of waiting for a thread it does not have.
    path = write(tmp_path, "small.jsonl", user("hello"), assistant([text("hi")]))
    rc, out, err = fork_during_a_threads_import("""
        import importlib.abc, os, signal, sys, threading, time, _lumcore
        started = threading.Event()
        class SlowFinder(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "lumetra.models" and threading.current_thread() is not threading.main_thread():
                    started.set()
                    time.sleep(0.5)
                return None
        finder = SlowFinder()
        def child():
            print("child", len(_lumcore.stream_parse([(sys.argv[1], 1.0)], 1).recv()[2]), flush=True)
    """, path)
    assert rc == 0, err
    assert sorted(out.splitlines()) == ["child 2", "child exit 0", "thread 2"]


def test_a_fork_whose_hooks_hold_what_another_threads_import_waits_for(tmp_path):
    # `logging`, imported after the module, has its before-fork hook run first: it takes logging's
    # lock. A thread's first receive imports `lumetra.models` through a loader that logs before it
    # runs the module, once the fork is under way (`forking`, set by a hook that runs after
    # logging's), so that import waits for that lock, which the forking thread holds until the fork is
    # done. The parent's fork returns all the same; the parent's receive ends once the lock is let go;
    # in the child, what needs the lost import raises ImportError at once, the rest works.
    path = write(tmp_path, "small.jsonl", user("hello"), assistant([text("hi")]))
    rc, out, err = fork_during_a_threads_import("""
        import importlib.abc, importlib.machinery, json, os, signal, sys, threading, _lumcore
        started, forking = threading.Event(), threading.Event()
        os.register_at_fork(before=forking.set)
        import logging
        logging.basicConfig(stream=sys.stderr, level=logging.INFO)
        class LoggingLoader(importlib.abc.Loader):
            def __init__(self, inner):
                self.inner = inner
            def create_module(self, spec):
                return self.inner.create_module(spec)
            def exec_module(self, module):
                if threading.current_thread() is not threading.main_thread():
                    started.set()
                    forking.wait(timeout=20)
                    logging.getLogger("loader").info("loading %s", module.__name__)
                self.inner.exec_module(module)
        class LoggingFinder(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name != "lumetra.models":
                    return None
                spec = importlib.machinery.PathFinder.find_spec(name, path)
                spec.loader = LoggingLoader(spec.loader)
                return spec
        finder = LoggingFinder()
        def child():
            envelope = json.dumps([{"type": "result", "modelUsage": {}, "permission_denials": [],
                                    "total_cost_usd": 0, "num_turns": 1, "is_error": False, "session_id": "s",
                                    "usage": {"input_tokens": 1, "output_tokens": 1, "cache_read_input_tokens": 0,
                                              "cache_creation_input_tokens": 0}}])
            try:
                _lumcore.parse_print_result(envelope.encode())
                print("child converted", flush=True)
            except ImportError as e:
                print("child ImportError", "lumetra.models" in str(e), flush=True)
            print("child", _lumcore.command_prefixes(["git status"]), flush=True)
    """, path)
    assert rc is not None, "os.fork never returned in the parent\n" + err
    assert rc == 0, err
    assert sorted(out.splitlines()) == ["child ImportError True", "child [['git status']]", "child exit 0",
                                        "thread 2"]


# --- a fork while the parent's other threads make their first calls ---

# The parent: eight threads make their first calls at once, the main thread forks `delay` seconds
# after they start. The child runs every function in turn, each under its own time-out (faulthandler
# ends a hung child with its traceback), and prints what each gave; the parent, once its threads are
# done, runs the same steps, so that the child's answers can be compared with the parent's.
FORK_SCRIPT = r"""
import faulthandler, glob, json, os, sys, threading, time
import _lumcore

folder, delay, call_timeout = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
paths = sorted(glob.glob(os.path.join(folder, "*.jsonl")))
small = [p for p in paths if os.path.getsize(p) < 300_000][:2]
raw = open(small[0], "rb").read()
commands = ["git -C repo status && npm run build | tee log", "sudo -E env A=1 cargo +nightly build"] * 400
score_spec = json.dumps({"stages": [
    {"kind": "PositiveClamp", "from_score": 3, "to_score": 2, "max_words": 4, "positive_floor": 2},
    {"kind": "MildIrritationDemote", "trigger_groups": [["why", "\\bwhy\\b"]], "ignore_case": True,
     "hostile_groups": [["insult", "\\bidiot\\b"]], "from_score": 2, "to_score": 1, "hostile_floor": 3}]})
buckets = [["thanks, great"], ["ok"], ["why again"], ["this is garbage"]]
mining_spec = json.dumps({
    "detectors": ["transcript_message", "exit_plan_rejection", "plan_reentry", "denial", "interrupt",
                  "review_comment", "ask_user_question"],
    "reentry_lookback": 10, "edit_tools": ["Edit", "Write"], "plan_tools": ["ExitPlanMode"],
    "denial_excluded_tools": [], "provenance": {"subagent_tools": ["Task"]},
    "user_message": {"stages": [{"kind": "Base", "band": 0.6, "reason": "base"}]},
    "calibrated": {"stages": []}, "review": {}})

def drain(files):
    s = _lumcore.stream_parse([(p, float(i)) for i, p in enumerate(files)], 4)
    got = {}
    while (r := s.recv()) is not None:
        got[os.path.basename(r[0])] = len(r[2])
    return sorted(got.items())

STEPS = [
    ("command_prefixes", lambda: _lumcore.command_prefixes(commands[:2] * 50)[:2]),
    ("stream", lambda: drain(small)),
    ("lexicon_has_hit", lambda: [_lumcore.lexicon_has_hit("This is garbage", 3, True),
                                 _lumcore.lexicon_has_hit("Great work", 2, False)]),
    ("score_post_process", lambda: _lumcore.score_post_process(score_spec, buckets, [3, 3, 3, 3])),
    ("mine_signals", lambda: len(_lumcore.mine_signals(raw, mining_spec))),
    ("session_activity_probe", lambda: sorted(_lumcore.session_activity_probe(small[0]))),
]

def run_steps(who):
    for name, call in STEPS:
        print(who, "start", name, flush=True)
        if who == "child":
            faulthandler.dump_traceback_later(call_timeout, exit=True)
        print(who, "done", name, json.dumps(call()), flush=True)
    if who == "child":
        faulthandler.cancel_dump_traceback_later()

FIRST_CALLS = [
    lambda: drain(paths), lambda: drain(paths),
    lambda: _lumcore.command_prefixes(commands), lambda: _lumcore.command_prefixes(commands),
    lambda: _lumcore.lexicon_has_hit("I love it", 3, False),
    lambda: _lumcore.score_post_process(score_spec, buckets, [3, 3, 3, 3]),
    lambda: _lumcore.mine_signals(raw, mining_spec),
    lambda: _lumcore.session_activity_probe(paths[0]),
]
start = threading.Barrier(len(FIRST_CALLS) + 1)
def first_call(call):
    start.wait()
    call()
threads = [threading.Thread(target=first_call, args=(c,)) for c in FIRST_CALLS]
for t in threads:
    t.start()
start.wait()
time.sleep(delay)
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    try:
        run_steps("child")
    except BaseException as e:
        print("child failed", repr(e), flush=True)
        os._exit(1)
    os._exit(0)
_, status = os.waitpid(pid, 0)
print("child exit", os.waitstatus_to_exitcode(status), flush=True)
for t in threads:
    t.join()
run_steps("parent")
"""


def child_outcome(out, err, rc):
    """A sentence on what went wrong in one run, or None when the child did every step as the
    parent did."""
    if rc is None:
        return "the parent did not end in time; its output:\n" + out + err
    lines = out.splitlines()
    started = [l.split(" ", 2)[2] for l in lines if l.startswith("child start ")]
    done = {l.split(" ")[2]: l.split(" ", 3)[3] for l in lines if l.startswith("child done ")}
    parent = {l.split(" ")[2]: l.split(" ", 3)[3] for l in lines if l.startswith("parent done ")}
    hung = [s for s in started if s not in done]
    if hung:
        return f"the child hung in {hung[0]} (done before it: {list(done)})\n{err}"
    if "child exit 0" not in lines or rc != 0:
        return "the child or the parent failed:\n" + out + err
    if done != parent or len(done) != 6:
        return f"the child's answers differ from the parent's: {done} != {parent}"
    return None


def test_a_child_forked_while_other_threads_make_first_calls_can_use_every_function(tmp_path):
    # Whatever the parent's other threads are doing at the fork (importing the model classes,
    # building the pools or the lemmatiser model, searching, caching strings), the child's calls all
    # return and give what the parent's give. One fresh parent per fork delay, run side by side.
    base_env = {k: v for k, v in isolated_env().items() if k != "LUMETRA_PARSE_THREADS"}
    if SMALL_MODEL.exists():
        cache_with_model(tmp_path)
    proxy = RecordingProxy()  # a missing model is asked for here, and not given
    env = {"XDG_CACHE_HOME": str(tmp_path), "HOME": str(tmp_path), "https_proxy": proxy.url,
           "HTTPS_PROXY": proxy.url}
    delays = [0.0, 0.01, 0.03, 0.06, 0.1, 0.2]
    try:
        runs = [run_script(FORK_SCRIPT, TRANSCRIPTS, delay, 8, env=env, base_env=base_env, timeout=60) for delay in delays]
        outcomes = {d: child_outcome(out, err, rc) for d, (rc, out, err) in zip(delays, map(finish, runs))}
    finally:
        proxy.close()
    failed = {d: o for d, o in outcomes.items() if o is not None}
    assert not failed, "\n\n".join(f"fork after {d} s: {o}" for d, o in failed.items())


# --- a fork at many delays during a thread's first use of each process-wide value ---

# The untouched process (the module imported, nothing used) forks one trial per delay. In a trial a
# thread makes the first use of one process-wide value, and the main thread forks `delay` seconds after
# the thread begins; the child makes the same use under a time-out (SIGALRM ends a hung child) and
# hands its answer back, which must be the thread's. Prints one line per trial: the delay and "ok" or
# what went wrong.
FIRST_USE_FORKS = r"""
import json, os, signal, sys, threading, time, warnings
import _lumcore
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with a thread running is the point here

value, transcript, delays = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
raw = open(transcript, "rb").read()
mining_spec = json.dumps({
    "detectors": ["transcript_message", "interrupt"], "reentry_lookback": 10, "edit_tools": [],
    "plan_tools": [], "denial_excluded_tools": [], "provenance": {"subagent_tools": []},
    "user_message": {"stages": [{"kind": "Base", "band": 0.6, "reason": "base"}]},
    "calibrated": {"stages": []}, "review": {}})

def received():
    stream = _lumcore.stream_parse([(transcript, 1.0)], 1)
    return [repr(e) for e in stream.recv()[2]], stream.recv()

FIRST_USES = {
    "interrupt pattern": lambda: _lumcore.session_activity_probe(transcript),
    "word lists": lambda: _lumcore.lexicon_polarity("love"),
    "lemmatiser model": lambda: _lumcore.lexicon_has_hit("I love it", 3, False),
    "command pool": lambda: _lumcore.command_prefixes(["A=1 git status && ls"] * 2000)[-1],
    "command parser": lambda: _lumcore.command_prefixes(["A=1 git status && ls"]),
    "parse pool, stream type, model classes, date-times": received,
    "signal keys": lambda: _lumcore.mine_signals(raw, mining_spec),
}
use = FIRST_USES[value]

def answer():
    return json.dumps(use(), default=repr)

def trial(delay):
    mine = []
    began = threading.Event()
    def first_use():
        began.set()
        mine.append(answer())
    thread = threading.Thread(target=first_use)
    thread.start()
    began.wait()
    time.sleep(delay)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)
        os.write(w, answer().encode())
        os._exit(0)
    os.close(w)
    got = b""
    while chunk := os.read(r, 1 << 16):
        got += chunk
    _, status = os.waitpid(pid, 0)
    thread.join()
    code = os.waitstatus_to_exitcode(status)
    if code == -signal.SIGALRM:
        return "the child hung"
    if code != 0:
        return "the child ended with %d" % code
    return "ok" if got.decode() == mine[0] else "the child gave %s, the thread %s" % (got.decode(), mine[0])

for delay in delays:
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        outcome = trial(delay)
        sys.stdout.write("%s %s\n" % (delay, outcome))
        sys.stdout.flush()
        os._exit(0)
    os.waitpid(pid, 0)
"""

FIRST_USES = ["interrupt pattern", "word lists", "lemmatiser model", "command pool", "command parser",
              "parse pool, stream type, model classes, date-times", "signal keys"]
QUICK_FIRST_USES = ["interrupt pattern", "word lists", "command parser", "signal keys"]


def test_a_fork_at_any_moment_of_a_first_use_leaves_the_child_a_working_value(tmp_path):
    # Every 20 µs over the first millisecond of the use (four times over for the quick ones), then
    # later into the longer builds (the pools); the lemmatiser model's load takes some 100 ms.
    grid = [i * 0.00002 for i in range(51)]
    later = [0.003, 0.01, 0.03, 0.1]
    delays = {v: grid * (4 if v in QUICK_FIRST_USES else 1) + later for v in FIRST_USES}
    delays["lemmatiser model"] = [0.0, 0.0002, 0.0005, 0.001, 0.003, 0.01, 0.03, 0.06, 0.1, 0.15]
    path = write(tmp_path, "small.jsonl", user("[Request interrupted by user]"), assistant([text("hi")]),
                 user("hello", timestamp="2026-02-10T23:11:52.438+02:00"), assistant([text("ok")]))
    base_env = {k: v for k, v in isolated_env().items() if k != "LUMETRA_PARSE_THREADS"}
    if SMALL_MODEL.exists():
        cache_with_model(tmp_path)
    proxy = RecordingProxy()  # a missing model is asked for here, and not given
    env = {"XDG_CACHE_HOME": str(tmp_path), "HOME": str(tmp_path), "https_proxy": proxy.url,
           "HTTPS_PROXY": proxy.url, "LUMETRA_PARSE_THREADS": "2"}
    try:
        runs = {v: run_script(FIRST_USE_FORKS, v, path, json.dumps(delays[v]), env=env, base_env=base_env,
                              timeout=240)
                for v in FIRST_USES}
        outcomes = {v: finish(p) for v, p in runs.items()}
    finally:
        proxy.close()
    failed = []
    for value, (rc, out, err) in outcomes.items():
        lines = out.splitlines()
        bad = [l for l in lines if not l.endswith(" ok")]
        if rc != 0 or len(lines) != len(delays[value]) or bad:
            failed.append(f"{value}: exit {rc}; {bad or lines}\n{err[-2000:]}")
    assert not failed, "\n\n".join(failed)
