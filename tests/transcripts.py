"""The real transcripts the tests read (tests/data/transcripts, see its SOURCE.md) and what the tests and
the benchmarks take from them."""
import json
from pathlib import Path

TRANSCRIPTS = Path(__file__).resolve().parent / "data" / "transcripts"


def bash_commands(folder=TRANSCRIPTS):
    """The command of every Bash tool use in the folder's transcripts, in file and line order."""
    commands = []
    for path in sorted(Path(folder).glob("*.jsonl")):
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            message = entry.get("message") if isinstance(entry, dict) else None
            content = message.get("content") if isinstance(message, dict) else None
            if not isinstance(content, list):
                continue
            for block in content:
                if (isinstance(block, dict) and block.get("type") == "tool_use"
                        and block.get("name") == "Bash"):
                    command = (block.get("input") or {}).get("command")
                    if isinstance(command, str):
                        commands.append(command)
    return commands
