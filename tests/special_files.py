"""Paths that name no regular file, for the tests of the readers that refuse them: make_special(kind,
path) makes one of KINDS at `path` and returns what must stay open while the test runs (a socket's
object, else None); refused_errno(kind) is the errno of the refusal."""
import errno
import os
import socket

# A FIFO (no writer ever opens it), a bound socket, links to two devices (the terminal opens only
# with a controlling terminal), a directory.
KINDS = ["fifo", "socket", "null", "tty", "directory"]


def make_special(kind, path):
    path = os.fspath(path)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        cwd = os.getcwd()
        os.chdir(os.path.dirname(path))   # a socket's address is short: bound by its name from its folder
        try:
            s.bind(os.path.basename(path))
        finally:
            os.chdir(cwd)
        return s
    elif kind in ("null", "tty"):
        os.symlink("/dev/" + kind, path)
    elif kind == "directory":
        os.mkdir(path)
    else:
        raise ValueError(kind)
    return None


def refused_errno(kind):
    return errno.EISDIR if kind == "directory" else errno.EOPNOTSUPP
