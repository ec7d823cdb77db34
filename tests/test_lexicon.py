"""Sentiment lexicon functions of _lumcore.

The lemmatiser model is built once per process, so every cache scenario runs in a fresh interpreter
with its own environment (see isolated.py).
"""
import json
import os
import re
import stat
import subprocess

import pytest

import _lumcore
from isolated import (MODEL_HOST, MODEL_NAME, SMALL_MODEL, cache_with_model, fresh_process, isolated_env, model_folder,
                      run_interrupting, run_isolated)
from special_files import KINDS, make_special


# --- word lists and polarity (no lemmatiser involved) ---

@pytest.mark.parametrize(
    "lemma, polarity",
    [("Stop", -3), ("solve", 2), ("yes", 0), ("WTF", -4), ("Well-Being", 2), ("naïve", -2), ("", 0), (" good", 0)],
)
def test_lexicon_polarity(lemma, polarity):
    result = _lumcore.lexicon_polarity(lemma)
    assert type(result) is int
    assert result == polarity


def test_lexicon_overrides_are_fresh_word_score_pairs():
    entries = _lumcore.lexicon_overrides()
    assert type(entries) is list and len(entries) == 38
    assert all(type(e) is tuple and len(e) == 2 and type(e[0]) is str and type(e[1]) is int for e in entries)
    ordered = sorted(entries)
    assert ordered[0] == ("absurd", -2) and ordered[-1] == ("work", 2)
    assert dict(entries)["stop"] == -3
    entries.clear()
    assert len(_lumcore.lexicon_overrides()) == 38


@pytest.mark.parametrize(
    "call, error, prefix",
    [
        (lambda: _lumcore.lexicon_polarity(1), TypeError, "argument 'lemma': "),
        (lambda: _lumcore.lexicon_has_hit(b"bad", 2, True), TypeError, "argument 'text': "),
        (lambda: _lumcore.lexicon_has_hit("bad", "2", True), TypeError, "argument 'floor': "),
        (lambda: _lumcore.lexicon_has_hit("bad", 2, 1), TypeError, "argument 'want_negative': "),
        (lambda: _lumcore.lexicon_has_hit("bad", 2**31, True), OverflowError, "out of range integral type"),
        (lambda: _lumcore.lexicon_has_hit("bad", -(2**31) - 1, True), OverflowError, "out of range integral type"),
        (lambda: _lumcore.lexicon_available(1), TypeError, ""),
        (lambda: _lumcore.lexicon_overrides(None), TypeError, ""),
    ],
    ids=["lemma_not_str", "text_bytes", "floor_str", "want_negative_int", "floor_above_int32", "floor_below_int32",
         "available_takes_nothing", "overrides_take_nothing"],
)
def test_argument_errors(call, error, prefix):
    # Argument errors are raised before any body runs, so the lemmatiser is never built here.
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(prefix)


# --- the lemmatiser slot, one fresh interpreter per scenario ---

CHILD = r"""
import json, sys
import _lumcore
cases = json.loads(sys.argv[1])
out = {"available": _lumcore.lexicon_available(), "hits": []}
for text, floor, want_negative in cases:
    out["hits"].append(_lumcore.lexicon_has_hit(text, floor, want_negative))
print(json.dumps(out))
"""


def run_child(env_changes, cases, timeout=120):
    """Runs the cases in a fresh interpreter; returns its answers and the proxy's request lines."""
    return run_isolated(CHILD, cases, env_changes, timeout=timeout)


HIT_CASES = [
    # (text, floor, want_negative, expected)
    ("This is garbage", 3, True, True),
    ("This is garbage", 4, True, False),
    ("This is garbage", 3, False, False),
    ("Great work", 2, False, True),
    ("Great work", 2, True, False),
    ("gr8", 2, False, False),
    ("well-being", 2, False, False),
    ("the", 0, True, True),
    ("the", 0, False, True),
    ("", 0, True, False),
    ("", 0, False, False),
    ("This is garbage\x00", 3, True, False),
    ("\x00", -5, False, False),
    # Found through the lemma only: the inflected forms are weak or absent in the lists.
    ("The build stopped", 3, True, True),
    ("He fixes the bugs.", 2, True, True),
    # Without polarity every word scores 0; the negation of the smallest floor is itself.
    ("the", -(2**31), False, True),
    ("the", -(2**31), True, False),
]


@pytest.fixture(scope="module")
def present(tmp_path_factory):
    cache = tmp_path_factory.mktemp("cache")
    model_dir = cache_with_model(cache)
    answers, requests = run_child({"XDG_CACHE_HOME": str(cache)}, [c[:3] for c in HIT_CASES])
    return answers, requests, model_dir


@pytest.mark.parametrize("index", range(len(HIT_CASES)), ids=[re.sub(r"[^0-9A-Za-z]+", "_", f"{c[0]!r}_floor_{c[1]}_{'negative' if c[2] else 'positive'}").strip("_")
                                                     for c in HIT_CASES])
def test_hit_with_model_present(present, index):
    answers, _, _ = present
    assert answers["hits"][index] is HIT_CASES[index][3]


def test_cached_model_is_used_as_it_is(present):
    answers, requests, model_dir = present
    assert answers["available"] is True
    assert requests == []
    assert sorted(os.listdir(model_dir)) == [MODEL_NAME]
    assert (model_dir / MODEL_NAME).read_bytes() == SMALL_MODEL.read_bytes()


ANY_CASES = [["This is garbage", 3, True], ["Great work", 2, False], ["the", 0, True], ["", -5, False]]


def no_cache_dir_envs(tmp):
    plain = tmp / "plain-file"
    plain.write_text("not a folder")
    return {
        # A relative XDG_CACHE_HOME is ignored; HOME is a file, so no folder can be made below it.
        "home-is-a-file": {"XDG_CACHE_HOME": "relative/cache", "HOME": str(plain)},
        "xdg-below-a-file": {"XDG_CACHE_HOME": str(plain / "cache")},
    }


@pytest.mark.parametrize("scenario", ["home-is-a-file", "xdg-below-a-file"])
def test_no_cache_directory(tmp_path, scenario):
    answers, requests = run_child(no_cache_dir_envs(tmp_path)[scenario], ANY_CASES)
    assert answers == {"available": False, "hits": [False] * len(ANY_CASES)}
    assert requests == []  # nothing to download into, so nothing was fetched
    assert os.listdir(tmp_path) == ["plain-file"]


@pytest.mark.parametrize("content", ["empty", "garbage", "truncated"])
def test_model_that_does_not_load_is_deleted_and_fetched_again(tmp_path, content):
    model_dir = model_folder(tmp_path)
    model_dir.mkdir(parents=True)
    data = {"empty": b"", "garbage": b"not a model\n", "truncated": SMALL_MODEL.read_bytes()[:200_000]}[content]
    (model_dir / MODEL_NAME).write_bytes(data)
    answers, requests = run_child({"XDG_CACHE_HOME": str(tmp_path)}, ANY_CASES)
    assert answers == {"available": False, "hits": [False] * len(ANY_CASES)}
    # The fetch went to the model's host (and failed at the proxy); no file, whole or partial, stays.
    assert len(requests) == 1 and requests[0].startswith("CONNECT " + MODEL_HOST + " ")
    assert os.listdir(model_dir) == []


# --- Ctrl-C ---

def test_ctrl_c_stops_a_long_hit_test_and_the_next_call_works(tmp_path):
    # The lemmatiser takes some 20 s over this text left alone; it asks for signals between sentences.
    cache = tmp_path / "cache"
    cache_with_model(cache)
    out = run_interrupting("""
        import _lumcore
        assert _lumcore.lexicon_available()
        text = "The cat sat on the mat and looked at the door. " * 20000
        print(round(seconds_to_interrupt(lambda: _lumcore.lexicon_has_hit(text, 3, False)), 1))
        print(_lumcore.lexicon_has_hit("I love it", 3, False), _lumcore.lexicon_has_hit("the cat", 3, False))
    """, env={"XDG_CACHE_HOME": str(cache)})
    seconds, after = out.splitlines()
    assert float(seconds) < 3.0
    assert after == "True False"


OUT_OF_MEMORY_CHILD = r"""
import json, resource, sys
import _lumcore
margins = json.loads(sys.argv[1])
text = " ".join(["This build is garbage and the tests fail again."] * 200)
first = _lumcore.lexicon_has_hit("This is garbage", 3, True)    # the model is loaded before the limit
vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
runs = []
for margin in margins:
    resource.setrlimit(resource.RLIMIT_AS, (vm + margin * 1024**2, resource.RLIM_INFINITY))
    try:
        during = _lumcore.lexicon_has_hit(text, 3, True)
    except BaseException as e:
        during = f"{type(e).__name__}: {e}"
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    try:
        after = _lumcore.lexicon_has_hit("This is garbage", 3, True)
    except BaseException as e:
        after = f"{type(e).__name__}: {e}"
    runs.append([during, after])
print(json.dumps({"first": first, "runs": runs}))
"""


def test_running_out_of_memory_fails_that_call_only(tmp_path):
    # A use of the model that finds no memory leaves the model as it was: that call raises the
    # internal failure of an allocation failure, the next one (with memory back) works.
    cache_with_model(tmp_path)
    margins = [0, 1, 2, 8]
    answers, _ = run_isolated(OUT_OF_MEMORY_CHILD, margins, {"XDG_CACHE_HOME": str(tmp_path)})
    assert answers["first"] is True
    failed = [during for during, _ in answers["runs"] if during is not True]
    assert failed and set(failed) == {"InternalFailure: std::bad_alloc"}, answers
    assert [after for _, after in answers["runs"]] == [True] * len(margins), answers


# --- what is at the model's path ---

@pytest.mark.parametrize("kind", KINDS)
def test_path_that_is_no_regular_file_counts_as_absent_at_once(tmp_path, kind):
    # Nothing is read from it (a FIFO would hold the open, and the reader, for ever), nothing is deleted,
    # and nothing is fetched or written in its place.
    model_dir = model_folder(tmp_path)
    model_dir.mkdir(parents=True)
    path = model_dir / MODEL_NAME
    kept = make_special(kind, path)
    made = path.lstat()
    answers, requests = run_child({"XDG_CACHE_HOME": str(tmp_path)}, ANY_CASES, timeout=30)
    assert answers == {"available": False, "hits": [False] * len(ANY_CASES)}
    assert requests == []
    assert os.listdir(model_dir) == [MODEL_NAME]
    now = path.lstat()
    assert (now.st_ino, stat.S_IFMT(now.st_mode)) == (made.st_ino, stat.S_IFMT(made.st_mode))
    del kept


# The first use under a limit of memory or of file descriptors, at each step; then the same calls with room.
FIRST_USE_UNDER_A_LIMIT = r"""
import hashlib, json, os, resource, sys
import _lumcore
kind, steps = json.loads(sys.argv[1])
path = os.path.join(os.environ["XDG_CACHE_HOME"], "lumetra", "udpipe", "english-ewt-ud-2.5-191206.udpipe")
digest = lambda: hashlib.sha256(open(path, "rb").read()).hexdigest()
before = digest()

def attempt(call):
    try:
        return call()
    except BaseException as e:
        return f"{type(e).__name__}: {e}"

def set_limit(step):
    # Sets the limit; returns what takes it away again.
    if kind == "memory":
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + step * 1024**2, resource.RLIM_INFINITY))
        return lambda: resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(map(int, os.listdir("/proc/self/fd"))) + 1, hard))
    taken = []
    try:
        while True:
            taken.append(os.open("/dev/null", os.O_RDONLY))   # every free descriptor below the limit
    except OSError:
        pass

    def lift():
        for fd in taken:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return lift

runs = []
for step in steps:
    lift = set_limit(step)
    try:
        run = [attempt(lambda: _lumcore.lexicon_has_hit("I love it", 3, False)), attempt(_lumcore.lexicon_available)]
    finally:
        lift()
    runs.append(run + [digest() == before])
after = [_lumcore.lexicon_available(), _lumcore.lexicon_has_hit("I love it", 3, False)]
print(json.dumps({"runs": runs, "after": after, "kept": digest() == before}))
"""


@pytest.mark.parametrize("kind, steps, failure", [
    # Address-space room above the current size, in MiB: too little for the model at first.
    ("memory", [2, 8, 16, 32], "MemoryError: "),
    ("descriptors", [0], "OSError: [Errno 24] Too many open files"),
])
def test_first_use_that_finds_no_room_keeps_the_file_and_the_next_call_loads_it(tmp_path, kind, steps, failure):
    # lexicon_has_hit raises, lexicon_available answers False; the cached file stays as it is (nothing
    # is fetched), and the next call with room loads it.
    model_dir = cache_with_model(tmp_path)
    answers, requests = run_isolated(FIRST_USE_UNDER_A_LIMIT, [kind, steps], {"XDG_CACHE_HOME": str(tmp_path)})
    runs = answers["runs"]
    assert runs[0] == [failure, False, True], runs
    assert all(run == [failure, False, True] or run == [True, True, True] for run in runs), runs
    assert answers["after"] == [True, True] and answers["kept"] is True
    assert requests == []
    assert os.listdir(model_dir) == [MODEL_NAME]


# A download under a limit of memory that grows step by step (in MiB above the current size), until a
# call ends without MemoryError.
DOWNLOAD_UNDER_A_LIMIT = r"""
import json, resource, sys
import _lumcore
out = []
for step in json.loads(sys.argv[1]):
    vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + int(step * 1024**2), resource.RLIM_INFINITY))
    try:
        out.append(_lumcore.lexicon_has_hit("I love it", 3, False))
    except MemoryError:
        out.append("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    if out[-1] != "MemoryError":
        break
print(json.dumps(out))
"""


def test_download_that_finds_no_memory_is_tried_again(tmp_path):
    # Nothing is cached: the first use downloads (through the proxy, which answers nothing). A download
    # whose HTTP client finds no memory fails that call alone; the next one downloads again, and only a
    # download that fails for another reason leaves the model absent.
    runs, requests = run_isolated(DOWNLOAD_UNDER_A_LIMIT, [0, 0.05, 0.1, 0.2, 0.3, 0.5, 0.75, 1, 64],
                                  {"XDG_CACHE_HOME": str(tmp_path)})
    assert runs[0] == "MemoryError" and runs[-1] is False, runs
    assert requests and requests[-1] == f"CONNECT {MODEL_HOST} HTTP/1.1", requests
    assert os.listdir(model_folder(tmp_path)) == []


# --- one lock order: signal handlers, other threads, fork ---

# A Python handler for SIGALRM every 50 ms (it runs at the stop checks of a long call, and any Python
# code may hand the interpreter lock to another thread) while a second thread asks short hit tests and
# the main thread one long one.
SECOND_THREAD_DURING_A_LONG_CALL = r"""
import json, signal, sys, threading
import _lumcore
call = sys.argv[1]
assert _lumcore.lexicon_available()
signal.signal(signal.SIGALRM, lambda *args: None)
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
done = threading.Event()
short = []

def ask():
    while not done.is_set():
        short.append(_lumcore.lexicon_has_hit("I love it", 3, False))

worker = threading.Thread(target=ask)
worker.start()
text = "The cat sat on the mat and looked at the door. " * 1000
spec = json.dumps({"stages": [{"kind": "PositiveClamp", "from_score": 3, "to_score": 2, "max_words": 10**9,
                               "positive_floor": 3}]})
try:
    if call == "lexicon_has_hit":
        result = _lumcore.lexicon_has_hit(text, 3, False)
    else:
        result = _lumcore.score_post_process(spec, [[text]], [3])
finally:
    done.set()
    worker.join()
    signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps([result, len(short) > 0 and all(short)]))
"""


def run_or_hang(script, *args, env, timeout=60):
    """The script's standard output; a script that does not end within `timeout` fails the test."""
    try:
        return fresh_process(script, *args, env=env, timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        pytest.fail(f"the script hung (no end within {timeout} s)")


@pytest.mark.parametrize("call, result", [("lexicon_has_hit", False), ("score_post_process", [2])])
def test_signal_handlers_and_a_second_thread_do_not_deadlock(tmp_path, call, result):
    cache_with_model(tmp_path)
    out = run_or_hang(SECOND_THREAD_DURING_A_LONG_CALL, call, env={"XDG_CACHE_HOME": str(tmp_path)})
    assert json.loads(out) == [result, True]


# The helpers of the fork scripts: a child that must end within a deadline, else it is killed.
FORK_PRELUDE = r"""
import os, signal, sys, threading, time, warnings
import _lumcore
warnings.simplefilter("ignore", DeprecationWarning)   # fork() of a process with threads

def fork_and_wait(child, deadline=30):
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if child() else 3)
        finally:
            os._exit(4)
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

def lexicon_works():
    return _lumcore.lexicon_has_hit("I love it", 3, False) is True and _lumcore.lexicon_available() is True
"""

FORK_DURING_A_HIT_TEST = FORK_PRELUDE + r"""
assert _lumcore.lexicon_available()
signal.signal(signal.SIGALRM, lambda *args: None)   # hands the interpreter lock round during the hit test
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
children = []

def fork_soon():
    time.sleep(0.3)
    children.append(fork_and_wait(lexicon_works))

forker = threading.Thread(target=fork_soon)
forker.start()
started = time.monotonic()
result = _lumcore.lexicon_has_hit("The cat sat on the mat and looked at the door. " * 2000, 3, False)
forker.join()
signal.setitimer(signal.ITIMER_REAL, 0)
print(result, children)
"""


def test_child_forked_during_a_hit_test_of_another_thread_can_use_the_lexicon(tmp_path):
    cache_with_model(tmp_path)
    out = run_or_hang(FORK_DURING_A_HIT_TEST, env={"XDG_CACHE_HOME": str(tmp_path)})
    assert out.split() == ["False", "[0]"]


# The main thread builds the slot: nothing is cached, so it fetches the model through a proxy of this
# script that holds the connection. Meanwhile another thread forks; the child, with a cache folder that
# holds the model, builds the slot again and uses it.
FORK_DURING_THE_BUILD = FORK_PRELUDE + r"""
import socket
child_cache = sys.argv[1]
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen()
os.environ["https_proxy"] = os.environ["HTTPS_PROXY"] = "http://127.0.0.1:%d" % server.getsockname()[1]
held = []
release = threading.Event()

def proxy():
    conn, _ = server.accept()   # the build's download
    held.append(conn)
    release.wait()
    conn.close()

def in_child():
    os.environ["XDG_CACHE_HOME"] = child_cache
    return lexicon_works()

children = []

def fork_during_build():
    while not held:
        time.sleep(0.01)
    children.append(fork_and_wait(in_child))
    release.set()

threads = [threading.Thread(target=proxy), threading.Thread(target=fork_during_build)]
for t in threads:
    t.start()
available = _lumcore.lexicon_available()
for t in threads:
    t.join()
print(available, children)
"""


def test_child_forked_during_the_build_of_another_thread_builds_again(tmp_path):
    child_cache = tmp_path / "child"
    cache_with_model(child_cache)
    env = isolated_env()
    env["XDG_CACHE_HOME"] = str(tmp_path / "parent")
    try:
        out = fresh_process(FORK_DURING_THE_BUILD, child_cache, base_env=env, timeout=40).stdout
    except subprocess.TimeoutExpired:
        pytest.fail("the script hung")
    # The parent's download fails at the proxy: no model there.
    assert out.split() == ["False", "[0]"]
    assert not (tmp_path / "parent" / "lumetra" / "udpipe" / MODEL_NAME).exists()
