"""Scripts run in fresh interpreters, where the module's process-wide state (class cells, pools,
caches, the lemmatiser model) starts empty.

run_fresh runs a script as a test would; run_isolated is for the tests that build the lemmatiser model,
which happens once per process: each runs with its own environment and reaches the network only
through a recording proxy on 127.0.0.1 that answers nothing: it shows whether the module tried to
fetch the model, and no test waits on the real address.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
from pathlib import Path


ROOT = Path(__file__).resolve().parents[1]
# The small lemmatiser model that stands in for the published one (see tests/data/udpipe/SOURCE.md).
SMALL_MODEL = ROOT / "tests" / "data" / "udpipe" / "english-ewt-small.udpipe"
MODEL_NAME = "english-ewt-ud-2.5-191206.udpipe"
MODEL_HOST = "lindat.mff.cuni.cz:443"


class RecordingProxy:
    """Accepts connections on 127.0.0.1, keeps each request line and closes without answering."""

    def __init__(self):
        self.requests = []
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen()
        self._sock.settimeout(0.2)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self._sock.getsockname()[1]

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._sock.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                data = b""
                try:
                    while b"\r\n" not in data:
                        chunk = conn.recv(1024)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                self.requests.append(data.split(b"\r\n", 1)[0].decode("latin-1"))

    def close(self):
        self._stop.set()
        self._thread.join()
        self._sock.close()


def fresh_argv(script, *args):
    """The command line that runs the script (dedented) with the arguments in a new interpreter."""
    return [sys.executable, "-c", textwrap.dedent(script), *map(str, args)]


def fresh_env(env=None, base_env=None):
    """`base_env` (by default this environment without LUMETRA_PARSE_THREADS) updated with `env`."""
    e = dict(os.environ) if base_env is None else dict(base_env)
    if base_env is None:
        e.pop("LUMETRA_PARSE_THREADS", None)
    e.update(env or {})
    return e


def fresh_process(script, *args, env=None, timeout=120, base_env=None, cwd=None):
    """Runs the script (dedented) with the arguments in a new interpreter, in the environment of
    fresh_env. Fails the test when the script fails; returns the finished process."""
    r = subprocess.run(fresh_argv(script, *args), capture_output=True, text=True, env=fresh_env(env, base_env),
                       timeout=timeout, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return r


def run_fresh(script, *args, env=None, timeout=120):
    """The script's standard output (see fresh_process)."""
    return fresh_process(script, *args, env=env, timeout=timeout).stdout


# The start of a script that interrupts a long call. The child installs the default SIGINT handler
# itself: a parent that ignores SIGINT (a suite run in the background or under nohup) passes that on.
# seconds_to_interrupt(call) has another process send SIGINT `delay` seconds into call() (a thread of
# this one could not: the call holds the interpreter lock) and gives the seconds from then to the
# KeyboardInterrupt; a call that ends without one fails the script.
INTERRUPT_PRELUDE = """
import os, signal, subprocess, time
signal.signal(signal.SIGINT, signal.default_int_handler)

def seconds_to_interrupt(call, delay=0.5):
    sender = subprocess.Popen(["sh", "-c", "sleep %s; kill -INT %d" % (delay, os.getpid())])
    start = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - start - delay
    finally:
        sender.wait()
    raise AssertionError("the call ended without KeyboardInterrupt")
"""


# The start of a script that calls something under limits of address space:
# outcomes_under_rooms(call, rooms) runs call() once under each limit (what the process has mapped then,
# plus `room` MiB) and gives the sorted names of what happened: "returned", or the exception's class.
UNDER_ADDRESS_LIMITS = """
import resource

def outcomes_under_rooms(call, rooms):
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    outcomes = set()
    for room in rooms:
        mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (room << 20), hard))
        try:
            call()
            outcomes.add("returned")
        except BaseException as e:
            outcomes.add(type(e).__name__)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    return sorted(outcomes)
"""


def run_interrupting(script, *args, env=None):
    """Runs INTERRUPT_PRELUDE and then `script` (dedented) in a fresh interpreter with a generous
    timeout that catches a hang; gives its standard output (see fresh_process)."""
    return fresh_process(INTERRUPT_PRELUDE + textwrap.dedent(script), *args, env=env, timeout=300).stdout


def isolated_env():
    """This environment without the variables that place the cache folder or reach the network."""
    return {k: v for k, v in os.environ.items() if k.lower() not in ("no_proxy", "xdg_cache_home", "home")}


def run_isolated(script, payload, env_changes, timeout=120):
    """Runs `script` with `payload` as JSON in sys.argv[1]; returns its printed JSON and the proxy's
    request lines."""
    proxy = RecordingProxy()
    try:
        proc = fresh_process(script, json.dumps(payload), base_env=isolated_env(),
                             env={"https_proxy": proxy.url, "HTTPS_PROXY": proxy.url, **env_changes}, cwd="/",
                             timeout=timeout)
    finally:
        proxy.close()
    assert proc.stderr == ""
    return json.loads(proc.stdout), proxy.requests


def model_folder(cache):
    """The folder below the cache folder `cache` where the module keeps the lemmatiser model."""
    return Path(cache) / "lumetra" / "udpipe"


def cache_with_model(cache):
    """Puts the small test model into the cache folder `cache` under the name the module looks for;
    returns the model's folder."""
    model_dir = model_folder(cache)
    model_dir.mkdir(parents=True)
    shutil.copyfile(SMALL_MODEL, model_dir / MODEL_NAME)
    return model_dir
