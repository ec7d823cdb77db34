"""Scripts run in a new interpreter, where the module's process-wide state (class cells, pools,
caches) starts empty."""
import os
import subprocess
import sys
import textwrap


def fresh_process(script, *args, env=None, timeout=120):
    """Runs the script (dedented) with the arguments; LUMETRA_PARSE_THREADS is unset unless `env`
    sets it. Fails the test when the script fails; returns the finished process."""
    e = dict(os.environ)
    e.pop("LUMETRA_PARSE_THREADS", None)
    e.update(env or {})
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], capture_output=True,
                       text=True, env=e, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return r


def run_fresh(script, *args, env=None, timeout=120):
    """The script's standard output (see fresh_process)."""
    return fresh_process(script, *args, env=env, timeout=timeout).stdout
