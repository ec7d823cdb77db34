"""`python -m lumetra.demo [FOLDER]`: stream the transcripts of a folder, summarise them and mine their signals."""
from __future__ import annotations

import argparse
import collections
import errno
import glob
import json
import os
import sys
import time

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


def transcripts(folder: str) -> list[str]:
    return sorted(glob.glob(os.path.join(folder, "**", "*.jsonl"), recursive=True))


def why_unreadable(e: Exception) -> str:
    """A short reason for a transcript that could not be read, from the reader's exception."""
    if isinstance(e, KeyError):
        return f"missing field {e.args[0]}" if e.args else "missing field"
    if isinstance(e, OSError):
        return e.strerror or str(e)
    if isinstance(e, MemoryError):
        return "out of memory"
    return str(e)


def mine(folder: str, failed: dict[str, str] | None = None) -> list[tuple[str, dict]]:
    """The signals of every transcript under the folder, as (file name, signal). A transcript that
    cannot be read (not a regular file, not readable, an entry the reader refuses) is left out; when
    `failed` is given, it receives the transcript's path and the reason."""
    out = []
    for path in transcripts(folder):
        try:
            if not os.path.isfile(path):  # a FIFO would wait for a writer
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


def summarise(folder: str, spec_json: str | None = None) -> dict:
    paths = transcripts(folder)
    stream = _lumcore.stream_parse([(p, float(os.path.getsize(p))) for p in paths], 8, spec_json)
    kinds: collections.Counter[str] = collections.Counter()
    tools: collections.Counter[str] = collections.Counter()
    models_used: collections.Counter[str] = collections.Counter()
    files = nbytes = interrupts = tool_errors = requests = out_tokens = 0
    sessions = set()
    unread = set(paths)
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


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m lumetra.demo",
        description="Streams the agent transcripts (*.jsonl) found under FOLDER through the native core, "
                    "prints what they hold and the signals mined from them.")
    parser.add_argument("folder", nargs="?", default="examples", metavar="FOLDER",
                        help="folder searched recursively for *.jsonl transcripts (default: examples)")
    args = parser.parse_args(argv)
    if not os.path.isdir(args.folder):
        if os.path.exists(args.folder):
            parser.error(f"not a folder: {args.folder} (give the folder that holds the transcripts)")
        parser.error(f"no such folder: {args.folder}")
    if not transcripts(args.folder):
        parser.error(f"no *.jsonl transcripts under {args.folder}")
    return args


def main(argv: list[str]) -> int:
    folder = parse_args(argv).folder
    print(f"lumetra demo: the transcripts under {folder} read by the native core, then mined for signals")
    t0 = time.perf_counter()
    s = summarise(folder)
    dt = time.perf_counter() - t0
    unread = s["unread"]
    print(f"{s['files']} transcript files, {s['bytes'] / 1e3:.1f} kB, {s['sessions']} sessions "
          f"(read in {dt * 1e3:.1f} ms)")
    print("events per kind:  " + ", ".join(f"{k} {n}" for k, n in sorted(s["kinds"].items())))
    print("tool calls:       " + (", ".join(f"{k} {n}" for k, n in s["tools"].most_common(6)) or "none"))
    print("models:           " + (", ".join(f"{k} ({n} entries)" for k, n in s["models"].most_common()) or "none"))
    print(f"interrupts {s['interrupts']}, failed tool results {s['tool_errors']}, "
          f"{s['requests']} API requests with {s['output_tokens']} output tokens")
    f = summarise(folder, DROP_OTHER)
    print("with the prefilter dropping 'other' entries: "
          + ", ".join(f"{k} {n}" for k, n in sorted(f["kinds"].items())))
    t0 = time.perf_counter()
    failed: dict[str, str] = {}
    signals = mine(folder, failed)
    dt = time.perf_counter() - t0
    per_detector = collections.Counter(s["detector"] for _, s in signals)
    print(f"\n{len(signals)} signals mined in {dt * 1e3:.1f} ms: "
          + ", ".join(f"{k} {n}" for k, n in per_detector.items()))
    for name, s in signals:
        if s["detector"] == "transcript_message":
            continue
        text = s["text"] if len(s["text"]) <= 60 else s["text"][:57] + "..."
        print(f"  {name}#{s['event_index']:<3} {s['detector']:<19} {s['signal']['confidence']:.2f}  {text!r}")
    for path in sorted(set(unread) | set(failed)):
        print(f"could not read {path}: {failed.get(path, 'no result from the stream')}; left out",
              file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
