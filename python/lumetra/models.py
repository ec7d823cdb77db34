"""The host model classes that the native core builds from transcript records.

The core imports each class by name on first use and always calls it with positional arguments, in
the order of the fields below. The classes are plain slotted dataclasses: cheap to build, typed, and
free of validation (the core hands over values of the right types).
"""
from __future__ import annotations

import datetime
from dataclasses import dataclass
from typing import Any, Optional, Union

__all__ = [
    "EntryMeta",
    "Usage",
    "CacheCreation",
    "ServerToolUse",
    "TextBlock",
    "ThinkingBlock",
    "ToolUseBlock",
    "ToolResultBlock",
    "FallbackBlock",
    "OtherBlock",
    "UserEvent",
    "AssistantEvent",
    "SystemEvent",
    "ModeEvent",
    "OtherEvent",
    "PrintMessage",
    "PrintResult",
    "InitInfo",
    "ModelUsage",
    "Plugin",
    "McpServer",
    "ContentBlock",
    "Event",
]

_model = dataclass(slots=True, eq=True, repr=True)


# --- transcript entries ------------------------------------------------------------------------


@_model
class EntryMeta:
    """The metadata of a user, assistant or system entry."""

    uuid: str
    parent_uuid: Optional[str]
    session_id: str
    timestamp: datetime.datetime
    cwd: Optional[str]
    git_branch: Optional[str]
    version: Optional[str]
    is_sidechain: bool
    is_meta: bool
    entrypoint: Optional[str]
    is_compact_summary: bool
    is_visible_in_transcript_only: bool


@_model
class CacheCreation:
    ephemeral_5m_input_tokens: int
    ephemeral_1h_input_tokens: int


@_model
class ServerToolUse:
    web_search_requests: int
    web_fetch_requests: int


@_model
class Usage:
    """Token usage of one assistant message."""

    input_tokens: int
    output_tokens: int
    cache_read_input_tokens: int
    cache_creation_input_tokens: int
    cache_creation: Optional[CacheCreation]
    service_tier: Optional[str]
    inference_geo: Optional[str]
    server_tool_use: Optional[ServerToolUse]


@_model
class TextBlock:
    text: str


@_model
class ThinkingBlock:
    thinking: str


@_model
class ToolUseBlock:
    id: str
    name: str
    input: Any  # the tool input as plain JSON values (normally a dict)


@_model
class ToolResultBlock:
    tool_use_id: str
    content: str
    is_error: bool
    is_async: bool


@_model
class FallbackBlock:
    from_model: str
    to_model: str


@_model
class OtherBlock:
    """A content block of a type the reader does not know; `raw` is the whole block."""

    type: str
    raw: dict[str, Any]


ContentBlock = Union[TextBlock, ThinkingBlock, ToolUseBlock, ToolResultBlock, FallbackBlock, OtherBlock]


@_model
class UserEvent:
    """A user entry. `blocks` holds its text blocks, then its tool results; () for plain text."""

    meta: EntryMeta
    text: str
    blocks: tuple[ContentBlock, ...]
    interrupted: bool

    kind = "user"


@_model
class AssistantEvent:
    meta: EntryMeta
    model: str
    text: str
    blocks: tuple[ContentBlock, ...]
    stop_reason: Optional[str]
    usage: Optional[Usage]

    kind = "assistant"


@_model
class SystemEvent:
    meta: EntryMeta
    subtype: str
    content: Optional[str]

    kind = "system"


@_model
class ModeEvent:
    """A mode change; `source` is "mode" or "permission-mode" (the entry's type)."""

    session_id: str
    source: str
    mode: str

    kind = "mode"


@_model
class OtherEvent:
    """Any other entry; `raw` is the whole entry object."""

    type: str
    raw: dict[str, Any]

    kind = "other"


Event = Union[UserEvent, AssistantEvent, SystemEvent, ModeEvent, OtherEvent]


# --- print-mode result envelope ----------------------------------------------------------------


@_model
class ModelUsage:
    input_tokens: int
    output_tokens: int
    cache_read_input_tokens: int
    cache_creation_input_tokens: int
    web_search_requests: int
    cost_usd: float
    context_window: int
    max_output_tokens: int


@_model
class McpServer:
    name: str
    status: str


@_model
class Plugin:
    name: str
    path: str
    source: str


@_model
class InitInfo:
    mcp_servers: tuple[McpServer, ...]
    plugins: tuple[Plugin, ...]
    tools: tuple[str, ...]
    skills: tuple[str, ...]


@_model
class PrintMessage:
    role: str  # "assistant" or "user"
    model: Optional[str]
    text: str
    blocks: tuple[ContentBlock, ...]
    uuid: Optional[str]
    session_id: str


@_model
class PrintResult:
    total_cost_usd: float
    model_usage: dict[str, ModelUsage]
    usage: Usage
    structured_output: Any
    num_turns: int
    is_error: bool
    result: Optional[str]
    session_id: str
    fast_mode_state: Optional[str]
    stop_reason: Optional[str]
    permission_denials: tuple[Any, ...]
    init: Optional[InitInfo]
    messages: tuple[PrintMessage, ...]
