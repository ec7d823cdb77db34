"""Streaming-parse benchmark: the native stream against plain Python readers on the same corpus.

    python bench/stream.py [--mb 300]

Corpus: the real transcripts (../shared/data/transcripts, when present) and a generated corpus of
realistic sessions in build/bench-corpus (made once, reused). Readers, each building the same
lumetra.models objects:
  (a) json.loads per line, (b) orjson.loads per line, (c) stream_parse(prefetch 8) + recv_many;
the same three with a filter that drops "other" entries; and (d) the floor: the constructor calls
alone, with every argument value ready-made. Prints MB/s, events/s, the ratios, the interpreter-held
conversion time of (c) against (d), and the peak RSS of (c) over growing numbers of files.
"""
from __future__ import annotations

import argparse
import datetime
import glob
import json
import os
import resource
import subprocess
import sys
import time

import _lumcore
from lumetra import models as M

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
REAL = os.path.join(ROOT, "..", "shared", "data", "transcripts")
CORPUS = os.path.join(ROOT, "build", "bench-corpus")
DROP_OTHER = json.dumps({"clauses": [{"action": "drop", "predicate": {"kind": "KindIs", "kinds": ["other"]}}]})


# --- the reader a user would write --------------------------------------------------------------

def _meta(d):
    return M.EntryMeta(d["uuid"], d.get("parentUuid") or None, d["sessionId"],
                       datetime.datetime.fromisoformat(d["timestamp"]), d.get("cwd"), d.get("gitBranch"),
                       d.get("version") or None, d.get("isSidechain") is True, d.get("isMeta") is True,
                       d.get("entrypoint"), d.get("isCompactSummary") is True,
                       d.get("isVisibleInTranscriptOnly") is True)


def _result_text(c):
    if isinstance(c, str):
        return c
    if isinstance(c, list):
        return "\n".join(x.get("text", "") for x in c if isinstance(x, dict) and x.get("type") == "text")
    return ""


def _block(b, is_async=False):
    t = b.get("type")
    if t == "text":
        return M.TextBlock(b["text"])
    if t == "thinking":
        return M.ThinkingBlock(b["thinking"])
    if t == "tool_use":
        return M.ToolUseBlock(b["id"], b["name"], b.get("input"))
    if t == "tool_result":
        return M.ToolResultBlock(b["tool_use_id"], _result_text(b.get("content")), b.get("is_error") is True, is_async)
    if t == "fallback":
        return M.FallbackBlock(b["from"]["model"], b["to"]["model"])
    return M.OtherBlock(t, b)


def _usage(u):
    if not isinstance(u, dict):
        return None
    cc, st = u.get("cache_creation"), u.get("server_tool_use")
    return M.Usage(u.get("input_tokens", 0), u.get("output_tokens", 0), u.get("cache_read_input_tokens", 0),
                   u.get("cache_creation_input_tokens", 0),
                   M.CacheCreation(cc.get("ephemeral_5m_input_tokens", 0), cc.get("ephemeral_1h_input_tokens", 0)) if cc else None,
                   u.get("service_tier"), u.get("inference_geo"),
                   M.ServerToolUse(st.get("web_search_requests", 0), st.get("web_fetch_requests", 0)) if st else None)


def _event(d, drop_other):
    t = d.get("type")
    if t == "user":
        c = d["message"]["content"]
        if isinstance(c, str):
            text, blocks = c, ()
        else:
            bl = [_block(b, bool(d.get("isAsync"))) for b in c if isinstance(b, dict) and b.get("type") in ("text", "tool_result")]
            texts = [b for b in bl if type(b) is M.TextBlock]
            blocks = tuple(texts + [b for b in bl if type(b) is M.ToolResultBlock])
            text = " ".join(b.text for b in texts)
        return M.UserEvent(_meta(d), text, blocks, text.lstrip().lower().startswith("[request interrupted by user"))
    if t == "assistant":
        m = d["message"]
        blocks = tuple(_block(b) for b in m["content"])
        return M.AssistantEvent(_meta(d), m.get("model", ""), " ".join(b.text for b in blocks if type(b) is M.TextBlock),
                                blocks, m.get("stop_reason"), _usage(m.get("usage")))
    if t == "system":
        return M.SystemEvent(_meta(d), d.get("subtype", ""), d.get("content"))
    if t in ("mode", "permission-mode"):
        return M.ModeEvent(d["sessionId"], t, d.get("mode") or d.get("permissionMode"))
    if drop_other:
        return None
    return M.OtherEvent(t, d)


def python_reader(loads, drop_other):
    def run(paths):
        n = 0
        for p in paths:
            events = []
            with open(p, "rb") as f:
                for line in f:
                    if not line.strip():
                        continue
                    try:
                        d = loads(line)
                    except ValueError:
                        continue
                    if isinstance(d, dict):
                        e = _event(d, drop_other)
                        if e is not None:
                            events.append(e)
            n += len(events)
        return n
    return run


def native_reader(spec, keep=None):
    def run(paths):
        n = 0
        s = _lumcore.stream_parse([(p, 1.0) for p in paths], 8, spec)
        while batch := s.recv_many(64):
            for _, _, events in batch:
                n += len(events)
                if keep is not None:
                    keep.append(events)
        return n
    return run


# --- the floor: constructor calls with ready-made arguments -------------------------------------

def constructor_calls(events):
    calls = []

    def visit(o):
        if type(o).__module__ != M.__name__:
            return
        args = tuple(getattr(o, f) for f in type(o).__slots__)
        for a in args:
            if isinstance(a, tuple):
                for x in a:
                    visit(x)
            else:
                visit(a)
        calls.append((type(o), args))

    for e in events:
        visit(e)
    return calls


def floor_time(calls):
    """The constructor calls alone; the objects are kept, as a consumer of the stream keeps them."""
    kept = []
    add = kept.append
    t = time.perf_counter()
    for cls, args in calls:
        add(cls(*args))
    return time.perf_counter() - t


CONSUMER = """
import sys, time, _lumcore
if sys.argv[1] == "without-models":
    sys.modules["lumetra.models"] = None   # every item fails at its first class lookup
paths = sys.argv[2:]
s = _lumcore.stream_parse([(p, 1.0) for p in paths], len(paths))
time.sleep(float(len(paths)) * 0.002 + 3.0)   # let the pool buffer every file first
kept, cpu = [], 0.0
while True:
    t = time.thread_time()
    batch = s.recv_many(64)
    cpu += time.thread_time() - t
    if not batch:
        break
    kept.append(batch)
print(cpu)
"""


def consumer_cpu(paths, mode):
    out = subprocess.run([sys.executable, "-c", CONSUMER, mode, *paths], capture_output=True, text=True, check=True)
    return float(out.stdout)


def conversion_cpu(paths):
    """CPU time of the receiving thread with every file already buffered, less the same without the
    model classes (taking and releasing the items without any conversion): the interpreter-held
    conversion."""
    full = min(consumer_cpu(paths, "with-models") for _ in range(3))
    bare = min(consumer_cpu(paths, "without-models") for _ in range(3))
    kept = []
    s = _lumcore.stream_parse([(p, 1.0) for p in paths], 8)
    while batch := s.recv_many(64):
        for _, _, evs in batch:
            kept.extend(evs)
    return full - bare, full, bare, kept


# --- peak memory --------------------------------------------------------------------------------

def peak_rss_kb(paths):
    code = ("import sys, resource, _lumcore\n"
            "s = _lumcore.stream_parse([(p, 1.0) for p in sys.argv[1:]], 8)\n"
            "while s.recv_many(64): pass\n"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
    out = subprocess.run([sys.executable, "-c", code, *paths], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def timed(fn, paths, repeat=1):
    best, n = None, 0
    for _ in range(repeat):
        t = time.perf_counter()
        n = fn(paths)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=300.0, help="size of the generated corpus")
    ap.add_argument("--rounds", type=int, default=3, help="timed rounds of every reader (best counts)")
    args = ap.parse_args()
    try:
        import orjson
    except ImportError:
        orjson = None

    sys.path.insert(0, HERE)
    import corpus

    gen = sorted(glob.glob(os.path.join(CORPUS, "*.jsonl")))
    size = sum(os.path.getsize(p) for p in gen)
    if size < args.mb * 1e6 * 0.95:
        print(f"generating {args.mb:.0f} MB of sessions into {CORPUS} ...", flush=True)
        for p in gen:
            os.remove(p)
        gen = corpus.generate(CORPUS, int(args.mb * 1e6))
    real = sorted(glob.glob(os.path.join(REAL, "*.jsonl"))) if os.path.isdir(REAL) else []
    paths = real + gen
    mb = sum(os.path.getsize(p) for p in paths) / 1e6
    print(f"corpus: {len(real)} real + {len(gen)} generated files, {mb:.1f} MB; "
          f"{os.cpu_count()} CPUs, pool {os.environ.get('LUMETRA_PARSE_THREADS', 'default')}")

    native_reader(None)(paths[:50])  # warm: pool, class cells, page cache
    readers = [
        ("(a) json.loads + models", python_reader(json.loads, False)),
        ("(b) orjson.loads + models", python_reader(orjson.loads, False) if orjson else None),
        ("(c) stream_parse + recv_many", native_reader(None)),
        ("(a') json.loads, drop other", python_reader(json.loads, True)),
        ("(b') orjson.loads, drop other", python_reader(orjson.loads, True) if orjson else None),
        ("(c') stream_parse, drop other", native_reader(DROP_OTHER)),
    ]
    readers = [(label, fn) for label, fn in readers if fn is not None]
    best, counts = {}, {}
    for _ in range(args.rounds):  # interleaved rounds, best of each: the machine may be shared
        for label, fn in readers:
            dt, n = timed(fn, paths)
            best[label] = min(best.get(label, dt), dt)
            counts[label] = n
    rows = []
    print(f"best of {args.rounds} interleaved rounds:")
    for label, _ in readers:
        dt, n = best[label], counts[label]
        rows.append((label, dt, n))
        print(f"  {label:32s} {dt:7.2f} s {mb / dt:8.1f} MB/s {n / dt / 1e3:9.1f} k events/s", flush=True)
    t = {label[:4].strip(): dt for label, dt, _ in rows}
    print("\nratios (higher is better for the stream):")
    print(f"  (c) vs (a):   {t['(a)'] / t['(c)']:5.2f}x   goal >= 3x")
    if "(b)" in t:
        print(f"  (c) vs (b):   {t['(b)'] / t['(c)']:5.2f}x   goal >= 2x")
    print(f"  (c') vs (a):  {t['(a)'] / t['(c\')']:5.2f}x   goal >= 6x")
    print(f"  (c') vs (a'): {t['(a\')'] / t['(c\')']:5.2f}x")
    if "(b')" in t:
        print(f"  (c') vs (b'): {t['(b\')'] / t['(c\')']:5.2f}x")

    # Interpreter-held conversion against the floor, on a subset that fits in memory.
    subset, acc = [], 0
    for p in paths:
        subset.append(p)
        acc += os.path.getsize(p)
        if acc > 40e6:
            break
    cpu, full, bare, events = conversion_cpu(subset)
    calls = constructor_calls(events)
    fl = min(floor_time(calls) for _ in range(5))
    print(f"\nconversion held by the interpreter on {acc / 1e6:.0f} MB ({len(events)} events, {len(calls)} objects):"
          f" {cpu:.3f} s (receiver CPU {full:.3f} s less {bare:.3f} s without conversion);"
          f" floor (d) {fl:.3f} s; ratio {cpu / fl:.2f}x   goal <= 2x")
    del events, calls

    print("\npeak RSS of (c) by number of files:")
    for frac in (0.25, 0.5, 1.0):
        k = max(1, int(len(paths) * frac))
        part = paths[:k]
        print(f"  {k:6d} files {sum(os.path.getsize(p) for p in part) / 1e6:8.1f} MB: "
              f"{peak_rss_kb(part) / 1024:7.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
