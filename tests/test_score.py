"""Bucket scoring: score_short_circuit and score_post_process.

Scoring that reaches the lexicon hit test builds the lemmatiser model, once per process and possibly by
downloading it, so those calls run in fresh interpreters (see isolated.py); the calls made here in the
test process never reach it.
"""
import json
import textwrap

import pytest

import _lumcore
from isolated import MODEL_HOST, ROOT, UNDER_ADDRESS_LIMITS, cache_with_model, run_fresh, run_interrupting, run_isolated


def spec(*stages):
    return json.dumps({"stages": list(stages)})


def frustration(score, *fragments, ignore_case=False):
    return {"kind": "FrustrationShortCircuit", "groups": [["g", f] for f in fragments],
            "ignore_case": ignore_case, "score": score}


def positive_clamp(from_score, to_score, max_words, floor=2):
    return {"kind": "PositiveClamp", "from_score": from_score, "to_score": to_score,
            "max_words": max_words, "positive_floor": floor}


def demote(from_score, to_score, floor=3):
    return {"kind": "MildIrritationDemote", "trigger_groups": [["t", "why"]], "ignore_case": True,
            "hostile_groups": [["h", "idiot"]], "from_score": from_score, "to_score": to_score,
            "hostile_floor": floor}


def resume(to_score, *phrases, strip=".!"):
    return {"kind": "ResumeClamp", "phrases": list(phrases), "strip_trailing": strip, "to_score": to_score}


# --- specification errors: ValueError with the reader's text, from both functions ---

SPEC_ERRORS = [
    ("empty-object", "{}", "score spec missing 'stages' array"),
    ("stages-object", '{"stages": {}}', "score spec missing 'stages' array"),
    ("stage-number", '{"stages": [1]}', "score stage missing 'kind'"),
    ("unknown-kind", spec({"kind": "Clamp"}), "unknown score stage kind: Clamp"),
    ("unknown-kind-with-nul", spec({"kind": "x\x00y"}), "unknown score stage kind: x\x00y"),
    ("missing-int", spec({"kind": "PositiveClamp", "from_score": 3, "to_score": 2, "positive_floor": 2}),
     "score stage missing int 'max_words'"),
    ("float-int", spec({"kind": "PositiveClamp", "from_score": 1.0}), "score stage missing int 'from_score'"),
    ("int-beyond-64-bits", spec({"kind": "ResumeClamp", "to_score": 2**64}), "score stage missing int 'to_score'"),
    ("missing-array", spec({"kind": "FrustrationShortCircuit", "score": 1}), "score stage missing array 'groups'"),
    ("bad-group", spec(frustration(1, "a\\", "b")), 'invalid regex "(?:a\\\\)|(?:b)": '),
    ("not-json", "not json", "invalid score spec json: "),
]


@pytest.mark.parametrize("spec_json, text", [c[1:] for c in SPEC_ERRORS], ids=[c[0] for c in SPEC_ERRORS])
@pytest.mark.parametrize("call", [
    lambda s: _lumcore.score_short_circuit(s, [["x"]]),
    lambda s: _lumcore.score_post_process(s, [["x"]], [1]),
], ids=["short_circuit", "post_process"])
def test_specification_errors(call, spec_json, text):
    with pytest.raises(ValueError) as info:
        call(spec_json)
    message = str(info.value)
    if text.endswith(": "):
        assert message.startswith(text) and len(message) > len(text)
    else:
        assert message == text


# 2000 words of six letters, none with "a" or "q": too large a pattern for the engine to hold with a
# callout before every item.
WORDS = "|".join("".join(chr(ord("b") + (i // 7**k) % 7 + k) for k in range(6)) for i in range(2000))


def test_a_large_rule_that_cannot_be_sliced_is_refused():
    # With \G (or a verb) the start positions cannot be tried in slices, and without callouts nothing
    # but a step limit per start position would bound the search: the specification is refused. The
    # same word list without \G is searched in slices.
    with pytest.raises(ValueError) as info:
        _lumcore.score_short_circuit(spec(frustration(5, "(?:\\Gq)?\\b(?:" + WORDS + ")\\b")), [["x"]])
    assert str(info.value).startswith('invalid regex "(?:(?:\\\\Gq)?')
    assert "pattern cannot be bounded in time: " in str(info.value)
    rule = spec(frustration(5, "\\b(?:" + WORDS + ")\\b"))
    assert _lumcore.score_short_circuit(rule, [["say bcdefg"], ["no"]]) == [5, None]


# --- argument errors: converted in parameter order, before the specification is read ---

@pytest.mark.parametrize("call, error, start", [
    (lambda: _lumcore.score_short_circuit(b"{}", "abc"), TypeError, "argument 'spec_json': "),
    (lambda: _lumcore.score_short_circuit("not json", "abc"), TypeError, "argument 'buckets': "),
    (lambda: _lumcore.score_short_circuit("{}", ["abc"]), TypeError, "argument 'buckets': "),
    (lambda: _lumcore.score_short_circuit("{}", [[1]]), TypeError, "argument 'buckets': "),
    (lambda: _lumcore.score_short_circuit("{}", None), TypeError, "argument 'buckets': "),
    (lambda: _lumcore.score_post_process("{}", [[]], "12"), TypeError, "argument 'raw': "),
    (lambda: _lumcore.score_post_process("{}", [[]], [1.0]), TypeError, "argument 'raw': "),
    (lambda: _lumcore.score_post_process("{}", [[]], 3), TypeError, "argument 'raw': "),
    (lambda: _lumcore.score_post_process("not json", ("x",), [1]), TypeError, "argument 'buckets': "),
    # Not a TypeError: raised as the interpreter gives it, without the argument prefix.
    (lambda: _lumcore.score_post_process("not json", [[]], [2**63]), OverflowError, ""),
    (lambda: _lumcore.score_post_process("not json", [[]], [-(2**63) - 1]), OverflowError, ""),
    (lambda: _lumcore.score_post_process("{}", [[]]), TypeError,
     "score_post_process() missing 1 required positional argument: 'raw'"),
], ids=["spec-bytes", "buckets-str", "bucket-str", "text-int", "buckets-none", "raw-str", "raw-float",
        "raw-int", "buckets-before-spec", "raw-beyond-64-bits", "raw-below-64-bits", "raw-missing"])
def test_argument_errors(call, error, start):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(start)
    if error is OverflowError:
        assert "argument" not in str(info.value)


# --- score_short_circuit ---

@pytest.mark.parametrize("stages, buckets, expected", [
    # An earlier rule wins whatever the order of the texts.
    ([frustration(1, "second"), frustration(2, "first")], [["the first", "the second"]], [1]),
    ([frustration(1, "second"), frustration(2, "first")], [["first only"], ["none"]], [2, None]),
    # No group gives the empty pattern, which matches every text but not an empty bucket.
    ([frustration(7)], [[""], [], ["anything"]], [7, None, 7]),
    ([frustration(-3, "wtf", ignore_case=True)], [["so... WTF?!"], ["wtf"], ["w t f"]], [-3, -3, None]),
    ([frustration(-3, "wtf")], [["WTF"]], [None]),
    ([frustration(1, "^stop$")], [["stop"], ["stop it"], ["stop\n"]], [1, None, None]),
    ([resume(9, "x")], [["x"], []], [None, None]),
    ([], [["a"], []], [None, None]),
], ids=["rule-order", "later-rule", "empty-pattern", "ignore-case", "case-sensitive", "anchors",
        "stages-unused", "no-stages"])
def test_short_circuit(stages, buckets, expected):
    result = _lumcore.score_short_circuit(spec(*stages), buckets)
    assert result == expected
    assert all(r is None or type(r) is int for r in result)


def test_short_circuit_takes_any_sequences_and_returns_a_new_list():
    s = spec(frustration(2**63 - 1, "x"))
    first = _lumcore.score_short_circuit(s, (("x",), ["y"]))
    assert first == [2**63 - 1, None]
    first.append(0)
    assert _lumcore.score_short_circuit(s, (("x",), ["y"])) == [2**63 - 1, None]


# --- score_post_process without the lexicon ---

@pytest.mark.parametrize("stages, buckets, raw, expected", [
    ([], [["a"], ["b"], ["c"]], [5, -6], [5, -6]),
    ([], [["a"], ["b"]], [5, -6, 7], [5, -6]),
    ([], [], [1], []),
    ([frustration(1)], [["a"]], [-(2**63)], [-(2**63)]),
    # "Continue!!." with two spaces before it and one after it.
    ([resume(0, "continue")], [["no", "  Continue!!. "], ["continue?"]], [5, 5], [0, 5]),
    ([resume(0, "Continue")], [["Continue"], ["continue"]], [5, 5], [5, 5]),
    ([resume(0, "go on")], [["Go on !"], ["go  on"]], [-1, -1], [0, -1]),
    ([resume(0, "\u00e9coute")], [["\u00c9COUTE."]], [1], [0]),
    ([{"kind": "ResumeClamp", "to_score": 0}], [["continue"], [""]], [1, 2], [1, 2]),
    # Stages whose condition fails before any hit test.
    ([positive_clamp(3, 2, 1)], [["two words"], []], [3, 3], [3, 3]),
    ([positive_clamp(3, 2, 5)], [["fine"]], [4], [4]),
    ([demote(2, 1)], [["why, you idiot"], ["no trigger"], ["WHY"]], [2, 2, 3], [2, 2, 3]),
    ([resume(4, "continue"), positive_clamp(4, 3, 0)], [["continue", "x"]], [1], [4]),
], ids=["more-buckets", "more-raw", "no-buckets", "rules-unused", "resume", "capital-phrase",
        "resume-trims-after-strip", "resume-lowercase", "resume-no-phrases", "clamp-too-long", "clamp-other-score",
        "demote-no-candidate", "resume-then-clamp-passes-over"])
def test_post_process(stages, buckets, raw, expected):
    result = _lumcore.score_post_process(spec(*stages), buckets, raw)
    assert result == expected
    assert all(type(r) is int for r in result)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_post_process_takes_any_sequences_of_integers():
    s = spec(resume(0, "go"))
    assert _lumcore.score_post_process(s, (["go"], ("x",), []), range(4, 7)) == [0, 5, 6]
    assert _lumcore.score_post_process(s, [["x"], ["y"]], (Index(-(2**63)), True)) == [-(2**63), 1]


# --- score_post_process with the lexicon, in fresh interpreters ---

CHILD = r"""
import json, sys
import _lumcore
calls = json.loads(sys.argv[1])
out = [_lumcore.score_post_process(json.dumps(s), buckets, raw) for s, buckets, raw in calls]
print(json.dumps(out))
"""

CLAMP_THEN_DEMOTE = {"stages": [positive_clamp(3, 2, 4), demote(2, 1)]}
BLANK_CLAMP = {"stages": [positive_clamp(3, 2, 0, floor=1)]}

LEXICON_CASES = [
    # (id, spec, bucket, raw, with the model, without it)
    ("positive-word-keeps", CLAMP_THEN_DEMOTE, ["Great work"], 3, 3, 2),
    ("nice-keeps", CLAMP_THEN_DEMOTE, ["this is nice"], 3, 3, 2),
    ("one-plain-text-clamps", CLAMP_THEN_DEMOTE, ["Great work", "that is the file"], 3, 2, 2),
    ("long-text-passed-over", CLAMP_THEN_DEMOTE, ["Great work", "a long text with many words in it"], 3, 3, 2),
    ("clamp-then-demote", CLAMP_THEN_DEMOTE, ["why"], 3, 1, 1),
    ("hostile-word-keeps", CLAMP_THEN_DEMOTE, ["why is this garbage"], 2, 2, 1),
    ("weak-negative-demotes", CLAMP_THEN_DEMOTE, ["why is this slow"], 2, 1, 1),
    ("hostile-pattern-keeps", CLAMP_THEN_DEMOTE, ["Why, you idiot"], 2, 2, 2),
    ("first-candidate-hits", CLAMP_THEN_DEMOTE, ["why is this garbage", "Why so slow"], 2, 1, 1),
    ("blank-text-clamps", BLANK_CLAMP, ["word", " \u3000 "], 3, 2, 2),
    ("no-blank-text", BLANK_CLAMP, ["word"], 3, 3, 3),
]
CALLS = [[c[1], [c[2]], [c[3]]] for c in LEXICON_CASES]
IDS = [c[0] for c in LEXICON_CASES]


@pytest.fixture(scope="module")
def with_model(tmp_path_factory):
    cache = tmp_path_factory.mktemp("cache")
    cache_with_model(cache)
    results, requests = run_isolated(CHILD, CALLS, {"XDG_CACHE_HOME": str(cache)})
    assert requests == []
    return results


@pytest.fixture(scope="module")
def without_model(tmp_path_factory):
    plain = tmp_path_factory.mktemp("home") / "plain-file"
    plain.write_text("not a folder")
    # No cache folder can be made below a file: the model is absent and nothing is fetched.
    results, requests = run_isolated(CHILD, CALLS, {"HOME": str(plain)})
    assert requests == []
    return results


@pytest.mark.parametrize("index", range(len(LEXICON_CASES)), ids=IDS)
def test_lexicon_stages_with_the_model(with_model, index):
    assert with_model[index] == [LEXICON_CASES[index][4]]


@pytest.mark.parametrize("index", range(len(LEXICON_CASES)), ids=IDS)
def test_lexicon_stages_without_the_model_see_no_hits(without_model, index):
    assert without_model[index] == [LEXICON_CASES[index][5]]


def test_the_model_is_sought_only_when_a_text_needs_the_hit_test(tmp_path):
    # An empty cache: the first hit test would fetch the model (and fail at the proxy).
    no_hit_test = [
        [CLAMP_THEN_DEMOTE, [["a text far too long to be clamped"], ["why, idiot"], ["no trigger"]], [3, 2, 2]],
        [CLAMP_THEN_DEMOTE, [["why"]], [4]],
        [{"stages": [resume(0, "continue"), frustration(1)]}, [["Continue."]], [3]],
    ]
    results, requests = run_isolated(CHILD, no_hit_test, {"XDG_CACHE_HOME": str(tmp_path)})
    assert results == [[3, 2, 2], [4], [0]]
    assert requests == []
    assert list(tmp_path.iterdir()) == []

    results, requests = run_isolated(CHILD, [[CLAMP_THEN_DEMOTE, [["why"]], [2]]], {"XDG_CACHE_HOME": str(tmp_path)})
    assert results == [[1]]
    assert len(requests) == 1 and requests[0].startswith("CONNECT " + MODEL_HOST + " ")


# --- the example specification of the README, read from there so that it cannot go stale ---

def readme_score_spec():
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    start = lines.index('      {"stages": [')
    end = lines.index("      ]}", start)
    return "\n".join(lines[start:end + 1])


# (text of a one-text bucket, short-circuit score, post-processed raw 3, as the README states them)
README_CASES = [
    ("wtf, again?", 1, None),
    ("thanks, great", None, 3),
    ("ok", None, 2),
    ("why again", None, 1),
    ("why again, stupid", None, 2),
    ("Go on!", None, 3),
]


def test_the_readme_score_specification_short_circuits_as_stated():
    buckets = [[text] for text, _, _ in README_CASES]
    assert _lumcore.score_short_circuit(readme_score_spec(), buckets) == [c[1] for c in README_CASES]


def test_the_readme_score_specification_post_processes_as_stated(tmp_path):
    cache_with_model(tmp_path)
    cases = [c for c in README_CASES if c[2] is not None]
    results, requests = run_isolated(CHILD, [[json.loads(readme_score_spec()), [[text] for text, _, _ in cases],
                                              [3] * len(cases)]], {"XDG_CACHE_HOME": str(tmp_path)})
    assert requests == []
    assert results == [[c[2] for c in cases]]


# --- Ctrl-C ---

# Makes the process refuse memory that is both writable and executable (PR_SET_MDWE, as a hardened
# system does), before the module is imported: the JIT gets no memory and every search is interpreted.
REFUSE_EXECUTABLE_MEMORY = """
import ctypes
if ctypes.CDLL(None, use_errno=True).prctl(65, 1, 0, 0, 0) != 0:
    print("no-mdwe")
    raise SystemExit(0)
"""


@pytest.mark.parametrize("rule, text, after, without_jit", [
    # Every attempt runs to the end of a 24 MB text: left alone, the call runs until its search
    # budget (some 8 s) is spent.
    ("(?:.|\\n)*?END", '"ab D\\n" * (24 * 2**20 // 5)', [["the END"], ["no"]], False),
    # \G keeps the start positions from being tried in slices, so the search is timed from callouts;
    # the possessive run goes to the end of 16 MiB from every start position in one item.
    ("[a-z]*+X|\\Gq", '"a" * 2**24', [["abcX"], ["no"]], False),
    ("[a-z]*+X(*COMMIT)|q", '"a" * 2**24', [["abcX"], ["no"]], False),
    # Catastrophic backtracking from every start position of 4 KB, in the interpreter.
    ("(a+)+$", '("a" * 20 + "!") * 194', [["aaa"], ["aa!"]], True),
    # A word list too large for callouts, with an alternative that backtracks some 2^18 steps from
    # every start position of 4 KB, in the interpreter.
    ("\\b(?:" + WORDS + ")\\b|(?:a|aa)+$", '("a" * 24 + "!") * 164', [["bcdefg"], ["aa!"]], True),
    # A backreference to 16 MiB of "a", compared at every position of 48 MiB of runs one shorter: each
    # comparison runs over the capture and fails without moving.
    ("((?:a{65535}){256})(?:\\1|.)*+Q|\\Gq", '"a" * 16776960 + ("a" * 16776959 + "b") * 3', [["q"], ["no"]], False),
], ids=["lazy-any-to-end", "possessive-run-start-assertion", "possessive-run-commit", "nested-repeats-without-jit",
        "word-list-too-large-for-callouts-without-jit", "backreference-over-a-long-capture"])
def test_ctrl_c_stops_a_long_short_circuit_and_the_next_call_works(rule, text, after, without_jit):
    # A SIGINT ends the call with KeyboardInterrupt at once, and the next call scores as ever.
    out = run_interrupting((REFUSE_EXECUTABLE_MEMORY if without_jit else "") + textwrap.dedent("""
        import json, sys, _lumcore
        spec_json = sys.argv[1]
        text = %s
        print(round(seconds_to_interrupt(lambda: _lumcore.score_short_circuit(spec_json, [[text]])), 1))
        print(_lumcore.score_short_circuit(spec_json, json.loads(sys.argv[2])))
    """ % text), spec(frustration(5, rule)), json.dumps(after))
    if out == "no-mdwe\n":
        pytest.skip("executable memory cannot be refused here")
    seconds, result = out.splitlines()
    assert float(seconds) < 3.0
    assert result == "[5, None]"


# --- memory ---

def test_a_rule_whose_compile_finds_no_memory_raises_memory_error():
    # A valid rule with a comment of 4 MiB, which the engine needs tens of MiB to read, under limits of
    # address space from below to above what the call needs, in steps of 4 MiB: where the compile
    # finds no memory, the call raises MemoryError, never the ValueError of a bad specification; the
    # next call works.
    out = run_fresh(UNDER_ADDRESS_LIMITS + textwrap.dedent("""
        import json, sys, _lumcore
        stage = json.loads(sys.argv[1])
        stage["groups"] = [["g", "(?#" + "x" * (4 << 20) + ")a"]]
        spec_json = json.dumps({"stages": [stage]})
        _lumcore.score_short_circuit(json.dumps({"stages": []}), [["a"]])
        print(json.dumps(outcomes_under_rooms(lambda: _lumcore.score_short_circuit(spec_json, [["a"]]),
                                              range(32, 200, 4))))
        print(_lumcore.score_short_circuit(spec_json, [["xa"], ["b"]]))
    """), json.dumps(frustration(5)))
    outcomes, after = out.splitlines()
    assert "MemoryError" in json.loads(outcomes)
    assert "ValueError" not in json.loads(outcomes)
    assert after == "[5, None]"


def test_ctrl_c_stops_the_lemmatiser_and_the_next_call_works(tmp_path):
    # The lemmatiser takes some 20 s over this text left alone; it asks for signals between sentences.
    cache = tmp_path / "cache"
    cache_with_model(cache)
    out = run_interrupting("""
        import sys, _lumcore
        spec_json = sys.argv[1]
        assert _lumcore.lexicon_available()
        text = "The cat sat on the mat and looked at the door. " * 20000
        print(round(seconds_to_interrupt(lambda: _lumcore.score_post_process(spec_json, [[text]], [3])), 1))
        print(_lumcore.score_post_process(spec_json, [["the cat"], ["I love it"]], [3, 3]))
    """, spec(positive_clamp(3, 2, 10**9, floor=3)), env={"XDG_CACHE_HOME": str(cache)})
    seconds, after = out.splitlines()
    assert float(seconds) < 3.0
    assert after == "[2, 3]"
