"""Sentiment lexicon functions of _lumcore.

The lemmatiser model is built once per process, so every cache scenario runs in a fresh interpreter
with its own environment (see isolated.py).
"""
import os
import re

import pytest

import _lumcore
from isolated import (MODEL_HOST, MODEL_NAME, SMALL_MODEL, cache_with_model, model_folder, run_interrupting,
                      run_isolated)

needs_model = pytest.mark.skipif(not SMALL_MODEL.exists(), reason="shared UDPipe test models not available")


# --- word lists and polarity (no lemmatiser involved) ---

@pytest.mark.parametrize(
    "lemma, polarity",
    [("Stop", -3), ("solve", 2), ("yes", 0), ("WTF", -4), ("Well-Being", 2), ("naïve", -2), ("", 0), (" good", 0)],
)
def test_lexicon_polarity(lemma, polarity):
    result = _lumcore.lexicon_polarity(lemma)
    assert type(result) is int
    assert result == polarity


def test_lexicon_overrides_are_fresh_word_score_pairs():
    entries = _lumcore.lexicon_overrides()
    assert type(entries) is list and len(entries) == 38
    assert all(type(e) is tuple and len(e) == 2 and type(e[0]) is str and type(e[1]) is int for e in entries)
    ordered = sorted(entries)
    assert ordered[0] == ("absurd", -2) and ordered[-1] == ("work", 2)
    assert dict(entries)["stop"] == -3
    entries.clear()
    assert len(_lumcore.lexicon_overrides()) == 38


@pytest.mark.parametrize(
    "call, error, prefix",
    [
        (lambda: _lumcore.lexicon_polarity(1), TypeError, "argument 'lemma': "),
        (lambda: _lumcore.lexicon_has_hit(b"bad", 2, True), TypeError, "argument 'text': "),
        (lambda: _lumcore.lexicon_has_hit("bad", "2", True), TypeError, "argument 'floor': "),
        (lambda: _lumcore.lexicon_has_hit("bad", 2, 1), TypeError, "argument 'want_negative': "),
        (lambda: _lumcore.lexicon_has_hit("bad", 2**31, True), OverflowError, "out of range integral type"),
        (lambda: _lumcore.lexicon_has_hit("bad", -(2**31) - 1, True), OverflowError, "out of range integral type"),
        (lambda: _lumcore.lexicon_available(1), TypeError, ""),
        (lambda: _lumcore.lexicon_overrides(None), TypeError, ""),
    ],
    ids=["lemma_not_str", "text_bytes", "floor_str", "want_negative_int", "floor_above_int32", "floor_below_int32",
         "available_takes_nothing", "overrides_take_nothing"],
)
def test_argument_errors(call, error, prefix):
    # Argument errors are raised before any body runs, so the lemmatiser is never built here.
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(prefix)


# --- the lemmatiser slot, one fresh interpreter per scenario ---

CHILD = r"""
import json, sys
import _lumcore
cases = json.loads(sys.argv[1])
out = {"available": _lumcore.lexicon_available(), "hits": []}
for text, floor, want_negative in cases:
    out["hits"].append(_lumcore.lexicon_has_hit(text, floor, want_negative))
print(json.dumps(out))
"""


def run_child(env_changes, cases):
    """Runs the cases in a fresh interpreter; returns its answers and the proxy's request lines."""
    return run_isolated(CHILD, cases, env_changes)


HIT_CASES = [
    # (text, floor, want_negative, expected)
    ("This is garbage", 3, True, True),
    ("This is garbage", 4, True, False),
    ("This is garbage", 3, False, False),
    ("Great work", 2, False, True),
    ("Great work", 2, True, False),
    ("gr8", 2, False, False),
    ("well-being", 2, False, False),
    ("the", 0, True, True),
    ("the", 0, False, True),
    ("", 0, True, False),
    ("", 0, False, False),
    ("This is garbage\x00", 3, True, False),
    ("\x00", -5, False, False),
    # Found through the lemma only: the inflected forms are weak or absent in the lists.
    ("The build stopped", 3, True, True),
    ("He fixes the bugs.", 2, True, True),
    # Without polarity every word scores 0; the negation of the smallest floor is itself.
    ("the", -(2**31), False, True),
    ("the", -(2**31), True, False),
]


@pytest.fixture(scope="module")
def present(tmp_path_factory):
    cache = tmp_path_factory.mktemp("cache")
    model_dir = cache_with_model(cache)
    answers, requests = run_child({"XDG_CACHE_HOME": str(cache)}, [c[:3] for c in HIT_CASES])
    return answers, requests, model_dir


@pytest.mark.parametrize("index", range(len(HIT_CASES)), ids=[re.sub(r"[^0-9A-Za-z]+", "_", f"{c[0]!r}_floor_{c[1]}_{'negative' if c[2] else 'positive'}").strip("_")
                                                     for c in HIT_CASES])
def test_hit_with_model_present(present, index):
    answers, _, _ = present
    assert answers["hits"][index] is HIT_CASES[index][3]


def test_cached_model_is_used_as_it_is(present):
    answers, requests, model_dir = present
    assert answers["available"] is True
    assert requests == []
    assert sorted(os.listdir(model_dir)) == [MODEL_NAME]
    assert (model_dir / MODEL_NAME).read_bytes() == SMALL_MODEL.read_bytes()


ANY_CASES = [["This is garbage", 3, True], ["Great work", 2, False], ["the", 0, True], ["", -5, False]]


def no_cache_dir_envs(tmp):
    plain = tmp / "plain-file"
    plain.write_text("not a folder")
    return {
        # A relative XDG_CACHE_HOME is ignored; HOME is a file, so no folder can be made below it.
        "home-is-a-file": {"XDG_CACHE_HOME": "relative/cache", "HOME": str(plain)},
        "xdg-below-a-file": {"XDG_CACHE_HOME": str(plain / "cache")},
    }


@pytest.mark.parametrize("scenario", ["home-is-a-file", "xdg-below-a-file"])
def test_no_cache_directory(tmp_path, scenario):
    answers, requests = run_child(no_cache_dir_envs(tmp_path)[scenario], ANY_CASES)
    assert answers == {"available": False, "hits": [False] * len(ANY_CASES)}
    assert requests == []  # nothing to download into, so nothing was fetched
    assert os.listdir(tmp_path) == ["plain-file"]


@needs_model
@pytest.mark.parametrize("content", ["empty", "garbage", "truncated"])
def test_model_that_does_not_load_is_deleted_and_fetched_again(tmp_path, content):
    model_dir = model_folder(tmp_path)
    model_dir.mkdir(parents=True)
    data = {"empty": b"", "garbage": b"not a model\n", "truncated": SMALL_MODEL.read_bytes()[:200_000]}[content]
    (model_dir / MODEL_NAME).write_bytes(data)
    answers, requests = run_child({"XDG_CACHE_HOME": str(tmp_path)}, ANY_CASES)
    assert answers == {"available": False, "hits": [False] * len(ANY_CASES)}
    # The fetch went to the model's host (and failed at the proxy); no file, whole or partial, stays.
    assert len(requests) == 1 and requests[0].startswith("CONNECT " + MODEL_HOST + " ")
    assert os.listdir(model_dir) == []


# --- Ctrl-C ---

@needs_model
def test_ctrl_c_stops_a_long_hit_test_and_the_next_call_works(tmp_path):
    # The lemmatiser takes some 20 s over this text left alone; it asks for signals between sentences.
    cache = tmp_path / "cache"
    cache_with_model(cache)
    out = run_interrupting("""
        import _lumcore
        assert _lumcore.lexicon_available()
        text = "The cat sat on the mat and looked at the door. " * 20000
        print(round(seconds_to_interrupt(lambda: _lumcore.lexicon_has_hit(text, 3, False)), 1))
        print(_lumcore.lexicon_has_hit("I love it", 3, False), _lumcore.lexicon_has_hit("the cat", 3, False))
    """, env={"XDG_CACHE_HOME": str(cache)})
    seconds, after = out.splitlines()
    assert float(seconds) < 3.0
    assert after == "True False"


OUT_OF_MEMORY_CHILD = r"""
import json, resource, sys
import _lumcore
margins = json.loads(sys.argv[1])
text = " ".join(["This build is garbage and the tests fail again."] * 200)
first = _lumcore.lexicon_has_hit("This is garbage", 3, True)    # the model is loaded before the limit
vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
runs = []
for margin in margins:
    resource.setrlimit(resource.RLIMIT_AS, (vm + margin * 1024**2, resource.RLIM_INFINITY))
    try:
        during = _lumcore.lexicon_has_hit(text, 3, True)
    except BaseException as e:
        during = f"{type(e).__name__}: {e}"
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    try:
        after = _lumcore.lexicon_has_hit("This is garbage", 3, True)
    except BaseException as e:
        after = f"{type(e).__name__}: {e}"
    runs.append([during, after])
print(json.dumps({"first": first, "runs": runs}))
"""


@needs_model
def test_running_out_of_memory_fails_that_call_only(tmp_path):
    # A use of the model that finds no memory leaves the model as it was: that call raises the
    # internal failure of an allocation failure, the next one (with memory back) works.
    cache_with_model(tmp_path)
    margins = [0, 1, 2, 8]
    answers, _ = run_isolated(OUT_OF_MEMORY_CHILD, margins, {"XDG_CACHE_HOME": str(tmp_path)})
    assert answers["first"] is True
    failed = [during for during, _ in answers["runs"] if during is not True]
    assert failed and set(failed) == {"InternalFailure: std::bad_alloc"}, answers
    assert [after for _, after in answers["runs"]] == [True] * len(margins), answers
