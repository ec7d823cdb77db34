"""The tests' data must be there (a clone carries it), and readable, stable ids for the cases of parameterized tests: a value's text with every run of other
ASCII characters turned into one underscore, a character outside ASCII as "u" and its code point in
hex, at most 60 characters. A table whose values do not name its cases well gives ids of its own."""
import json
import re
from pathlib import Path

import pytest

_MAX = 60


def _words(text):
    text = "".join(c if c.isascii() else f"_u{ord(c):04x}_" for c in text)
    return re.sub(r"[^0-9A-Za-z]+", "_", text).strip("_")[:_MAX].rstrip("_")


def pytest_make_parametrize_id(config, val, argname):
    if isinstance(val, bool) or val is None:
        return None
    if isinstance(val, str):
        return _words(val) or "empty"
    if isinstance(val, (bytes, bytearray)):
        return "b_" + (_words("".join(chr(b) if b < 0x80 else f"_x{b:02x}_" for b in val)) or "empty")
    if isinstance(val, (list, tuple, dict)):
        try:
            text = json.dumps(val, ensure_ascii=False, default=repr)
        except (TypeError, ValueError):
            return None
        return _words(text) or "empty"
    return None


_DATA = Path(__file__).resolve().parent / "data"


def pytest_configure(config):
    # A test that reads the repository's data fails rather than skips when it is gone.
    wanted = [_DATA / "transcripts" / "SOURCE.md", _DATA / "udpipe" / "english-ewt-small.udpipe"]
    missing = [str(p) for p in wanted if not p.is_file()]
    if missing:
        raise pytest.UsageError("the tests' data is missing: " + ", ".join(missing))
