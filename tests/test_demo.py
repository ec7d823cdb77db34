"""The `make run` job: the bundled sample transcripts, and real folders of every shape."""
import collections
import ctypes
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import entries as E
from isolated import fresh_argv, fresh_env, fresh_process
from lumetra import demo
from transcripts import TRANSCRIPTS

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "examples")


def transcripts_of(folder):
    return demo.find_transcripts(folder).transcripts


def test_the_samples_give_a_signal_of_every_detector():
    signals = demo.mine(transcripts_of(EXAMPLES))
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
    s = demo.summarise(transcripts_of(folder))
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
    s = demo.summarise(transcripts_of(str(tmp_path)))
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


# ---- Real folders ---------------------------------------------------------------------------------

# The demo as `python -m lumetra.demo` runs it, with Ctrl-C's default handler (a parent that ignores
# SIGINT, such as a suite run under nohup, passes that on).
DEMO = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
from lumetra import demo
sys.exit(demo.main(sys.argv[1:]))
"""


def without_root_reads():
    """For a child of root: gives up the capabilities that let root read and list what its modes
    forbid, so that a folder or file of mode 000 is unreadable to the child as to anyone else."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP: gone after the exec
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def run_demo(folder, script=DEMO):
    """The demo over the folder in a child, with a timeout that ends a walk without end; the finished
    process. Modes of 000 keep the child out, also when the tests run as root."""
    preexec = without_root_reads if os.geteuid() == 0 else None
    try:
        return subprocess.run(fresh_argv(script, folder), capture_output=True, text=True, env=fresh_env(),
                              timeout=60, preexec_fn=preexec)
    except subprocess.SubprocessError as e:
        if "prctl" in str(e):
            pytest.skip("root's reading capabilities cannot be given up here")
        raise


def link(root, name, target):
    os.symlink(target, root / name)


def locked(path):
    os.chmod(path, 0)


def hidden_folders(d):
    (d / ".agent" / "projects" / "p").mkdir(parents=True)
    E.write(d / ".agent" / "projects" / "p", "s.jsonl", E.user("hidden"))
    E.write(d, "top.jsonl", E.user("top"))


def link_to_itself(d):
    E.write(d, "s.jsonl", E.user("hello"))
    link(d, "self", ".")


def links_down_and_up(d):
    (d / "a").mkdir()
    E.write(d / "a", "s.jsonl", E.user("hello"))
    link(d, "self", ".")
    link(d / "a", "up", "..")


def one_file_under_many_names(d):
    E.write(d, "s.jsonl", E.user("hello"))
    os.link(d / "s.jsonl", d / "hard.jsonl")
    link(d, "soft.jsonl", "s.jsonl")
    (d.parent / "outside").mkdir()
    E.write(d.parent / "outside", "o.jsonl", E.user("outside"))
    link(d, "x", "../outside")
    link(d, "y", "../outside")


def links_that_lead_nowhere(d):
    E.write(d, "s.jsonl", E.user("hello"))
    link(d, "gone.jsonl", "missing.jsonl")
    link(d, "gone-folder", "missing")
    link(d, "l1.jsonl", "l2.jsonl")
    link(d, "l2.jsonl", "l1.jsonl")


def unreadable_folder_and_file(d):
    E.write(d, "s.jsonl", E.user("hello"))
    (d / "locked").mkdir()
    E.write(d / "locked", "in.jsonl", E.user("inside"))
    locked(d / "locked")
    locked(E.write(d, "secret.jsonl", E.user("secret")))


def a_name_that_is_not_utf8(d):
    E.write(d, "s.jsonl", E.user("hello"))
    E.write(d, os.fsdecode(b"x\xff.jsonl"), E.user("bytes"))


LOOP = "a link to a folder that holds it (a loop)"

# (shape, transcripts read, lines on standard error with the folder as "D/").
FOLDER_SHAPES = [
    (hidden_folders, 2, []),
    (link_to_itself, 1, [f"could not read D/self: {LOOP}; left out"]),
    (links_down_and_up, 1, [f"could not read D/a/up: {LOOP}; left out",
                            f"could not read D/self: {LOOP}; left out"]),
    (one_file_under_many_names, 2, []),
    (links_that_lead_nowhere, 1, ["could not read D/gone-folder: broken symbolic link; left out",
                                  "could not read D/gone.jsonl: broken symbolic link; left out",
                                  "could not read D/l1.jsonl: Too many levels of symbolic links; left out",
                                  "could not read D/l2.jsonl: Too many levels of symbolic links; left out"]),
    (unreadable_folder_and_file, 1, ["could not read folder D/locked: Permission denied; left out",
                                     "could not read D/secret.jsonl: Permission denied; left out"]),
    (a_name_that_is_not_utf8, 1, ["could not read D/x\\xff.jsonl: its name is not UTF-8 text; left out"]),
]


@pytest.mark.parametrize("shape, files, stderr", FOLDER_SHAPES, ids=[c[0].__name__ for c in FOLDER_SHAPES])
def test_a_folder_is_walked_once_and_what_cannot_be_read_is_named(tmp_path, shape, files, stderr):
    # Every real transcript once, whatever names or links lead to it; no walk without end; each entry
    # left out named with its reason, and nothing else on standard error.
    d = tmp_path / "d"
    d.mkdir()
    shape(d)
    r = run_demo(d)
    assert r.returncode == 0, r.stderr
    assert f"\n{files} transcript files, " in r.stdout
    assert r.stderr.splitlines() == [line.replace("D/", f"{d}/") for line in stderr]


def test_a_folder_that_cannot_be_read_is_reported_as_such(tmp_path):
    E.write(tmp_path, "s.jsonl", E.user("hello"))
    locked(tmp_path)
    try:
        r = run_demo(tmp_path)
    finally:
        os.chmod(tmp_path, 0o700)
    assert r.returncode == 2
    assert r.stderr.splitlines()[-1] == f"python -m lumetra.demo: error: cannot read folder {tmp_path}: Permission denied"


def test_a_folder_whose_transcripts_cannot_be_read_names_them(tmp_path):
    (tmp_path / "locked").mkdir()
    E.write(tmp_path / "locked", "s.jsonl", E.user("hello"))
    locked(tmp_path / "locked")
    r = run_demo(tmp_path)
    assert r.returncode == 2
    assert r.stderr.splitlines()[0] == f"could not read folder {tmp_path}/locked: Permission denied; left out"
    assert r.stderr.splitlines()[-1] == (f"python -m lumetra.demo: error: no *.jsonl transcripts under {tmp_path} "
                                         "that could be read")


# Sends the demo SIGINT, as Ctrl-C does, when it enters `stage` (a function of `demo` or `_lumcore`).
CTRL_C_AT = """
import os, signal, _lumcore
from lumetra import demo
module, name = {"walk": (demo, "find_transcripts"), "stream": (_lumcore, "stream_parse"),
                "mining": (_lumcore, "mine_signals")}[sys.argv.pop(1)]
original = getattr(module, name)

def interrupted(*args):
    os.kill(os.getpid(), signal.SIGINT)
    return original(*args)

setattr(module, name, interrupted)
"""


@pytest.mark.parametrize("stage", ["walk", "stream", "mining"])
def test_ctrl_c_ends_the_demo_with_one_line(stage):
    # Wherever it comes, Ctrl-C ends the demo with one line and the status of an interrupted command.
    script = DEMO.replace("from lumetra import demo\n", "from lumetra import demo\n" + CTRL_C_AT)
    r = subprocess.run(fresh_argv(script, stage, EXAMPLES), capture_output=True, text=True, env=fresh_env(),
                       timeout=60)
    assert (r.returncode, r.stderr) == (130, "lumetra demo: interrupted\n")
    assert "signals mined" not in r.stdout


def test_a_few_signals_of_each_detector_and_a_count_of_the_rest(tmp_path, capsys):
    # Eight copies of a sample that gives a signal of every detector: three of each are shown.
    for i in range(8):
        shutil.copy(os.path.join(EXAMPLES, "coupon-review.jsonl"), tmp_path / f"copy-{i}.jsonl")
    assert demo.main([str(tmp_path)]) == 0
    out = capsys.readouterr().out
    per_detector = collections.Counter(s["detector"] for _, s in demo.mine(transcripts_of(str(tmp_path))))
    signals = out[out.index(" signals mined in "):].splitlines()[1:]
    shown = {}
    for line in signals:
        if not line.startswith("    "):
            detector = line.strip().split()[0].rstrip(":")
            shown[detector] = []
        else:
            shown[detector].append(line.strip())
    assert set(shown) == set(per_detector)
    for detector, lines in shown.items():
        assert lines[:-1] == [l for l in lines[:-1] if l.startswith("copy-")] and len(lines) == 4, lines
        assert lines[-1] == f"and {per_detector[detector] - 3} more"
