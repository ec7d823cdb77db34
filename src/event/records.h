// The in-memory records of one transcript entry. Plain owned values: built once by the entry reader,
// then moved (into an event list, a stream item, a probe's or a mining call's working data) and
// released by their last owner. Field names follow the JSON keys they are read from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "event/json_value.h"

namespace lum {

enum class EventKind : std::uint8_t { User = 0, Assistant = 1, System = 2, Mode = 3, Other = 4 };

inline constexpr const char* event_kind_name(EventKind k) {
  constexpr const char* names[] = {"user", "assistant", "system", "mode", "other"};
  return names[static_cast<int>(k)];
}

// An RFC 3339 date-time as written: the local date and time of day, nanoseconds and the UTC offset.
struct Timestamp {
  std::int32_t year = 1970;
  std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;  // second may be 60
  std::uint32_t nanosecond = 0;
  std::int32_t offset_seconds = 0;
  bool operator==(const Timestamp&) const = default;
};

struct EntryMeta {
  std::string uuid;
  std::optional<std::string> parentUuid;  // never empty
  std::string sessionId;
  Timestamp timestamp;
  std::optional<std::string> cwd;
  std::optional<std::string> gitBranch;
  std::optional<std::string> version;  // never empty
  bool isSidechain = false;
  bool isMeta = false;
  std::optional<std::string> entrypoint;
  bool isCompactSummary = false;
  bool isVisibleInTranscriptOnly = false;
};

// One question of an AskUserQuestion tool input.
struct Question {
  std::string question;
  std::optional<std::string> header;
  std::vector<std::string> options;  // option labels, in input order
  bool multiSelect = false;
};

struct CacheCreation {
  std::int64_t ephemeral_5m_input_tokens = 0;
  std::int64_t ephemeral_1h_input_tokens = 0;
};

struct ServerToolUse {
  std::int64_t web_search_requests = 0;
  std::int64_t web_fetch_requests = 0;
};

struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::optional<CacheCreation> cache_creation;
  std::optional<std::string> service_tier;
  std::optional<std::string> inference_geo;
  std::optional<ServerToolUse> server_tool_use;
};

struct TextBlock {
  std::string text;
};
struct ThinkingBlock {
  std::string thinking;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  JsonValue input;
  std::optional<bool> run_in_background;
  std::optional<std::string> subagent_type;
  std::optional<std::string> file_path;
  std::optional<std::vector<Question>> questions;
};
struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  bool is_async = false;
};
struct FallbackBlock {
  std::string from_model;
  std::string to_model;
};
struct OtherBlock {
  std::string type;
  JsonValue raw;
};

// Alternatives in this order: text, thinking, tool_use, tool_result, fallback, other.
using ContentBlock =
    std::variant<TextBlock, ThinkingBlock, ToolUseBlock, ToolResultBlock, FallbackBlock, OtherBlock>;

// Text form (the content was a JSON string) or blocks form (text and tool_result blocks only).
using UserContent = std::variant<std::string, std::vector<ContentBlock>>;

struct UserEvent {
  EntryMeta meta;
  UserContent content;
};
struct AssistantEvent {
  EntryMeta meta;
  std::string model;
  std::vector<ContentBlock> blocks;  // never holds a tool_result block
  std::optional<std::string> stop_reason;
  std::optional<Usage> usage;
};
struct SystemEvent {
  EntryMeta meta;
  std::string subtype;
  std::optional<std::string> content;
};
struct ModeEvent {
  std::string sessionId;
  std::string mode;
  bool is_permission_mode = false;
};
struct OtherEvent {
  std::string type;
  JsonValue raw;  // the whole entry object
};

// The alternative's index is the event's EventKind code.
using Event = std::variant<UserEvent, AssistantEvent, SystemEvent, ModeEvent, OtherEvent>;

inline EventKind kind_of(const Event& e) { return static_cast<EventKind>(e.index()); }

// The metadata of a user, assistant or system event; nullptr for mode and other events.
inline const EntryMeta* meta_of(const Event& e) {
  switch (e.index()) {
    case 0: return &std::get<UserEvent>(e).meta;
    case 1: return &std::get<AssistantEvent>(e).meta;
    case 2: return &std::get<SystemEvent>(e).meta;
    default: return nullptr;
  }
}

// The content blocks of an assistant event and of a user event whose content is a block list (the
// only events that carry tool uses and results); nullptr for a user event's text form and for every
// other kind.
inline const std::vector<ContentBlock>* blocks_of(const Event& e) {
  switch (e.index()) {
    case 0: return std::get_if<std::vector<ContentBlock>>(&std::get<UserEvent>(e).content);
    case 1: return &std::get<AssistantEvent>(e).blocks;
    default: return nullptr;
  }
}

}  // namespace lum
