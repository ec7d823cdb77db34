"""scripts/build-progress.py, through which `make` runs the builds: the build's step count instead of
its output, a short log where the output is no terminal, and the whole output when the build fails."""
import os
import pty
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "build-progress.py"


def fake_build(steps, extra="", status=0):
    """A command that writes what a verbose pip build writes: pip's lines, the backend's stages and
    the build's steps, then `extra`, and exits with `status`."""
    return [sys.executable, "-c", f"""
import sys
print("Using pip 26.3")
print("WARNING: Location 'file:///nowhere/' is ignored: it is neither a file nor a directory.")
print("  *** Configuring CMake...")
print("  -- Configuring done (0.4s)")
print("  *** Building project with Ninja...")
for i in range(1, {steps} + 1):
    print(f"  [{{i}}/{steps}] Building CXX object src/part_{{i}}.cpp.o")
sys.stdout.write({extra!r})
sys.exit({status})
"""]


def run(command):
    return subprocess.run([sys.executable, str(SCRIPT), "build", *command], capture_output=True, text=True,
                          timeout=60)


def test_a_log_gets_a_line_per_tenth_of_the_steps():
    r = run(fake_build(1000))
    assert r.returncode == 0 and r.stderr == ""
    lines = r.stdout.splitlines()
    assert lines[0] == "build: configuring (CMake, and the pinned third-party sources on a first build)"
    assert lines[1] == "build: compiling"
    assert lines[2:-1] == ["build: [1/1000] 0%"] + [f"build: [{n}/1000] {n // 10}%" for n in range(100, 1001, 100)]
    assert lines[-1].startswith("build: done in ") and lines[-1].endswith(" s (1000 build steps)")


@pytest.mark.parametrize("extra, status, shown", [
    ("src/a.cpp:3:7: warning: unused variable 'x' [-Wunused-variable]\n    int x;\n", 0,
     "build: src/a.cpp:3:7: warning: unused variable 'x' [-Wunused-variable]"),
    ("src/a.cpp:3:7: error: 'y' was not declared in this scope\n", 1,
     "build: src/a.cpp:3:7: error: 'y' was not declared in this scope"),
], ids=["warning", "error"])
def test_compiler_diagnostics_are_shown(extra, status, shown):
    r = run(fake_build(3, extra, status))
    assert shown in r.stdout.splitlines()
    assert "    int x;" not in r.stdout


def test_a_failed_build_gives_its_whole_output_and_its_status():
    r = run(fake_build(5, "ninja: build stopped: subcommand failed.\n", 3))
    assert r.returncode == 3
    assert r.stdout.splitlines()[-1] == "build: failed (exit status 3); its output follows"
    err = r.stderr.splitlines()
    assert err[0] == "Using pip 26.3" and err[-1] == "ninja: build stopped: subcommand failed."
    assert "  [5/5] Building CXX object src/part_5.cpp.o" in err
    assert not any(line.startswith("WARNING: Location") for line in err)


def test_a_terminal_gets_one_line_rewritten_in_place():
    parent, child = pty.openpty()
    proc = subprocess.Popen([sys.executable, str(SCRIPT), "build", *fake_build(50)], stdout=child,
                            stderr=subprocess.PIPE, env={**os.environ, "COLUMNS": "200"})
    os.close(child)
    out = b""
    while True:
        try:
            chunk = os.read(parent, 65536)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        out += chunk
    os.close(parent)
    assert proc.wait(timeout=60) == 0
    text = out.decode()
    lines = text.split("\r\n")  # the terminal turns each newline into CR LF
    assert lines[:2] == ["build: configuring (CMake, and the pinned third-party sources on a first build)",
                         "build: compiling"]
    # All steps on the third line, each over the one before it, which the done line then clears.
    steps = lines[2].split("\r")
    assert steps[1:51] == [f"build: [{n}/50] Building CXX object src/part_{n}.cpp.o\x1b[K" for n in range(1, 51)]
    assert steps[-1].startswith("\x1b[Kbuild: done in ") and lines[3] == ""
