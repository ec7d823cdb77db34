"""The module's face towards Python: its names, text signatures and argument conventions."""
import inspect

import pytest

import _lumcore
from isolated import run_fresh

NAMES = [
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

SIGNATURES = {
    "mine_signals": "(raw, spec_json)",
    "stream_parse": "(paths, prefetch, spec_json=None)",
    "lexicon_has_hit": "(text, floor, want_negative)",
    "command_prefixes": "(commands)",
    "lexicon_polarity": "(lemma)",
    "lexicon_available": "()",
    "lexicon_overrides": "()",
    "parse_print_result": "(raw)",
    "score_post_process": "(spec_json, buckets, raw)",
    "score_short_circuit": "(spec_json, buckets)",
    "session_activity_probe": "(path, waiting_tools=None, human_facing_tools=None)",
}


def test_all_lists_the_twelve_names_in_order():
    assert _lumcore.__all__ == NAMES
    for name in NAMES:
        assert hasattr(_lumcore, name)


def test_module_doc_is_empty():
    assert _lumcore.__doc__ == ""


@pytest.mark.parametrize("name, signature", sorted(SIGNATURES.items()))
def test_text_signature_is_the_whole_documentation(name, signature):
    fn = getattr(_lumcore, name)
    assert fn.__text_signature__ == signature
    assert not (fn.__doc__ or "").strip()
    assert fn.__module__ == "_lumcore"
    assert fn.__self__ is _lumcore


def test_parse_stream_methods_have_text_signatures():
    assert inspect.signature(_lumcore.ParseStream.recv_many).parameters.keys() == {"self", "max"}
    assert str(inspect.signature(_lumcore.ParseStream.recv)) == "(self, /)"


def test_parse_stream_class_shape():
    cls = _lumcore.ParseStream
    assert cls.__module__ == "builtins"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert cls.__weakrefoffset__ == 0


def outcome(fn, *args, **kwargs):
    """The result, or the type and text of the exception, of one call."""
    try:
        return ("ok", fn(*args, **kwargs))
    except BaseException as e:  # noqa: BLE001 - the test compares whatever comes out
        return (type(e), str(e))


ARGUMENT_ERRORS = [
    # (function, args, kwargs, exception, exact text)
    ("parse_print_result", (), {}, TypeError,
     "parse_print_result() missing 1 required positional argument: 'raw'"),
    ("stream_parse", ([], 1, None, 4), {}, TypeError,
     "stream_parse() takes from 2 to 3 positional arguments but 4 were given"),
    ("stream_parse", (), {}, TypeError,
     "stream_parse() missing 2 required positional arguments: 'paths' and 'prefetch'"),
    ("lexicon_has_hit", (), {}, TypeError,
     "lexicon_has_hit() missing 3 required positional arguments: 'text', 'floor', and 'want_negative'"),
    ("lexicon_has_hit", ("x",), {"want_negative": True}, TypeError,
     "lexicon_has_hit() missing 1 required positional argument: 'floor'"),
    ("lexicon_has_hit", ("a", 1, True, 4), {}, TypeError,
     "lexicon_has_hit() takes 3 positional arguments but 4 were given"),
    ("command_prefixes", (["a"], ["b"]), {}, TypeError,
     "command_prefixes() takes 1 positional arguments but 2 were given"),
    ("session_activity_probe", ("p", None, None, None), {}, TypeError,
     "session_activity_probe() takes from 1 to 3 positional arguments but 4 were given"),
    ("command_prefixes", (), {"cmds": []}, TypeError,
     "command_prefixes() got an unexpected keyword argument 'cmds'"),
    ("stream_parse", ([], 1), {"paths": []}, TypeError,
     "stream_parse() got multiple values for argument 'paths'"),
    ("lexicon_polarity", (None,), {}, TypeError,
     "argument 'lemma': 'None' is not an instance of 'str'"),
    ("lexicon_polarity", (b"x",), {}, TypeError,
     "argument 'lemma': 'bytes' object is not an instance of 'str'"),
    ("parse_print_result", ("[]",), {}, TypeError,
     "argument 'raw': 'str' object is not an instance of 'bytes'"),
    ("parse_print_result", (bytearray(b"[]"),), {}, TypeError,
     "argument 'raw': 'bytearray' object is not an instance of 'bytes'"),
    ("lexicon_has_hit", ("x", 2**31, True), {}, OverflowError,
     "out of range integral type conversion attempted"),
    ("lexicon_has_hit", ("x", -(2**31) - 1, True), {}, OverflowError,
     "out of range integral type conversion attempted"),
    ("lexicon_has_hit", ("x", "3", True), {}, TypeError,
     "argument 'floor': 'str' object is not an instance of 'int'"),
    ("session_activity_probe", (1,), {}, TypeError,
     "argument 'path': 'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("name, args, kwargs, exc, text", ARGUMENT_ERRORS)
def test_argument_errors(name, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        getattr(_lumcore, name)(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


@pytest.mark.parametrize(
    "name, args, param",
    [
        ("command_prefixes", ("ls",), "commands"),
        ("session_activity_probe", ("p", "Monitor"), "waiting_tools"),
        ("session_activity_probe", ("p", None, "AskUserQuestion"), "human_facing_tools"),
        ("score_short_circuit", ("{}", "abc"), "buckets"),
        ("stream_parse", ("a.jsonl", 1), "paths"),
    ],
)
def test_a_str_is_never_taken_as_a_sequence(name, args, param):
    with pytest.raises(TypeError) as info:
        getattr(_lumcore, name)(*args)
    assert str(info.value).startswith(f"argument '{param}': ")


class RaisesChained:
    def __float__(self):
        raise TypeError("no float here") from KeyError("k")


@pytest.mark.parametrize("call, cause", [
    (lambda: _lumcore.lexicon_polarity(3), None),
    (lambda: _lumcore.stream_parse([("p", RaisesChained())], 1), KeyError),
], ids=["without_cause", "cause_of_the_cause"])
def test_prefixed_error_takes_over_the_cause_of_the_conversion_error(call, cause):
    with pytest.raises(TypeError) as info:
        call()
    got = info.value.__cause__
    assert (got is None) if cause is None else type(got) is cause
    assert info.value.__suppress_context__


@pytest.mark.parametrize("value", [2**64, 2**200, -(2**70)])
def test_integer_beyond_native_conversion_raises_interpreters_overflow(value):
    with pytest.raises(OverflowError) as info:
        _lumcore.lexicon_has_hit("x", value, True)
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("value", [-1, 2**64])
def test_unsigned_parameters_refuse_out_of_range(value):
    with pytest.raises(OverflowError) as info:
        _lumcore.stream_parse([], value)
    assert not str(info.value).startswith("argument")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_index_objects_are_accepted_as_integers():
    # Past argument conversion nothing about the number can fail for an empty path list.
    kind, _ = outcome(_lumcore.stream_parse, [], Index(3))
    assert kind not in (TypeError, OverflowError)
    with pytest.raises(OverflowError):
        _lumcore.stream_parse([], Index(-1))


def test_keyword_call_works_like_positional():
    for raw in (b"[]", b"not json", b'[{"type":"result"}]'):
        assert outcome(_lumcore.parse_print_result, raw=raw) == outcome(
            _lumcore.parse_print_result, raw
        )


def test_none_for_an_optional_parameter_counts_as_absent():
    for args, kwargs in [(([], 1, None), {}), (([], 1), {"spec_json": None}), (([], 1), {})]:
        stream = _lumcore.stream_parse(*args, **kwargs)
        assert type(stream) is _lumcore.ParseStream and stream.recv() is None


@pytest.mark.parametrize("name", ["lexicon_available", "lexicon_overrides"])
def test_functions_without_parameters_refuse_arguments(name):
    with pytest.raises(TypeError):
        getattr(_lumcore, name)(1)
    with pytest.raises(TypeError):
        getattr(_lumcore, name)(x=1)


# --- A Ctrl-C during a lazy import ---

# The module imports the date-time C API and the model classes on first use. A KeyboardInterrupt that
# a Ctrl-C raises while such an import runs (here raised by an import hook, once) reaches the caller
# as itself, and the next call imports again and works.
LAZY_IMPORT_CALLS = [
    ("datetime", "mine_signals", "_lumcore.mine_signals(raw, spec_json)", "list"),
    ("lumetra.models", "parse_print_result", "_lumcore.parse_print_result(envelope)", "PrintResult"),
]


@pytest.mark.parametrize("module, function, call, result", LAZY_IMPORT_CALLS, ids=[c[1] for c in LAZY_IMPORT_CALLS])
def test_ctrl_c_during_a_lazy_import_raises_keyboard_interrupt_and_the_next_call_imports(module, function, call,
                                                                                          result):
    out = run_fresh("""
        import json, sys, _lumcore
        module = sys.argv[1]
        assert module not in sys.modules

        class InterruptOnce:
            def find_spec(self, name, path=None, target=None):
                if name == module:
                    sys.meta_path.remove(self)
                    raise KeyboardInterrupt
                return None

        entry = {"type": "user", "uuid": "u1", "sessionId": "s", "timestamp": "2025-01-01T00:00:00Z",
                 "message": {"role": "user", "content": "hello"}}
        raw = (json.dumps(entry) + "\\n").encode()
        spec_json = json.dumps({"detectors": ["transcript_message"], "reentry_lookback": 1,
                                "provenance": {}, "user_message": {"stages": []}, "calibrated": {"stages": []},
                                "review": {}})
        envelope = json.dumps([{"type": "result", "modelUsage": {}, "permission_denials": [], "total_cost_usd": 0,
                                "usage": {"input_tokens": 1, "output_tokens": 1, "cache_read_input_tokens": 0,
                                          "cache_creation_input_tokens": 0},
                                "num_turns": 1, "is_error": False, "session_id": "s"}]).encode()
        sys.meta_path.insert(0, InterruptOnce())
        try:
            CALL
            print("no exception")
        except BaseException as e:
            print(type(e).__name__)
        print(type(CALL).__name__)
    """.replace("CALL", call), module)
    assert out.splitlines() == ["KeyboardInterrupt", result]


# --- Other interpreters ---

# The module's objects for Python (model classes, dict keys, its exception and types) belong to the
# main interpreter, so another interpreter's import raises ImportError, with either set of settings:
# had it loaded there and converted first, the main interpreter's events would be made of a dead
# interpreter's classes. The main interpreter imports and converts after it as ever.
def test_another_interpreter_cannot_import_the_module(tmp_path):
    interpreters = pytest.importorskip("_interpreters")
    path = tmp_path / "one.jsonl"
    path.write_text('{"type": "user", "uuid": "u1", "sessionId": "s", "timestamp": "2025-01-01T00:00:00Z", '
                    '"message": {"role": "user", "content": "hello"}}\n')
    out = run_fresh("""
        import sys, _interpreters
        use = "import _lumcore; print(repr(_lumcore.stream_parse([(%r, 1.0)], 1).recv()[2][0])[:9])" % sys.argv[1]
        for config in ("isolated", "legacy"):
            interp = _interpreters.create(config)
            try:
                failure = _interpreters.run_string(interp, use)
                print(config, failure.type.__name__ if failure else None)
            finally:
                _interpreters.destroy(interp)
        exec(use)
    """, path)
    assert out.splitlines() == ["isolated ImportError", "legacy ImportError", "UserEvent"]
