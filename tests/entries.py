"""Builders of transcript entries (JSON Lines) for the tests."""
import json
import os

_n = 0


def _uuid():
    global _n
    _n += 1
    return f"00000000-0000-4000-8000-{_n:012d}"


def meta(kind, **over):
    d = {
        "type": kind,
        "uuid": _uuid(),
        "parentUuid": None,
        "sessionId": "sess-1",
        "timestamp": "2026-02-10T21:11:52.438Z",
        "cwd": "/home/dev/proj",
        "gitBranch": "main",
        "version": "2.1.38",
        "isSidechain": False,
        "userType": "external",
    }
    d.update(over)
    return d


def user(content, **over):
    d = meta("user", **over)
    d["message"] = {"role": "user", "content": content}
    return d


def assistant(blocks, model="claude-x", usage=None, stop_reason="end_turn", **over):
    d = meta("assistant", **over)
    d["message"] = {"role": "assistant", "model": model, "content": blocks, "stop_reason": stop_reason}
    if usage is not None:
        d["message"]["usage"] = usage
    return d


def system(subtype="informational", content="note", **over):
    d = meta("system", **over)
    d["subtype"] = subtype
    if content is not None:
        d["content"] = content
    return d


def mode(m="plan"):
    return {"type": "mode", "sessionId": "sess-1", "mode": m}


def permission_mode(m="acceptEdits"):
    return {"type": "permission-mode", "sessionId": "sess-1", "permissionMode": m}


def other(kind="progress", **fields):
    d = {"type": kind}
    d.update(fields)
    return d


def text(t):
    return {"type": "text", "text": t}


def tool_use(name="Bash", input=None, id="toolu_1"):
    return {"type": "tool_use", "id": id, "name": name, "input": input if input is not None else {}}


def tool_result(content="ok", id="toolu_1", is_error=False):
    return {"type": "tool_result", "tool_use_id": id, "content": content, "is_error": is_error}


def lines(*entries):
    """JSON Lines text; a str entry is taken as a raw line."""
    return "".join((e if isinstance(e, str) else json.dumps(e)) + "\n" for e in entries)


def write(folder, name, *entries, raw=None):
    path = os.path.join(str(folder), name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(raw if raw is not None else lines(*entries))
    return path
