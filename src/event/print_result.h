// The print-mode result envelope: the JSON array the agent prints for one run, read into records.
//
// The envelope holds a result element (required; the first element whose "type" is "result"), an
// init element (optional; the first "system" element whose "subtype" is "init") and the user and
// assistant messages of the run, wherever they stand. Every other element is ignored, however it
// looks. Keys are read in one fixed order, so that of several faults the first in that order is the
// one reported: the result's model usage, structured output and permission denials; the init
// element; the messages; then the rest of the result element.
//
// This is the first half of parse_print_result: it builds plain records and nothing else, so a
// malformed envelope costs no Python object. The records own everything they hold; the parsed
// document lives only for the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "event/json_value.h"
#include "base/error.h"
#include "event/reader.h"
#include "event/records.h"

namespace lum {

// The usage of one model, under its name in "modelUsage"; fields in the host class's argument order.
struct ModelUsage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheReadInputTokens = 0;
  std::int64_t cacheCreationInputTokens = 0;
  std::int64_t webSearchRequests = 0;
  double costUSD = 0.0;
  std::int64_t contextWindow = 0;
  std::int64_t maxOutputTokens = 0;
};

struct McpServer {
  std::string name;
  std::string status;
};

struct Plugin {
  std::string name;
  std::string path;
  std::string source;
};

struct InitInfo {
  std::vector<McpServer> mcp_servers;
  std::vector<Plugin> plugins;
  std::vector<std::string> tools;
  std::vector<std::string> skills;
};

struct AssistantPrintContent {
  std::vector<ContentBlock> blocks;
  std::optional<std::string> model;
};
struct UserPrintContent {
  UserContent content;  // tool_result blocks always have is_async false
};
using PrintContent = std::variant<AssistantPrintContent, UserPrintContent>;

struct PrintMessage {
  PrintContent content;
  std::optional<std::string> uuid;
  std::string session_id;

  bool is_assistant() const { return content.index() == 0; }
};

// Fields in the order of the host class's arguments.
struct PrintResult {
  double total_cost_usd = 0.0;
  std::vector<std::pair<std::string, ModelUsage>> model_usage;  // document order, repeats kept
  Usage usage;
  std::optional<JsonValue> structured_output;  // none when absent or JSON null
  std::int64_t num_turns = 0;
  bool is_error = false;
  std::optional<std::string> result;
  std::string session_id;
  std::optional<std::string> fast_mode_state;
  std::optional<std::string> stop_reason;
  std::vector<JsonValue> permission_denials;
  std::optional<InitInfo> init;
  std::vector<PrintMessage> messages;
};

// The whole envelope into records. Bytes that are not one JSON document give Invalid
// "invalid JSON: {reason}"; every other fault is the reader error of the first faulty key.
Result<PrintResult> read_print_envelope(std::string_view raw);

// ---- The steps, for the envelope reader and its tests ----------------------------------------------

// The value, or none when it is absent or JSON null.
std::optional<JsonElement> json_non_null(std::optional<JsonElement> value);

// "mcp_servers", "plugins", "tools", "skills", in this order; each must be an array.
Result<InitInfo> parse_init_info(JsonElement init);

// Element readers of the four init arrays: each reads the element at `pos` and moves past it;
// nullopt at the end of the array. The first error ends the array.
Result<std::optional<McpServer>> read_mcp_server(JsonArrayIter& pos, JsonArrayIter end);
Result<std::optional<Plugin>> read_plugin(JsonArrayIter& pos, JsonArrayIter end);
Result<std::optional<std::string>> read_tool_name(JsonArrayIter& pos, JsonArrayIter end);
Result<std::optional<std::string>> read_skill_name(JsonArrayIter& pos, JsonArrayIter end);

// Walks the envelope's elements from `pos`, passing over every element that is not a message
// ("type" exactly "assistant" or "user"), and reads the next message; nullopt at the end.
Result<std::optional<PrintMessage>> read_print_message(JsonArrayIter& pos, JsonArrayIter end);

}  // namespace lum
