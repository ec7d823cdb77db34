"""Runs a build command (a verbose `pip install .` or `pip wheel .`) and shows its progress as the
build's own step count instead of its output.

    python scripts/build-progress.py LABEL COMMAND...

On a terminal one status line is rewritten in place ("LABEL: [120/345] Building CXX object ...");
elsewhere (a CI log, a file) a line is written for the configure step, for every tenth of the build's
steps and for the end, so that a log stays short. Compiler warnings are passed through. When the
command fails, its whole output follows on standard error, and the command's exit status is this
script's.
"""
from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import time

STEP = re.compile(r"^\s*\[(\d+)/(\d+)\] (.*)$")
DIAGNOSTIC = re.compile(r"^\s*\S+:\d+(?::\d+)?: (?:warning|error): ")
# Steps of the build backend (scikit-build-core) worth naming before the compiler starts.
STAGES = {"Installing build dependencies: started": "installing the build requirements (an isolated build)",
          "*** Configuring CMake...": "configuring (CMake, and the pinned third-party sources on a first build)",
          "*** Building project with Ninja...": "compiling",
          "*** Installing project into wheel...": "making the wheel"}
# pip's notes about index folders of this machine's pip configuration that do not exist.
NOISE = re.compile(r"^WARNING: Location 'file://")


class Status:
    """One line rewritten in place on a terminal; a few whole lines elsewhere."""

    def __init__(self, label: str, out) -> None:
        self.label = label
        self.out = out
        self.live = out.isatty()
        self.open = False  # a status line is on the terminal, without its newline
        self.tenth = -1

    def line(self, text: str) -> None:
        """A line that stays."""
        self._clear()
        self.out.write(f"{self.label}: {text}\n")
        self.out.flush()

    def step(self, n: int, total: int, what: str) -> None:
        if self.live:
            width = shutil.get_terminal_size((80, 24)).columns - 1
            text = f"{self.label}: [{n}/{total}] {what}"
            self.out.write("\r" + text[:width] + "\033[K")
            self.out.flush()
            self.open = True
        elif total > 0 and (tenth := n * 10 // total) > self.tenth:
            self.tenth = tenth
            self.line(f"[{n}/{total}] {tenth * 10}%")

    def _clear(self) -> None:
        if self.open:
            self.out.write("\r\033[K")
            self.open = False


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    label, command = argv[0], argv[1:]
    status = Status(label, sys.stdout)
    start = time.monotonic()
    output: list[str] = []
    steps = 0
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", bufsize=1)
    assert proc.stdout is not None
    for raw in proc.stdout:
        line = raw.rstrip("\n")
        if NOISE.match(line):
            continue
        output.append(line)
        text = line.strip()
        if m := STEP.match(line):
            n, total = int(m[1]), int(m[2])
            if n > 0:
                steps = n
                status.step(n, total, m[3])
        elif text in STAGES:
            status.line(STAGES[text])
        elif DIAGNOSTIC.match(line):
            status.line(text)
    code = proc.wait()
    seconds = time.monotonic() - start
    if code != 0:
        status.line(f"failed (exit status {code}); its output follows")
        sys.stderr.write("\n".join(output) + "\n")
        return code
    status.line(f"done in {seconds:.0f} s ({steps} build steps)" if steps else f"up to date ({seconds:.0f} s)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
