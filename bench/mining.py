"""Benchmark of mine_signals against reading the same bytes into records alone.

The baseline is mine_signals with no detector enabled: the transcript is split and every entry is read
into its record, and nothing else happens. The mining side enables all seven detectors under a
realistic specification, so it pays for the shared views (texts, tool-use index), every detector and
the signal dicts on top of the same read.

1. Real transcripts (../shared/data/transcripts, or --dir): MB/s of both sides and their ratio.
   The same transcripts once more with review_comment alone, scanning every surface with two regex
   formats and one structured format, against the same read; the real transcripts hold no JSON tool
   result, so a generated transcript whose tool results are all JSON documents of findings follows.
2. Generated transcripts that a rescanning implementation would make quadratic, from 1,000 to 40,000
   events; the time per event has to stay flat:
   - rejections: rejected tool results without feedback followed by as many user messages that all
     match the structural pattern (denial and interrupt look for the user's next words);
   - reentries: plan-mode entries, each followed by a blank user message, then one message, with a
     reentry_lookback larger than the transcript and no edit anywhere.

    python bench/mining.py [--dir PATH] [--rounds R]

Each figure is the best of R interleaved rounds (the machine may be shared), timed with the cyclic
collector off.
"""

import argparse
import gc
import glob
import json
import os
import time
from pathlib import Path

import _lumcore

ROOT = Path(__file__).resolve().parent.parent
TRANSCRIPTS = ROOT.parent / "shared" / "data" / "transcripts"

ALL_DETECTORS = ["transcript_message", "exit_plan_rejection", "plan_reentry", "denial", "interrupt",
                 "review_comment", "ask_user_question"]
REJECTION = "The user doesn't want to proceed with this tool use. The tool use was rejected"


def spec(detectors, reentry_lookback=20):
    return json.dumps({
        "detectors": detectors,
        "reentry_lookback": reentry_lookback,
        "edit_tools": ["Edit", "Write", "MultiEdit", "NotebookEdit"],
        "plan_tools": ["ExitPlanMode"],
        "denial_excluded_tools": ["AskUserQuestion"],
        "provenance": {"subagent_tools": ["Task", "Agent"]},
        "user_message": {"stages": [
            {"kind": "Base", "band": 0.6, "reason": "base"},
            {"kind": "BumpIfSubstantive", "groups": [["ack", "^(ok|thanks|yes)\\b"]], "delta": 0.1,
             "min_words": 6, "ignore_case": True, "reason": "substantive"},
            {"kind": "DemoteIfHedged", "groups": [["h", "\\b(maybe|perhaps|not sure)\\b"]], "delta": -0.2,
             "reason": "hedged"},
            {"kind": "DemoteIfShort", "max_words": 2, "delta": -0.2, "reason": "short"},
            {"kind": "BumpIfProximate", "within": 2, "delta": 0.1, "reason": "proximate"},
            {"kind": "NoiseIfStructural", "groups": [["cmd", "^\\s*<(command|local-command|cmd)"]], "band": 0.0,
             "reason": "structural"},
        ]},
        "calibrated": {"stages": [{"kind": "DemoteIfHedged", "groups": [["h", "maybe"]], "delta": -0.25,
                                   "reason": "hedged"}]},
        "review": {},
    })


READ_SPEC = spec([])
MINE_SPEC = spec(ALL_DETECTORS)


def best_of(rounds, runs):
    """runs: name -> callable. Interleaved rounds; the best time of each. As with timeit, the cyclic
    collector is off while a call is timed: its passes over the growing result lists would otherwise
    be timed with the call."""
    best = {name: float("inf") for name in runs}
    for _ in range(rounds):
        for name, fn in runs.items():
            gc.collect()
            gc.disable()
            try:
                t = time.perf_counter()
                fn()
                best[name] = min(best[name], time.perf_counter() - t)
            finally:
                gc.enable()
    return best


def against_read(raws, spec, rounds, name, label, title):
    """Times mine_signals with `spec` over the transcripts against reading them into records alone
    (READ_SPEC), and prints `title` and the table of both."""
    size = sum(len(r) for r in raws)

    def read():
        for r in raws:
            _lumcore.mine_signals(r, READ_SPEC)

    def mine():
        for r in raws:
            _lumcore.mine_signals(r, spec)

    best = best_of(rounds, {"read": read, name: mine})
    print(title)
    print_table(best, size, (("read", "read into records"), (name, label)), 24)


def print_table(best, size, rows, width):
    """One line per (name, label) of `rows`: the best time, MB/s over `size` bytes and the ratio to
    the read."""
    print(f"{'':{width}}{'seconds':>10}{'MB/s':>10}{'ratio':>8}")
    for name, label in rows:
        t = best[name]
        print(f"{label:{width}}{t:>10.4f}{size / 1e6 / t:>10.1f}{t / best['read']:>8.2f}")


# --- 1. real transcripts ----------------------------------------------------------------------


def real(directory, rounds):
    paths = sorted(glob.glob(os.path.join(directory, "*.jsonl")))
    if not paths:
        print(f"real transcripts: none under {directory}, skipped\n")
        return
    raws = [Path(p).read_bytes() for p in paths]
    size = sum(len(r) for r in raws)
    records = sum(len(_lumcore.mine_signals(r, MINE_SPEC)) for r in raws)
    against_read(raws, MINE_SPEC, rounds, "mine", "mine_signals",
                 f"real transcripts: {len(paths)} files, {size / 1e6:.1f} MB, {records} signals (all seven detectors)")
    print("goal: mine_signals at most 1.50 times the read\n")


REVIEW_SPEC = json.dumps({
    "detectors": ["review_comment"],
    "reentry_lookback": 0,
    "provenance": {"subagent_tools": ["Task", "Agent"]},
    "user_message": {"stages": []},
    "calibrated": {"stages": [{"kind": "DemoteIfHedged", "groups": [["h", "maybe"]], "delta": -0.25,
                               "reason": "hedged"}]},
    "review": {
        "surfaces": ["typed", "vantor", "surfaced"],
        "regex_formats": [
            {"name": "remark", "multiline": True,
             "groups": [["remark", r"^[ \t]*([\w./-]+\.\w+):(\d+)(?:-(\d+))?: (.*)$"]],
             "file_group": 1, "line_start_group": 2, "line_end_group": 3, "comment_groups": [4]},
            {"name": "todo", "ignore_case": True, "groups": [["todo", r"\b(?:TODO|FIXME)\b:?\s*([^\n]*)"]],
             "comment_groups": [1]},
        ],
        "structured_formats": [
            {"name": "findings", "finding_keys": ["findings", "issues"], "comment_keys": ["comment", "message"],
             "line_keys": ["line", "lines"], "file_keys": ["file", "path"], "fix_keys": ["fix"]},
        ],
    },
})


def review(directory, rounds):
    paths = sorted(glob.glob(os.path.join(directory, "*.jsonl")))
    if not paths:
        return
    raws = [Path(p).read_bytes() for p in paths]
    records = sum(len(_lumcore.mine_signals(r, REVIEW_SPEC)) for r in raws)
    against_read(raws, REVIEW_SPEC, rounds, "review", "review_comment",
                 f"review_comment on every surface, 2 regex + 1 structured format: {records} signals")
    print("goal: review_comment at most 3 times the read\n")


def json_results(pairs):
    """pairs x (a tool use, a tool result holding a JSON document of five findings)."""
    out = []
    for i in range(pairs):
        out.append(assistant([{"type": "tool_use", "id": f"r{i}", "name": "Review", "input": {}}]))
        doc = {"summary": "review of the change " * 8,
               "findings": [{"file": f"src/m{k}.py", "line": f"{k + 1}-{k + 9}", "comment": "rename this " * 4,
                             "fix": "new_name", "severity": 0.5} for k in range(5)]}
        out.append(user([{"type": "tool_result", "tool_use_id": f"r{i}", "content": json.dumps(doc)}]))
    return ("\n".join(out) + "\n").encode()


def review_json(rounds):
    """Every tool result is parsed and walked; with the comment keys of the findings the call also
    builds five signal dicts per result, without them it builds none (the cost of reading alone)."""
    raw = json_results(5000)
    no_comment = json.loads(REVIEW_SPEC)
    no_comment["review"]["structured_formats"][0]["comment_keys"] = ["absent"]
    no_comment = json.dumps(no_comment)
    records = len(_lumcore.mine_signals(raw, REVIEW_SPEC))
    best = best_of(rounds, {"read": lambda: _lumcore.mine_signals(raw, READ_SPEC),
                            "review": lambda: _lumcore.mine_signals(raw, REVIEW_SPEC),
                            "walk": lambda: _lumcore.mine_signals(raw, no_comment)})
    size = len(raw)
    print(f"review_comment over JSON tool results (generated, {size / 1e6:.1f} MB): {records} signals")
    print_table(best, size, (("read", "read into records"), ("walk", "review_comment, no finding"),
                             ("review", "review_comment, 5 per result")), 32)
    print()


# --- 2. generated transcripts -----------------------------------------------------------------

_meta_n = 0


def meta(kind):
    global _meta_n
    _meta_n += 1
    return {"type": kind, "uuid": f"u-{_meta_n}", "sessionId": "s", "timestamp": "2025-01-02T03:04:05Z",
            "version": "1.0"}


def user(content):
    d = meta("user")
    d["message"] = {"role": "user", "content": content}
    return json.dumps(d)


def assistant(blocks):
    d = meta("assistant")
    d["message"] = {"role": "assistant", "model": "m", "content": blocks}
    return json.dumps(d)


def rejections(events):
    """events / 2 rejected tool results without feedback, then events / 2 structural messages."""
    out = [assistant([{"type": "tool_use", "id": "t0", "name": "Bash", "input": {"command": "ls"}}])]
    for i in range(events // 2 - 1):
        out.append(user([{"type": "tool_result", "tool_use_id": f"t{i % 2}", "content": REJECTION, "is_error": True}]))
    for i in range(events - len(out)):
        out.append(user(f"<command-name>/clear</command-name> {i}"))
    return ("\n".join(out) + "\n").encode()


def reentries(events):
    """Plan-mode entries each followed by a blank message, then one message; no edit anywhere."""
    out = []
    for _ in range((events - 1) // 2):
        out.append(json.dumps({"type": "mode", "sessionId": "s", "mode": "plan"}))
        out.append(user("   "))
    out.append(user("why did you change it"))
    return ("\n".join(out) + "\n").encode()


def generated(rounds):
    sizes = [1000, 2000, 5000, 10000, 20000, 40000]
    big_spec = spec(ALL_DETECTORS, reentry_lookback=10**12)
    for name, make, mine_spec in (("rejections", rejections, MINE_SPEC), ("reentries", reentries, big_spec)):
        print(f"generated: {name}")
        print(f"{'events':>8}{'read us/event':>15}{'mine us/event':>15}{'mine/read':>11}{'vs 1000':>9}")
        first = None
        for n in sizes:
            raw = make(n)
            best = best_of(rounds, {"read": lambda: _lumcore.mine_signals(raw, READ_SPEC),
                                    "mine": lambda: _lumcore.mine_signals(raw, mine_spec)})
            per_read, per_mine = best["read"] / n * 1e6, best["mine"] / n * 1e6
            first = first or per_mine
            print(f"{n:>8}{per_read:>15.3f}{per_mine:>15.3f}{per_mine / per_read:>11.2f}{per_mine / first:>9.2f}")
        print()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dir", default=str(TRANSCRIPTS))
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    real(args.dir, args.rounds)
    review(args.dir, args.rounds)
    review_json(args.rounds)
    generated(args.rounds)


if __name__ == "__main__":
    main()
