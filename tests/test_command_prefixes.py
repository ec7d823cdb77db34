"""command_prefixes: the programs that shell command lines run, at the grain of "git status"."""

import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from _lumcore import command_prefixes

from isolated import fresh_process, run_fresh, run_interrupting
from transcripts import bash_commands

CASES = [
    ("git status && npm run build | tee log", ["git status", "npm run", "tee"]),
    ("sudo -E env FOO=1 cargo +nightly build", ["cargo +nightly"]),
    ("timeout 30 nice -n 10 make test", ["make"]),
    ("echo $(git log)", ["echo"]),
    ("x=$(git rev-parse HEAD)", ["git rev-parse"]),
    ("git -C repo status", ["git repo"]),
    ("sudo -u root ls", ["root"]),
    ("'git' status", ["'git'"]),
    ("echo 'a b' > out.txt; ls -la", ["echo", "ls"]),
    ("sudo", []),
    ("", []),
    ("env FOO=1", []),
    # The Unicode word class: combining marks count, other numbers such as "²" do not.
    ("env e\u0301=1 git log", ["git log"]),
    ("env x\u00b2=1 git log", ["x\u00b2=1"]),
    ("nohup -- ", []),
    ("command -v git", ["git"]),
    ("sudo '' ls", []),
    ("go ''", ["go"]),
    ("git $'status'", ["git"]),
    ("Git status", ["Git"]),
    ("/usr/bin/git status", ["/usr/bin/git"]),
    ("a; b & c", ["a", "b", "c"]),
    ("cat <<< x", ["cat"]),
    ("ls 2>&1 | grep x", ["ls", "grep"]),
    ("env ÄÖ=1 café --x", ["café"]),
    ("git add . && git commit -m \"$(cat <<'EOF'\nmsg\nEOF\n)\" && git status",
     ["git add", "git commit", "git status"]),
]


@pytest.mark.parametrize(("line", "expected"), CASES, ids=[repr(c[0]) for c in CASES])
def test_prefixes_of_one_line(line, expected):
    assert command_prefixes([line]) == [expected]


def test_a_batch_gives_one_list_per_line():
    lines = [c[0] for c in CASES]
    result = command_prefixes(lines)
    assert type(result) is list
    assert all(type(inner) is list for inner in result)
    assert all(type(p) is str for inner in result for p in inner)
    assert result == [c[1] for c in CASES]


def test_empty_input_gives_empty_list():
    assert command_prefixes([]) == []
    assert command_prefixes(()) == []


def test_many_lines_keep_input_order():
    lines = [f"git sub{i} && tool{i} x; wc -l" for i in range(5000)]
    result = command_prefixes(lines)
    assert result == [[f"git sub{i}", f"tool{i}", "wc"] for i in range(5000)]


def test_any_sequence_of_str_is_taken():
    class Lines:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return ["ls", "git push"][i]

    assert command_prefixes(Lines()) == [["ls"], ["git push"]]
    assert command_prefixes(commands=("make",)) == [["make"]]


@pytest.mark.parametrize(
    ("value", "text"),
    [
        ("ls", None),
        (["ls", 3], "'int' object is not an instance of 'str'"),
        ([None], "'None' is not an instance of 'str'"),
        (None, "'None' is not an instance of"),
        (42, "'int' object is not an instance of"),
        ([b"ls"], "'bytes' object is not an instance of 'str'"),
    ],
)
def test_argument_errors_name_commands(value, text):
    with pytest.raises(TypeError) as info:
        command_prefixes(value)
    message = str(info.value)
    assert message.startswith("argument 'commands': ")
    if text is not None:
        assert text in message


def test_argument_matching():
    with pytest.raises(TypeError, match=r"command_prefixes\(\) missing 1 required positional argument"):
        command_prefixes()
    with pytest.raises(TypeError, match="unexpected keyword argument 'lines'"):
        command_prefixes(lines=[])


@pytest.mark.parametrize(
    "line",
    [
        'echo "unterminated',
        "ls && echo 'open; git log",
        "git log\x00; ls",
        "$(" * 5000 + "ls" + ")" * 5000,
        '"$(' * 20000,
        "(" * 20000 + "make",
        "a" * 1_000_000,
        "|" * 2000,
        "\u0000" * 100,
    ],
    ids=["dquote", "squote", "nul", "nested-subst", "nested-open", "subshells", "long-word",
         "pipes", "nuls"],
)
def test_broken_or_huge_lines_return(line):
    [result] = command_prefixes([line])
    assert all(isinstance(p, str) for p in result)


def test_unbalanced_quotes_keep_recognised_commands():
    [result] = command_prefixes(["git status && cat 'unterminated"])
    assert result[0] == "git status"


def test_concurrent_callers_get_their_own_results():
    lines = [f"npm run t{i} | grep x{i}" for i in range(400)]
    expected = [["npm run", "grep"] for _ in lines]
    results = [None] * 8
    errors = []

    def call(k):
        try:
            results[k] = command_prefixes(lines)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=call, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == [expected] * 8


@pytest.mark.parametrize("size", [1, 2, 4, 5, 8, len(CASES)], ids=lambda n: f"{n}-lines")
def test_small_and_large_batches_agree(size):
    lines = [c[0] for c in CASES]
    for start in range(0, len(lines), size):
        chunk = lines[start:start + size]
        assert command_prefixes(chunk) == [c[1] for c in CASES[start:start + size]]


FEW_LINES_WITHOUT_POOL = """
import os, _lumcore
result = _lumcore.command_prefixes(["git status", "ls -la | wc -l"])
names = []
for task in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{task}/comm") as f:
        names.append(f.read().strip())
print(result, any(n.startswith("lumetra-cmd-") for n in names))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_a_few_lines_are_parsed_on_the_calling_thread():
    out = subprocess.run([sys.executable, "-c", FEW_LINES_WITHOUT_POOL], capture_output=True, text=True,
                         check=True).stdout
    assert out.strip() == "[['git status'], ['ls', 'wc']] False"


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc")
def test_parses_run_on_one_process_wide_pool():
    command_prefixes(["ls"] * 64)
    command_prefixes(["git status"] * 64)

    def pool_threads():
        names = []
        for task in Path("/proc/self/task").iterdir():
            try:
                names.append((task / "comm").read_text().strip())
            except OSError:
                pass
        return [n for n in names if n.startswith("lumetra-cmd-")]

    assert len(pool_threads()) == len(os.sched_getaffinity(0))


def test_real_commands_batch_equals_one_by_one():
    commands = bash_commands()
    assert commands
    batch = command_prefixes(commands)
    assert batch == [command_prefixes([c])[0] for c in commands]
    assert sum(1 for r in batch if r) > len(batch) // 2



# --- Ctrl-C and running out of memory ------------------------------------------------------------

CTRL_C_DURING_A_LONG_BATCH = """
import json, os, signal, threading, time, _lumcore
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with SIGINT ignored
# A run of separators takes the grammar's error recovery tens of milliseconds per line: the batch
# is made long enough to keep every pool thread busy for a minute or so.
line = "|" * 4000
probe = [line] * (4 * len(os.sched_getaffinity(0)))
started = time.monotonic()
_lumcore.command_prefixes(probe)
took = time.monotonic() - started
lines = probe * max(1, min(int(60 / max(took, 1e-3)), 40000 // len(probe)))
sent = []
def interrupt():
    time.sleep(0.5)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
result = None
try:
    result = _lumcore.command_prefixes(lines)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
after_signal = time.monotonic() - sent[0]
batch = ["git status && npm run build | tee log"] * 500
print(json.dumps({"outcome": outcome, "result": result, "after_signal": after_signal,
                  "expected_batch": took * len(lines) / len(probe),
                  "next": _lumcore.command_prefixes(batch) == [["git status", "npm run", "tee"]] * 500,
                  "small": _lumcore.command_prefixes(["sudo make"])}))
"""


def test_ctrl_c_stops_a_long_batch_and_the_next_call_works():
    out = json.loads(run_fresh(CTRL_C_DURING_A_LONG_BATCH, timeout=300))
    assert out["outcome"] == "KeyboardInterrupt"
    assert out["result"] is None
    # The whole batch would take about a minute; the interrupt comes within a few slices of the wait.
    assert out["expected_batch"] > 10
    assert out["after_signal"] < 5
    assert out["next"] is True
    assert out["small"] == [["make"]]


DAEMON_THREAD_IN_A_LONG_BATCH = """
import gc, threading, time, _lumcore

class SlowToGo:
    def __del__(self):
        time.sleep(0.5)

# Garbage that the interpreter collects only while it ends, letting its lock go for a while then.
gc.disable()
slow = SlowToGo()
slow.cycle = slow
del slow
lines = ["|" * 4000] * 20000
threading.Thread(target=lambda: _lumcore.command_prefixes(lines), daemon=True).start()
time.sleep(0.3)
print("main exits")
"""


def test_a_daemon_thread_in_a_long_batch_lets_the_interpreter_end():
    # The interpreter ends while the daemon thread waits for the pool; the process exits cleanly.
    assert run_fresh(DAEMON_THREAD_IN_A_LONG_BATCH, timeout=120) == "main exits\n"


# The start of the scripts that run a batch under a limit of address space: address_space() is what
# the process has mapped now.
UNDER_AN_ADDRESS_LIMIT = """
import json, resource, sys, _lumcore

def address_space():
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith("VmSize:"):
                return int(row.split()[1]) * 1024
"""


OUT_OF_MEMORY_IN_THE_PARSER = UNDER_AN_ADDRESS_LIMIT + """
_lumcore.command_prefixes(["ls -la"] * 64)  # the pool and its threads' parsers exist
# Each line has 150,000 commands: some hundred megabytes of syntax tree per parse, on every pool
# thread at once.
lines = ["git status && " * 150_000] * 64
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (256 << 20), hard))
try:
    _lumcore.command_prefixes(lines)
    outcome = "returned"
except BaseException as e:
    outcome = [type(e).__module__, type(e).__name__, str(e)]
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps({"outcome": outcome,
                  "next": _lumcore.command_prefixes(["sudo git push && npm run build"] * 64)[-1],
                  "one": _lumcore.command_prefixes(["git status && " * 1000 + "ls"])[0][-2:]}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
def test_out_of_memory_in_the_parser_is_an_internal_failure_and_the_process_lives():
    proc = fresh_process(OUT_OF_MEMORY_IN_THE_PARSER, timeout=300)
    out = json.loads(proc.stdout)
    assert out["outcome"] == ["_lumcore", "InternalFailure", "std::bad_alloc"]
    assert out["next"] == ["git push", "npm run"]
    assert out["one"] == ["git status", "ls"]


CTRL_C_BEHIND_ANOTHER_BATCH = """
import json, threading, _lumcore
cpus = len(os.sched_getaffinity(0))
# A run of separators takes the grammar's error recovery a long time per line (quadratic).
line = "|" * 16000
started = time.monotonic()
_lumcore.command_prefixes([line])
one = time.monotonic() - started
# Another thread's batch keeps every thread of the pool busy for some seconds.
busy = [line] * (cpus * max(2, int(5 / max(one, 1e-3))))
threading.Thread(target=_lumcore.command_prefixes, args=(busy,), daemon=True).start()
time.sleep(0.2)
after = seconds_to_interrupt(lambda: _lumcore.command_prefixes(["git status && npm run build"] * 100))
print(json.dumps({"after": after, "busy": one * len(busy) / cpus,
                  "small": _lumcore.command_prefixes(["sudo make"])}))
"""


def test_ctrl_c_behind_another_threads_batch_is_acted_on_at_once():
    # The interrupted batch waits behind the other one on the pool; the caller leaves at once all
    # the same, its lines left to be skipped when the pool comes to them.
    out = json.loads(run_interrupting(CTRL_C_BEHIND_ANOTHER_BATCH))
    assert out["busy"] > 3
    assert out["after"] < 1.0
    assert out["small"] == [["make"]]


CTRL_C_DURING_ONE_LONG_LINE = """
import json, sys, _lumcore
unit, growth = sys.argv[1], sys.argv[2]
# The parse time of a short line of the shape, scaled to a line whose parse takes some seconds: a run
# of separators grows with the square of its length (the grammar's error recovery), a list of
# commands with its length (capped, as its tree takes some 75 bytes per byte).
small = unit * (8000 // len(unit))
started = time.monotonic()
_lumcore.command_prefixes([small])
one = max(time.monotonic() - started, 1e-3)
scale = (6 / one) ** 0.5 if growth == "square" else min(6 / one, (16 << 20) / len(small))
line = small * max(2, int(scale) + 1)
expected = one * (len(line) / len(small)) ** (2 if growth == "square" else 1)
after = seconds_to_interrupt(lambda: _lumcore.command_prefixes([line]))
print(json.dumps({"after": after, "expected": expected,
                  "next": _lumcore.command_prefixes(["sudo make", "git status && ls"])}))
"""


@pytest.mark.parametrize(("unit", "growth"), [("|", "square"), ("ls && ", "linear")],
                         ids=["run-of-separators", "list-of-commands"])
def test_ctrl_c_stops_one_long_line_and_the_next_call_works(unit, growth):
    out = json.loads(run_interrupting(CTRL_C_DURING_ONE_LONG_LINE, unit, growth))
    assert out["expected"] > 3
    assert out["after"] < 1.0
    assert out["next"] == [["make"], ["git status", "ls"]]


LONG_LINE_UNDER_A_LIMIT = UNDER_AN_ADDRESS_LIMIT + """
_lumcore.command_prefixes(["ls -la"] * 64)  # the pool and its threads' parsers exist
line = "ls && " * 1_000_000  # a list nested a million deep
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (int(sys.argv[1]) << 20), hard))
try:
    [found] = _lumcore.command_prefixes([line])
    outcome = ["returned", len(found), found[0]]
except BaseException as e:
    outcome = [type(e).__module__, type(e).__name__, str(e)]
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps({"outcome": outcome, "next": _lumcore.command_prefixes(["git status && ls"])}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize("room_mb", [200, 256, 280, 320, 480])
def test_a_long_line_under_any_limit_fails_or_parses_and_the_process_lives(room_mb):
    out = json.loads(fresh_process(LONG_LINE_UNDER_A_LIMIT, room_mb, timeout=120).stdout)
    assert out["outcome"] in (["returned", 1_000_000, "ls"], ["_lumcore", "InternalFailure", "std::bad_alloc"])
    assert out["next"] == [["git status", "ls"]]


# Shapes whose parse once took memory with the square of the line (error recovery leaves a stack of
# many paths, each copied when the parse ends): each is parsed under a limit of address space, with
# the limit falling at several points of the parse.
SQUARE_SHAPES = [("a|", 20_000), ("a|", 80_000), ("a|", 160_000), ("a |", 60_000), ("a|b|", 80_000),
                 ("x=1 a|", 60_000)]

SHAPE_UNDER_A_LIMIT = UNDER_AN_ADDRESS_LIMIT + """
_lumcore.command_prefixes(["ls -la"] * 64)  # the pool and its threads' parsers exist
unit, length, room_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
line = unit * (length // len(unit))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + (room_mb << 20), hard))
try:
    _lumcore.command_prefixes([line])
    outcome = "returned"
except BaseException as e:
    outcome = [type(e).__module__, type(e).__name__, str(e)]
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(json.dumps({"outcome": outcome, "next": _lumcore.command_prefixes(["git status && ls"])}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize(("unit", "length"), SQUARE_SHAPES, ids=[f"{u}*{n}" for u, n in SQUARE_SHAPES])
@pytest.mark.parametrize("room_mb", [24, 48, 96])
def test_a_line_of_any_shape_under_a_limit_fails_or_parses_and_the_process_lives(unit, length, room_mb):
    out = json.loads(fresh_process(SHAPE_UNDER_A_LIMIT, unit, length, room_mb, timeout=60).stdout)
    assert out["outcome"] in ("returned", ["_lumcore", "InternalFailure", "std::bad_alloc"])
    assert out["next"] == [["git status", "ls"]]


# The start of the scripts that measure their memory: status(key) is a row of /proc/self/status, in
# bytes.
WITH_PROCESS_STATUS = """
import json, sys, _lumcore

def status(key):
    with open("/proc/self/status") as f:
        for row in f:
            if row.startswith(key + ":"):
                return int(row.split()[1]) * 1024
"""


PEAK_OF_A_SHAPE = WITH_PROCESS_STATUS + """
unit, length = sys.argv[1], int(sys.argv[2])
line = unit * (length // len(unit))
_lumcore.command_prefixes(["git status && ls"] * 64)  # the pool and its threads' parsers exist
before = status("VmRSS")
try:
    found = len(_lumcore.command_prefixes([line])[0])
except BaseException as e:
    found = str(e)
print(json.dumps({"found": found, "bytes": len(line), "peak": status("VmHWM") - before}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize(("unit", "length"), SQUARE_SHAPES, ids=[f"{u}*{n}" for u, n in SQUARE_SHAPES])
def test_the_peak_of_a_line_of_any_shape_stays_within_its_bound(unit, length):
    out = json.loads(run_fresh(PEAK_OF_A_SHAPE, unit, length, timeout=60))
    # The bound of the README: 64 MiB plus 2 KiB per byte of the line for the parse, and the walk's
    # records besides (far less).
    assert out["peak"] < (64 << 20) + 3 * 1024 * out["bytes"]
    assert type(out["found"]) is int or out["found"] == "std::bad_alloc"


MEMORY_AFTER_LONG_LINES = WITH_PROCESS_STATUS + """
count, megabytes = int(sys.argv[1]), int(sys.argv[2])
_lumcore.command_prefixes(["git status && ls"] * 64)  # the pool and its threads' parsers exist
line = "ls && " * (megabytes * (1 << 20) // 6)  # a list of commands: many small blocks of tree
before = status("VmRSS")
found = _lumcore.command_prefixes([line] * count)
commands = sum(map(len, found))
del found
print(json.dumps({"commands": commands, "peak": status("VmHWM") - before, "kept": status("VmRSS") - before}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="needs /proc")
@pytest.mark.parametrize(("count", "megabytes"), [(1, 2), (8, 1)], ids=["one-line", "a-batch-on-the-pool"])
def test_memory_is_given_back_after_long_lines(count, megabytes):
    out = json.loads(run_fresh(MEMORY_AFTER_LONG_LINES, count, megabytes, timeout=120))
    assert out["commands"] == count * ((megabytes << 20) // 6)
    # The parse takes tens of bytes per byte of a line at its peak; the process keeps a small part
    # of that (what the allocator keeps at the top of each thread's heap).
    assert out["peak"] > count * (megabytes << 20) * 20
    assert out["kept"] < out["peak"] / 4


FORK_DURING_A_BATCH = """
import json, os, threading, time, warnings, _lumcore
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
line = "|" * 8000
threading.Thread(target=_lumcore.command_prefixes, args=([line] * 2000,), daemon=True).start()
time.sleep(0.3)
pid = os.fork()
if pid == 0:
    ok = (_lumcore.command_prefixes(["git status && npm run build"] * 64) == [["git status", "npm run"]] * 64
          and _lumcore.command_prefixes(["sudo make"]) == [["make"]])
    os._exit(0 if ok else 1)
deadline = time.monotonic() + 60
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = "hung"
        break
    time.sleep(0.02)
print(json.dumps({"status": status}))
"""


def test_a_child_forked_during_another_threads_batch_runs_its_own():
    assert json.loads(run_fresh(FORK_DURING_A_BATCH, timeout=120)) == {"status": 0}


FORK_IN_A_SIGNAL_HANDLER_DURING_A_BATCH = """
import json, os, signal, time, warnings, _lumcore
warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
read_end, write_end = os.pipe()
children = []

def fork_then_stop(signum, frame):
    pid = os.fork()
    if pid == 0:
        return  # the child goes on waiting for a batch whose task is in the parent's pool
    children.append(pid)
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, fork_then_stop)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    _lumcore.command_prefixes(["|" * 8000] * 2000)
    outcome = "returned"
except BaseException as e:
    outcome = [type(e).__name__, str(e)]
if not children:
    os.write(write_end, json.dumps(outcome).encode())
    os._exit(0)
deadline = time.monotonic() + 20
while not os.waitpid(children[0], os.WNOHANG)[0]:
    if time.monotonic() > deadline:
        os.kill(children[0], signal.SIGKILL)
        os.waitpid(children[0], 0)
        os.write(write_end, b'"hung"')
        break
    time.sleep(0.02)
print(json.dumps({"parent": outcome, "child": json.loads(os.read(read_end, 4096))}))
"""


def test_a_process_forked_during_the_wait_fails_its_copy_of_the_batch():
    # A signal handler that the wait runs may fork: the child's copy of the call has no pool task
    # to wait for, and fails instead of waiting for ever.
    out = json.loads(run_fresh(FORK_IN_A_SIGNAL_HANDLER_DURING_A_BATCH, timeout=120))
    assert out["parent"] == ["KeyboardInterrupt", ""]
    assert out["child"] == ["InternalFailure", "command prefixes: the process forked during the batch"]
