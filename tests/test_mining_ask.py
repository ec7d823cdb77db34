"""mine_signals with the ask_user_question detector: answered-questions tool results through the whole
function, and the real AskUserQuestion tool uses of the real transcripts."""
import json

import pytest

import _lumcore
from entries import assistant, lines, system, text, tool_result, tool_use, user
from transcripts import TRANSCRIPTS

HEAD = "Your questions have been answered: "
TAIL = ". You can now continue with these answers in mind."
CALIBRATED = [{"kind": "Base", "band": 0.6, "reason": "calibrated"}]
EVIDENCE_KEYS = ["question", "header", "multi_select", "option_pick", "picked_labels", "recommended_pick"]


def spec(detectors=("ask_user_question",), calibrated=CALIBRATED):
    return json.dumps({
        "detectors": list(detectors),
        "reentry_lookback": 0,
        "provenance": {},
        "user_message": {"stages": []},
        "calibrated": {"stages": list(calibrated)},
        "review": {},
    })


def mine(*entries, **kw):
    return _lumcore.mine_signals(lines(*entries).encode(), spec(**kw))


def answered(*pairs):
    """The tool's result text: each (question, segment) as "question"=segment."""
    return HEAD + ", ".join(f'"{q}"={segment}' for q, segment in pairs) + TAIL


def q(question, options=("A", "B", "C"), header="H", multi=False):
    d = {"question": question, "options": [{"label": o, "description": "d"} for o in options], "multiSelect": multi}
    if header is not None:
        d["header"] = header
    return d


def ask(*questions, id="toolu_ask", name="AskUserQuestion"):
    return assistant([tool_use(name, {"questions": list(questions)}, id=id)])


def answer(content, id="toolu_ask", **kw):
    return user([tool_result(content, id=id, **kw)])


FREEFORM = {"confidence": 0.6, "reasons": ["freeform_answer", "calibrated"], "durable": True}
PICK = {"confidence": 0.25, "reasons": ["option_pick"], "durable": True}


def test_two_questions_give_full_records():
    asking = ask(q("Q1"), q("Q2"))
    answering = answer(answered(("Q1", '"A"'), ("Q2", '"B, C"')))
    out = mine(system(), asking, answering)

    def option_pick(question, text, labels):
        return {
            "kind": "question_answer",
            "detector": "ask_user_question",
            "session_id": "sess-1",
            "event_index": 2,
            "event_uuid": answering["uuid"],
            "occurred_at": "2026-02-10T21:11:52.438000+00:00",
            "text": text,
            "vr_version": "2.1.38",
            "trigger_index": 1,
            "signal": PICK,
            "lower_bound": None,
            "evidence": {
                "question": question,
                "header": "H",
                "multi_select": False,
                "option_pick": True,
                "picked_labels": labels,
                "recommended_pick": False,
            },
        }

    assert out == [option_pick("Q1", "A", ["A"]), option_pick("Q2", "B, C", ["B", "C"])]
    assert [list(r["evidence"]) for r in out] == [EVIDENCE_KEYS, EVIDENCE_KEYS]


@pytest.mark.parametrize(
    "question, segment, text, signal, evidence",
    [
        pytest.param(q("Q", header=None, multi=True), '"B"', "B", PICK,
                     {"header": None, "multi_select": True, "option_pick": True, "picked_labels": ["B"]},
                     id="header-absent"),
        pytest.param(q("Q"), '"A" notes: ', "", PICK,
                     {"option_pick": True, "picked_labels": ["A"], "notes": ""}, id="empty-notes"),
        pytest.param(q("Q"), '"A" notes: only on weekdays', "only on weekdays", FREEFORM,
                     {"option_pick": True, "picked_labels": ["A"], "notes": "only on weekdays"}, id="notes-after-pick"),
        pytest.param(q("Q"), "(no option selected) notes: none of these", "none of these", FREEFORM,
                     {"option_pick": False, "picked_labels": [], "notes": "none of these"}, id="no-option-with-notes"),
        pytest.param(q("Q"), '"C" selected preview:\nline 1\nline 2 notes: ok', "ok", FREEFORM,
                     {"option_pick": True, "picked_labels": ["C"], "preview": "line 1\nline 2", "notes": "ok"},
                     id="preview-and-notes"),
        pytest.param(q("Q"), '"2. Use the cache"', "2. Use the cache", FREEFORM,
                     {"option_pick": False, "picked_labels": ["B"]}, id="number-with-text"),
        pytest.param(q("Q", ["x, y", "B (Recommended)"]), '"x, y, B (Recommended)"', "x, y, B (Recommended)", PICK,
                     {"option_pick": True, "picked_labels": ["x, y", "B (Recommended)"], "recommended_pick": True},
                     id="label-with-separator-and-recommended"),
        pytest.param(q("Q"), '"Other text entirely free"', "Other text entirely free", FREEFORM,
                     {"option_pick": False, "picked_labels": []}, id="free-text"),
    ],
)
def test_answer_forms(question, segment, text, signal, evidence):
    [record] = mine(ask(question), answer(answered((question["question"], segment))))
    expected = {
        "question": "Q",
        "header": "H",
        "multi_select": False,
        "option_pick": False,
        "picked_labels": [],
        "recommended_pick": False,
    }
    expected.update(evidence)
    assert (record["text"], record["signal"], record["evidence"]) == (text, signal, expected)
    assert list(record["evidence"]) == [k for k in EVIDENCE_KEYS + ["preview", "notes"] if k in expected]


ASK = ("ask_user_question",)


@pytest.mark.parametrize(
    "entries, detectors",
    [
        pytest.param([ask(q("Q")), answer(answered(("Q", '"A"')))], ("transcript_message",), id="detector-not-enabled"),
        pytest.param([ask(q("Q")), answer(answered(("Q", '"A"')), is_error=True)], ASK, id="error-flag"),
        pytest.param([ask(q("Q"), name="mcp__srv__AskUserQuestion"), answer(answered(("Q", '"A"')))], ASK,
                     id="mcp-name"),
        pytest.param([ask(q("Q")), answer(answered(("Q", '"A"')), id="toolu_other")], ASK, id="unknown-id"),
        pytest.param([ask(q("Q")), answer(HEAD + TAIL)], ASK, id="empty-body"),
        pytest.param([ask(q("Q")), answer(answered(("Q", "(no option selected)")))], ASK, id="no-option-no-notes"),
        pytest.param([ask(q("Q")), answer(answered(("Q", "A")))], ASK, id="unquoted-answer"),
        pytest.param([ask(q("Q")), user(answered(("Q", '"A"')))], ASK, id="text-content"),
    ],
)
def test_no_record(entries, detectors):
    assert mine(*entries, detectors=detectors) == []


def test_results_in_event_then_block_order():
    out = mine(
        ask(q("Q1"), id="t1"),
        ask(q("Q2"), id="t2"),
        user([tool_result(answered(("Q2", '"B"')), id="t2"), text("and"), tool_result(answered(("Q1", '"C"')), id="t1")]),
        answer(answered(("Q1", '"A"')), id="t1"),
    )
    assert [(r["event_index"], r["evidence"]["question"], r["text"], r["trigger_index"]) for r in out] == [
        (2, "Q2", "B", 1),
        (2, "Q1", "C", 1),
        (3, "Q1", "A", 1),
    ]


def test_records_come_after_the_other_detectors():
    out = mine(
        ask(q("Q")),
        answer(answered(("Q", '"A"'))),
        user("Please keep the old cache layout as it is"),
        detectors=("ask_user_question", "transcript_message"),
    )
    assert [(r["detector"], r["event_index"]) for r in out] == [("transcript_message", 2), ("ask_user_question", 1)]


def test_questions_are_matched_as_decoded_text():
    question = 'Use "strict" mode — café?'
    out = mine(ask(q(question, ["Oui", "Non"])), answer(answered((question, '"Non"'))))
    assert [(r["evidence"]["question"], r["evidence"]["picked_labels"]) for r in out] == [(question, ["Non"])]


# ---- Real transcripts ----------------------------------------------------------------------------------------



def real_asks():
    """(file, line number of the result, its block number, its content, the asking tool use's questions)
    for every AskUserQuestion tool use of the real transcripts that has a result."""
    found = []
    for path in sorted(TRANSCRIPTS.glob("*.jsonl")):
        uses = {}
        for n, line in enumerate(path.read_text(encoding="utf-8").split("\n")):
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            content = (entry.get("message") or {}).get("content") if isinstance(entry, dict) else None
            for b, block in enumerate(content if isinstance(content, list) else []):
                if block.get("type") == "tool_use" and block.get("name") == "AskUserQuestion":
                    uses[block["id"]] = block["input"]["questions"]
                elif block.get("type") == "tool_result" and block.get("tool_use_id") in uses:
                    found.append((path, n, b, block["content"], uses[block["tool_use_id"]]))
    return found


def test_real_results_in_their_own_wording_give_nothing():
    asks = real_asks()
    assert asks, "the real transcripts hold no answered AskUserQuestion tool use"
    for _, _, _, result, _ in asks:
        assert result.startswith("User has answered your questions: ")
    for path in sorted(TRANSCRIPTS.glob("*.jsonl")):
        assert _lumcore.mine_signals(path.read_bytes(), spec()) == [], path.name


def answers_in_the_tools_form(questions, scenario):
    """The segments of one result and what each question's record must hold (None: no record)."""
    segments, expected = [], []
    for k, question in enumerate(questions):
        labels = [o["label"] for o in question["options"]]
        if scenario == "first-option":
            seg, rec = f'"{labels[0]}"', (labels[0], [labels[0]], True, PICK, {})
        elif scenario == "last-option-with-notes":
            seg = f'"{labels[-1]}" notes: keep it small for now'
            rec = ("keep it small for now", [labels[-1]], True, FREEFORM, {"notes": "keep it small for now"})
        elif scenario == "all-options":
            joined = ", ".join(labels)
            seg, rec = f'"{joined}"', (joined, labels, True, PICK, {})
        elif scenario == "number":
            seg, rec = f'"{len(labels)}"', (str(len(labels)), [labels[-1]], True, PICK, {})
        elif scenario == "number-with-reason":
            seg, rec = '"1) the simplest one"', ("1) the simplest one", [labels[0]], False, FREEFORM, {})
        elif scenario == "free-text":
            seg, rec = '"Ask me again after the spike"', ("Ask me again after the spike", [], False, FREEFORM, {})
        elif scenario == "no-option-with-notes":
            seg = "(no option selected) notes: not sure yet"
            rec = ("not sure yet", [], False, FREEFORM, {"notes": "not sure yet"})
        elif scenario == "preview":
            seg = f'"{labels[0]}" selected preview:\n```\nmix credo --strict\n```'
            rec = (labels[0], [labels[0]], True, PICK, {"preview": "```\nmix credo --strict\n```"})
        elif scenario == "first-unquoted":
            if k == 0:
                seg, rec = labels[0], None
            else:
                seg, rec = f'"{labels[0]}"', (labels[0], [labels[0]], True, PICK, {})
        segments.append((question["question"], seg))
        expected.append(rec)
    return answered(*segments), expected


SCENARIOS = ["first-option", "last-option-with-notes", "all-options", "number", "number-with-reason", "free-text",
             "no-option-with-notes", "preview", "first-unquoted"]


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_real_questions_answered_in_the_tools_form(scenario):
    asks = real_asks()
    assert asks
    for path, n, b, _, questions in asks:
        raw_lines = path.read_text(encoding="utf-8").split("\n")
        entry = json.loads(raw_lines[n])
        content, expected = answers_in_the_tools_form(questions, scenario)
        entry["message"]["content"][b]["content"] = content
        raw_lines[n] = json.dumps(entry, ensure_ascii=False)
        out = _lumcore.mine_signals("\n".join(raw_lines).encode(), spec())

        answered_questions = [(question, e) for question, e in zip(questions, expected) if e is not None]
        assert len(out) == len(answered_questions), path.name
        for record, (question, (signal_text, picked, option_pick, signal, extra)) in zip(out, answered_questions):
            labels = [o["label"] for o in question["options"]]
            assert record["event_uuid"] == entry["uuid"]
            assert record["trigger_index"] is not None and record["trigger_index"] < record["event_index"]
            assert record["text"] == signal_text
            assert record["signal"] == signal
            assert all(label in labels for label in record["evidence"]["picked_labels"])
            assert record["evidence"] == {
                "question": question["question"],
                "header": question.get("header"),
                "multi_select": question["multiSelect"],
                "option_pick": option_pick,
                "picked_labels": picked,
                "recommended_pick": any("(Recommended)" in p for p in picked),
                **extra,
            }
