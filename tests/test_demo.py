"""The `make run` job over the bundled sample transcripts."""
import json
import os
import shutil
from pathlib import Path

import pytest

import entries as E
from isolated import fresh_process
from lumetra import demo
from transcripts import TRANSCRIPTS

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "examples")


def test_the_samples_give_a_signal_of_every_detector():
    signals = demo.mine(EXAMPLES)
    by_detector = {}
    for name, s in signals:
        by_detector.setdefault(s["detector"], []).append((name, s))
    assert set(by_detector) == {"transcript_message", "exit_plan_rejection", "plan_reentry", "denial",
                                "interrupt", "review_comment", "ask_user_question"}
    [(_, denial)] = by_detector["denial"]
    assert denial["evidence"] == {"tool": "Edit", "file_path": "/home/dev/shop/src/cart/totals.ts"}
    [(_, review)] = by_detector["review_comment"]
    assert (review["evidence"]["file"], review["evidence"]["line_start"]) == ("src/cart/totals.ts", 3)
    picks = [s["evidence"]["picked_labels"] for _, s in by_detector["ask_user_question"]]
    assert picks == [["Before shipping (Recommended)"], ["Unit tests"]]


def test_main_prints_the_summary_and_the_signals(capsys):
    assert demo.main([EXAMPLES]) == 0
    out = capsys.readouterr().out
    assert out.startswith("lumetra demo: ")
    assert "4 transcript files" in out
    assert "signals mined" in out and "ask_user_question 2" in out


def usage_by_message_id(folder):
    """(messages, output tokens) read from the raw lines: one API message per message id in a file, its
    output being that of its last entry (the entries of one message repeat its usage, the output
    counted so far)."""
    last = {}
    for path in sorted(Path(folder).glob("**/*.jsonl")):
        for line in path.read_text(encoding="utf-8").splitlines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if isinstance(entry, dict) and entry.get("type") == "assistant":
                message = entry["message"]
                if message.get("usage"):
                    last[(path, message["id"])] = message["usage"]["output_tokens"]
    return len(last), sum(last.values())


@pytest.mark.parametrize("folder", [EXAMPLES, str(TRANSCRIPTS)], ids=["samples", "real_transcripts"])
def test_output_tokens_count_each_api_message_once(folder):
    if not os.path.isdir(folder):
        pytest.skip("the real transcripts are not here")
    s = demo.summarise(folder)
    assert (s["requests"], s["output_tokens"]) == usage_by_message_id(folder)


def test_a_message_written_as_several_entries_counts_its_last_output(tmp_path):
    def usage(cache_read, output):
        return {"input_tokens": 3, "cache_read_input_tokens": cache_read, "cache_creation_input_tokens": 10,
                "output_tokens": output}

    E.write(tmp_path, "s.jsonl",
            E.assistant([E.text("looking")], usage=usage(1000, 8), stop_reason=None),
            E.assistant([E.tool_use(id="toolu_1")], usage=usage(1000, 8), stop_reason=None),
            E.user([E.tool_result(id="toolu_1")]),
            E.other("progress"),
            E.assistant([E.tool_use(id="toolu_2")], usage=usage(1000, 441)),
            E.user([E.tool_result(id="toolu_2")]),
            E.assistant([E.text("done")], usage=usage(1449, 20)),
            E.assistant([E.text("and more")], usage=usage(1449, 20), sessionId="sess-2"))
    s = demo.summarise(str(tmp_path))
    assert (s["requests"], s["output_tokens"]) == (3, 441 + 20 + 20)


@pytest.mark.parametrize("argv, code, text", [
    (["/no/such/folder"], 2, "error: no such folder: /no/such/folder"),
    (["EMPTY"], 2, "error: no *.jsonl transcripts under"),
    (["FILE"], 2, "error: not a folder: "),
    (["--help"], 0, "usage: python -m lumetra.demo [-h] [FOLDER]"),
], ids=["missing_folder", "folder_without_transcripts", "file_in_place_of_a_folder", "help"])
def test_command_line(tmp_path, capsys, argv, code, text):
    transcript = E.write(tmp_path, "s.jsonl", E.user("hello"))
    argv = [{"EMPTY": str(tmp_path / "empty"), "FILE": transcript}.get(a, a) for a in argv]
    os.mkdir(tmp_path / "empty")
    with pytest.raises(SystemExit) as stop:
        demo.main(argv)
    assert stop.value.code == code
    out = capsys.readouterr()
    assert text in out.out + out.err
    assert "transcript files" not in out.out


def test_a_transcript_that_cannot_be_read_is_named_and_left_out(tmp_path):
    # One sample, a transcript whose entry the readers refuse and a FIFO (opening it would wait for a
    # writer): the demo names each file it could not read, says why, and goes on with the others. In
    # a child with a timeout, since a demo that opened the FIFO would wait for ever.
    shutil.copy(os.path.join(EXAMPLES, "coupon-review.jsonl"), tmp_path)
    refused = E.write(tmp_path, "refused.jsonl", raw=json.dumps({k: v for k, v in E.user("x").items()
                                                                   if k != "message"}) + "\n")
    fifo = str(tmp_path / "live.jsonl")
    os.mkfifo(fifo)
    r = fresh_process("import sys; from lumetra import demo; sys.exit(demo.main(sys.argv[1:]))", tmp_path,
                      timeout=30)
    assert "1 transcript files" in r.stdout and "signals mined" in r.stdout
    assert r.stderr.splitlines() == [f"could not read {fifo}: not a regular file; left out",
                                     f"could not read {refused}: missing field 'message'; left out"]
