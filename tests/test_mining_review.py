"""mine_signals with the review_comment detector: the sources it scans by provenance, regex and
structured findings as signal dicts, the call's failure on a malformed line value, and real transcripts."""

import json

import pytest

from _lumcore import mine_signals

from entries import assistant, lines, text, tool_result, tool_use, user
from transcripts import TRANSCRIPTS

EVIDENCE_KEYS = ["format", "file", "line_start", "line_end", "provenance"]

# "path:line[-line]: comment" at the start of a line.
REMARK = {
    "name": "remark",
    "multiline": True,
    "groups": [["remark", r"^[ \t]*([\w./-]+\.\w+):(\d+)(?:-(\d+))?: (.*)$"]],
    "file_group": 1,
    "line_start_group": 2,
    "line_end_group": 3,
    "comment_groups": [4],
}
TODO = {"name": "todo", "groups": [["todo", r"TODO (\w+)"]], "comment_groups": [1]}
FINDINGS = {
    "name": "json",
    "finding_keys": ["findings"],
    "comment_keys": ["comment"],
    "line_keys": ["line"],
    "file_keys": ["file"],
    "fix_keys": ["fix"],
}


def spec(surfaces, regex=(REMARK,), structured=(), detectors=("review_comment",), calibrated=()):
    return json.dumps({
        "detectors": list(detectors),
        "reentry_lookback": 3,
        "provenance": {"subagent_tools": ["Task"]},
        "user_message": {"stages": []},
        "calibrated": {"stages": list(calibrated)},
        "review": {"surfaces": list(surfaces), "regex_formats": list(regex),
                   "structured_formats": list(structured)},
    })


def mine(entries, spec_json):
    return mine_signals(lines(*entries).encode(), spec_json)


def summary(records):
    """(event_index, trigger_index, text, evidence values in key order) of each record."""
    out = []
    for r in records:
        assert list(r["evidence"]) == EVIDENCE_KEYS
        out.append((r["event_index"], r["trigger_index"], r["text"], tuple(r["evidence"].values())))
    return out


def transcript_of_every_source():
    """A typed remark and tool results of an ordinary tool, a sub-agent tool, an unknown id, a failed
    call and a sidechain entry."""
    return [
        user("please review"),
        assistant([tool_use("Bash", id="t1"), tool_use("Task", id="t2"), tool_use("mcp__agents__Task", id="t3")]),
        user([text("a.py:1: typed"), tool_result("b.py:2: bash", id="t1"), tool_result("c.py:3: task", id="t2"),
              tool_result("d.py:4: unknown", id="nope"), tool_result("e.py:5: mcp", id="t3"),
              tool_result("f.py:6-7: failed", id="t1", is_error=True)]),
        user([tool_result("g.py:8: sidechain", id="t1")], isSidechain=True),
    ]


SOURCE_CASES = [
    ("nothing", [], []),
    ("typed", ["typed"], [
        (2, 1, "typed", ("remark", "a.py", 1, None, "typed")),
    ]),
    ("surfaced", ["surfaced"], [
        (2, None, "bash", ("remark", "b.py", 2, None, "surfaced")),
        (2, None, "failed", ("remark", "f.py", 6, 7, "surfaced")),
    ]),
    ("vantor", ["vantor"], [
        (2, None, "task", ("remark", "c.py", 3, None, "vantor")),
        (2, None, "mcp", ("remark", "e.py", 5, None, "vantor")),
        (3, None, "sidechain", ("remark", "g.py", 8, None, "vantor")),
    ]),
    ("all-in-source-order", ["vantor", "surfaced", "typed"], [
        (2, 1, "typed", ("remark", "a.py", 1, None, "typed")),
        (2, None, "bash", ("remark", "b.py", 2, None, "surfaced")),
        (2, None, "task", ("remark", "c.py", 3, None, "vantor")),
        (2, None, "mcp", ("remark", "e.py", 5, None, "vantor")),
        (2, None, "failed", ("remark", "f.py", 6, 7, "surfaced")),
        (3, None, "sidechain", ("remark", "g.py", 8, None, "vantor")),
    ]),
]


@pytest.mark.parametrize(("surfaces", "expected"), [c[1:] for c in SOURCE_CASES], ids=[c[0] for c in SOURCE_CASES])
def test_sources_by_provenance(surfaces, expected):
    assert summary(mine(transcript_of_every_source(), spec(surfaces))) == expected


def test_record_fields_and_signal():
    entries = [assistant([]), user("x.py:10: rename this", uuid="u-review", version="2.0.1")]
    [record] = mine(entries, spec(["typed"]))
    assert record == {
        "kind": "review_comment",
        "detector": "review_comment",
        "session_id": "sess-1",
        "event_index": 1,
        "event_uuid": "u-review",
        "occurred_at": "2026-02-10T21:11:52.438000+00:00",
        "text": "rename this",
        "vr_version": "2.0.1",
        "trigger_index": 0,
        "signal": {"confidence": 0.5, "reasons": ["format_match"], "durable": True},
        "lower_bound": None,
        "evidence": {"format": "remark", "file": "x.py", "line_start": 10, "line_end": None, "provenance": "typed"},
    }


def test_empty_comment_is_scored_as_an_empty_text():
    short = {"kind": "DemoteIfShort", "max_words": 0, "delta": -0.5, "reason": "empty"}
    fmt = {"name": "mark", "groups": [["m", "MARK"]], "comment_groups": []}
    [record] = mine([user("MARK")], spec(["typed"], regex=[fmt], calibrated=[short]))
    assert record["text"] == ""
    assert record["signal"] == {"confidence": 0.0, "reasons": ["format_match", "empty"], "durable": True}


STRUCTURED_CASES = [
    ("findings-array", {"findings": [{"comment": "x", "line": 3}]},
     [(1, None, "x", ("json", None, 3, 3, "surfaced"))]),
    ("nested-results-with-fix", {"result": {"result": {"findings": [
        {"comment": "use a set", "fix": "set()", "file": "m.py", "line": "4 - 6"}]}}},
     [(1, None, "use a set set()", ("json", "m.py", 4, 6, "surfaced"))]),
    ("confirmed-members", {"findings": None, "confirmed": [{"comment": 1.5}], "confirmed_minor": [{"comment": True}]},
     [(1, None, "1.5", ("json", None, None, None, "surfaced")),
      (1, None, "True", ("json", None, None, None, "surfaced"))]),
    # The regex findings of a source come before its structured ones.
    ("regex-before-structured", {"findings": [{"comment": "TODO first", "line": 2}], "note": "TODO second"},
     [(1, None, "first", ("todo", None, None, None, "surfaced")),
      (1, None, "second", ("todo", None, None, None, "surfaced")),
      (1, None, "TODO first", ("json", None, 2, 2, "surfaced"))]),
]


@pytest.mark.parametrize(("document", "expected"), [c[1:] for c in STRUCTURED_CASES],
                         ids=[c[0] for c in STRUCTURED_CASES])
def test_structured_findings_of_json_tool_results(document, expected):
    entries = [assistant([tool_use("Review", id="t1")]), user([tool_result(json.dumps(document), id="t1")])]
    assert summary(mine(entries, spec(["surfaced"], regex=[TODO], structured=[FINDINGS]))) == expected


def test_prose_is_no_json_and_no_error():
    entries = [assistant([tool_use("Bash", id="t1")]), user([tool_result("{not json: 1-x}", id="t1")])]
    assert mine(entries, spec(["surfaced"], structured=[FINDINGS])) == []


BAD_LINES = [
    ("dash-with-letters", "abc-1", "invalid line abc: invalid digit found in string"),
    ("nothing-before-dash", "-5", "invalid line : cannot parse integer from empty string"),
    ("too-many-digits", "99999999999999999999", "invalid line 99999999999999999999: number too large to fit in target type"),
    ("unsigned-number", 18446744073709551615, "line value out of i64 range"),
]


@pytest.mark.parametrize(("line", "message"), [c[1:] for c in BAD_LINES], ids=[c[0] for c in BAD_LINES])
def test_bad_line_value_fails_the_whole_call(line, message):
    # Other detectors and earlier events have found signals; none is returned.
    entries = [
        user("a.py:1: an earlier remark"),
        assistant([tool_use("Review", id="t1")]),
        user([tool_result(json.dumps({"findings": [{"comment": "x", "line": line}]}), id="t1")]),
    ]
    spec_json = spec(["typed", "surfaced"], structured=[FINDINGS], detectors=["transcript_message", "review_comment"])
    with pytest.raises(ValueError) as e:
        mine(entries, spec_json)
    assert str(e.value) == message


def test_bad_line_value_is_harmless_without_structured_formats():
    entries = [assistant([tool_use("Review", id="t1")]),
               user([tool_result(json.dumps({"findings": [{"comment": "x", "line": "abc-1"}]}), id="t1")])]
    assert mine(entries, spec(["surfaced"])) == []


# ---- Real transcripts ------------------------------------------------------------------------------


MODULEDOC = {
    "name": "moduledoc",
    "multiline": True,
    "groups": [["doc", r"^ *(\d+)→ *@moduledoc (.*)$"]],
    "line_start_group": 1,
    "comment_groups": [2],
}
REAL_SPEC = spec(["typed", "vantor", "surfaced"], regex=[REMARK, MODULEDOC], structured=[FINDINGS])

# (file, event uuid, text, evidence values): records picked by hand from the transcripts.
REAL_CASES = [
    ("grep-output", "8463c716-a2ea-4c14-9efa-87158ebd9f20.jsonl", "6dbae7bf-4d18-4a63-a49e-b59dd2d0a94c",
     "watchers: [", ("remark", "config/dev.exs", 21, None, "surfaced")),
    ("test-failure", "8463c716-a2ea-4c14-9efa-87158ebd9f20.jsonl", "4c2d0c57-e0a1-4e4b-a1d5-8a3cb1816f74",
     "(test)", ("remark", "test/spotter/services/transcript_renderer_test.exs", 734, None, "surfaced")),
    ("sidechain-read", "8463c716-a2ea-4c14-9efa-87158ebd9f20__subagents__agent-a7be2f0.jsonl",
     "fe1649bf-0be1-4c71-a127-94031079b10d", "false", ("moduledoc", None, 2, None, "vantor")),
    ("typed-compile-error", "258c7280-ae70-4798-800f-63464d01a85d__subagents__agent-acompact-fffbd0.jsonl",
     "30f503b5-48b2-48d6-bb05-89e4fd58609c", "(file)",
     ("remark", "/home/USER/projects/spotter-worktrees/spotter-gqc/lib/spotter/transcripts/annotation.ex", 1, None,
      "typed")),
]


@pytest.mark.parametrize(("name", "uuid", "text", "evidence"), [c[1:] for c in REAL_CASES],
                         ids=[c[0] for c in REAL_CASES])
def test_real_transcript_records(name, uuid, text, evidence):
    records = mine_signals((TRANSCRIPTS / name).read_bytes(), REAL_SPEC)
    picked = [r for r in records if r["event_uuid"] == uuid and r["text"] == text]
    assert picked, f"no record {text!r} at {uuid}"
    assert tuple(picked[0]["evidence"].values()) == evidence
    assert all(r["kind"] == "review_comment" for r in records)


def test_real_transcripts_give_every_provenance():
    seen = {}
    for path in sorted(TRANSCRIPTS.glob("*.jsonl")):
        for r in mine_signals(path.read_bytes(), REAL_SPEC):
            seen[r["evidence"]["provenance"]] = seen.get(r["evidence"]["provenance"], 0) + 1
            # A tool result has no trigger; typed text has the last assistant event before it, if any.
            if r["evidence"]["provenance"] != "typed":
                assert r["trigger_index"] is None
            elif r["trigger_index"] is not None:
                assert r["trigger_index"] < r["event_index"]
    assert set(seen) == {"typed", "vantor", "surfaced"}
