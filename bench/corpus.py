"""Realistic synthetic session transcripts (JSON Lines) for the benchmark and the bundled examples.

A session alternates user prompts, assistant turns with thinking, text and tool calls, tool results,
progress and snapshot entries, the odd system notice, mode change and queue operation, in the shape
the agent writes them.
"""
import json
import os
import random
import sys
import uuid as _uuid

TOOLS = {
    "Bash": lambda r: {"command": r.choice(["git status", "make test", "ls -la src", "rg -n TODO", "npm run lint"]),
                       "description": "Run a command"},
    "Read": lambda r: {"file_path": f"/home/dev/shop/src/{r.choice(['cart', 'api', 'db', 'ui'])}/{r.randint(1, 40)}.ts"},
    "Edit": lambda r: {"file_path": f"/home/dev/shop/src/api/{r.randint(1, 40)}.ts", "old_string": "let total = 0",
                       "new_string": "let total = items.reduce((a, b) => a + b.price, 0)", "replace_all": False},
    "Grep": lambda r: {"pattern": r.choice(["fetchCart", "TODO", "useState"]), "path": "src", "-n": True},
    "TodoWrite": lambda r: {"todos": [{"content": f"step {i}", "status": r.choice(["pending", "completed"]),
                                       "activeForm": f"Doing step {i}"} for i in range(r.randint(1, 4))]},
    "Task": lambda r: {"description": "Explore the cart module", "prompt": "Find where totals are computed",
                       "subagent_type": "Explore"},
}
WORDS = ("the cart total is wrong when a coupon applies so we need to check the reducer and the api handler "
         "before touching the ui tests pass locally but the build fails in ci with a type error").split()
PROMPTS = ["Fix the failing cart test", "Why does the checkout page flash?", "thanks!", "ok", "continue",
           "Please add a unit test for the coupon code path", "Refactor fetchCart to use the new client",
           "[Request interrupted by user]", "yes, go ahead", "Can you explain the error in the CI log?"]


def sentence(r, lo=6, hi=40):
    return " ".join(r.choice(WORDS) for _ in range(r.randint(lo, hi))).capitalize() + "."


class Session:
    def __init__(self, r, session_id=None, start=1_770_000_000):
        self.r = r
        self.sid = session_id or str(_uuid.UUID(int=r.getrandbits(128), version=4))
        self.t = start + r.randint(0, 86400 * 30)
        self.parent = None

    def stamp(self):
        self.t += self.r.random() * 20
        s = int(self.t)
        ms = int((self.t - s) * 1000)
        import time

        return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + f".{ms:03d}Z"

    def meta(self, kind, **extra):
        u = str(_uuid.UUID(int=self.r.getrandbits(128), version=4))
        d = {"parentUuid": self.parent, "isSidechain": False, "userType": "external", "cwd": "/home/dev/shop",
             "sessionId": self.sid, "version": "2.1.38", "gitBranch": "feature/cart-totals", "type": kind}
        d.update(extra)
        d["uuid"] = u
        d["timestamp"] = self.stamp()
        self.parent = u
        return d

    def user_prompt(self):
        d = self.meta("user")
        d["message"] = {"role": "user", "content": self.r.choice(PROMPTS)}
        return d

    def progress(self):
        d = self.meta("progress")
        d["data"] = {"type": "hook_progress", "hookEvent": "PostToolUse", "hookName": "PostToolUse:Bash",
                     "command": "~/.hooks/notify.sh"}
        d["parentToolUseID"] = d["toolUseID"] = "toolu_" + "%024x" % self.r.getrandbits(96)
        return d

    def snapshot(self):
        mid = str(_uuid.UUID(int=self.r.getrandbits(128), version=4))
        return {"type": "file-history-snapshot", "messageId": mid,
                "snapshot": {"messageId": mid, "trackedFileBackups": {
                    f"src/api/{i}.ts": {"backupFileName": f"{mid[:8]}@v{i}", "version": i, "backupTime": self.stamp()}
                    for i in range(self.r.randint(0, 3))}, "timestamp": self.stamp()},
                "isSnapshotUpdate": self.r.random() < 0.5}

    def assistant_turn(self):
        r = self.r
        out = []
        model = "claude-opus-4-6"
        msg_id = "msg_" + "%024x" % r.getrandbits(96)
        usage = {"input_tokens": r.randint(1, 20), "cache_creation_input_tokens": r.randint(0, 5000),
                 "cache_read_input_tokens": r.randint(0, 90000),
                 "cache_creation": {"ephemeral_5m_input_tokens": 0, "ephemeral_1h_input_tokens": r.randint(0, 5000)},
                 "output_tokens": r.randint(1, 900), "service_tier": "standard", "inference_geo": "not_available"}
        blocks = []
        if r.random() < 0.5:
            blocks.append({"type": "thinking", "thinking": sentence(r, 20, 120), "signature": "E" + "x" * r.randint(80, 400)})
        blocks.append({"type": "text", "text": sentence(r, 5, 60)})
        calls = []
        for _ in range(r.choice([0, 1, 1, 2])):
            name = r.choice(list(TOOLS))
            tid = "toolu_" + "%024x" % r.getrandbits(96)
            calls.append((tid, name))
            blocks.append({"type": "tool_use", "id": tid, "name": name, "input": TOOLS[name](r), "caller": {"type": "direct"}})
        for i, b in enumerate(blocks):  # the agent writes one entry per content block
            d = self.meta("assistant", requestId="req_" + "%020x" % r.getrandbits(80))
            d["message"] = {"model": model, "id": msg_id, "type": "message", "role": "assistant", "content": [b],
                            "stop_reason": "tool_use" if calls and i == len(blocks) - 1 else None,
                            "stop_sequence": None, "usage": usage}
            out.append(d)
        for tid, name in calls:
            out.append(self.progress())
            d = self.meta("user", sourceToolAssistantUUID=self.parent)
            content = "\n".join(sentence(r, 3, 15) for _ in range(r.randint(1, 30)))
            err = r.random() < 0.05
            d["message"] = {"role": "user", "content": [{"tool_use_id": tid, "type": "tool_result", "content": content,
                                                          "is_error": err}]}
            d["toolUseResult"] = {"stdout": content[:200], "stderr": "", "interrupted": False, "isImage": False}
            out.append(d)
        return out

    def entries(self, turns):
        r = self.r
        out = [self.snapshot()]
        for _ in range(turns):
            out.append(self.user_prompt())
            if r.random() < 0.1:
                out.append({"type": "permission-mode", "sessionId": self.sid,
                            "permissionMode": r.choice(["plan", "acceptEdits", "default"])})
            if r.random() < 0.05:
                out.append({"type": "queue-operation", "operation": "enqueue", "timestamp": self.stamp(),
                            "sessionId": self.sid, "content": "also run the linter"})
            for _ in range(r.randint(1, 4)):
                out.extend(self.assistant_turn())
            if r.random() < 0.1:
                d = self.meta("system", subtype="turn_duration", durationMs=r.randint(1000, 90000), isMeta=False)
                out.append(d)
            if r.random() < 0.3:
                out.append(self.snapshot())
        return out


def write_session(path, seed, turns):
    r = random.Random(seed)
    with open(path, "w", encoding="utf-8") as f:
        for e in Session(r).entries(turns):
            f.write(json.dumps(e, separators=(",", ":")) + "\n")
    return os.path.getsize(path)


def generate(folder, total_bytes, seed=1):
    """Sessions of mixed sizes until `total_bytes` are written; returns the paths."""
    os.makedirs(folder, exist_ok=True)
    r = random.Random(seed)
    paths, written, i = [], 0, 0
    while written < total_bytes:
        p = os.path.join(folder, f"session-{i:05d}.jsonl")
        written += write_session(p, seed * 1_000_003 + i, r.choice([3, 10, 25, 60, 150]))
        paths.append(p)
        i += 1
    return paths


if __name__ == "__main__":
    folder, mb = sys.argv[1], float(sys.argv[2])
    ps = generate(folder, int(mb * 1e6))
    print(f"{len(ps)} files in {folder}")
