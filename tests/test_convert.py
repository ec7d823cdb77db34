"""Records become lumetra.models objects: argument order, block order, JSON values, timestamps."""
import datetime
import json
import math
import textwrap
import warnings

import pytest

import _lumcore
from lumetra import models

from isolated import run_fresh
from entries import assistant, lines, mode, other, permission_mode, system, text, tool_result, tool_use, user, write


def events_of(tmp_path, *entries, raw=None):
    path = write(tmp_path, "t.jsonl", *entries, raw=raw)
    items = _lumcore.stream_parse([(path, 1.0)], 1).recv_many(10)
    return items[0][2] if items else None


def test_user_text_with_interrupt_marker(tmp_path):
    (e,) = events_of(tmp_path, user("[Request interrupted by user]"))
    assert isinstance(e, models.UserEvent)
    assert (e.text, e.blocks, e.interrupted) == ("[Request interrupted by user]", (), True)


def test_user_blocks_text_first_then_tool_results(tmp_path):
    (e,) = events_of(tmp_path, user([tool_result("A", id="a"), text("x"), tool_result("B", id="b"), text("y")]))
    assert e.blocks == (
        models.TextBlock("x"),
        models.TextBlock("y"),
        models.ToolResultBlock("a", "A", False, False),
        models.ToolResultBlock("b", "B", False, False),
    )
    assert e.text == "x y"
    assert e.interrupted is False


def test_assistant_keeps_every_block_in_order(tmp_path):
    blocks = [
        {"type": "thinking", "thinking": "hmm", "signature": "s"},
        text("a"),
        tool_use("Read", {"file_path": "/x", "list": [1, [2]]}),
        {"type": "fallback", "from": {"model": "big"}, "to": {"model": "small"}},
        {"type": "image", "source": {"n": 1}},
        text("b"),
    ]
    usage = {
        "input_tokens": 3,
        "output_tokens": -4,
        "cache_read_input_tokens": 0,
        "cache_creation_input_tokens": 9223372036854775807,
        "cache_creation": {"ephemeral_5m_input_tokens": 1, "ephemeral_1h_input_tokens": 2},
        "service_tier": "standard",
        "server_tool_use": {"web_search_requests": 5, "web_fetch_requests": 6},
    }
    (e,) = events_of(tmp_path, assistant(blocks, usage=usage))
    assert isinstance(e, models.AssistantEvent)
    assert e.text == "a b"
    assert [type(b).__name__ for b in e.blocks] == [
        "ThinkingBlock", "TextBlock", "ToolUseBlock", "FallbackBlock", "OtherBlock", "TextBlock"]
    assert isinstance(e.blocks, tuple)
    assert e.blocks[2] == models.ToolUseBlock("toolu_1", "Read", {"file_path": "/x", "list": [1, [2]]})
    assert type(e.blocks[2].input["list"]) is list
    assert e.blocks[3] == models.FallbackBlock("big", "small")
    assert e.blocks[4] == models.OtherBlock("image", {"type": "image", "source": {"n": 1}})
    assert e.usage == models.Usage(3, -4, 0, 9223372036854775807, models.CacheCreation(1, 2), "standard", None,
                                   models.ServerToolUse(5, 6))
    assert (e.model, e.stop_reason) == ("claude-x", "end_turn")


def test_entry_meta_arguments(tmp_path):
    entry = system(parentUuid="p-1", isMeta=True, entrypoint="cli", isCompactSummary=True,
                   isVisibleInTranscriptOnly=True, version="", cwd="")
    (e,) = events_of(tmp_path, entry)
    m = e.meta
    assert (m.uuid, m.parent_uuid, m.session_id, m.cwd, m.git_branch, m.version) == (
        entry["uuid"], "p-1", "sess-1", "", "main", None)
    assert (m.is_sidechain, m.is_meta, m.entrypoint, m.is_compact_summary, m.is_visible_in_transcript_only) == (
        False, True, "cli", True, True)
    assert (e.subtype, e.content) == ("informational", "note")


def test_parent_ids_follow_the_previous_entry_or_not(tmp_path):
    entries = [system(uuid="u-1"), system(uuid="u-2", parentUuid="u-1"), system(uuid="u-3", parentUuid="u-1"),
               system(uuid="u-4", parentUuid="u-3x"), system(uuid="u-5", parentUuid="u-4")]
    evs = events_of(tmp_path, *entries)
    assert [(e.meta.uuid, e.meta.parent_uuid) for e in evs] == [
        ("u-1", None), ("u-2", "u-1"), ("u-3", "u-1"), ("u-4", "u-3x"), ("u-5", "u-4")]


@pytest.mark.parametrize("values", [
    ["plan", "plan", "plam", "plan"],            # same length, one character apart
    ["abc", "abcd", "abc", ""],                  # prefixes and the empty text
    ["ab", "\u00e9", "ab", "e\u0301", "\u00e9"],  # non-ASCII texts, one of the byte length of "ab"
    ["x" * 64, "x" * 64, "x" * 65, "x" * 63 + "y"],
    ["1", 1, "1", None],                         # texts and other values under one key
])
def test_values_repeating_under_one_key(tmp_path, values):
    rows = "".join('{"type":"x","v":%s,"n":{"v":%s}}\n' % ((json.dumps(v),) * 2) for v in values)
    evs = events_of(tmp_path, raw=rows)
    expected = values
    assert [e.raw["v"] for e in evs] == expected
    assert [e.raw["n"]["v"] for e in evs] == expected
    assert [type(e.raw["v"]) for e in evs] == [type(v) for v in expected]


@pytest.mark.parametrize("blocks, expected", [
    ([text("only")], "only"),
    ([{"type": "thinking", "thinking": "t"}, text("one"), tool_use()], "one"),
    ([text("a"), text("b")], "a b"),
    ([tool_use()], ""),
])
def test_assistant_text_from_its_text_blocks(tmp_path, blocks, expected):
    (e,) = events_of(tmp_path, assistant(blocks))
    assert e.text == expected
    assert [b.text for b in e.blocks if type(b) is models.TextBlock] == [b["text"] for b in blocks if b["type"] == "text"]


def test_mode_and_other_events(tmp_path):
    evs = events_of(tmp_path, mode("plan"), permission_mode("default"), other("queue-operation", op="enqueue"))
    assert evs[0] == models.ModeEvent("sess-1", "mode", "plan")
    assert evs[1] == models.ModeEvent("sess-1", "permission-mode", "default")
    assert evs[2] == models.OtherEvent("queue-operation", {"type": "queue-operation", "op": "enqueue"})


@pytest.mark.parametrize("literal, value", [
    ("18446744073709551615", 18446744073709551615),
    ("-9223372036854775808", -9223372036854775808),
    ("1.5", 1.5),
    ("1e2", 100.0),
    ("123456789012345678901234567890", 1.2345678901234568e29),
    ("-18446744073709551616", -18446744073709551616.0),
    ("true", True),
    ("null", None),
    ('"\\u00e9"', "é"),
])
def test_json_numbers_and_scalars(tmp_path, literal, value):
    (e,) = events_of(tmp_path, raw='{"type":"x","v":%s}\n' % literal)
    assert e.raw["v"] == value
    assert type(e.raw["v"]) is type(value)


def test_repeated_key_keeps_first_position_and_last_value(tmp_path):
    (e,) = events_of(tmp_path, raw='{"type":"x","a":1,"b":2,"a":3}\n')
    assert list(e.raw.items()) == [("type", "x"), ("a", 3), ("b", 2)]


def test_deep_nesting_converts(tmp_path):
    depth = 1000
    raw = '{"type":"x","v":' + "[" * depth + "{}" + "]" * depth + "}\n"
    (e,) = events_of(tmp_path, raw=raw)
    v = e.raw["v"]
    for _ in range(depth):
        v = v[0]
    assert v == {}


@pytest.mark.parametrize("stamp, expected", [
    ("2026-03-01T10:00:00.1234567+02:00",
     datetime.datetime(2026, 3, 1, 10, 0, 0, 123456, datetime.timezone(datetime.timedelta(hours=2)))),
    ("2026-03-01T10:00:00Z", datetime.datetime(2026, 3, 1, 10, 0, 0, 0, datetime.timezone.utc)),
    ("2026-03-01T10:00:00.999999999-05:30",
     datetime.datetime(2026, 3, 1, 10, 0, 0, 999999, datetime.timezone(-datetime.timedelta(hours=5, minutes=30)))),
])
def test_timestamps(tmp_path, stamp, expected):
    (e,) = events_of(tmp_path, system(timestamp=stamp))
    ts = e.meta.timestamp
    assert ts == expected
    assert (ts.hour, ts.microsecond, ts.utcoffset(), ts.fold) == (
        expected.hour, expected.microsecond, expected.utcoffset(), 0)
    if stamp.endswith("Z"):
        assert ts.tzinfo is datetime.timezone.utc


def test_year_zero_fails_the_whole_item(tmp_path):
    assert events_of(tmp_path, system(), system(timestamp="0000-01-01T00:00:00Z")) is None


def test_leap_second_warns_and_keeps_second_59(tmp_path):
    with pytest.warns(UserWarning, match="ignored leap-second, `datetime` does not support leap-seconds"):
        (e,) = events_of(tmp_path, system(timestamp="2016-12-31T23:59:60.5Z"))
    assert (e.meta.timestamp.second, e.meta.timestamp.microsecond) == (59, 500000)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_leap_second_warning_as_error_still_converts(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        (e,) = events_of(tmp_path, system(timestamp="2016-12-31T23:59:60Z"))
    assert e.meta.timestamp.second == 59


def test_models_import_failure_then_recovery(tmp_path):
    write(tmp_path, "a.jsonl", system(), user("hi"))
    out = run_fresh("""
        import os, sys, _lumcore
        path = os.path.join(sys.argv[1], "a.jsonl")
        sys.modules["lumetra.models"] = None        # the import raises
        s = _lumcore.stream_parse([(path, 1.0), (path, 2.0)], 2)
        print(s.recv(), s.recv_many(5))              # every result fails to convert, silently
        del sys.modules["lumetra.models"]           # importable again
        s = _lumcore.stream_parse([(path, 1.0)], 1)
        print([type(e).__name__ for e in s.recv()[2]])
    """, tmp_path)
    assert out.splitlines() == ["None []", "['SystemEvent', 'UserEvent']"]


def test_text_block_that_is_a_function(tmp_path):
    write(tmp_path, "blocks.jsonl", assistant([text("a")]))
    write(tmp_path, "plain.jsonl", system())
    out = run_fresh("""
        import os, sys, types, _lumcore
        import lumetra.models as real
        fake = types.ModuleType("lumetra.models")
        fake.__dict__.update({k: getattr(real, k) for k in real.__all__})
        fake.TextBlock = lambda t: t
        sys.modules["lumetra.models"] = fake
        d = sys.argv[1]
        s = _lumcore.stream_parse([(os.path.join(d, "blocks.jsonl"), 1.0), (os.path.join(d, "plain.jsonl"), 2.0)], 2)
        got = []
        while (r := s.recv()) is not None:
            got.append((r[1], [type(e).__name__ for e in r[2]]))
        print(got)
    """, tmp_path)
    assert out.strip() == "[(2.0, ['SystemEvent'])]"


def test_models_are_positional_dataclasses():
    meta = models.EntryMeta("u", None, "s", datetime.datetime.now(datetime.timezone.utc), None, None, None,
                            False, False, None, False, False)
    assert models.UserEvent(meta, "t", (), False).meta is meta
    with pytest.raises(AttributeError):
        models.TextBlock("x").other = 1  # slotted


def test_threads_waiting_for_a_slow_models_import(tmp_path):
    # A models module whose import takes a while (and lets the interpreter lock go meanwhile): the
    # threads that need a class at the same moment wait for the one lookup without holding the lock.
    pkg = tmp_path / "shadow" / "lumetra"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "models.py").write_text(textwrap.dedent(f"""
        import time
        time.sleep(0.5)
        exec(compile(open({models.__file__!r}).read(), {models.__file__!r}, "exec"))
    """))
    write(tmp_path, "a.jsonl", system(), user("hi"), assistant([text("x")]))
    out = run_fresh("""
        import os, sys, threading
        d = sys.argv[1]
        sys.path.insert(0, os.path.join(d, "shadow"))
        import _lumcore
        path = os.path.join(d, "a.jsonl")
        got = []
        def work():
            got.append([type(e).__name__ for e in _lumcore.stream_parse([(path, 1.0)], 1).recv()[2]])
        ts = [threading.Thread(target=work) for _ in range(6)]
        for t in ts: t.start()
        for t in ts: t.join()
        print(len(got), got[0])
    """, tmp_path)
    assert out.strip() == "6 ['SystemEvent', 'UserEvent', 'AssistantEvent']"
