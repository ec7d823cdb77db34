"""Drives the command pool from eight threads at once, from the module's first use on: batches on the
pool, long lines, lines on the calling thread, and a signal handler that calls the module. Run under
ThreadSanitizer by scripts/tsan.sh."""
import os
import signal
import sys
import threading

import _lumcore

start = threading.Barrier(8)


def on_usr1(signum, frame):
    _lumcore.command_prefixes(["sudo make"])


def work(i):
    start.wait()
    for _ in range(6):
        _lumcore.command_prefixes(["git status && npm run build | tee log"] * (16 + i))
        _lumcore.command_prefixes(["ls && " * 20000])
        _lumcore.command_prefixes(["sudo -E env A=1 cargo build"])


signal.signal(signal.SIGUSR1, on_usr1)
sys.setswitchinterval(1e-6)
threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for _ in range(20):
    os.kill(os.getpid(), signal.SIGUSR1)
for t in threads:
    t.join()
