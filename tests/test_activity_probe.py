"""session_activity_probe over small transcripts written as JSON lines."""
import datetime
import errno
import itertools
import json
import os
import pathlib
import textwrap

import pytest

import _lumcore

import entries
from isolated import run_fresh
from special_files import KINDS, make_special, refused_errno
from transcripts import TRANSCRIPTS

probe = _lumcore.session_activity_probe


# ---- Entry builders (over tests/entries.py) ----------------------------------------------------------

def user(content, ts="2025-01-01T00:00:00Z", **extra):
    """A user entry; `content` is a text or a list of blocks."""
    return entries.user(content, timestamp=ts, **extra)


def tool_use(tid, name, **input):
    return entries.tool_use(name, input, id=tid)


def assistant(*blocks, ts="2025-01-01T00:00:00Z"):
    return entries.assistant(list(blocks), model="m", timestamp=ts)


def result(tid, is_error=False, is_async=False):
    """A user entry carrying the tool_result of `tid`."""
    extra = {"toolUseResult": {"isAsync": True}} if is_async else {}
    return user([entries.tool_result("done", id=tid, is_error=is_error)], **extra)


def queue(operation, content=None):
    fields = {"operation": operation} if content is None else {"operation": operation, "content": content}
    return entries.other("queue-operation", **fields)


def queued_command(prompt):
    return entries.other("attachment", attachment={"type": "queued_command", "prompt": prompt})


def tag(tid):
    return f"<tool-use-id>{tid}</tool-use-id>"


def notification(tid):
    return user(f"<task-notification>{tag(tid)} finished</task-notification>")


def write(path, entries):
    path.write_text("".join(json.dumps(e) + "\n" for e in entries), encoding="utf-8")
    return str(path)


@pytest.fixture
def run(tmp_path):
    """Writes the entries to a transcript file and probes it."""
    names = itertools.count()

    def run(entries, **kwargs):
        return probe(write(tmp_path / f"t{next(names)}.jsonl", entries), **kwargs)

    return run


def pending(report):
    return [(p["name"], p["kind"]) for p in report["pending"]]


QUIET = {"is_waiting": False, "mid_tool": False, "last_event_epoch": None, "pending": []}


# ---- Files without entries -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "text",
    [
        "",
        "\n\n",
        " \t\r\f\n",
        'not json\n[1]\nnull\n3\n"text"\n{"type":"user"\n{"type":"user"} trailing\n',
    ],
    ids=["empty_file", "line_feeds", "ascii_blank", "no_entry_objects"],
)
def test_a_file_without_entries_reports_nothing(tmp_path, text):
    path = tmp_path / "t.jsonl"
    path.write_text(text)
    report = probe(str(path))
    assert report == QUIET
    assert list(report) == ["is_waiting", "mid_tool", "last_event_epoch", "pending"]


# ---- A tool call after the last real user message ------------------------------------------------

def test_a_call_without_result_is_mid_tool(run):
    report = run([user("go"), assistant({"type": "text", "text": "ok"}, tool_use("t1", "Read"))])
    assert report == {
        "is_waiting": False,
        "mid_tool": True,
        "last_event_epoch": 1735689600,
        "pending": [{"tool_use_id": "t1", "name": "Read", "kind": "mid_tool"}],
    }
    assert list(report["pending"][0]) == ["tool_use_id", "name", "kind"]


@pytest.mark.parametrize(
    "name, kwargs, mid_tool, kinds",
    [
        ("AskUserQuestion", {}, False, []),
        ("ExitPlanMode", {}, False, []),
        ("AskUserQuestion", {"human_facing_tools": []}, True, ["mid_tool"]),
        ("Read", {"human_facing_tools": ["Read"]}, False, []),
        # A given set replaces the default one.
        ("ExitPlanMode", {"human_facing_tools": ["Read"]}, True, ["mid_tool"]),
        # Names are compared exactly.
        ("askuserquestion", {}, True, ["mid_tool"]),
    ],
)
def test_human_facing_tools_wait_on_the_user(run, name, kwargs, mid_tool, kinds):
    report = run([user("go"), assistant(tool_use("t1", name))], **kwargs)
    assert report["mid_tool"] is mid_tool
    assert report["is_waiting"] is False
    assert [p["kind"] for p in report["pending"]] == kinds


@pytest.mark.parametrize("with_result, mid_tool", [(True, False), (False, True)])
def test_a_waiting_tool_after_the_last_user_message(run, with_result, mid_tool):
    entries = [user("go"), assistant(tool_use("m1", "Monitor"))]
    if with_result:
        entries.append(result("m1"))
    report = run(entries)
    assert report["is_waiting"] is True
    assert report["mid_tool"] is mid_tool
    assert pending(report) == [("Monitor", "waiting_tool")]


def test_waiting_tools_can_be_replaced(run):
    entries = [user("go"), assistant(tool_use("m1", "Monitor"), tool_use("w1", "Poll")), result("m1"),
               result("w1")]
    assert pending(run(entries)) == [("Monitor", "waiting_tool")]
    assert pending(run(entries, waiting_tools=["Poll"])) == [("Poll", "waiting_tool")]
    assert run(entries, waiting_tools=()) == {**QUIET, "last_event_epoch": 1735689600}


def test_a_human_facing_waiting_tool_without_result_waits_without_mid_tool(run):
    report = run([user("go"), assistant(tool_use("a1", "AskUserQuestion"))],
                 waiting_tools=["AskUserQuestion"])
    assert (report["is_waiting"], report["mid_tool"]) == (True, False)
    assert pending(report) == [("AskUserQuestion", "waiting_tool")]


# ---- Error results --------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "entries",
    [
        # After the last user message, with a waiting tool that would otherwise be reported.
        [user("go"), assistant(tool_use("m1", "Monitor")), result("m1", is_error=True)],
        # An async task before it.
        [assistant(tool_use("k1", "Task", subagent_type="x")), result("k1", is_error=True, is_async=True),
         user("go")],
        # A workflow, which is reported wherever it stands.
        [assistant(tool_use("f1", "Workflow")), result("f1", is_error=True), user("go")],
        # Only the last result counts: an earlier success does not save the use.
        [user("go"), assistant(tool_use("m1", "Monitor")), result("m1"), result("m1", is_error=True)],
    ],
)
def test_a_use_whose_last_result_is_an_error_is_never_reported(run, entries):
    report = run(entries)
    assert report["pending"] == []
    assert report["is_waiting"] is False
    assert report["mid_tool"] is False


def test_a_later_success_replaces_an_earlier_error(run):
    report = run([user("go"), assistant(tool_use("m1", "Monitor")), result("m1", is_error=True),
                  result("m1")])
    assert pending(report) == [("Monitor", "waiting_tool")]


# ---- Asynchronous tasks and the queue -------------------------------------------------------------

def async_task(tid="k1", name="Task"):
    """An async task that ran before the last user message."""
    return [assistant(tool_use(tid, name, subagent_type="general")), result(tid, is_async=True)]


@pytest.mark.parametrize("name", ["Task", "Agent"])
def test_an_async_task_is_pending_until_a_notification_names_it(run, name):
    before = async_task("k1", name) + [user("go")]
    report = run(before)
    assert report["is_waiting"] is True
    assert report["pending"] == [{"tool_use_id": "k1", "name": name, "kind": "pending_async_task"}]
    for reference in (notification("k1"), queued_command(f"results {tag('k1')}")):
        assert run(before + [reference])["pending"] == []
    # Another task's tag, or a synchronous result, does not make it pending or done.
    assert pending(run(before + [notification("k2")])) == [(name, "pending_async_task")]
    sync = [assistant(tool_use("k1", name, subagent_type="general")), result("k1"), user("go")]
    assert run(sync)["pending"] == []


@pytest.mark.parametrize(
    "leave, reported",
    [
        ([], True),
        ([queue("dequeue")], False),
        ([queue("remove")], False),
        ([queue("popAll", f"x see {tag('k1')} y")], False),
        ([queue("popAll", "unrelated")], True),
    ],
)
def test_an_enqueued_reference_counts_once_it_left_the_queue(run, leave, reported):
    entries = async_task() + [user("go"), queue("enqueue", f"see {tag('k1')}")] + leave
    assert (pending(run(entries)) == [("Task", "pending_async_task")]) is reported


@pytest.mark.parametrize(
    "ops, is_waiting",
    [
        ([queue("enqueue", "<task-notification>x</task-notification>")], True),
        ([queue("enqueue", "<task-notification>x</task-notification>"), queue("dequeue")], False),
        ([queue("enqueue", "a"), queue("enqueue", "<task-notification>"), queue("popAll", "<task-notification>!")],
         False),
        ([queue("enqueue", "<task-notification>"), queue("popAll", "abc")], True),
        ([queue("enqueue", "plain")], False),
    ],
    ids=["notification_queued", "notification_dequeued", "popped_with_its_text", "popped_text_unrelated",
         "plain_text_queued"],
)
def test_a_queued_task_notification_means_waiting(run, ops, is_waiting):
    report = run([user("go")] + ops)
    assert report["is_waiting"] is is_waiting
    assert report["pending"] == []


def test_a_workflow_is_pending_until_referenced(run):
    # Wherever it stands, with or without a non-error result.
    for entries in (
        [assistant(tool_use("f1", "Workflow")), user("go")],
        [assistant(tool_use("f1", "Workflow")), result("f1"), user("go")],
        [user("go"), assistant(tool_use("f1", "Workflow"))],
    ):
        report = run(entries)
        assert pending(report) == [("Workflow", "pending_async_workflow")]
        assert report["is_waiting"] is True
    # Once referenced: mid_tool after the last user message without a result, otherwise nothing.
    # (A queued command is no user message, so it leaves the last user message where it is.)
    done = queued_command(f"workflow {tag('f1')} done")
    report = run([user("go"), assistant(tool_use("f1", "Workflow")), done])
    assert pending(report) == [("Workflow", "mid_tool")]
    assert report["is_waiting"] is False
    assert run([user("go"), assistant(tool_use("f1", "Workflow")), result("f1"), done])["pending"] == []
    assert run([assistant(tool_use("f1", "Workflow")), notification("f1"), user("go")])["pending"] == []


# ---- Background and sub-agent-less tasks ----------------------------------------------------------

@pytest.mark.parametrize(
    "use, after, expected",
    [
        (tool_use("b1", "Bash", run_in_background=True), True, [("Bash", "background")]),
        (tool_use("b1", "Bash", run_in_background=True), False, []),
        (tool_use("b1", "Agent", run_in_background=True), True, [("Agent", "background")]),
        (tool_use("b1", "Read", run_in_background=True), True, []),
        # Only JSON true counts.
        (tool_use("b1", "Bash", run_in_background="true"), True, []),
        (tool_use("k1", "Task"), True, [("Task", "subagentless_task")]),
        (tool_use("k1", "Task"), False, []),
        (tool_use("k1", "Task", subagent_type="x"), True, []),
    ],
)
def test_background_and_subagentless_uses(run, use, after, expected):
    entries = [assistant(use), result(use["id"])]
    entries = [user("go")] + entries if after else entries + [user("go")]
    report = run(entries)
    assert pending(report) == expected
    assert report["is_waiting"] is bool(expected)
    assert report["mid_tool"] is False


def test_a_waiting_tool_row_comes_before_the_background_row(run):
    entries = [user("go"), assistant(tool_use("b1", "Bash", run_in_background=True)), result("b1")]
    assert pending(run(entries, waiting_tools=["Bash"])) == [("Bash", "waiting_tool")]


def test_a_repeated_id_is_reported_once_with_its_first_kind(run):
    entries = [user("go"), assistant(tool_use("x1", "Read")),
               assistant(tool_use("x1", "Bash", run_in_background=True))]
    report = run(entries)
    assert pending(report) == [("Read", "mid_tool")]
    # The flags of the second use are still set.
    assert (report["is_waiting"], report["mid_tool"]) == (True, True)


# ---- The last real user message -------------------------------------------------------------------

@pytest.mark.parametrize(
    "closing, real",
    [
        (user("thanks"), True),
        (user([{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]), True),
        (user("[Request interrupted by user for tool use]"), False),
        (user("  [request INTERRUPTED by user] stop"), False),
        (user(" \n\u3000 "), False),
        (user([]), False),
        (result("other"), False),
        (user("side", isSidechain=True), False),
        (user("meta", isMeta=True), False),
        (user("summary", isCompactSummary=True), False),
        (entries.system(subtype="x", content=None), False),
        (entries.mode("plan"), False),
    ],
    ids=["text", "text_blocks", "tool_use_interrupt", "interrupt_any_case", "blank", "no_blocks", "tool_result",
         "sidechain", "meta", "compact_summary", "system", "mode"],
)
def test_what_counts_as_the_last_real_user_message(run, closing, real):
    # A call without result stays "after" the last real message unless the closing entry is one.
    report = run([user("go"), assistant(tool_use("t1", "Read")), closing])
    assert report["mid_tool"] is not real
    assert pending(report) == ([] if real else [("Read", "mid_tool")])


def test_without_a_real_user_message_every_use_is_after_it(run):
    report = run([assistant(tool_use("k1", "Task")), result("k1"), user("[Request interrupted by user]")])
    assert pending(report) == [("Task", "subagentless_task")]


# ---- Time of the latest entry ---------------------------------------------------------------------

def test_last_event_epoch_compares_instants(run):
    entries = [user("a", ts="2024-03-01T00:00:00.9+01:00"), assistant(ts="2024-02-29T23:30:00Z")]
    assert run(entries)["last_event_epoch"] == 1709249400
    assert run(entries[:1])["last_event_epoch"] == 1709247600
    # Other and mode entries carry no metadata.
    later = {"type": "queue-operation", "operation": "enqueue", "timestamp": "2030-01-01T00:00:00Z"}
    assert run([later, {"type": "mode", "sessionId": "s", "mode": "x"}])["last_event_epoch"] is None


# ---- Errors ---------------------------------------------------------------------------------------

def test_an_entry_without_uuid_raises_key_error(run):
    entry = user("hi")
    del entry["uuid"]
    with pytest.raises(KeyError) as info:
        run([user("ok"), entry])
    assert info.value.args == ("'uuid'",)


def test_an_invalid_entry_raises_value_error_with_its_text(run):
    entry = assistant()
    entry["message"]["content"] = "hello"
    with pytest.raises(ValueError) as info:
        run([entry])
    assert type(info.value) is ValueError
    assert info.value.args == ("message content is neither a string nor a list",)


def test_the_first_broken_entry_fails_the_whole_call(tmp_path):
    path = tmp_path / "t.jsonl"
    path.write_text('{"type":"queue-operation"}\n{}\n' + json.dumps(user("x")) + "\n")
    with pytest.raises(KeyError) as info:
        probe(str(path))
    assert info.value.args == ("'type'",)


def test_file_errors_raise_the_matching_os_error(tmp_path):
    missing = tmp_path / "missing.jsonl"
    with pytest.raises(FileNotFoundError) as info:
        probe(str(missing))
    assert info.value.errno == errno.ENOENT
    assert info.value.strerror == os.strerror(errno.ENOENT)
    assert info.value.filename == str(missing)
    with pytest.raises(IsADirectoryError):
        probe(str(tmp_path))
    (tmp_path / "t.jsonl").write_text("")
    with pytest.raises(NotADirectoryError):
        probe(str(tmp_path / "t.jsonl" / "x"))


# In a child without a controlling terminal, with a limit of address space and a timeout: a FIFO
# without a writer used to hold the probe for ever, and /dev/zero to fill the memory.
PROBE_A_PATH = """
import json, os, resource, sys, time, _lumcore
os.setsid()
vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + 1024**3, resource.RLIM_INFINITY))
start = time.monotonic()
try:
    _lumcore.session_activity_probe(sys.argv[1])
    outcome = "no error"
except OSError as e:
    outcome = [type(e).__name__, e.errno, e.strerror, e.filename == sys.argv[1]]
except MemoryError:
    outcome = "MemoryError"
print(json.dumps({"outcome": outcome, "seconds": time.monotonic() - start}))
"""


@pytest.mark.parametrize("kind", [*KINDS, "/dev/zero"])
def test_what_is_not_a_regular_file_raises_at_once(tmp_path, kind):
    path = kind if kind.startswith("/") else str(tmp_path / "live.jsonl")
    keep = None if kind.startswith("/") else make_special(kind, path)
    errnum = errno.EOPNOTSUPP if kind.startswith("/") else refused_errno(kind)
    got = json.loads(run_fresh(PROBE_A_PATH, path, timeout=30))
    error = "IsADirectoryError" if errnum == errno.EISDIR else "OSError"
    assert got["outcome"] == [error, errnum, os.strerror(errnum), True]
    assert got["seconds"] < 5
    del keep


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="root reads every file")
def test_a_denied_file_raises_permission_error(tmp_path):
    path = tmp_path / "t.jsonl"
    path.write_text("")
    path.chmod(0)
    with pytest.raises(PermissionError):
        probe(str(path))


def test_a_path_with_nul_raises_plain_os_error(tmp_path):
    with pytest.raises(OSError) as info:
        probe(str(tmp_path / "a\0b"))
    assert type(info.value) is OSError


@pytest.mark.parametrize(
    "args, param",
    [
        ((pathlib.Path("x"),), "path"),
        ((b"x",), "path"),
        (("x", ["ok", 3]), "waiting_tools"),
        (("x", 5), "waiting_tools"),
        (("x", None, {"a"}), "human_facing_tools"),
    ],
)
def test_arguments_are_checked_before_the_file(args, param):
    # The path does not exist: a file error would show that the file was touched first.
    with pytest.raises(TypeError) as info:
        probe(*args)
    assert str(info.value).startswith(f"argument '{param}': ")


def test_keywords_and_tuples_are_accepted(tmp_path):
    path = write(tmp_path / "k.jsonl", [user("go"), assistant(tool_use("a1", "Read"))])
    assert probe(path=path, human_facing_tools=("Read",), waiting_tools=None)["pending"] == []


# ---- A live session -------------------------------------------------------------------------------

def test_a_growing_file_with_a_cut_last_line(tmp_path):
    path = tmp_path / "live.jsonl"
    write(path, [user("go", ts="2025-01-01T00:00:00Z")])
    first = probe(str(path))
    assert first == {**QUIET, "last_event_epoch": 1735689600}

    line = json.dumps(assistant(tool_use("t1", "Read"), ts="2025-01-01T00:00:05Z")) + "\n"
    cut = json.dumps(assistant(tool_use("t2", "Edit"), ts="2025-01-01T00:00:09Z"))
    with open(path, "a", encoding="utf-8") as f:
        f.write(line + cut[: len(cut) // 2])
    second = probe(str(path))
    assert second["mid_tool"] is True
    assert second["last_event_epoch"] == 1735689605
    assert pending(second) == [("Read", "mid_tool")]

    with open(path, "a", encoding="utf-8") as f:
        f.write(cut[len(cut) // 2:])  # the writer finishes the line, still without its line feed
    third = probe(str(path))
    assert third["last_event_epoch"] == 1735689609
    assert pending(third) == [("Read", "mid_tool"), ("Edit", "mid_tool")]


# ---- The interpreter lock -------------------------------------------------------------------------

RELEASES_LOCK = textwrap.dedent(
    """
    import json, sys, threading, time
    import _lumcore

    path = sys.argv[1]
    line = json.dumps({"type": "user", "uuid": "u", "sessionId": "s",
                       "timestamp": "2025-01-01T00:00:00Z",
                       "message": {"content": "x" * 400}}) + "\\n"
    last = json.dumps({"type": "assistant", "uuid": "a", "sessionId": "s",
                       "timestamp": "2025-01-01T00:00:07Z",
                       "message": {"model": "m", "content": [
                           {"type": "tool_use", "id": "t9", "name": "Read", "input": {}}]}}) + "\\n"
    with open(path, "w") as f:
        f.write(line * 60_000 + last)

    # The other thread notes the time every millisecond; each note needs the interpreter lock.
    notes = []
    done = False

    def note():
        while not done:
            notes.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=note)
    t.start()
    time.sleep(0.05)
    start = time.monotonic()
    report = _lumcore.session_activity_probe(path)
    end = time.monotonic()
    done = True
    t.join()
    assert report["last_event_epoch"] == 1735689607, report
    assert report["pending"] == [{"tool_use_id": "t9", "name": "Read", "kind": "mid_tool"}], report
    # Notes in the middle half of the call: the other thread ran while the probe read and parsed.
    quarter = (end - start) / 4
    middle = [n for n in notes if start + quarter < n < end - quarter]
    print(json.dumps({"seconds": end - start, "notes_in_the_middle": len(middle)}))
    """
)


def test_another_thread_runs_while_a_large_file_is_read(tmp_path):
    # Run in a child interpreter. A probe that kept the lock would let the other thread note nothing
    # while it runs.
    got = json.loads(run_fresh(RELEASES_LOCK, tmp_path / "large.jsonl", timeout=300))
    assert got["seconds"] > 0.04, got  # long enough for notes every millisecond
    assert got["notes_in_the_middle"] > 0, got


# ---- Real transcripts -----------------------------------------------------------------------------

def _entry_instants(path):
    latest = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if isinstance(entry, dict) and entry.get("type") in ("user", "assistant", "system"):
                ts = datetime.datetime.fromisoformat(entry["timestamp"].replace("Z", "+00:00"))
                seconds = int(ts.timestamp() // 1)
                latest = seconds if latest is None else max(latest, seconds)
    return latest


@pytest.mark.parametrize(
    "name", sorted(p.name for p in TRANSCRIPTS.glob("*.jsonl"))
)
def test_real_transcripts_are_probed(name):
    path = TRANSCRIPTS / name
    report = probe(str(path))
    assert list(report) == ["is_waiting", "mid_tool", "last_event_epoch", "pending"]
    assert report["last_event_epoch"] == _entry_instants(path)
    kinds = {"waiting_tool", "background", "subagentless_task", "pending_async_task",
             "pending_async_workflow", "mid_tool"}
    for p in report["pending"]:
        assert p["kind"] in kinds
        assert isinstance(p["tool_use_id"], str) and isinstance(p["name"], str)
