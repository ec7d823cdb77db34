"""Benchmark of command_prefixes against the same walk written in Python over the tree-sitter wheels.

Both sides get the same list of command lines: the Bash commands of the transcripts in
../shared/data/transcripts (when present) and generated ones. The Python baseline runs on the calling
thread; the native side runs one call over the whole list (on its pool), one call per line and one
call per four lines (both small enough to be parsed on the calling thread). Prints a table with the
ratio of the baseline's time to each native run, and checks that all give the same prefixes. Run it
on all CPUs and under `taskset -c 0,1`.

    python bench/command_prefixes.py [--lines N] [--repeat R] [--cpus K]

--cpus K restricts the process to K CPUs before the native pool is built (it is sized by them).
"""

import argparse
import os
import random
import re
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TRANSCRIPTS = ROOT.parent / "shared" / "data" / "transcripts"

sys.path.insert(0, str(ROOT / "tests"))
from transcripts import bash_commands  # noqa: E402  (one reading of the commands for tests and bench)


# --- the Python baseline ----------------------------------------------------------------------

WRAPPERS = {"env", "sudo", "time", "nice", "doas", "exec", "nohup", "xargs", "timeout", "command"}
SUBCOMMAND_TOOLS = {"gh", "uv", "jj", "go", "git", "uvx", "npx", "npm", "pip", "aws", "pnpm",
                    "yarn", "brew", "cargo", "docker", "gcloud", "kubectl", "terraform"}
SEPARATORS = {
    "program": {";"},
    "list": {"&&", "||", ";", "|", "&"},
    "pipeline": {"|"},
}
ARG_KINDS = {"word", "string", "number", "expansion", "raw_string", "concatenation",
             "simple_expansion"}
ASSIGNMENT_RE = re.compile(r"^\w+=")


def _text(node, src):
    try:
        return src[node.start_byte:node.end_byte].decode("utf-8")
    except UnicodeDecodeError:
        return ""


def _node_text(node, src):
    s = _text(node, src)
    if node.type in ("string", "raw_string") and len(s.encode()) >= 2 and (
            (s[0] == '"' and s[-1] == '"') or (s[0] == "'" and s[-1] == "'")):
        s = s[1:-1]
    return s


def _collect(node, src, out):
    kind = node.type
    seps = SEPARATORS.get(kind)
    if seps is not None:
        for child in node.children:
            if child.type in seps or _text(child, src) in seps:
                continue
            _collect(child, src, out)
    elif kind == "command":
        name, args = "", []
        for child in node.children:
            ck = child.type
            if ck == "command_name":
                name = _node_text(child, src)
            elif ck in ARG_KINDS:
                t = _node_text(child, src)
                if not name:
                    name = t
                else:
                    args.append(t)
        out.append((name, args))
    elif kind == "redirected_statement":
        for child in node.children:
            if child.type != "file_redirect":
                _collect(child, src, out)
    else:
        for child in node.children:
            _collect(child, src, out)


def _prefix(name, args):
    if not name:
        return None
    words = [name, *args]
    i = 0
    while True:
        head = words[i]
        if not head:
            return None
        if head in WRAPPERS:
            i += 1
            while i < len(words) and (words[i].startswith("-") or (words[i].isascii() and words[i].isdigit())
                                      or ASSIGNMENT_RE.match(words[i])):
                i += 1
            if i >= len(words):
                return None
            continue
        if head in SUBCOMMAND_TOOLS:
            for w in words[i + 1:]:
                if w.startswith("-"):
                    continue
                return f"{head} {w}" if w else head
        return head


def make_baseline():
    import tree_sitter
    import tree_sitter_bash

    parser = tree_sitter.Parser(tree_sitter.Language(tree_sitter_bash.language()))

    def baseline(lines):
        result = []
        for line in lines:
            src = line.encode("utf-8")
            tree = parser.parse(src)
            records = []
            _collect(tree.root_node, src, records)
            result.append([p for p in (_prefix(n, a) for n, a in records) if p is not None])
        return result

    return baseline


# --- the command lines ------------------------------------------------------------------------

SIMPLE = [
    "git status", "git diff --stat HEAD~1", "git log --oneline -20", "git -C repo fetch origin",
    "npm run build", "npm test -- --watch=false", "cargo +nightly build --release", "cargo test -p core",
    "make -j8 test", "ls -la src/", "grep -rn 'TODO' src/ --include=*.py", "python -m pytest -q tests/",
    "uv run pytest -x", "docker compose up -d", "kubectl get pods -n kube-system",
    "pip install -r requirements.txt", "cat README.md", "wc -l *.txt", "rg -n \"fn main\" src",
    "find . -name '*.rs' -type f", "echo \"done: $STATUS\"", "tail -n 50 /var/log/syslog",
    "sed -n '1,40p' src/main.c", "jq '.items[] | .name' data.json", "curl -sS https://example.invalid/x",
    "gh pr view 12 --json title", "terraform -chdir=infra plan", "go test ./...", "brew install jq",
]
WRAPPER_PREFIXES = ["", "", "", "sudo ", "sudo -E ", "env FOO=1 BAR=2 ", "timeout 30 ", "nice -n 10 ",
                    "nohup ", "time ", "command ", "xargs -0 ", "FOO=bar "]
JOINERS = [" && ", " || ", "; ", " | ", " 2>&1 | ", " & "]
SUFFIXES = ["", "", "", " 2>&1", " > out.log", " 2>/dev/null", " < input.txt", " >> log.txt 2>&1"]


def generated_commands(n, seed=20261212):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        parts = []
        for _ in range(rng.choice([1, 1, 1, 2, 2, 3, 4])):
            cmd = rng.choice(WRAPPER_PREFIXES) + rng.choice(SIMPLE) + rng.choice(SUFFIXES)
            r = rng.random()
            if r < 0.08:
                cmd = f"echo \"$({rng.choice(SIMPLE)})\""
            elif r < 0.12:
                cmd = f"x=$({rng.choice(SIMPLE)})"
            elif r < 0.16:
                cmd = f"for f in *.py; do {rng.choice(SIMPLE)} \"$f\"; done"
            elif r < 0.19:
                cmd = f"if [ -f x ]; then {rng.choice(SIMPLE)}; else {rng.choice(SIMPLE)}; fi"
            elif r < 0.21:
                cmd = f"git commit -m \"$(cat <<'EOF'\nfix: thing {rng.randrange(1000)}\n\nbody\nEOF\n)\""
            elif r < 0.23:
                cmd = f"({rng.choice(SIMPLE)})"
            parts.append(cmd)
        line = parts[0]
        for p in parts[1:]:
            line += rng.choice(JOINERS) + p
        out.append(line)
    return out


# --- run --------------------------------------------------------------------------------------

def best_time(fn, lines, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn(lines)
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=20000, help="generated command lines")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--cpus", type=int, default=0, help="restrict the process to this many CPUs")
    args = ap.parse_args()

    if args.cpus > 0:
        cpus = sorted(os.sched_getaffinity(0))[: args.cpus]
        os.sched_setaffinity(0, cpus)

    import _lumcore

    real = bash_commands(TRANSCRIPTS)
    lines = real + generated_commands(args.lines)
    nbytes = sum(len(s.encode()) for s in lines)
    baseline = make_baseline()

    native = _lumcore.command_prefixes
    native(lines[:100])  # builds the pool and its parsers
    baseline(lines[:100])

    t_base, r_base = best_time(baseline, lines, args.repeat)
    t_nat, r_nat = best_time(native, lines, args.repeat)
    one_at_a_time = lambda ls: [native([s])[0] for s in ls]  # noqa: E731
    t_single, r_single = best_time(one_at_a_time, lines, max(1, args.repeat // 2))
    by_four = lambda ls: [r for i in range(0, len(ls), 4) for r in native(ls[i:i + 4])]  # noqa: E731
    t_four, r_four = best_time(by_four, lines, max(1, args.repeat // 2))

    mismatches = [i for i in range(len(lines)) if r_base[i] != r_nat[i]]
    assert r_single == r_nat
    assert r_four == r_nat

    ncpu = len(os.sched_getaffinity(0))
    print(f"command_prefixes: {len(lines)} lines ({len(real)} from transcripts), {nbytes} bytes, "
          f"{ncpu} CPUs available, best of {args.repeat}; load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'implementation':<44} {'seconds':>9} {'lines/s':>11} {'ratio':>7}")
    rows = [
        ("python walk over tree-sitter wheels (1 thread)", t_base),
        ("_lumcore.command_prefixes (one call, pool)", t_nat),
        ("_lumcore.command_prefixes (one call per line)", t_single),
        ("_lumcore.command_prefixes (calls of 4 lines)", t_four),
    ]
    for name, t in rows:
        print(f"{name:<44} {t:>9.4f} {len(lines) / t:>11.0f} {t_base / t:>6.1f}x")
    print(f"prefix lists that differ between the two walks: {len(mismatches)}")
    for i in mismatches[:5]:
        print(f"  {lines[i]!r}: python {r_base[i]} native {r_nat[i]}")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
