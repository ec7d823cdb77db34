"""stream_parse and ParseStream: arguments, specification errors, results, ends, drops and the pool."""
import glob
import json
import math
import os
import subprocess
import sys
import time

import pytest

import _lumcore
from lumetra import models

from isolated import fresh_process, run_fresh
from special_files import KINDS, make_special
from transcripts import TRANSCRIPTS
from entries import assistant, lines, other, system, text, tool_result, tool_use, user, write

REAL = str(TRANSCRIPTS)


def drain(stream):
    out = []
    while (r := stream.recv()) is not None:
        out.append(r)
    return out


@pytest.fixture
def small(tmp_path):
    return write(tmp_path, "small.jsonl", user("hello"), assistant([text("hi")]), other())


# --- arguments and specification ----------------------------------------------------------------



@pytest.mark.parametrize("args, exc, text", [
    (("a.jsonl", 1), TypeError, "argument 'paths': "),
    ((5, 1), TypeError, "argument 'paths': "),
    (([("p", 1.0, 2)], 1), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (([("p",)], 1), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    (([["p", 1.0]], 1), TypeError, "argument 'paths': "),
    (([(b"p", 1.0)], 1), TypeError, "argument 'paths': "),
    (([(os.curdir.__class__("p"), "x")], 1), TypeError, "argument 'paths': "),
    (([("p", 1.0)], -1), OverflowError, None),
    (([("p", 1.0)], 2**64), OverflowError, None),
    (([("p", 1.0)], 2.0), TypeError, "argument 'prefetch': "),
    (([("p", 1.0)], 1, 5), TypeError, "argument 'spec_json': "),
    (([("p", 1.0)], 1, ""), ValueError, "invalid filter spec json: "),
    (([("p", 1.0)], 1, "{"), ValueError, "invalid filter spec json: "),
    (([("p", 1.0)], 1, "{}"), ValueError, "spec missing 'clauses' array"),
    (([("p", 1.0)], 1, "[]"), ValueError, "spec missing 'clauses' array"),
    (([("p", 1.0)], 1, '{"clauses": {}}'), ValueError, "spec missing 'clauses' array"),
    (([("p", 1.0)], 1, '{"clauses": null}'), ValueError, "spec missing 'clauses' array"),
    (([("p", 1.0)], 1, '{"clauses": [{"action": "drop", "predicate": {"kind": "KindIs"}, "applies_to": ["Assistant"]}]}'),
     ValueError, "unknown event kind: Assistant"),
    (([("p", 1.0)], 1, '{"clauses": [{"action": "drop", "predicate": {"kind": "TextMatchesAny", "groups": [["g", "("]]}}]}'),
     ValueError, 'invalid regex "(?:()": '),
    # The order of the checks: paths, then prefetch, then the specification.
    (([("p", 1.0, 2)], -1), ValueError, "expected tuple of length 2"),
    (([("p", 1.0)], -1, "{"), OverflowError, None),
    (([("\ud800", 1.0)], 1), UnicodeEncodeError, None),
])
def test_argument_and_spec_errors(args, exc, text):
    with pytest.raises(exc) as info:
        _lumcore.stream_parse(*args)
    if text is not None:
        assert str(info.value).startswith(text), str(info.value)
    if exc is ValueError and text.startswith("spec missing"):
        assert str(info.value) == text


def test_spec_error_text_keeps_a_nul():
    spec = '{"clauses":[{"action":"drop","predicate":{"kind":"KindIs","kinds":["a\\u0000b"]}}]}'
    with pytest.raises(ValueError) as info:
        _lumcore.stream_parse([("p", 1.0)], 1, spec)
    assert str(info.value) == "unknown event kind: a\x00b"


def test_weight_type_error_keeps_conversion_text():
    with pytest.raises(TypeError, match=r"^argument 'paths': .*str"):
        _lumcore.stream_parse([("p", "x")], 1)


def test_empty_list_ends_at_once():
    s = _lumcore.stream_parse([], 4)
    assert s.recv() is None
    assert s.recv_many(3) == []
    assert s.recv() is None
    assert s.recv_many(3) == []


def test_weights_come_back_as_floats(small):
    class Real:
        def __float__(self):
            return 0.25

    s = _lumcore.stream_parse([(small, 3), (small, float("nan")), (small, -1.0), (small, True), (small, Real())], 0)
    weights = sorted((r[1] for r in drain(s)), key=lambda w: (math.isnan(w), w))
    assert weights[:4] == [-1.0, 0.25, 1.0, 3.0]
    assert all(type(w) is float for w in weights)
    assert math.isnan(weights[4])


class ByIndex:
    """A sequence by __getitem__ alone: it has no length, yet it can be iterated."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


def test_paths_is_iterated_not_measured(small):
    assert [r[1] for r in drain(_lumcore.stream_parse(ByIndex([(small, 1.0)]), 1))] == [1.0]
    with pytest.raises(TypeError, match=r"^argument 'paths': .*tuple"):
        _lumcore.stream_parse(ByIndex([(small, 1.0), "x"]), 1)


def test_results_hold_path_weight_and_event_list(small, tmp_path):
    (r,) = drain(_lumcore.stream_parse([(small, 2.5)], 1))
    assert r[0] == small and r[1] == 2.5
    assert type(r[2]) is list
    assert [type(e).__name__ for e in r[2]] == ["UserEvent", "AssistantEvent", "OtherEvent"]


def test_duplicates_missing_and_bad_files(tmp_path, small):
    empty = write(tmp_path, "empty.jsonl", raw="")
    junk = write(tmp_path, "junk.jsonl", raw="\n  \t\r\n[1,2]\nnull\n{not json\n\"s\"\n{} extra\n")
    broken = write(tmp_path, "broken.jsonl", raw=lines(user("ok")) + "{}\n" + lines(user("ok")))
    no_lf = write(tmp_path, "nolf.jsonl", raw=lines(user("a")) + json.dumps(user("b")))
    crlf = write(tmp_path, "crlf.jsonl", raw=lines(user("a")).replace("\n", "\r\n") + "\n")
    pairs = [(small, 1.0), (small, 2.0), (str(tmp_path / "missing.jsonl"), 3.0), (empty, 4.0), (junk, 5.0),
             (broken, 6.0), (no_lf, 7.0), (crlf, 8.0), (str(tmp_path), 9.0), ("bad\0path", 10.0)]
    got = {r[1]: r for r in drain(_lumcore.stream_parse(pairs, 2))}
    assert sorted(got) == [1.0, 2.0, 4.0, 5.0, 7.0, 8.0]
    assert got[4.0][2] == [] and got[5.0][2] == []
    assert [e.text for e in got[7.0][2]] == ["a", "b"]
    assert len(got[8.0][2]) == 1


def test_recv_many_small_max_returns_one(tmp_path, small):
    s = _lumcore.stream_parse([(small, 1.0), (small, 2.0)], 2)
    assert len(s.recv_many(0)) == 1
    assert len(s.recv_many(1)) == 1
    assert s.recv_many(1) == []


def test_recv_many_takes_what_is_buffered(small):
    s = _lumcore.stream_parse([(small, 1.0), (small, 2.0), (small, 3.0)], 3)
    got, deadline = [], time.monotonic() + 60
    while len(got) < 3 and time.monotonic() < deadline:  # recv_many never waits
        got += s.recv_many(10)
        time.sleep(0.01)
    assert sorted(r[1] for r in got) == [1.0, 2.0, 3.0]
    assert s.recv_many(10) == []
    assert s.recv() is None


def test_a_small_file_after_a_large_one_may_come_first(tmp_path, small):
    big = write(tmp_path, "big.jsonl", *[user("x" * 200) for _ in range(20000)])
    order = [r[0] for r in drain(_lumcore.stream_parse([(big, 1.0)] + [(small, 2.0)] * 4, 4))]
    assert len(order) == 5
    assert order[0] == small


def test_parse_stream_cannot_be_made_or_subclassed():
    with pytest.raises(TypeError):
        _lumcore.ParseStream()
    with pytest.raises(TypeError):
        type("Sub", (_lumcore.ParseStream,), {})


def test_several_threads_share_one_stream(tmp_path, small):
    import threading

    s = _lumcore.stream_parse([(small, float(i)) for i in range(40)], 4)
    got, lock = [], threading.Lock()

    def worker():
        while (r := s.recv()) is not None:
            with lock:
                got.append(r[1])

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == [float(i) for i in range(40)]


# --- filters -------------------------------------------------------------------------------------

def drop(predicate, **extra):
    return json.dumps({"clauses": [dict({"action": "drop", "predicate": predicate}, **extra)]})


@pytest.mark.parametrize("spec, kept", [
    ('{"clauses": []}', ["user", "user", "assistant", "assistant", "system", "other"]),
    (json.dumps({"clauses": [{"action": "keep", "predicate": 5}]}), ["user", "user", "assistant", "assistant", "system", "other"]),
    (drop({"kind": "KindIs", "kinds": ["other"]}), ["user", "user", "assistant", "assistant", "system"]),
    (drop({"kind": "WordCountAtMost", "n": 0}), ["user", "assistant"]),
    (drop({"kind": "TextEmpty"}, negate=True), ["user", "assistant"]),
    (drop({"kind": "TextEmpty", "consider_tool_use": True}), ["user", "assistant", "assistant", "system", "other"]),
    (drop({"kind": "TextInSet", "phrases": ["thanks"], "strip_trailing": ".!"}),
     ["user", "assistant", "assistant", "system", "other"]),
    (drop({"kind": "TextMatchesAny", "groups": [["g", "^DONE"]], "ignore_case": True}, applies_to=["assistant"]),
     ["user", "user", "assistant", "system", "other"]),
])
def test_filters(tmp_path, spec, kept):
    path = write(tmp_path, "f.jsonl",
                 user("Thanks! "), user(""), assistant([text("done.")]), assistant([tool_use(), text("")]),
                 system(), other(), "[1]")
    (r,) = drain(_lumcore.stream_parse([(path, 1.0)], 1, spec))
    assert [e.kind for e in r[2]] == kept


@pytest.mark.parametrize("pattern, body", [
    ("(x|y)+z", "x" * 1100 + "z"),
    ("(?:.|\\n)*?END", "ab\n" * 500 + "END"),
    ("^(?:\\w+\\s)*done$", "wor " * 300 + "done"),
], ids=["alternation", "lazy-any", "anchored-words"])
@pytest.mark.parametrize("negate", [False, True], ids=["drop", "negate"])
def test_pattern_clauses_match_long_texts(tmp_path, pattern, body, negate):
    path = write(tmp_path, "f.jsonl", user(body), user("short"))
    spec = drop({"kind": "TextMatchesAny", "groups": [["g", pattern]]}, negate=negate)
    (r,) = drain(_lumcore.stream_parse([(path, 1.0)], 1, spec))
    assert [e.text for e in r[2]] == ([body] if negate else ["short"])


# --- pool, threads, drops (each in a fresh interpreter) -------------------------------------------

POOL_THREADS = """
    import os, time, _lumcore
    s = _lumcore.stream_parse([], 1)    # an empty stream still builds the pool
    assert s.recv() is None
    def names():
        found = []
        for t in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{t}/comm") as f:
                    found.append(f.read().strip())
            except FileNotFoundError:   # a thread that ended meanwhile (the stream's producer)
                pass
        return sorted(n for n in found if n.startswith("lumetra-parse"))
    # A thread that ends while the folder is read (the producer) can hide the one after it: the
    # same list twice in a row is the whole list.
    seen, now = None, names()
    while now != seen:
        time.sleep(0.05)
        seen, now = now, names()
    print(now)
"""


def available_cpus():
    c = len(os.sched_getaffinity(0))
    for path in ("/sys/fs/cgroup/cpu.max",):
        try:
            q, p = open(path).read().split()
            if q != "max":
                c = min(c, -(-int(q) // int(p)))
        except (OSError, ValueError):
            pass
    try:
        q = int(open("/sys/fs/cgroup/cpu/cpu.cfs_quota_us").read())
        p = int(open("/sys/fs/cgroup/cpu/cpu.cfs_period_us").read())
        if q > 0:
            c = min(c, -(-q // p))
    except (OSError, ValueError):
        pass
    return c


DEFAULT = min(2 * available_cpus(), 32)


@pytest.mark.parametrize("value, count", [
    ("4", 4), ("+4", 4), ("12", 12), (" 4", DEFAULT), ("4 ", DEFAULT), ("-1", DEFAULT), ("abc", DEFAULT),
    ("", DEFAULT), (None, DEFAULT), ("0", available_cpus()),
])
def test_pool_size_and_thread_names(value, count):
    env = {} if value is None else {"LUMETRA_PARSE_THREADS": value}
    names = eval(run_fresh(POOL_THREADS, env=env))
    assert sorted(names) == sorted(f"lumetra-parse-{i}"[:15] for i in range(count))


def test_a_stalled_stream_does_not_stall_the_others(tmp_path):
    for i in range(16):
        write(tmp_path, f"f{i}.jsonl", *[user(f"line {j}") for j in range(50)])
    out = run_fresh("""
        import glob, os, sys, _lumcore
        paths = [(p, 1.0) for p in sorted(glob.glob(os.path.join(sys.argv[1], "*.jsonl")))]
        stalled = _lumcore.stream_parse(paths, 1)       # never read
        stalled_too = _lumcore.stream_parse(paths, 3)   # never read
        live = _lumcore.stream_parse(paths, 1)
        n = 0
        while (r := live.recv()) is not None:
            n += 1
        print(n)
    """, str(tmp_path), env={"LUMETRA_PARSE_THREADS": "2"}, timeout=60)
    assert out.strip() == "16"


def test_dropped_stream_ends_its_producer(tmp_path):
    for i in range(20):
        write(tmp_path, f"f{i}.jsonl", *[user(f"line {j}") for j in range(200)])
    out = run_fresh("""
        import glob, os, sys, time, _lumcore
        def others():                          # threads besides the parse pool's
            n = 0
            for t in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{t}/comm") as f:
                        n += not f.read().startswith("lumetra-parse")
                except FileNotFoundError:
                    pass
            return n
        def settle():
            deadline = time.time() + 30
            while others() > 1 and time.time() < deadline:
                time.sleep(0.05)
        paths = [(p, 1.0) for p in sorted(glob.glob(os.path.join(sys.argv[1], "*.jsonl")))]
        assert _lumcore.stream_parse([], 1).recv() is None
        settle()                               # the pool exists, no producer is running
        assert others() == 1
        s = _lumcore.stream_parse(paths, 1)
        assert s.recv() is not None
        del s                                  # buffered results go; the rest is read and discarded
        settle()
        print(others() - 1)
    """, str(tmp_path))
    assert out.strip() == "0"


# --- real transcripts ----------------------------------------------------------------------------

KIND_OF_TYPE = {"user": "user", "assistant": "assistant", "system": "system", "mode": "mode",
                "permission-mode": "mode"}


def test_real_transcripts_event_counts_and_kinds():
    files = sorted(glob.glob(os.path.join(REAL, "*.jsonl")))
    assert files
    expected = {}
    for f in files:
        kinds = []
        with open(f, encoding="utf-8") as fh:
            for line in fh:
                if not line.strip():
                    continue
                try:
                    v = json.loads(line)
                except ValueError:
                    continue
                if isinstance(v, dict):
                    kinds.append(KIND_OF_TYPE.get(v["type"], "other"))
        expected[f] = kinds
    got = {r[0]: [e.kind for e in r[2]] for r in drain(_lumcore.stream_parse([(f, 1.0) for f in files], 8))}
    assert got == expected


@pytest.mark.parametrize("enabled", [True, False])
def test_receiving_keeps_the_collector_state(small, enabled):
    import gc

    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        s = _lumcore.stream_parse([(small, 1.0)] * 3, 1)
        assert len(s.recv()[2]) == 3 and len(s.recv_many(5)) >= 1
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


@pytest.mark.parametrize("enabled, threshold", [(True, None), (False, None), (True, 0)],
                         ids=["collector-on", "collector-off", "threshold-zero"])
def test_a_large_item_is_collected_young_at_once(tmp_path, enabled, threshold):
    # The collector is paused while an item is converted; a large item's objects go through young
    # collections as they are made, rather than all waiting in the young generation for a later one.
    import gc

    big = write(tmp_path, "big.jsonl", *[assistant([text(f"t{i}")]) for i in range(1500)])
    was, thresholds = gc.isenabled(), gc.get_threshold()
    started = []

    def seen(phase, info):
        if phase == "start":
            started.append(info["generation"])

    try:
        gc.enable() if enabled else gc.disable()
        if threshold is not None:
            gc.set_threshold(threshold)
        s = _lumcore.stream_parse([(big, 1.0)], 1)
        gc.collect()
        gc.callbacks.append(seen)
        try:
            result = s.recv()
        finally:
            gc.callbacks.remove(seen)
        assert len(result[2]) == 1500
        # Each event leaves four tracked objects (event, metadata, block tuple, block): 6000 in all,
        # of which at most a few hundred events' worth may wait for the next young collection.
        if enabled and threshold is None:
            assert 0 in started
            assert gc.get_count()[0] < 3000
        else:  # the program turned collections off: none runs here either
            assert started == []
            assert gc.get_count()[0] >= 6000
    finally:
        gc.enable() if was else gc.disable()
        gc.set_threshold(*thresholds)


def test_a_pool_that_cannot_be_built_ends_every_stream_empty(small):
    # 3000 stacks of 2 MiB do not fit in 2 GiB of address space: the pool's build fails, and so does
    # the next stream's.
    r = fresh_process("""
        import resource, sys, _lumcore
        resource.setrlimit(resource.RLIMIT_AS, (2 * 1024**3, 2 * 1024**3))
        for _ in range(2):
            s = _lumcore.stream_parse([(sys.argv[1], 1.0)], 1)
            print(s.recv(), s.recv_many(2))
    """, small, env={"LUMETRA_PARSE_THREADS": "3000"})
    assert r.stdout.splitlines() == ["None []", "None []"]
    assert r.stderr.count("parse pool builds") == 2


def test_a_producer_that_cannot_start_is_an_internal_failure():
    out = run_fresh("""
        import resource, _lumcore
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + 1024 * 1024, resource.RLIM_INFINITY))
        try:
            _lumcore.stream_parse([], 1)
        except Exception:
            print("caught as Exception")
        except BaseException as e:    # the README's way to tell it
            if (type(e).__module__, type(e).__name__) != ("_lumcore", "InternalFailure"):
                raise
            print(type(e).__bases__ == (BaseException,), str(e).startswith("failed to spawn thread"))
    """)
    assert out.strip() == "True True"


def test_a_forked_child_builds_its_own_pools(small):
    # The parent has used both pools; the child (forked as multiprocessing does on Linux) uses them
    # again. Without pools of its own it would wait for ever on threads that do not exist there.
    out = run_fresh("""
        import os, signal, sys, _lumcore
        def use(tag):
            s = _lumcore.stream_parse([(sys.argv[1], 1.0)], 1)
            r = s.recv()
            print(tag, r is not None and len(r[2]) > 0, s.recv(), _lumcore.command_prefixes(["git status"]),
                  flush=True)
        use("parent")
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)    # a hang ends the child with SIGALRM
            use("child")
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child exit", os.waitstatus_to_exitcode(status))
    """, small)
    assert out.splitlines() == [
        "parent True None [['git status']]",
        "child True None [['git status']]",
        "child exit 0",
    ]


def test_a_forked_child_cannot_receive_from_its_parents_stream(small):
    # The stream's producer and tasks run in the parent only: a receive in the child raises at once,
    # whatever is buffered, instead of waiting for ever; the child drops the stream and exits, and
    # the parent's stream goes on.
    out = run_fresh("""
        import os, signal, sys, _lumcore
        s = _lumcore.stream_parse([(sys.argv[1], 1.0)] * 3, 3)
        first = s.recv()
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)    # a hang ends the child with SIGALRM
            for receive in (s.recv, lambda: s.recv_many(5), s.recv):
                try:
                    print("child got", receive(), flush=True)
                except RuntimeError as e:
                    print("child", "a forked child cannot receive" in str(e), flush=True)
            del s
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child exit", os.waitstatus_to_exitcode(status))
        print("parent", [len(r[2]) for r in [first, s.recv(), s.recv()]], s.recv())
    """, small)
    assert out.splitlines() == ["child True"] * 3 + ["child exit 0", "parent [3, 3, 3] None"]


# Limits the address space to what the process uses now plus a margin (MB, in sys.argv[1]).
LIMIT_ADDRESS_SPACE = """
    import resource, sys
    vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + int(sys.argv[1]) * 1024**2, resource.RLIM_INFINITY))
"""

OUT_OF_MEMORY = """
    import os, sys, _lumcore
    from lumetra import models    # imported before the limit, as a long-running caller would have it
    good, sparse, long_line = sys.argv[2:5]
    assert _lumcore.stream_parse([], 1).recv() is None    # the pool's threads exist before the limit
""" + LIMIT_ADDRESS_SPACE + """
    for path in (sparse, long_line):
        s = _lumcore.stream_parse([(path, 1.0), (good, 2.0)], 1)
        got = []
        while (r := s.recv()) is not None:
            got.append((os.path.basename(r[0]), len(r[2])))
        try:
            _lumcore.session_activity_probe(path)
            probe = "report"
        except MemoryError:
            probe = "MemoryError"
        print(os.path.basename(path), got, probe)
"""


def test_out_of_memory_loses_the_file_not_the_process_or_a_line(tmp_path, small):
    # A sparse file far larger than the address space left, and a valid line whose parse needs more
    # room than is left: neither file yields a result (the stream goes on with the other one), and the
    # probe raises MemoryError rather than reporting on the file without that line.
    sparse = tmp_path / "sparse.jsonl"
    with open(sparse, "wb") as f:
        f.truncate(16 * 1024**3)
    long_line = write(tmp_path, "long.jsonl", user("x" * (64 * 1024**2)))
    out = run_fresh(OUT_OF_MEMORY, 512, small, str(sparse), long_line, env={"LUMETRA_PARSE_THREADS": "2"})
    assert out.splitlines() == [
        "sparse.jsonl [('small.jsonl', 3)] MemoryError",
        "long.jsonl [('small.jsonl', 3)] MemoryError",
    ]


MINING_SPEC = json.dumps({
    "detectors": ["transcript_message", "denial", "interrupt"], "reentry_lookback": 10,
    "edit_tools": ["Edit", "Write"], "plan_tools": ["ExitPlanMode"], "denial_excluded_tools": [],
    "provenance": {"subagent_tools": ["Task"]},
    "user_message": {"stages": [{"kind": "Base", "band": 0.6, "reason": "base"}]},
    "calibrated": {"stages": []}, "review": {}})

# The pool is built under the limit here, as in a program that sets it at its start. Every outcome
# is printed; an InternalFailure (an allocation failure that a call does not handle) is a named
# outcome too, while anything else fails the script.
OUT_OF_MEMORY_AT_LARGE = """
    import json, sys, _lumcore
    from lumetra import models
    path, spec = sys.argv[2:4]
    raw = open(path, "rb").read()
""" + LIMIT_ADDRESS_SPACE + """
    def outcome(call):
        try:
            return call()
        except MemoryError:
            return "MemoryError"
        except BaseException as e:
            if (type(e).__module__, type(e).__name__) != ("_lumcore", "InternalFailure"):
                raise
            return "InternalFailure"
    s = _lumcore.stream_parse([(path, float(i)) for i in range(8)], 8)
    results = []
    while (r := outcome(s.recv)) not in (None, "InternalFailure"):
        results.append(len(r[2]))
        del r
    print(json.dumps({"stream": results, "end": r,
                      "probe": outcome(lambda: sorted(_lumcore.session_activity_probe(path))),
                      "mine": outcome(lambda: len(_lumcore.mine_signals(raw, spec)))}))
"""


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A transcript of about 27 MB: eight of them at once do not fit in a few hundred MB."""
    block = "".join(json.dumps(e) + "\n" for i in range(100) for e in (
        user(f"please go on with step {i} " * 8),
        assistant([text(f"thinking about step {i} " * 10), tool_use("Bash", {"command": f"ls {i}"})]),
        user([tool_result(f"output {i} " * 20)]),
    ))
    path = tmp_path_factory.mktemp("large") / "large.jsonl"
    path.write_text(block * (27_000_000 // len(block)))
    events = len(drain(_lumcore.stream_parse([(str(path), 1.0)], 1))[0][2])
    mined = len(_lumcore.mine_signals(path.read_bytes(), MINING_SPEC))
    return str(path), events, mined


def test_out_of_memory_never_ends_the_process(large):
    # Near the limit any allocation may be the one that fails: the first use of a thread's runtime
    # state, an exception, a pool thread's arena. The point of failure moves from run to run, hence
    # a table of margins. Whatever fails, the process lives: a stream result is complete or absent,
    # the probe reports or raises MemoryError, mining gives every signal or raises.
    path, events, mined = large
    seen = {}
    for margin in (200, 300, 400, 500, 600, 700):
        r = fresh_process(OUT_OF_MEMORY_AT_LARGE, margin, path, MINING_SPEC, env={"LUMETRA_PARSE_THREADS": "4"})
        got = json.loads(r.stdout)
        assert set(got["stream"]) <= {events} and len(got["stream"]) <= 8, (margin, got)
        assert got["end"] in (None, "InternalFailure"), (margin, got)
        assert got["probe"] in (["is_waiting", "last_event_epoch", "mid_tool", "pending"], "MemoryError"), (margin, got)
        assert got["mine"] in (mined, "MemoryError", "InternalFailure"), (margin, got)
        seen[margin] = len(got["stream"])
    # The table reaches from "nothing fits" to "most files fit", or it tests nothing.
    assert min(seen.values()) < 8 and max(seen.values()) > 0, seen


# --- Ctrl-C during a receive ---------------------------------------------------------------------

def test_what_is_not_a_regular_file_costs_its_result_at_once(tmp_path, small):
    # FIFOs without a writer, a socket, devices (one that never ends, the terminal) and a directory
    # give no result, at once; with two pool threads, a FIFO used to hold a thread for good, and the
    # ordinary file after them (and a later stream) came no more. In a child without a controlling
    # terminal, with a limit of address space and a timeout.
    fifos = [str(tmp_path / f"live{i}.jsonl") for i in range(3)]
    for f in fifos:
        os.mkfifo(f)
    others = [str(tmp_path / f"{kind}.jsonl") for kind in KINDS]
    kept = [make_special(kind, path) for kind, path in zip(KINDS, others)]
    events = len(drain(_lumcore.stream_parse([(small, 1.0)], 1))[0][2])
    out = run_fresh("""
        import json, os, resource, sys, _lumcore
        os.setsid()
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + 1024**3, resource.RLIM_INFINITY))
        *others, normal = sys.argv[1:]
        first = _lumcore.stream_parse([(p, 1.0) for p in others] + [(normal, 2.0)], 8)
        second = _lumcore.stream_parse([(normal, 3.0)], 1)
        print(json.dumps([[(w, len(e)) for _, w, e in iter(s.recv, None)] for s in (first, second)]))
    """, *fifos, *others, "/dev/zero", tmp_path, small, env={"LUMETRA_PARSE_THREADS": "2"}, timeout=30)
    assert json.loads(out) == [[[2.0, events]], [[3.0, events]]]
    del kept


# A filter whose search on a line of 200,000 "D"s runs until its time budget (about 2 s) is spent,
# and then keeps the line: the file's result comes that much later.
SLOW_FILTER = drop({"kind": "TextMatchesAny", "groups": [["slow", "(?:.|\\n)*?END"]]})


def slow_transcript(folder):
    return write(folder, "slow.jsonl", user("D" * 200_000), user("line 1"), user("line 2"))


def test_ctrl_c_while_recv_waits_raises_and_loses_nothing(tmp_path):
    # The file's filter keeps its task busy for a while, so recv waits for its result. A SIGINT then
    # ends recv with KeyboardInterrupt; the result still comes to the next recv.
    out = run_fresh("""
        import signal, sys, os, threading, time, _lumcore
        path, spec = sys.argv[1:3]
        # A parent that ignores SIGINT (a suite run in the background or under nohup) passes that on.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        s = _lumcore.stream_parse([(path, 1.0)], 1, spec)
        threading.Thread(target=lambda: (time.sleep(0.3), os.kill(os.getpid(), signal.SIGINT))).start()
        try:
            print("recv gave", s.recv())
        except KeyboardInterrupt:
            print("interrupted")
        r = s.recv()
        print(len(r[2]), s.recv())
    """, slow_transcript(tmp_path), SLOW_FILTER, timeout=30)
    assert out.splitlines() == ["interrupted", "3 None"]


# A signal handler forks in the middle of a receive: while it waits (a timer during the slow filter's
# search), or while it converts (the second event's __init__ raises the signal). The child goes on in
# that receive, and must neither wait there for ever nor deliver the parent's file: it raises
# RuntimeError; the parent's receive gives the file.
FORK_IN_RECEIVE = """
    import os, signal, sys, _lumcore
    from lumetra import models
    moment, method, path = sys.argv[1:4]
    spec = sys.argv[4] if len(sys.argv) > 4 else None
    forked = []
    def handler(signum, frame):
        pid = os.fork()
        if pid == 0:
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(10)    # a hang ends the child with SIGALRM
        forked.append(pid)
    signal.signal(signal.SIGALRM, handler)
    if moment == "converting":
        class Signalling(models.UserEvent):
            __slots__ = ()
            made = 0
            def __init__(self, *args):
                Signalling.made += 1
                if Signalling.made == 2:
                    os.kill(os.getpid(), signal.SIGALRM)
                super().__init__(*args)
        models.UserEvent = Signalling    # before the module's first use of the class
    s = _lumcore.stream_parse([(path, 1.0)], 1, spec)
    if moment == "waiting":
        signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        got = s.recv() if method == "recv" else s.recv_many(5)[0]
        outcome = "received %d" % len(got[2])
    except RuntimeError as e:
        outcome = "RuntimeError " + str("a forked child cannot receive" in str(e))
    if forked == [0]:
        print("child", outcome, flush=True)
        os._exit(0)
    _, status = os.waitpid(forked[0], 0)
    print("parent", outcome, "child exit", os.waitstatus_to_exitcode(status))
"""


@pytest.mark.parametrize("moment", ["waiting", "converting"])
@pytest.mark.parametrize("method", ["recv", "recv_many"])
def test_a_fork_in_a_signal_handler_during_a_receive(tmp_path, moment, method):
    if moment == "waiting":
        args = (slow_transcript(tmp_path), SLOW_FILTER)
    else:
        args = (write(tmp_path, "three.jsonl", *[user(f"entry {k}") for k in range(3)]),)
    out = run_fresh(FORK_IN_RECEIVE, moment, method, *args, timeout=60)
    assert sorted(out.splitlines()) == ["child RuntimeError True", "parent received 3 child exit 0"]


def test_receives_cut_short_on_two_threads_at_once_both_keep_their_file(tmp_path):
    # Two threads receive from one stream and are both in the middle of a conversion when an exception
    # that is not an Exception ends each receive (the model's __init__ meets the other thread there
    # first). Both files stay with the stream: the next receives give both.
    paths = [write(tmp_path, f"f{i}.jsonl", user(f"file {i}")) for i in range(2)]
    out = run_fresh("""
        import sys, threading, _lumcore
        from lumetra import models
        class Stop(BaseException):
            pass
        both_converting = threading.Barrier(2)
        class Meeting(models.UserEvent):
            __slots__ = ()
            met = set()
            def __init__(self, *args):
                if threading.current_thread() is not threading.main_thread() and \\
                        threading.get_ident() not in Meeting.met:
                    Meeting.met.add(threading.get_ident())
                    both_converting.wait(timeout=20)
                    raise Stop
                super().__init__(*args)
        models.UserEvent = Meeting    # before the module's first use of the class
        s = _lumcore.stream_parse([(p, 1.0) for p in sys.argv[1:]], 2)
        def receive(method):
            try:
                method()
            except Stop:
                pass
        threads = [threading.Thread(target=receive, args=(m,)) for m in (s.recv, lambda: s.recv_many(2))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(sorted(r[2][0].text for r in iter(s.recv, None)))
    """, *paths, timeout=60)
    assert out.strip() == "['file 0', 'file 1']"


def test_a_daemon_thread_waiting_in_recv_lets_the_interpreter_end(tmp_path):
    # The daemon thread waits for a slow file's result while the interpreter ends; freeing a large
    # list at the end keeps the interpreter ending long enough for the thread to look at the lock
    # again, and the runtime then ends the thread. The process exits cleanly (it crashed while the
    # receive turned the thread's end into an exception of its own).
    path = slow_transcript(tmp_path)
    for _ in range(3):
        fresh_process("""
            import sys, threading, time, _lumcore
            s = _lumcore.stream_parse([(sys.argv[1], 1.0)], 1, sys.argv[2])
            threading.Thread(target=s.recv, daemon=True).start()
            time.sleep(0.3)
            keep = [[] for _ in range(3_000_000)]
        """, path, SLOW_FILTER, timeout=60)


def test_a_daemon_thread_converting_when_the_interpreter_ends_lets_it_end(tmp_path):
    # The daemon thread receives large results over and over while the main thread ends; the
    # interpreter ends it where a model's __init__ takes the interpreter lock back, in the middle of a
    # conversion, and the process exits cleanly (it died freeing the conversion's objects without a
    # thread state).
    paths = [write(tmp_path, f"f{i}.jsonl", *[user(f"entry {k}") for k in range(15000)]) for i in range(4)]
    for _ in range(10):
        fresh_process("""
            import sys, threading, time, _lumcore
            paths = [(p, 1.0) for p in sys.argv[1:]]
            def receive():
                while True:
                    s = _lumcore.stream_parse(paths, 4)
                    while s.recv() is not None and s.recv_many(2):
                        pass
            threading.Thread(target=receive, daemon=True).start()
            time.sleep(0.1)
        """, *paths, timeout=60)


@pytest.mark.parametrize("method", ["recv", "recv_many"])
def test_ctrl_c_during_conversion_raises_and_keeps_the_item(tmp_path, method):
    # A signal every millisecond while large files are received; its handler raises KeyboardInterrupt
    # when it runs inside the conversion of a result (in a model's __init__), up to 20 times. Each one
    # comes out of the receive, and every file still arrives whole.
    paths = [write(tmp_path, f"f{i}.jsonl", *[user(f"entry {k}") for k in range(3000)]) for i in range(4)]
    out = run_fresh("""
        import signal, sys, _lumcore
        from lumetra import models
        method = sys.argv[1]
        raised = caught = 0
        def handler(signum, frame):
            global raised
            if raised < 20 and frame.f_code.co_name == "__init__":
                raised += 1
                raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, handler)
        s = _lumcore.stream_parse([(p, 1.0) for p in sys.argv[2:]], 1)
        got = []
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        while True:
            try:
                r = s.recv() if method == "recv" else s.recv_many(2)
            except KeyboardInterrupt:
                caught += 1
                continue
            if r is None or r == []:
                break
            got.extend([r] if method == "recv" else r)
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(raised > 0, caught == raised, sorted(len(ev) for _, _, ev in got))
    """, method, *paths, timeout=60)
    assert out.splitlines() == ["True True [3000, 3000, 3000, 3000]"]


def test_threads_that_receive_and_end_do_not_grow_the_process(small):
    # Each short-lived thread converts one result; the conversion caches of the threads that ended
    # serve the next ones instead of staying behind (about 0.1 MiB per thread).
    out = run_fresh("""
        import sys, threading, _lumcore
        def rss():
            return int([l for l in open("/proc/self/status") if l.startswith("VmRSS")][0].split()[1]) // 1024
        def receive_once():
            s = _lumcore.stream_parse([(sys.argv[1], 1.0)], 1)
            assert s.recv() is not None
        def threads(n):
            for _ in range(n):
                t = threading.Thread(target=receive_once)
                t.start()
                t.join()
        threads(200)
        before = rss()
        threads(2000)
        print(rss() - before)
    """, small)
    assert int(out) < 40


LONG_LINES = [
    # One 64 MiB line: the pool thread that parsed it kept about 64 MiB of room until its next parse.
    ("one-line-of-64-MiB", 1, 1, lambda mb: json.dumps({"type": "progress", "pad": "x" * (mb << 20)}), 64),
    # Eight files of eight tool results of 6 MiB: the C library kept some 200 MiB of freed heap (the
    # parsers' room and the events, released on the pool once received).
    ("8-files-of-8-lines-of-6-MiB", 8, 8, lambda mb: json.dumps(user([tool_result("x" * (mb << 20))])), 6),
]


@pytest.mark.parametrize(("files", "lines", "make_line", "megabytes"), [c[1:] for c in LONG_LINES],
                         ids=[c[0] for c in LONG_LINES])
def test_long_lines_leave_no_memory_behind(tmp_path, small, files, lines, make_line, megabytes):
    # Once a stream of long lines has ended and its results are received, the process comes back to
    # within some megabytes of what it used before.
    big = write(tmp_path, "big.jsonl", raw=(make_line(megabytes) + "\n") * lines)
    out = run_fresh("""
        import gc, sys, time, _lumcore
        def rss():
            return int([l for l in open("/proc/self/status") if l.startswith("VmRSS")][0].split()[1]) // 1024
        def stream_of(path, files):
            s = _lumcore.stream_parse([(path, 1.0)] * files, files)
            assert sum(1 for _ in iter(s.recv, None)) == files
            gc.collect()
            time.sleep(0.3)  # the tasks end after their results are sent
        stream_of(sys.argv[1], 1)
        before = rss()
        stream_of(sys.argv[2], int(sys.argv[3]))
        print(rss() - before)
    """, small, big, files)
    assert int(out) < 32


# --- exit while work is in flight ----------------------------------------------------------------

@pytest.fixture(scope="module")
def busy(tmp_path_factory):
    """Two transcripts in which each line of more than 1 MiB is followed by short ones: a thread that
    reads them sets up its parser again and again."""
    long_line = json.dumps(user([tool_result("x" * 1_100_000)])) + "\n"
    short_lines = "".join(json.dumps(user(f"short line {i}")) + "\n" for i in range(3))
    folder = tmp_path_factory.mktemp("busy")
    for i in range(2):
        (folder / f"busy{i}.jsonl").write_text((long_line + short_lines) * 4)
    return folder


# A stream of 120 files (the two transcripts 60 times each): the 32 in flight keep the pool busy
# while the process exits.
EXIT_WITH_WORK_IN_FLIGHT = """
import glob, os, sys, threading, time, _lumcore
folder, how = sys.argv[1:3]
paths = [(p, 1.0) for p in sorted(glob.glob(os.path.join(folder, "*.jsonl")))] * 60
if how == "probe_on_a_daemon_thread":
    def probe_for_ever():
        while True:
            _lumcore.session_activity_probe(paths[0][0])
    threading.Thread(target=probe_for_ever, daemon=True).start()
    time.sleep(0.05)
elif how == "command_prefixes_on_a_daemon_thread":
    lines = ["sudo -E env A=1 cargo +nightly build && git status | grep x; npm run build " * 20] * 2000
    def prefixes_for_ever():
        while True:
            _lumcore.command_prefixes(lines)
    threading.Thread(target=prefixes_for_ever, daemon=True).start()
    time.sleep(0.05)
else:
    s = _lumcore.stream_parse(paths, 32)
    if how == "sys_exit_after_a_recv":
        s.recv()
        sys.exit(0)
    if how == "drop_after_a_recv":
        s.recv()
        del s
"""


@pytest.mark.parametrize("how", ["end_without_recv", "drop_after_a_recv", "sys_exit_after_a_recv",
                                 "probe_on_a_daemon_thread", "command_prefixes_on_a_daemon_thread"])
def test_the_process_exits_cleanly_while_threads_work(busy, how):
    # Threads still parse while the process exits and its static objects are destroyed: every run
    # ends with status 0, never an abort ("pure virtual method called") or a crash. One run after
    # the other: the exit of a process that shares the CPUs with others finds its threads idle more
    # often.
    outcomes = []
    for _ in range(6):
        try:
            r = subprocess.run([sys.executable, "-c", EXIT_WITH_WORK_IN_FLIGHT, str(busy), how],
                               capture_output=True, text=True, timeout=60)
            outcomes.append((r.returncode, r.stderr[-300:]))
        except subprocess.TimeoutExpired:
            outcomes.append(("timeout", ""))
    assert all(code == 0 for code, _ in outcomes), outcomes
