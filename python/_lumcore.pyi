"""Type stubs of the native core of lumetra."""
from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex, final

from lumetra.models import Event, PrintResult

__all__ = [
    "stream_parse",
    "parse_print_result",
    "lexicon_available",
    "lexicon_polarity",
    "lexicon_has_hit",
    "lexicon_overrides",
    "score_short_circuit",
    "score_post_process",
    "command_prefixes",
    "mine_signals",
    "session_activity_probe",
    "ParseStream",
]

@final
class ParseStream:
    """The results of one stream_parse call, one (path, weight, events) per file, in the order in
    which the files finish."""

    def recv(self) -> tuple[str, float, list[Event]] | None:
        """The next result, waiting for it; None once every file is done."""
    def recv_many(self, max: SupportsIndex) -> list[tuple[str, float, list[Event]]]:
        """Waits for one result, then adds those already waiting, up to `max`; [] at the end."""

def stream_parse(
    paths: Sequence[tuple[str, SupportsFloat | SupportsIndex]],
    prefetch: SupportsIndex,
    spec_json: str | None = None,
) -> ParseStream:
    """Parses the files on the parse pool, at most max(prefetch, 1) ahead of the consumer; the
    optional JSON filter specification drops entries while parsing."""
def parse_print_result(raw: bytes) -> PrintResult:
    """The print-mode result envelope (a JSON array with a "result" element) as a PrintResult."""
def lexicon_available() -> bool: ...
def lexicon_polarity(lemma: str) -> int: ...
def lexicon_has_hit(text: str, floor: int, want_negative: bool) -> bool: ...
def lexicon_overrides() -> list[tuple[str, int]]: ...
def score_short_circuit(spec_json: str, buckets: Sequence[Sequence[str]]) -> list[int | None]:
    """Per bucket, the score of the first FrustrationShortCircuit rule whose pattern matches one of
    its texts, or None."""
def score_post_process(
    spec_json: str, buckets: Sequence[Sequence[str]], raw: Sequence[SupportsIndex]
) -> list[int]:
    """Each raw score run through the score stages in order, one result per bucket that has one."""
def command_prefixes(commands: Sequence[str]) -> list[list[str]]: ...
def mine_signals(raw: bytes, spec_json: str) -> list[dict[str, Any]]:
    """The signal dicts of a JSON Lines transcript under a mining specification, detector by detector."""
def session_activity_probe(
    path: str,
    waiting_tools: Sequence[str] | None = None,
    human_facing_tools: Sequence[str] | None = None,
) -> dict[str, Any]: ...
