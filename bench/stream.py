"""Streaming-parse benchmark: the native stream against plain Python readers on the same corpus.

    python bench/stream.py [--mb 300]

Corpus: the real transcripts (../shared/data/transcripts, when present) and a generated corpus of
realistic sessions in build/bench-corpus (made once, reused). Readers:
  (a) json.loads per line, (b) orjson.loads per line, (c) stream_parse(prefetch 8) + recv_many, each
      building the same lumetra.models objects; the same three with a filter that drops "other"
      entries;
  (e) msgspec decoding each line straight into msgspec.Struct types with the fields of the models,
      tagged by "type" (what a Python user would pick instead), one thread;
  (d) the floor: the model constructor calls alone, with every argument value ready-made.
The time each reader's thread spends in the garbage collector is measured with gc.callbacks. The
interpreter-held conversion of (c) and the floor (d) are both measured with the collector off, so
that their ratio compares the same work. A second corpus puts one file 100 times larger than the
others last in the list, against the same bytes cut into equal files.

Prints MB/s, events/s, one table of ratios with their goals, and the peak RSS of (c) over growing
numbers of files. Run it on all CPUs and under `taskset -c 0,1`; every ratio compares runs made in
the same process, interleaved.
"""
from __future__ import annotations

import argparse
import datetime
import gc
import glob
import json
import os
import resource
import subprocess
import sys
import threading
import time
from typing import Any, Optional, Union

import _lumcore
from lumetra import models as M

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
REAL = os.path.join(ROOT, "..", "shared", "data", "transcripts")
CORPUS = os.path.join(ROOT, "build", "bench-corpus")
SKEWED = os.path.join(ROOT, "build", "bench-corpus-skewed")
EQUAL = os.path.join(ROOT, "build", "bench-corpus-equal")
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


def line_reader(decode):
    """A reader that keeps, file by file, the events `decode` makes of the non-blank lines (None: the
    line gives none) and answers how many there were."""
    def run(paths):
        n = 0
        for p in paths:
            events = []
            with open(p, "rb") as f:
                for line in f:
                    if not line.strip():
                        continue
                    e = decode(line)
                    if e is not None:
                        events.append(e)
            n += len(events)
        return n
    return run


def python_reader(loads, drop_other):
    def decode(line):
        try:
            d = loads(line)
        except ValueError:
            return None
        return _event(d, drop_other) if isinstance(d, dict) else None
    return line_reader(decode)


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


# --- the reader a user would pick instead: msgspec structs --------------------------------------

# msgspec Struct types with the fields of the models, tagged by "type" (module level, so that the
# annotations resolve). A line that does not fit them (an entry kind or block kind without a Struct)
# is decoded again as plain values and kept as an "other" entry, as a user would.
try:
    import msgspec
except ImportError:
    msgspec = None

if msgspec is not None:
    class Entry(msgspec.Struct, tag_field="type", rename="camel", kw_only=True):
        uuid: str
        parent_uuid: Optional[str] = None
        session_id: str
        timestamp: datetime.datetime
        cwd: Optional[str] = None
        git_branch: Optional[str] = None
        version: Optional[str] = None
        is_sidechain: bool = False
        is_meta: bool = False
        entrypoint: Optional[str] = None
        is_compact_summary: bool = False
        is_visible_in_transcript_only: bool = False

    class Text(msgspec.Struct, tag_field="type", tag="text"):
        text: str

    class Thinking(msgspec.Struct, tag_field="type", tag="thinking"):
        thinking: str

    class ToolUse(msgspec.Struct, tag_field="type", tag="tool_use"):
        id: str
        name: str
        input: Any = None

    class ToolResult(msgspec.Struct, tag_field="type", tag="tool_result"):
        tool_use_id: str
        content: Any = None
        is_error: bool = False

    class CacheCreation(msgspec.Struct):
        ephemeral_5m_input_tokens: int = 0
        ephemeral_1h_input_tokens: int = 0

    class ServerToolUse(msgspec.Struct):
        web_search_requests: int = 0
        web_fetch_requests: int = 0

    class Usage(msgspec.Struct):
        input_tokens: int = 0
        output_tokens: int = 0
        cache_read_input_tokens: int = 0
        cache_creation_input_tokens: int = 0
        cache_creation: Optional[CacheCreation] = None
        service_tier: Optional[str] = None
        inference_geo: Optional[str] = None
        server_tool_use: Optional[ServerToolUse] = None

    class UserMessage(msgspec.Struct):
        content: Union[str, list[Union[Text, ToolResult]]]

    class AssistantMessage(msgspec.Struct):
        content: list[Union[Text, Thinking, ToolUse]]
        model: str = ""
        stop_reason: Optional[str] = None
        usage: Optional[Usage] = None

    class User(Entry, tag="user"):
        message: UserMessage
        is_async: bool = False

    class Assistant(Entry, tag="assistant"):
        message: AssistantMessage

    class System(Entry, tag="system"):
        subtype: str = ""
        content: Optional[str] = None

    class Mode(msgspec.Struct, tag_field="type", tag="mode", rename="camel"):
        session_id: str
        mode: str

    class PermissionMode(msgspec.Struct, tag_field="type", tag="permission-mode", rename="camel"):
        session_id: str
        permission_mode: str

    class Other(msgspec.Struct):
        type: Any
        raw: dict


def msgspec_reader():
    """msgspec decoding each line into the Struct types above, one thread."""
    typed = msgspec.json.Decoder(Union[User, Assistant, System, Mode, PermissionMode])
    plain = msgspec.json.Decoder()

    def decode(line):
        try:
            return typed.decode(line)
        except msgspec.ValidationError:
            d = plain.decode(line)
            return Other(d.get("type"), d) if isinstance(d, dict) else None
        except msgspec.DecodeError:
            return None
    return line_reader(decode)


# --- time in the garbage collector --------------------------------------------------------------

class GcClock:
    """Sums the time the main thread spends in collections while it is installed."""

    def __init__(self):
        self.total = 0.0
        self._start = None
        self._thread = threading.get_ident()

    def __call__(self, phase, info):
        if threading.get_ident() != self._thread:
            return
        if phase == "start":
            self._start = time.perf_counter()
        elif self._start is not None:
            self.total += time.perf_counter() - self._start
            self._start = None

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self)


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
    """The constructor calls alone, with the collector off as in the conversion's measure; the
    objects are kept, as a consumer of the stream keeps them."""
    kept = []
    add = kept.append
    was = gc.isenabled()
    gc.disable()
    try:
        t = time.perf_counter()
        for cls, args in calls:
            add(cls(*args))
        return time.perf_counter() - t
    finally:
        if was:
            gc.enable()


CONSUMER = """
import gc, sys, time, _lumcore
gc.disable()   # the same collector state as the floor (d)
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
    conversion, with the collector off."""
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


def timed(fn, paths):
    """Wall time, result and time spent in the collector of one run."""
    with GcClock() as clock:
        t = time.perf_counter()
        n = fn(paths)
        dt = time.perf_counter() - t
    return dt, n, clock.total


# --- one file far larger than the rest -----------------------------------------------------------

def _session_lines(seed):
    import random
    import corpus
    r = random.Random(seed)
    k = 0
    while True:
        sess = corpus.Session(random.Random(seed * 7919 + k))
        for e in sess.entries(r.choice([10, 25, 60])):
            yield (json.dumps(e, separators=(",", ":")) + "\n").encode()
        k += 1


def skewed_corpora(small_bytes, small_files, factor=100):
    """`small_files` files of about `small_bytes` and, last, one of `factor` times that; and the
    same bytes cut at line ends into `small_files + factor` equal files. Made once, reused."""
    count = small_files + factor
    if len(glob.glob(os.path.join(EQUAL, "*.jsonl"))) == count and os.path.exists(os.path.join(SKEWED, "z-big.jsonl")):
        return (sorted(glob.glob(os.path.join(SKEWED, "*.jsonl"))), sorted(glob.glob(os.path.join(EQUAL, "*.jsonl"))))
    for folder in (SKEWED, EQUAL):
        os.makedirs(folder, exist_ok=True)
        for p in glob.glob(os.path.join(folder, "*.jsonl")):
            os.remove(p)
    lines = _session_lines(7)
    blob = bytearray()

    def fill(path, target):
        with open(path, "wb") as f:
            n = 0
            while n < target:
                line = next(lines)
                f.write(line)
                blob.extend(line)
                n += len(line)

    for i in range(small_files):
        fill(os.path.join(SKEWED, f"s-{i:04d}.jsonl"), small_bytes)
    fill(os.path.join(SKEWED, "z-big.jsonl"), small_bytes * factor)
    piece = len(blob) // count
    at = 0
    for i in range(count):
        end = len(blob) if i == count - 1 else blob.index(b"\n", min(at + piece, len(blob) - 1)) + 1
        with open(os.path.join(EQUAL, f"e-{i:04d}.jsonl"), "wb") as f:
            f.write(blob[at:end])
        at = end
    return (sorted(glob.glob(os.path.join(SKEWED, "*.jsonl"))), sorted(glob.glob(os.path.join(EQUAL, "*.jsonl"))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=300.0, help="size of the generated corpus")
    ap.add_argument("--rounds", type=int, default=3, help="timed rounds of every reader (best counts)")
    ap.add_argument("--skip-rss", action="store_true", help="leave out the peak-RSS runs")
    args = ap.parse_args()
    try:
        import orjson
    except ImportError:
        orjson = None
    try:
        import msgspec  # noqa: F401
        have_msgspec = True
    except ImportError:
        have_msgspec = False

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
    cpus = sorted(os.sched_getaffinity(0))
    print(f"corpus: {len(real)} real + {len(gen)} generated files, {mb:.1f} MB")
    print(f"CPUs the process may use: {len(cpus)} ({','.join(map(str, cpus))}) of {os.cpu_count()}; "
          f"pool {os.environ.get('LUMETRA_PARSE_THREADS', 'default')}; load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")

    native_reader(None)(paths[:50])  # warm: pool, class cells, page cache
    readers = [
        ("(a) json.loads + models", python_reader(json.loads, False)),
        ("(b) orjson.loads + models", python_reader(orjson.loads, False) if orjson else None),
        ("(c) stream_parse + recv_many", native_reader(None)),
        ("(e) msgspec structs", msgspec_reader() if have_msgspec else None),
        ("(a') json.loads, drop other", python_reader(json.loads, True)),
        ("(b') orjson.loads, drop other", python_reader(orjson.loads, True) if orjson else None),
        ("(c') stream_parse, drop other", native_reader(DROP_OTHER)),
    ]
    readers = [(label, fn) for label, fn in readers if fn is not None]
    best, counts, gcs = {}, {}, {}
    for _ in range(args.rounds):  # interleaved rounds, best of each: the machine may be shared
        for label, fn in readers:
            dt, n, g = timed(fn, paths)
            if label not in best or dt < best[label]:
                best[label], gcs[label] = dt, g
            counts[label] = n
    print(f"best of {args.rounds} interleaved rounds:")
    print(f"  {'reader':32s} {'seconds':>7s} {'MB/s':>8s} {'k events/s':>10s} {'in gc':>7s}")
    for label, _ in readers:
        dt, n = best[label], counts[label]
        print(f"  {label:32s} {dt:7.2f} {mb / dt:8.1f} {n / dt / 1e3:10.1f} {gcs[label] / dt:6.0%}", flush=True)
    t = {label.split()[0]: best[label] for label, _ in readers}
    g = {label.split()[0]: gcs[label] / best[label] for label, _ in readers}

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
    print(f"\nconversion on {acc / 1e6:.0f} MB ({len(events)} events, {len(calls)} objects), collector off on "
          f"both sides: receiver CPU {full:.3f} s less {bare:.3f} s without conversion = {cpu:.3f} s; "
          f"floor (d) {fl:.3f} s")
    del events, calls

    # One file 100 times the others, last in the list, against the same bytes in equal files.
    skewed, equal = skewed_corpora(250_000, 200)
    smb = sum(os.path.getsize(p) for p in skewed) / 1e6
    sk = {"skewed": [], "equal": []}
    for _ in range(max(args.rounds, 3)):
        for name, ps in (("skewed", skewed), ("equal", equal)):
            sk[name].append(timed(native_reader(None), ps)[0])
    ts, te = min(sk["skewed"]), min(sk["equal"])
    print(f"{len(skewed) - 1} files + one 100x larger ({smb:.0f} MB): {ts:.3f} s; "
          f"the same bytes in {len(equal)} equal files: {te:.3f} s")

    print("\nratios (one process, interleaved; goals from the stream's targets):")
    rows = [("(c) vs (a), time", t["(a)"] / t["(c)"], ">= 3x")]
    if "(b)" in t:
        rows.append(("(c) vs (b), time", t["(b)"] / t["(c)"], ">= 2x"))
    rows.append(("(c') vs (a), time", t["(a)"] / t["(c')"], ">= 6x on 8 CPUs"))
    rows.append(("(c') vs (a'), time", t["(a')"] / t["(c')"], ""))
    if "(b')" in t:
        rows.append(("(c') vs (b'), time", t["(b')"] / t["(c')"], ""))
    if "(e)" in t:
        rows.append(("(c) vs (e), time", t["(e)"] / t["(c)"], ">= 2x on 8 CPUs, > 1x on 2"))
    rows.append(("conversion / floor (d)", cpu / fl, "<= 2x"))
    rows.append(("collector share (c) / (a)", g["(c)"] / g["(a)"] if g["(a)"] else float("nan"), "<= 1x"))
    rows.append(("one 100x file / equal files", ts / te, "<= 1.3x"))
    for name, r, goal in rows:
        print(f"  {name:30s} {r:6.2f}x   {goal}")

    if args.skip_rss:
        return
    print("\npeak RSS of (c) by number of files:")
    for frac in (0.25, 0.5, 1.0):
        k = max(1, int(len(paths) * frac))
        part = paths[:k]
        print(f"  {k:6d} files {sum(os.path.getsize(p) for p in part) / 1e6:8.1f} MB: "
              f"{peak_rss_kb(part) / 1024:7.1f} MiB", flush=True)


if __name__ == "__main__":
    main()
