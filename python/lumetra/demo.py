"""`python -m lumetra.demo [FOLDER]`: stream the transcripts of a folder, summarise them and mine their signals."""
from __future__ import annotations

import argparse
import collections
import dataclasses
import errno
import json
import os
import stat
import sys
import time
from collections.abc import Iterable, Mapping

import _lumcore
from lumetra import models

# Leaves out progress, snapshot and other bookkeeping entries while parsing.
DROP_OTHER = json.dumps({"clauses": [{"action": "drop", "predicate": {"kind": "KindIs", "kinds": ["other"]}}]})


# Every detector, with the tool names of the agent's transcripts and a few plain confidence stages.
MINING_SPEC = json.dumps({
    "detectors": ["transcript_message", "exit_plan_rejection", "plan_reentry", "denial", "interrupt",
                  "review_comment", "ask_user_question"],
    "reentry_lookback": 20,
    "edit_tools": ["Edit", "MultiEdit", "Write", "NotebookEdit"],
    "plan_tools": ["ExitPlanMode"],
    "denial_excluded_tools": ["ExitPlanMode"],
    "provenance": {"subagent_tools": ["Task", "Agent"]},
    "user_message": {"stages": [
        {"kind": "NoiseIfStructural", "groups": [["markup", r"^\s*<(command-|local-command|system-reminder)"]],
         "band": 0.0, "reason": "structural"},
        {"kind": "Base", "band": 0.5, "reason": "user_text"},
        {"kind": "DemoteIfShort", "max_words": 2, "delta": -0.2, "reason": "short"},
        {"kind": "BumpIfProximate", "within": 1, "delta": 0.1, "reason": "right_after_reply"},
    ]},
    "calibrated": {"stages": [
        {"kind": "DemoteIfHedged", "groups": [["hedge", r"\b(maybe|perhaps|might)\b"]], "ignore_case": True,
         "delta": -0.1, "reason": "hedged"},
    ]},
    "review": {
        "surfaces": ["typed", "vantor", "surfaced"],
        "regex_formats": [{"name": "path_line", "multiline": True,
                           "groups": [["remark", r"^([\w./-]+\.\w+):(\d+)(?:-(\d+))?: (.+)$"]],
                           "file_group": 1, "line_start_group": 2, "line_end_group": 3, "comment_groups": [4]}],
    },
})


@dataclasses.dataclass
class Found:
    """What a walk of a folder found: the transcripts to read, each real file once, and the entries it
    had to leave out, with the reason for each."""

    transcripts: dict[str, int] = dataclasses.field(default_factory=dict)  # path: size, in path order
    left_out: dict[str, str] = dataclasses.field(default_factory=dict)  # path: reason
    folders_left_out: set[str] = dataclasses.field(default_factory=set)  # those of left_out that are folders


class FolderUnreadable(Exception):
    """The folder the walk starts from cannot be listed; args: its path and the reason."""


def find_transcripts(folder: str) -> Found:
    """The `*.jsonl` files under the folder, hidden folders included, walked once in name order.

    Links are followed, but every real file and folder (device and inode) is taken once, under the first
    path that reaches it; a link to a folder that holds it (`self -> .`, `a/up -> ..`) would make the
    walk endless, so it is left out. Left out, with the reason, are also: a link that leads nowhere or
    round in a circle, a folder that cannot be listed, and an entry named like a transcript that is not
    a regular file or cannot be looked at. Raises FolderUnreadable when `folder` itself cannot be
    listed."""
    found = Found()
    root = os.stat(folder)
    seen_folders = {(root.st_dev, root.st_ino)}
    seen_files: set[tuple[int, int]] = set()
    # Folders still to list, each with the identities of the folders above it and itself.
    pending: list[tuple[str, frozenset[tuple[int, int]]]] = [(folder, frozenset(seen_folders))]
    while pending:
        path, above = pending.pop()
        try:
            with os.scandir(path) as it:
                entries = sorted(it, key=lambda e: e.name)
        except OSError as e:
            if path == folder:
                raise FolderUnreadable(folder, e.strerror or str(e)) from None
            found.left_out[path] = e.strerror or str(e)
            found.folders_left_out.add(path)
            continue
        subfolders = []
        for entry in entries:
            transcript = entry.name.endswith(".jsonl")
            try:
                st = os.stat(entry.path)
            except OSError as e:
                if entry.is_symlink():
                    found.left_out[entry.path] = ("broken symbolic link" if e.errno == errno.ENOENT
                                                  else e.strerror or str(e))
                elif transcript or entry.is_dir(follow_symlinks=False):
                    found.left_out[entry.path] = e.strerror or str(e)
                continue
            key = (st.st_dev, st.st_ino)
            if stat.S_ISDIR(st.st_mode):
                if key in above:
                    found.left_out[entry.path] = "a link to a folder that holds it (a loop)"
                elif key not in seen_folders:
                    seen_folders.add(key)
                    subfolders.append((entry.path, above | {key}))
            elif transcript:
                if not stat.S_ISREG(st.st_mode):  # a FIFO would wait for a writer
                    found.left_out[entry.path] = "not a regular file"
                elif not is_text(entry.path):  # the native core takes paths as UTF-8 text
                    found.left_out[entry.path] = "its name is not UTF-8 text"
                elif key not in seen_files:
                    seen_files.add(key)
                    found.transcripts[entry.path] = st.st_size
        pending.extend(reversed(subfolders))
    found.transcripts = dict(sorted(found.transcripts.items()))
    return found


def is_text(path: str) -> bool:
    """Whether a path from the file system is UTF-8 text (not bytes kept as surrogates)."""
    try:
        path.encode()
    except UnicodeEncodeError:
        return False
    return True


def why_unreadable(e: Exception) -> str:
    """A short reason for a transcript that could not be read, from the reader's exception."""
    if isinstance(e, KeyError):
        return f"missing field {e.args[0]}" if e.args else "missing field"
    if isinstance(e, OSError):
        return e.strerror or str(e)
    if isinstance(e, MemoryError):
        return "out of memory"
    return str(e)


def mine(paths: Iterable[str], failed: dict[str, str] | None = None) -> list[tuple[str, dict]]:
    """The signals of the transcripts, as (file name, signal). A transcript that cannot be read (not a
    regular file, not readable, an entry the reader refuses) is left out; when `failed` is given, it
    receives the transcript's path and the reason."""
    out = []
    for path in paths:
        try:
            if not stat.S_ISREG(os.stat(path).st_mode):  # a FIFO would wait for a writer
                raise OSError(errno.EOPNOTSUPP, "not a regular file", path)
            with open(path, "rb") as f:
                signals = _lumcore.mine_signals(f.read(), MINING_SPEC)
        except (OSError, KeyError, ValueError, MemoryError) as e:
            if failed is not None:
                failed[path] = why_unreadable(e)
            continue
        out.extend((os.path.basename(path), s) for s in signals)
    return out


class RequestUsage:
    """Token usage per API request of one transcript, from its assistant entries in line order.

    The agent writes one API response as several assistant entries (one per content block), each with
    the request's usage: the same input figures (input, cache read, cache creation) and the output
    counted so far, so the last entry of a request holds its whole output. The entries carry no
    request or message id, so a request is told by its input figures: an assistant entry with the same
    session and input figures as the assistant entry before it belongs to the same request (the input
    of the next request includes this one's output, so its figures differ). Entries of other kinds in
    between, such as the tool results of a request's earlier tool calls, do not end it.
    """

    def __init__(self) -> None:
        self.requests = 0
        self.output_tokens = 0
        self._last: tuple[tuple[str, int, int, int], int] | None = None

    def add(self, e: models.AssistantEvent) -> None:
        if e.usage is None:
            return
        u = e.usage
        key = (e.meta.session_id, u.input_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens)
        if self._last is not None and self._last[0] == key:
            self.output_tokens += u.output_tokens - self._last[1]
        else:
            self.requests += 1
            self.output_tokens += u.output_tokens
        self._last = (key, u.output_tokens)


def summarise(transcripts: Mapping[str, int], spec_json: str | None = None) -> dict:
    """What the transcripts (path: size) hold, read through one stream; "unread" names those that gave
    no result."""
    stream = _lumcore.stream_parse([(p, float(n)) for p, n in transcripts.items()], 8, spec_json)
    kinds: collections.Counter[str] = collections.Counter()
    tools: collections.Counter[str] = collections.Counter()
    models_used: collections.Counter[str] = collections.Counter()
    files = nbytes = interrupts = tool_errors = requests = out_tokens = 0
    sessions = set()
    unread = set(transcripts)
    while batch := stream.recv_many(16):
        for path, size, events in batch:
            unread.discard(path)
            files += 1
            nbytes += int(size)
            usage = RequestUsage()
            for e in events:
                kinds[e.kind] += 1
                if isinstance(e, models.UserEvent):
                    interrupts += e.interrupted
                    tool_errors += sum(isinstance(b, models.ToolResultBlock) and b.is_error for b in e.blocks)
                    sessions.add(e.meta.session_id)
                elif isinstance(e, models.AssistantEvent):
                    models_used[e.model] += 1
                    usage.add(e)
                    tools.update(b.name for b in e.blocks if isinstance(b, models.ToolUseBlock))
            requests += usage.requests
            out_tokens += usage.output_tokens
    return {"files": files, "bytes": nbytes, "sessions": len(sessions), "kinds": kinds, "tools": tools,
            "models": models_used, "interrupts": interrupts, "tool_errors": tool_errors,
            "requests": requests, "output_tokens": out_tokens, "unread": sorted(unread)}


# Signal lines shown per detector; the rest of each detector's signals are counted.
SHOWN_PER_DETECTOR = 3

# What a detector's signals are, where its name alone could be read as another figure of the summary.
DETECTOR_NOTES = {"interrupt": "tool calls the user interrupted, each with the user's next words"}


def parse_args(argv: list[str]) -> tuple[str, Found]:
    """The folder of the command line and what its walk found; a usage error (exit status 2) when it is
    no folder, cannot be listed or holds no transcript."""
    parser = argparse.ArgumentParser(
        prog="python -m lumetra.demo",
        description="Streams the agent transcripts (*.jsonl) found under FOLDER through the native core, "
                    "prints what they hold and the signals mined from them.")
    parser.add_argument("folder", nargs="?", default="examples", metavar="FOLDER",
                        help="folder searched recursively for *.jsonl transcripts, hidden folders included "
                             "(default: examples)")
    folder = parser.parse_args(argv).folder
    if not os.path.isdir(folder):
        if os.path.exists(folder):
            parser.error(f"not a folder: {folder} (give the folder that holds the transcripts)")
        parser.error(f"no such folder: {folder}")
    try:
        found = find_transcripts(folder)
    except FolderUnreadable as e:
        parser.error(f"cannot read folder {e.args[0]}: {e.args[1]}")
    if not found.transcripts:
        report_left_out(found, {})
        parser.error(f"no *.jsonl transcripts under {folder}"
                     + (" that could be read" if found.left_out else ""))
    return folder, found


def report_left_out(found: Found, failed: dict[str, str]) -> None:
    """Names on standard error, in path order, every entry that was left out and why."""
    reasons = {**found.left_out, **failed}
    for path in sorted(reasons):
        what = "folder " if path in found.folders_left_out else ""
        # A name that is not UTF-8 is shown with its other bytes escaped (\xff).
        shown = os.fsencode(path).decode("utf-8", "backslashreplace")
        print(f"could not read {what}{shown}: {reasons[path]}; left out", file=sys.stderr)


def print_signals(signals: list[tuple[str, dict]], seconds: float) -> None:
    """The count per detector, then a few signals of each detector and how many more there are."""
    by_detector: dict[str, list[tuple[str, dict]]] = {}
    for name, s in signals:
        by_detector.setdefault(s["detector"], []).append((name, s))
    print(f"\n{len(signals)} signals mined in {seconds * 1e3:.1f} ms: "
          + ", ".join(f"{k} {len(v)}" for k, v in by_detector.items()))
    shown = {d: found[:SHOWN_PER_DETECTOR] for d, found in by_detector.items()}
    width = max((len(f"{name}#{s['event_index']}") for found in shown.values() for name, s in found), default=0)
    for detector, found in by_detector.items():
        note = DETECTOR_NOTES.get(detector)
        print(f"  {detector} ({note}):" if note else f"  {detector}:")
        for name, s in shown[detector]:
            text = s["text"] if len(s["text"]) <= 60 else s["text"][:57] + "..."
            print(f"    {name + '#' + str(s['event_index']):<{width}}  {s['signal']['confidence']:.2f}  {text!r}")
        if len(found) > len(shown[detector]):
            print(f"    and {len(found) - len(shown[detector])} more")


def most_common(counts: collections.Counter[str]) -> list[tuple[str, int]]:
    """The counts, highest first, equal ones by name (the stream's results come in no fixed order)."""
    return sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))


def run(argv: list[str]) -> int:
    folder, found = parse_args(argv)
    print(f"lumetra demo: the transcripts under {folder} read by the native core, then mined for signals")
    t0 = time.perf_counter()
    s = summarise(found.transcripts)
    dt = time.perf_counter() - t0
    print(f"{s['files']} transcript files, {s['bytes'] / 1e3:.1f} kB, {s['sessions']} sessions "
          f"(read in {dt * 1e3:.1f} ms)")
    print("events per kind:  " + ", ".join(f"{k} {n}" for k, n in sorted(s["kinds"].items())))
    print("tool calls:       " + (", ".join(f"{k} {n}" for k, n in most_common(s["tools"])[:6]) or "none"))
    print("models:           " + (", ".join(f"{k} ({n} entries)" for k, n in most_common(s["models"])) or "none"))
    print(f"user entries:     {s['interrupts']} interrupted replies (entries that begin with the interrupt "
          f"marker), {s['tool_errors']} failed tool results")
    print(f"API requests:     {s['requests']} with {s['output_tokens']} output tokens")
    f = summarise(found.transcripts, DROP_OTHER)
    print("with the prefilter dropping 'other' entries: "
          + ", ".join(f"{k} {n}" for k, n in sorted(f["kinds"].items())))
    t0 = time.perf_counter()
    failed = dict.fromkeys(s["unread"], "no result from the stream")
    signals = mine(found.transcripts, failed)
    print_signals(signals, time.perf_counter() - t0)
    report_left_out(found, failed)
    return 0


def main(argv: list[str]) -> int:
    """The demo; Ctrl-C ends it with one line on standard error and exit status 130. A reader of its
    output that goes away (`| head`) ends it quietly."""
    try:
        return run(argv)
    except KeyboardInterrupt:
        print("lumetra demo: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # What is still buffered for the closed pipe would fail again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
