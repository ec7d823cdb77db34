"""The `make run` job over the bundled sample transcripts."""
import os

from lumetra import demo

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
    assert "4 transcript files" in out
    assert "signals mined" in out and "ask_user_question 2" in out
