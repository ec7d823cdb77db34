"""parse_print_result: the print-mode result envelope into a PrintResult object."""
import dataclasses
import json
import textwrap

import pytest

import _lumcore
from lumetra import models

from isolated import run_fresh

USAGE = {
    "input_tokens": 1,
    "output_tokens": 2,
    "cache_read_input_tokens": 3,
    "cache_creation_input_tokens": 4,
}


def result_element(**changes):
    """A complete result element; a change to the value `...` removes that member."""
    r = {
        "type": "result",
        "modelUsage": {},
        "permission_denials": [],
        "total_cost_usd": 0.5,
        "usage": dict(USAGE),
        "num_turns": 3,
        "is_error": False,
        "session_id": "s-1",
    }
    for key, value in changes.items():
        if value is ...:
            r.pop(key, None)
        else:
            r[key] = value
    return r


def init_element(**changes):
    e = {"type": "system", "subtype": "init", "mcp_servers": [], "plugins": [], "tools": [], "skills": []}
    for key, value in changes.items():
        if value is ...:
            e.pop(key, None)
        else:
            e[key] = value
    return e


def user(content, **extra):
    return {"type": "user", "message": {"role": "user", "content": content}, "session_id": "s-1", **extra}


def assistant(content, **message_extra):
    return {
        "type": "assistant",
        "message": {"role": "assistant", "content": content, **message_extra},
        "session_id": "s-1",
    }


def parse(*elements):
    return _lumcore.parse_print_result(json.dumps(list(elements)).encode())


def args_of(obj):
    """The positional arguments an object was built with, in order."""
    return tuple(getattr(obj, f.name) for f in dataclasses.fields(obj))


FULL_MODEL_USAGE = {
    "inputTokens": 10,
    "outputTokens": 20,
    "cacheReadInputTokens": 30,
    "cacheCreationInputTokens": 40,
    "webSearchRequests": 1,
    "costUSD": 0.25,
    "contextWindow": 200000,
    "maxOutputTokens": 32000,
}


# ---- Argument -----------------------------------------------------------------------------------


@pytest.mark.parametrize("raw", ["[]", bytearray(b"[]"), memoryview(b"[]"), None, 5])
def test_raw_must_be_bytes(raw):
    with pytest.raises(TypeError) as e:
        _lumcore.parse_print_result(raw)
    assert str(e.value).startswith("argument 'raw': ")


def test_bytes_subclass_and_keyword_are_accepted():
    class Raw(bytes):
        pass

    raw = json.dumps([result_element()]).encode()
    assert _lumcore.parse_print_result(Raw(raw)).session_id == "s-1"
    assert _lumcore.parse_print_result(raw=raw).session_id == "s-1"


# ---- Faults -------------------------------------------------------------------------------------

NO_RESULT = "envelope has no result element"
NOT_LIST = "message content is neither a string nor a list"

FAULTS = [
    ("empty_array", [], ValueError, NO_RESULT),
    ("only_other_elements", [{"type": "Result"}, init_element(), 1, "result"], ValueError, NO_RESULT),
    ("model_usage_absent", [result_element(modelUsage=..., total_cost_usd=...)], KeyError, "modelUsage"),
    ("model_usage_array", [result_element(modelUsage=[])], KeyError, "modelUsage"),
    ("input_tokens_float", [result_element(modelUsage={"m": {**FULL_MODEL_USAGE, "inputTokens": 1.0}})],
     KeyError, "inputTokens"),
    ("usage_member_array", [result_element(modelUsage={"m": [1]})], KeyError, "inputTokens"),
    ("context_window_absent",
     [result_element(modelUsage={"m": {k: v for k, v in FULL_MODEL_USAGE.items() if k != "contextWindow"}})],
     KeyError, "contextWindow"),
    ("denials_null", [result_element(permission_denials=None)], KeyError, "permission_denials"),
    ("turns_float", [result_element(num_turns=2.0)], KeyError, "num_turns"),
    ("is_error_zero", [result_element(is_error=0)], KeyError, "is_error"),
    ("cost_absent", [result_element(total_cost_usd=...)], KeyError, "total_cost_usd"),
    ("usage_absent", [result_element(usage=...)], KeyError, "usage"),
    ("usage_a_list", [result_element(usage=[])], KeyError, "input_tokens"),
    ("session_id_absent", [result_element(session_id=...)], KeyError, "session_id"),
    ("init_without_skills", [init_element(skills=...), result_element()], KeyError, "skills"),
    ("init_tool_a_number", [init_element(tools=["Bash", 1]), result_element()], KeyError, "tools"),
    ("init_server_a_string", [init_element(mcp_servers=["gh"]), result_element()], KeyError, "name"),
    ("init_plugin_without_path", [init_element(plugins=[{"name": "p", "source": "s"}]), result_element()],
     KeyError, "path"),
    ("assistant_content_a_string", [assistant("hello"), result_element()], ValueError, NOT_LIST),
    ("camel_case_session_id", [{"type": "user", "message": {"content": "hi"}, "sessionId": "s"},
                               result_element()], KeyError, "session_id"),
    ("message_a_string", [{"type": "user", "message": "hi", "session_id": "s"}, result_element()],
     KeyError, "content"),
    ("faulty_block", [assistant([{"type": "tool_use", "id": "t"}]), result_element()], KeyError, "name"),
    # Several faults: the first in reading order is reported.
    ("message_before_cost", [{"type": "user", "session_id": "s"}, result_element(total_cost_usd=...)],
     KeyError, "message"),
    ("init_before_message", [{"type": "user", "session_id": "s"}, init_element(plugins=None),
                             result_element(num_turns=...)], KeyError, "plugins"),
    ("model_usage_before_init", [init_element(tools=None), result_element(modelUsage=...)],
     KeyError, "modelUsage"),
    ("denials_before_init", [init_element(tools=None), result_element(permission_denials=...)],
     KeyError, "permission_denials"),
    ("first_result_element_read", [{"type": "result", "session_id": "x"}, result_element()],
     KeyError, "modelUsage"),
]


@pytest.mark.parametrize("elements, exc, detail", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_faults(elements, exc, detail):
    with pytest.raises(exc) as e:
        parse(*elements)
    assert type(e.value) is exc
    if exc is KeyError:
        assert e.value.args == (f"'{detail}'",)
    else:
        assert e.value.args == (detail,)


@pytest.mark.parametrize(
    "raw, message",
    [
        (b"", None),
        (b"[", None),
        (b"[{}] x", None),
        (b"\xff", None),
        (json.dumps(result_element()).encode(), "envelope is not a JSON array"),
        (b"null", "envelope is not a JSON array"),
    ],
)
def test_document_faults(raw, message):
    with pytest.raises(ValueError) as e:
        _lumcore.parse_print_result(raw)
    text = str(e.value)
    if message is None:
        assert text.startswith("invalid JSON: ") and len(text) > len("invalid JSON: ")
    else:
        assert text == message


# ---- Values -------------------------------------------------------------------------------------


def test_model_usage_dict_in_document_order():
    r = parse(result_element(modelUsage={
        "zeta": FULL_MODEL_USAGE,
        "alpha": {**FULL_MODEL_USAGE, "costUSD": 1, "inputTokens": -5},
    }))
    assert list(r.model_usage) == ["zeta", "alpha"]
    assert all(type(u) is models.ModelUsage for u in r.model_usage.values())
    assert args_of(r.model_usage["zeta"]) == (10, 20, 30, 40, 1, 0.25, 200000, 32000)
    alpha = args_of(r.model_usage["alpha"])
    assert alpha[0] == -5
    assert alpha[5] == 1.0 and type(alpha[5]) is float


def test_repeated_model_name_keeps_first_position_and_last_value():
    raw = (
        b'[{"type":"result","modelUsage":{"a":' + json.dumps(FULL_MODEL_USAGE).encode()
        + b',"b":' + json.dumps(FULL_MODEL_USAGE).encode()
        + b',"a":' + json.dumps({**FULL_MODEL_USAGE, "inputTokens": 99}).encode()
        + b'},"permission_denials":[],"total_cost_usd":0,"usage":' + json.dumps(USAGE).encode()
        + b',"num_turns":1,"is_error":false,"session_id":"s"}]'
    )
    r = _lumcore.parse_print_result(raw)
    assert list(r.model_usage) == ["a", "b"]
    assert args_of(r.model_usage["a"])[0] == 99


RESULT_VALUES = [
    ("structured_absent", {}, "structured_output", None),
    ("structured_null", {"structured_output": None}, "structured_output", None),
    ("structured_false", {"structured_output": False}, "structured_output", False),
    ("structured_object", {"structured_output": {"k": [1, 2]}}, "structured_output", {"k": [1, 2]}),
    ("structured_integer_beyond_64_bits", {"structured_output": [2**70, -(2**64)]}, "structured_output",
     [float(2**70), -float(2**64)]),
    ("denials_empty", {}, "permission_denials", ()),
    ("denials_two_objects", {"permission_denials": [{"a": [1]}, {"b": {}}]}, "permission_denials",
     ({"a": [1]}, {"b": {}})),
    ("cost_zero", {"total_cost_usd": 0}, "total_cost_usd", 0.0),
    ("result_a_number", {"result": 7}, "result", None),
    ("result_text", {"result": "done"}, "result", "done"),
    ("stop_reason_absent", {}, "stop_reason", None),
    ("stop_reason_text", {"stop_reason": "end_turn"}, "stop_reason", "end_turn"),
    ("fast_mode_not_text", {"fast_mode_state": False}, "fast_mode_state", None),
    ("fast_mode_text", {"fast_mode_state": "off"}, "fast_mode_state", "off"),
    ("is_error_true", {"is_error": True}, "is_error", True),
    ("turns_negative", {"num_turns": -2}, "num_turns", -2),
    ("model_usage_empty", {}, "model_usage", {}),
]


@pytest.mark.parametrize("changes, field, expected", [v[1:] for v in RESULT_VALUES],
                         ids=[v[0] for v in RESULT_VALUES])
def test_result_values(changes, field, expected):
    value = getattr(parse(result_element(**changes)), field)
    assert value == expected
    assert type(value) is type(expected)
    if isinstance(expected, dict) and expected:
        assert type(next(iter(value.values()))) is list


def test_without_init_element_init_is_none_and_messages_empty():
    r = parse(result_element())
    assert r.init is None
    assert r.messages == ()


def test_init_element_with_empty_servers():
    r = parse(init_element(tools=["Bash", "Read"]), result_element())
    assert type(r.init) is models.InitInfo
    assert args_of(r.init) == ((), (), ("Bash", "Read"), ())


def test_only_the_first_init_and_result_elements_count():
    r = parse(
        result_element(session_id="first"),
        init_element(skills=["a"]),
        {"type": "result", "session_id": 5},
        init_element(skills=7),
        {"type": "system", "subtype": "compact_boundary"},
    )
    assert r.session_id == "first"
    assert r.init.skills == ("a",)
    assert r.messages == ()


def test_element_types_are_matched_exactly():
    r = parse(
        {"type": "User", "message": 1},
        {"type": "ASSISTANT"},
        {"type": "system", "subtype": "INIT", "tools": 5},
        {"type": ["user"]},
        "user",
        result_element(),
    )
    assert r.messages == ()
    assert r.init is None


MESSAGES = [
    ("user_text", user("hi there", uuid="u1"), ("user", None, "hi there", (), "u1", "s-1")),
    ("user_without_uuid", user("x", uuid=5), ("user", None, "x", (), None, "s-1")),
    (
        "user_blocks",
        user([
            {"type": "tool_result", "tool_use_id": "A", "content": [{"type": "text", "text": "out"}]},
            {"type": "text", "text": "x"},
            {"type": "image", "source": {}},
        ]),
        ("user", None, "x", (models.TextBlock("x"), models.ToolResultBlock("A", "out", False, False)),
         None, "s-1"),
    ),
    (
        "assistant_with_model",
        assistant([{"type": "thinking", "thinking": "hm", "signature": "z"}, {"type": "text", "text": "a"},
                   {"type": "text", "text": "b"}], model="m-1"),
        ("assistant", "m-1", "a b", (models.ThinkingBlock("hm"), models.TextBlock("a"), models.TextBlock("b")),
         None, "s-1"),
    ),
    ("assistant_without_model", assistant([]), ("assistant", None, "", (), None, "s-1")),
    ("assistant_model_not_text", assistant([], model=3), ("assistant", None, "", (), None, "s-1")),
]


@pytest.mark.parametrize("element, expected", [m[1:] for m in MESSAGES], ids=[m[0] for m in MESSAGES])
def test_messages(element, expected):
    (m,) = parse(element, result_element()).messages
    assert type(m) is models.PrintMessage
    assert args_of(m) == expected


def test_tool_result_of_async_looking_message_stays_synchronous():
    element = user([{"type": "tool_result", "tool_use_id": "A", "content": "c", "is_error": True}])
    element["toolUseResult"] = {"isAsync": True}
    (m,) = parse(element, result_element()).messages
    assert m.blocks == (models.ToolResultBlock("A", "c", True, False),)


def test_messages_follow_array_order_around_the_result():
    r = parse(user("one"), assistant([{"type": "text", "text": "two"}]), result_element(), user("three"))
    assert [(m.role, m.text) for m in r.messages] == [("user", "one"), ("assistant", "two"),
                                                      ("user", "three")]


# ---- A realistic envelope -----------------------------------------------------------------------

REALISTIC = [
    {
        "type": "system",
        "subtype": "init",
        "cwd": "/home/dev/shop",
        "session_id": "9b1c",
        "tools": ["Task", "Bash", "Read", "Edit", "mcp__github__create_issue"],
        "mcp_servers": [{"name": "github", "status": "connected"}, {"name": "db", "status": "failed"}],
        "model": "model-large",
        "permissionMode": "default",
        "slash_commands": ["review"],
        "plugins": [{"name": "lint-kit", "path": "/home/dev/.plugins/lint-kit", "source": "lint-kit@team"}],
        "skills": ["pdf", "xlsx"],
        "uuid": "init-1",
    },
    {
        "type": "assistant",
        "message": {
            "id": "msg_1",
            "model": "model-large",
            "role": "assistant",
            "content": [
                {"type": "text", "text": "Checking the tests."},
                {"type": "tool_use", "id": "tu_1", "name": "Bash",
                 "input": {"command": "pytest -q", "timeout": 60000, "args": ["-x", 2]}},
            ],
            "stop_reason": "tool_use",
            "usage": {"input_tokens": 5, "output_tokens": 6},
        },
        "parent_tool_use_id": None,
        "session_id": "9b1c",
        "uuid": "a-1",
    },
    {
        "type": "user",
        "message": {
            "role": "user",
            "content": [{"type": "tool_result", "tool_use_id": "tu_1", "content": "3 passed", "is_error": False}],
        },
        "session_id": "9b1c",
        "uuid": "u-1",
    },
    {
        "type": "result",
        "subtype": "success",
        "is_error": False,
        "duration_ms": 5012,
        "num_turns": 4,
        "result": "All tests pass.",
        "stop_reason": "end_turn",
        "session_id": "9b1c",
        "total_cost_usd": 0.0421,
        "usage": {
            "input_tokens": 120,
            "cache_creation_input_tokens": 2000,
            "cache_read_input_tokens": 15000,
            "output_tokens": 340,
            "server_tool_use": {"web_search_requests": 0, "web_fetch_requests": 1},
            "service_tier": "standard",
            "cache_creation": {"ephemeral_1h_input_tokens": 0, "ephemeral_5m_input_tokens": 2000},
        },
        "modelUsage": {
            "model-large": {"inputTokens": 120, "outputTokens": 340, "cacheReadInputTokens": 15000,
                            "cacheCreationInputTokens": 2000, "webSearchRequests": 0, "costUSD": 0.04,
                            "contextWindow": 200000, "maxOutputTokens": 64000},
            "model-small": {"inputTokens": 900, "outputTokens": 30, "cacheReadInputTokens": 0,
                            "cacheCreationInputTokens": 0, "webSearchRequests": 0, "costUSD": 0.0021,
                            "contextWindow": 200000, "maxOutputTokens": 8192},
        },
        "permission_denials": [
            {"tool_name": "Bash", "tool_use_id": "tu_9", "tool_input": {"command": "rm -rf build", "flags": [1, 2]}}
        ],
        "structured_output": {"verdict": "pass", "counts": [3, 0], "ratio": 1.5, "note": None},
        "fast_mode_state": "off",
        "uuid": "r-1",
    },
    {
        "type": "assistant",
        "message": {"role": "assistant", "content": [{"type": "text", "text": "Anything else?"}]},
        "session_id": "9b1c",
    },
    {"type": "user", "message": {"role": "user", "content": "No, thanks."}, "session_id": "9b1c", "uuid": "u-2"},
]


def test_realistic_envelope_field_by_field():
    r = _lumcore.parse_print_result(json.dumps(REALISTIC, indent=1).encode())
    assert type(r) is models.PrintResult

    assert r.total_cost_usd == 0.0421
    assert list(r.model_usage) == ["model-large", "model-small"]
    assert args_of(r.model_usage["model-large"]) == (120, 340, 15000, 2000, 0, 0.04, 200000, 64000)
    assert args_of(r.model_usage["model-small"]) == (900, 30, 0, 0, 0, 0.0021, 200000, 8192)
    assert r.usage == models.Usage(120, 340, 15000, 2000, models.CacheCreation(2000, 0), "standard", None,
                                   models.ServerToolUse(0, 1))
    assert r.structured_output == {"verdict": "pass", "counts": [3, 0], "ratio": 1.5, "note": None}
    assert list(r.structured_output) == ["verdict", "counts", "ratio", "note"]
    assert r.num_turns == 4
    assert r.is_error is False
    assert r.result == "All tests pass."
    assert r.session_id == "9b1c"
    assert r.fast_mode_state == "off"
    assert r.stop_reason == "end_turn"
    assert r.permission_denials == (
        {"tool_name": "Bash", "tool_use_id": "tu_9", "tool_input": {"command": "rm -rf build", "flags": [1, 2]}},
    )
    assert type(r.permission_denials[0]["tool_input"]["flags"]) is list

    init = r.init
    assert type(init) is models.InitInfo
    assert init.mcp_servers == (models.McpServer("github", "connected"), models.McpServer("db", "failed"))
    assert init.plugins == (models.Plugin("lint-kit", "/home/dev/.plugins/lint-kit", "lint-kit@team"),)
    assert init.tools == ("Task", "Bash", "Read", "Edit", "mcp__github__create_issue")
    assert init.skills == ("pdf", "xlsx")

    m0, m1, m2, m3 = r.messages
    assert args_of(m0) == (
        "assistant", "model-large", "Checking the tests.",
        (models.TextBlock("Checking the tests."),
         models.ToolUseBlock("tu_1", "Bash", {"command": "pytest -q", "timeout": 60000, "args": ["-x", 2]})),
        "a-1", "9b1c",
    )
    assert type(m0.blocks[1].input["args"]) is list
    assert args_of(m1) == ("user", None, "", (models.ToolResultBlock("tu_1", "3 passed", False, False),), "u-1",
                           "9b1c")
    assert args_of(m2) == ("assistant", None, "Anything else?", (models.TextBlock("Anything else?"),), None,
                           "9b1c")
    assert args_of(m3) == ("user", None, "No, thanks.", (), "u-2", "9b1c")


# ---- Class lookups, in a fresh interpreter ------------------------------------------------------

PRELUDE = textwrap.dedent(
    """
    import json, sys, types
    import lumetra
    import lumetra.models as real
    import _lumcore

    looked_up = []

    class Recorder(types.ModuleType):
        def __getattribute__(self, name):
            if name[:1].isupper():
                looked_up.append(name)
            return super().__getattribute__(name)

    fake = Recorder("lumetra.models")
    for name in dir(real):
        if name[:1].isupper():
            setattr(fake, name, getattr(real, name))
    sys.modules["lumetra.models"] = fake
    lumetra.models = fake
    RESULT = {"type": "result", "modelUsage": {}, "permission_denials": [], "total_cost_usd": 1,
              "usage": {"input_tokens": 1, "output_tokens": 1, "cache_read_input_tokens": 0,
                        "cache_creation_input_tokens": 0}, "num_turns": 1, "is_error": False,
              "session_id": "s"}
    def parse(*elements):
        return _lumcore.parse_print_result(json.dumps(list(elements)).encode())
    """
)


def run_prelude(body):
    run_fresh(PRELUDE + textwrap.dedent(body))


def test_malformed_envelope_never_imports_the_models():
    run_prelude(
        """
        del sys.modules["lumetra.models"]
        del lumetra.models
        for raw in [b"", b"{}", b"[]", json.dumps([{"type": "user"}, RESULT]).encode(),
                    json.dumps([dict(RESULT, usage=None)]).encode()]:
            try:
                _lumcore.parse_print_result(raw)
            except (KeyError, ValueError):
                pass
            else:
                raise AssertionError(raw)
            assert "lumetra.models" not in sys.modules, raw
        """
    )


def test_only_the_classes_in_use_are_looked_up():
    run_prelude(
        """
        r = parse(RESULT)
        assert r.init is None and r.model_usage == {}
        assert looked_up == ["Usage", "PrintResult"], looked_up
        looked_up.clear()
        usage = {"inputTokens": 1, "outputTokens": 1, "cacheReadInputTokens": 0,
                 "cacheCreationInputTokens": 0, "webSearchRequests": 0, "costUSD": 0,
                 "contextWindow": 1, "maxOutputTokens": 1}
        init = {"type": "system", "subtype": "init", "mcp_servers": [{"name": "a", "status": "b"}],
                "plugins": [{"name": "p", "path": "q", "source": "r"}], "tools": [], "skills": []}
        parse(init, {"type": "user", "message": {"content": "x"}, "session_id": "s"},
              dict(RESULT, modelUsage={"m": usage}))
        assert looked_up == ["ModelUsage", "McpServer", "Plugin", "InitInfo", "PrintMessage"], looked_up
        """
    )


def test_host_class_faults_reach_the_caller_unchanged():
    run_prelude(
        """
        class Refused(Exception):
            pass

        class PrintMessage:
            def __init__(self, *args):
                raise Refused(len(args))

        del fake.McpServer
        fake.PrintMessage = PrintMessage
        fake.Plugin = lambda *args: None
        init = {"type": "system", "subtype": "init", "mcp_servers": [{"name": "a", "status": "b"}],
                "plugins": [], "tools": [], "skills": []}
        try:
            parse(init, RESULT)
        except AttributeError as e:
            assert "McpServer" in str(e)
        else:
            raise AssertionError("no AttributeError")
        try:
            parse({"type": "user", "message": {"content": "x"}, "session_id": "s"}, RESULT)
        except Refused as e:
            assert e.args == (6,)
        else:
            raise AssertionError("no Refused")
        try:
            parse(dict(init, mcp_servers=[], plugins=[{"name": "p", "path": "q", "source": "r"}]), RESULT)
        except TypeError:
            pass
        else:
            raise AssertionError("a function accepted as class")
        # The classes that are in place keep working, and a repaired name is found on the next call.
        fake.McpServer = real.McpServer
        assert parse(dict(init, plugins=[]), RESULT).init.mcp_servers == (real.McpServer("a", "b"),)
        """
    )


# ---- Memory -------------------------------------------------------------------------------------


def test_a_large_envelope_leaves_no_reader_buffers_behind():
    # The reader's buffers grow with the envelope (several bytes per byte); after the call they are
    # given back, not kept for the thread's later calls. Ignored elements make no Python objects.
    run_fresh(
        """
        import json, os, _lumcore
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        result = {"type": "result", "modelUsage": {}, "permission_denials": [], "total_cost_usd": 1,
                  "usage": {"input_tokens": 1, "output_tokens": 1, "cache_read_input_tokens": 0,
                            "cache_creation_input_tokens": 0}, "num_turns": 1, "is_error": False,
                  "session_id": "s"}
        small = json.dumps([result]).encode()
        big = json.dumps([{"type": "x", "pad": "a" * 1000}] * 64000 + [result]).encode()
        _lumcore.parse_print_result(small)
        before = resident()
        assert _lumcore.parse_print_result(big).session_id == "s"
        grown = resident() - before
        assert grown < len(big) // 2, (grown, len(big))
        """
    )
