"""`python -m lumetra.demo [FOLDER]`: stream the transcripts of a folder and summarise them."""
from __future__ import annotations

import collections
import glob
import json
import os
import sys
import time

import _lumcore
from lumetra import models

# Leaves out progress, snapshot and other bookkeeping entries while parsing.
DROP_OTHER = json.dumps({"clauses": [{"action": "drop", "predicate": {"kind": "KindIs", "kinds": ["other"]}}]})


def summarise(folder: str, spec_json: str | None = None) -> dict:
    paths = sorted(glob.glob(os.path.join(folder, "**", "*.jsonl"), recursive=True))
    stream = _lumcore.stream_parse([(p, float(os.path.getsize(p))) for p in paths], 8, spec_json)
    kinds: collections.Counter[str] = collections.Counter()
    tools: collections.Counter[str] = collections.Counter()
    models_used: collections.Counter[str] = collections.Counter()
    files = nbytes = interrupts = tool_errors = out_tokens = 0
    sessions = set()
    while batch := stream.recv_many(16):
        for path, size, events in batch:
            files += 1
            nbytes += int(size)
            for e in events:
                kinds[e.kind] += 1
                if isinstance(e, models.UserEvent):
                    interrupts += e.interrupted
                    tool_errors += sum(isinstance(b, models.ToolResultBlock) and b.is_error for b in e.blocks)
                    sessions.add(e.meta.session_id)
                elif isinstance(e, models.AssistantEvent):
                    models_used[e.model] += 1
                    if e.usage:
                        out_tokens += e.usage.output_tokens
                    tools.update(b.name for b in e.blocks if isinstance(b, models.ToolUseBlock))
    return {"files": files, "bytes": nbytes, "sessions": len(sessions), "kinds": kinds, "tools": tools,
            "models": models_used, "interrupts": interrupts, "tool_errors": tool_errors, "output_tokens": out_tokens}


def main(argv: list[str]) -> int:
    folder = argv[0] if argv else "examples"
    t0 = time.perf_counter()
    s = summarise(folder)
    dt = time.perf_counter() - t0
    print(f"{s['files']} transcript files, {s['bytes'] / 1e3:.1f} kB, {s['sessions']} sessions "
          f"(read in {dt * 1e3:.1f} ms)")
    print("events per kind:  " + ", ".join(f"{k} {n}" for k, n in sorted(s["kinds"].items())))
    print("tool calls:       " + (", ".join(f"{k} {n}" for k, n in s["tools"].most_common(6)) or "none"))
    print("models:           " + (", ".join(f"{k} ({n} messages)" for k, n in s["models"].most_common()) or "none"))
    print(f"interrupts {s['interrupts']}, failed tool results {s['tool_errors']}, "
          f"output tokens {s['output_tokens']}")
    f = summarise(folder, DROP_OTHER)
    print("with the prefilter dropping 'other' entries: "
          + ", ".join(f"{k} {n}" for k, n in sorted(f["kinds"].items())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
