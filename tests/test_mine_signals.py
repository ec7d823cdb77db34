"""mine_signals: the boundary, the signal dicts, the failures and the real transcripts."""
import glob
import json
import os
import re
import textwrap

import pytest

import _lumcore

from entries import assistant, lines, mode, system, text, tool_result, tool_use, user
from isolated import UNDER_ADDRESS_LIMITS, run_fresh, run_interrupting
from transcripts import TRANSCRIPTS

REAL = str(TRANSCRIPTS)

ALL_DETECTORS = [
    "transcript_message",
    "exit_plan_rejection",
    "plan_reentry",
    "denial",
    "interrupt",
    "review_comment",
    "ask_user_question",
]
KEYS = [
    "kind",
    "detector",
    "session_id",
    "event_index",
    "event_uuid",
    "occurred_at",
    "text",
    "vr_version",
    "trigger_index",
    "signal",
    "lower_bound",
    "evidence",
]
REJECTION = "The user doesn't want to proceed with this tool use. The tool use was rejected"
FEEDBACK = " (eg. the new_string was NOT written). To tell you how to proceed, the user said:\n"


def spec(detectors=("transcript_message",), **over):
    """A realistic specification; a member given as `...` is removed."""
    s = {
        "detectors": list(detectors),
        "reentry_lookback": 10,
        "edit_tools": ["Edit", "Write", "MultiEdit", "NotebookEdit"],
        "plan_tools": ["ExitPlanMode"],
        "denial_excluded_tools": ["AskUserQuestion"],
        "provenance": {"subagent_tools": ["Task", "Agent"]},
        "user_message": {
            "stages": [
                {"kind": "Base", "band": 0.6, "reason": "base"},
                {"kind": "DemoteIfShort", "max_words": 2, "delta": -0.2, "reason": "short"},
                {"kind": "BumpIfProximate", "within": 2, "delta": 0.1, "reason": "proximate"},
                {"kind": "NoiseIfStructural", "groups": [["cmd", "^\\s*<command-"]], "band": 0.0,
                 "reason": "structural"},
            ]
        },
        "calibrated": {"stages": [{"kind": "DemoteIfHedged", "groups": [["h", "maybe"]], "delta": -0.25,
                                   "reason": "hedged"}]},
        "review": {},
    }
    for key, value in over.items():
        if value is ...:
            del s[key]
        else:
            s[key] = value
    return json.dumps(s)


def mine(*entries, detectors=("transcript_message",), **over):
    return _lumcore.mine_signals(lines(*entries).encode(), spec(detectors, **over))


# ---- Boundary -----------------------------------------------------------------------------------


class Raw(bytes):
    pass


def test_raw_is_bytes_or_subclass():
    assert _lumcore.mine_signals(Raw(lines(user("hi")).encode()), spec())[0]["text"] == "hi"
    with pytest.raises(TypeError, match="^argument 'raw': "):
        _lumcore.mine_signals(bytearray(b""), spec())
    with pytest.raises(TypeError, match="^argument 'raw': "):
        _lumcore.mine_signals(memoryview(b""), spec())


def test_spec_json_is_str():
    with pytest.raises(TypeError, match="^argument 'spec_json': "):
        _lumcore.mine_signals(b"", spec().encode())
    assert _lumcore.mine_signals(raw=b"", spec_json=spec()) == []


@pytest.mark.parametrize(
    "spec_json, message",
    [
        pytest.param("{}", "mining spec missing 'reentry_lookback'", id="empty-object"),
        pytest.param("[]", "mining spec missing 'reentry_lookback'", id="array"),
        pytest.param(spec(provenance=...), "mining spec missing 'provenance'", id="no-provenance"),
        pytest.param(spec(reentry_lookback=2.0), "mining spec missing 'reentry_lookback'", id="float-lookback"),
        pytest.param(spec(user_message={"stages": [{"kind": "base"}]}), "unknown conf stage kind: base",
                     id="bad-stage"),
        pytest.param(spec(user_message={"stages": [{"kind": "a\x00b"}]}), "unknown conf stage kind: a\x00b",
                     id="bad-stage-with-nul"),
        pytest.param(spec(calibrated={"stages": {}}), "confidence spec missing 'stages' array", id="stages-object"),
        pytest.param(spec(review={"regex_formats": [{"name": "r", "groups": [["g", "(x"]]}]}),
                     re.compile(r'^invalid review regex "\(\?:\(x\)": .+'), id="bad-review-regex"),
        pytest.param("{", re.compile(r"^invalid mining spec json: .+"), id="not-json"),
    ],
)
def test_spec_errors_come_before_the_transcript(spec_json, message):
    broken = lines({"type": "user", "uuid": "u", "sessionId": "s", "timestamp": "2025-01-02T03:04:05Z"})
    with pytest.raises(ValueError) as info:
        _lumcore.mine_signals(broken.encode(), spec_json)
    if isinstance(message, str):
        assert str(info.value) == message
    else:
        assert message.match(str(info.value)), str(info.value)


# ---- Signal dicts --------------------------------------------------------------------------------


def test_signal_dict_keys_and_values():
    entries = [
        assistant([tool_use("Edit", {"file_path": "/src/a.py"}, id="t1")], uuid="a-0"),
        user([tool_result(REJECTION + FEEDBACK + "maybe use b.py", id="t1", is_error=True)], uuid="u-1",
             sessionId="sess-9", timestamp="2025-01-02T03:04:05.5+01:00"),
    ]
    [record] = mine(*entries, detectors=["denial"])
    assert list(record) == KEYS
    assert list(record["signal"]) == ["confidence", "reasons", "durable"]
    assert record == {
        "kind": "interrupt_rejection",
        "detector": "denial",
        "session_id": "sess-9",
        "event_index": 1,
        "event_uuid": "u-1",
        "occurred_at": "2025-01-02T03:04:05.500000+01:00",
        "text": "maybe use b.py",
        "vr_version": "2.1.38",
        "trigger_index": 0,
        "signal": {"confidence": 0.25, "reasons": ["embedded_text", "hedged"], "durable": True},
        "lower_bound": None,
        "evidence": {"tool": "Edit", "file_path": "/src/a.py"},
    }
    assert list(record["evidence"]) == ["tool", "file_path"]


def test_evidence_of_a_tool_use_without_file_path():
    [record] = mine(
        assistant([tool_use("Bash", {"command": "ls"}, id="t1")]),
        user([tool_result(REJECTION + FEEDBACK + "no", id="t1", is_error=True)]),
        detectors=["denial"],
    )
    assert record["evidence"] == {"tool": "Bash", "file_path": None}


@pytest.mark.parametrize(
    "timestamp, occurred_at",
    [
        pytest.param("2025-01-02T03:04:05.123456789+05:30", "2025-01-02T03:04:05.123456+05:30", id="nanoseconds-cut"),
        pytest.param("2025-01-02T03:04:05Z", "2025-01-02T03:04:05+00:00", id="zulu-no-fraction"),
        pytest.param("2025-01-02T03:04:05.678Z", "2025-01-02T03:04:05.678000+00:00", id="milliseconds"),
        pytest.param("2025-01-02T03:04:05.000000-08:00", "2025-01-02T03:04:05-08:00", id="zero-micros-dropped"),
    ],
)
def test_occurred_at_is_the_datetime_isoformat(timestamp, occurred_at):
    [record] = mine(user("hello there", timestamp=timestamp))
    assert record["occurred_at"] == occurred_at


def test_missing_version_and_first_event_trigger():
    entry = user("hello there")
    del entry["version"]
    [record] = mine(entry)
    assert record["vr_version"] is None
    assert record["trigger_index"] is None
    assert record["lower_bound"] is None


def test_plan_reentry_lower_bound_and_detector_order():
    entries = [
        user("please edit the file now", uuid="u0"),                               # 0
        assistant([tool_use("Edit", {"file_path": "/f"}, id="e1")]),               # 1
        user([tool_result("[Request interrupted by user for tool use]", id="e1")]),  # 2
        mode("plan"),                                                             # 3
        user("why did you do that", uuid="u4"),                                   # 4
    ]
    records = mine(*entries, detectors=list(reversed(ALL_DETECTORS)))
    assert [(r["detector"], r["kind"], r["event_index"], r["lower_bound"]) for r in records] == [
        ("transcript_message", "transcript_message", 0, None),
        ("transcript_message", "transcript_message", 4, None),
        ("plan_reentry", "plan_review", 4, 1),
        ("interrupt", "interrupt_rejection", 2, None),
    ]
    assert records[2]["signal"] == {"confidence": 0.5, "reasons": ["reentry_after_edit"], "durable": True}
    assert records[3]["text"] == "why did you do that"
    assert records[3]["signal"]["reasons"] == ["bare_marker"]


# ---- Failures ------------------------------------------------------------------------------------


def test_unbuildable_entry_is_key_error_even_without_detectors():
    broken = {"type": "user", "uuid": "u", "sessionId": "s", "timestamp": "2025-01-02T03:04:05Z"}
    for detectors in ([], ALL_DETECTORS, ["unknown"]):
        with pytest.raises(KeyError) as info:
            mine(user("fine"), broken, detectors=detectors)
        assert info.value.args == ("'message'",)


def test_invalid_timestamp_is_value_error():
    with pytest.raises(ValueError):
        mine(user("fine", timestamp="yesterday"), detectors=[])


def test_year_zero_fails_only_when_a_record_is_built():
    entries = [user("fine words"), user("more words", timestamp="0000-01-02T03:04:05Z")]
    assert mine(*entries, detectors=[]) == []
    assert mine(*entries, detectors=["denial"]) == []
    with pytest.raises(ValueError):
        mine(*entries)


def test_skipped_lines_take_no_index():
    raw = lines(user("one"), "{not json", "[1, 2]", "", user("two")).encode()
    records = _lumcore.mine_signals(raw, spec())
    assert [(r["event_index"], r["text"]) for r in records] == [(0, "one"), (1, "two")]


def test_no_known_detector_gives_empty_list():
    for detectors in ([], ["transcript", "Denial"]):
        assert mine(user("some words"), system(), detectors=detectors) == []


# ---- Real transcripts ----------------------------------------------------------------------------

INTERRUPT = re.compile(r"^\s*\[Request interrupted by user", re.IGNORECASE)


def real_transcripts():
    return sorted(glob.glob(os.path.join(REAL, "*.jsonl")))


def kept_entries(raw):
    """The JSON objects of the lines, as the line reader keeps them (event indices)."""
    out = []
    for line in raw.split(b"\n"):
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict):
            out.append(value)
    return out


def result_text(block):
    c = block.get("content")
    if isinstance(c, str):
        return c
    if isinstance(c, list):
        return "\n".join(b.get("text", "") for b in c if isinstance(b, dict) and isinstance(b.get("text"), str))
    return ""


@pytest.mark.parametrize("path", real_transcripts(), ids=os.path.basename)
def test_real_transcript_records_match_their_entries(path):
    with open(path, "rb") as f:
        raw = f.read()
    records = _lumcore.mine_signals(raw, spec(ALL_DETECTORS))
    entries = kept_entries(raw)
    tool_names = {
        b["name"]
        for e in entries
        if e.get("type") == "assistant"
        for b in e["message"]["content"]
        if isinstance(b, dict) and b.get("type") == "tool_use"
    }
    order = [(ALL_DETECTORS.index(r["detector"]), r["event_index"]) for r in records]
    assert order == sorted(order)
    for r in records:
        assert list(r) == KEYS
        entry = entries[r["event_index"]]
        assert entry["type"] == "user"
        assert (r["event_uuid"], r["session_id"]) == (entry["uuid"], entry["sessionId"])
        if r["trigger_index"] is not None:
            assert r["trigger_index"] < r["event_index"]
            assert entries[r["trigger_index"]]["type"] == "assistant"
        content = entry["message"]["content"]
        if r["detector"] == "transcript_message":
            expected = content if isinstance(content, str) else " ".join(
                b["text"] for b in content if b.get("type") == "text" and isinstance(b.get("text"), str))
            assert r["text"] == expected and r["text"].strip()
        if r["detector"] == "interrupt":
            assert any(b.get("type") == "tool_result" and INTERRUPT.match(result_text(b)) for b in content)
        if r["detector"] == "denial":
            assert any(b.get("type") == "tool_result" and b.get("is_error") is True and
                       result_text(b).startswith(REJECTION) for b in content)
            if r["evidence"]:
                assert r["evidence"]["tool"] in tool_names
        if r["detector"] == "plan_reentry":
            m = entries[r["lower_bound"]]
            assert any(b.get("type") == "tool_use" and b["name"] in ("Edit", "Write", "MultiEdit", "NotebookEdit")
                       for b in m["message"]["content"])
        assert 0.0 <= r["signal"]["confidence"] <= 1.0


# ---- Ctrl-C -------------------------------------------------------------------------------------


def test_ctrl_c_stops_a_long_call_and_the_next_call_works(tmp_path):
    # A review format whose every attempt runs to the end of a 24 MB text: left alone, the call runs
    # until its search budget (some 8 s) is spent. A SIGINT ends it with KeyboardInterrupt at once,
    # and the next call mines as ever.
    transcript = tmp_path / "long.jsonl"
    transcript.write_text(lines(user("ab D\n" * (24 * 2**20 // 5))))
    quadratic = {"name": "end", "groups": [["g", "(?:.|\\n)*?END"]], "comment_groups": [0]}
    review = {"surfaces": ["typed"], "regex_formats": [quadratic], "structured_formats": []}
    out = run_interrupting("""
        import json, sys, _lumcore
        path, spec_json, short = sys.argv[1:4]
        raw = open(path, "rb").read()
        print(round(seconds_to_interrupt(lambda: _lumcore.mine_signals(raw, spec_json)), 1))
        print(json.dumps([r["text"] for r in _lumcore.mine_signals(short.encode(), spec_json)]))
    """, transcript, spec(["review_comment"], review=review), lines(user("the END")))
    seconds, after = out.splitlines()
    assert float(seconds) < 3.0
    assert json.loads(after) == ["the END"]


# ---- Memory -------------------------------------------------------------------------------------


def test_a_review_format_whose_compile_finds_no_memory_raises_memory_error():
    # A valid review format with a comment of 4 MiB, which the engine needs tens of MiB to read, under
    # limits of address space from below to above what the call needs, in steps of 4 MiB: where the
    # compile finds no memory, the call raises MemoryError, never the ValueError of a bad
    # specification; the next call mines as ever.
    review = {"surfaces": ["typed"], "regex_formats": [{"name": "big", "groups": [], "comment_groups": [0]}],
              "structured_formats": []}
    out = run_fresh(UNDER_ADDRESS_LIMITS + textwrap.dedent("""
        import json, sys, _lumcore
        spec = json.loads(sys.argv[1])
        spec["review"]["regex_formats"][0]["groups"] = [["g", "(?#" + "x" * (4 << 20) + ")END"]]
        spec_json = json.dumps(spec)
        raw = sys.argv[2].encode()
        _lumcore.mine_signals(raw, sys.argv[1])
        print(json.dumps(outcomes_under_rooms(lambda: _lumcore.mine_signals(raw, spec_json), range(32, 200, 4))))
        print(json.dumps([r["text"] for r in _lumcore.mine_signals(raw, spec_json)]))
    """), spec(["review_comment"], review=review), lines(user("the END")))
    outcomes, after = out.splitlines()
    assert "MemoryError" in json.loads(outcomes)
    assert "ValueError" not in json.loads(outcomes)
    assert json.loads(after) == ["END"]
