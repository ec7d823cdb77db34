#include "event/print_result.h"

#include <string>
#include <utility>

namespace lum {

namespace {

using namespace std::string_view_literals;

// True when the element is an object whose "type" is the string `type` (exact, case-sensitive).
bool has_type(JsonElement e, std::string_view type) {
  std::optional<std::string_view> t = optional_str(e, "type"sv);
  return t && *t == type;
}

bool is_init(JsonElement e) {
  if (!has_type(e, "system"sv)) return false;
  std::optional<std::string_view> sub = optional_str(e, "subtype"sv);
  return sub && *sub == "init"sv;
}

// The eight members of one "modelUsage" value, in this order. A value that is not an object has no
// members, so it fails on the first key.
ParseResult<ModelUsage> read_model_usage(JsonElement v) {
  ModelUsage u;
  std::int64_t* const ints_before_cost[] = {&u.inputTokens, &u.outputTokens, &u.cacheReadInputTokens,
                                            &u.cacheCreationInputTokens, &u.webSearchRequests};
  constexpr std::string_view keys_before_cost[] = {"inputTokens", "outputTokens",
                                                   "cacheReadInputTokens",
                                                   "cacheCreationInputTokens", "webSearchRequests"};
  for (std::size_t i = 0; i < 5; ++i) {
    ParseResult<std::int64_t> n = require_int(v, keys_before_cost[i]);
    if (!n) return unexpected(std::move(n).error());
    *ints_before_cost[i] = *n;
  }
  ParseResult<double> cost = require_number(v, "costUSD"sv);
  if (!cost) return unexpected(std::move(cost).error());
  u.costUSD = *cost;
  ParseResult<std::int64_t> window = require_int(v, "contextWindow"sv);
  if (!window) return unexpected(std::move(window).error());
  u.contextWindow = *window;
  ParseResult<std::int64_t> max_out = require_int(v, "maxOutputTokens"sv);
  if (!max_out) return unexpected(std::move(max_out).error());
  u.maxOutputTokens = *max_out;
  return u;
}

ParseResult<std::vector<std::pair<std::string, ModelUsage>>> read_model_usage_map(JsonElement result) {
  std::optional<JsonElement> mu = find_member(result, "modelUsage"sv);
  if (!mu || !mu->is_object()) return missing_field("modelUsage"sv);
  std::vector<std::pair<std::string, ModelUsage>> out;
  const simdjson::dom::object members = mu->get_object().value_unsafe();
  for (simdjson::dom::key_value_pair kv : members) {
    ParseResult<ModelUsage> u = read_model_usage(kv.value);
    if (!u) return unexpected(std::move(u).error());
    out.emplace_back(std::string(kv.key), *u);
  }
  return out;
}

// The array member `key` of `value`, or MissingField(key) when absent or not an array.
ParseResult<simdjson::dom::array> require_array(JsonElement value, std::string_view key) {
  std::optional<JsonElement> m = find_member(value, key);
  if (!m || !m->is_array()) return missing_field(key);
  return m->get_array().value_unsafe();
}

// Runs an element reader over a whole array into a list; the first error ends it.
template <class T, class Reader>
ParseResult<std::vector<T>> collect(simdjson::dom::array arr, Reader read) {
  std::vector<T> out;
  JsonArrayIter pos = arr.begin();
  const JsonArrayIter end = arr.end();
  for (;;) {
    ParseResult<std::optional<T>> item = read(pos, end);
    if (!item) return unexpected(std::move(item).error());
    if (!*item) return out;
    out.push_back(std::move(**item));
  }
}

// A string element of an init array; any other kind fails with MissingField(array_key).
ParseResult<std::optional<std::string>> read_name(JsonArrayIter& pos, JsonArrayIter end,
                                                  std::string_view array_key) {
  if (pos == end) return std::optional<std::string>();
  JsonElement e = *pos;
  ++pos;
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return missing_field(array_key);
  return std::optional<std::string>(std::string(s));
}

ParseResult<PrintMessage> read_message_element(JsonElement e, bool assistant) {
  ParseResult<JsonElement> message = require_value(e, "message"sv);
  if (!message) return unexpected(std::move(message).error());
  ParseResult<JsonElement> content = require_value(*message, "content"sv);
  if (!content) return unexpected(std::move(content).error());
  PrintMessage m;
  if (assistant) {
    ParseResult<std::vector<ContentBlock>> blocks = parse_assistant_content(*content);
    if (!blocks) return unexpected(std::move(blocks).error());
    m.content = AssistantPrintContent{std::move(*blocks),
                                      copy_optional(optional_str(*message, "model"sv))};
  } else {
    ParseResult<UserContent> uc = parse_user_content(*content, false);
    if (!uc) return unexpected(std::move(uc).error());
    m.content = UserPrintContent{std::move(*uc)};
  }
  m.uuid = copy_optional(optional_str(e, "uuid"sv));
  ParseResult<std::string_view> sid = require_str(e, "session_id"sv);
  if (!sid) return unexpected(std::move(sid).error());
  m.session_id = std::string(*sid);
  return m;
}

}  // namespace

std::optional<JsonElement> json_non_null(std::optional<JsonElement> value) {
  if (value && value->is_null()) return std::nullopt;
  return value;
}

ParseResult<std::optional<McpServer>> read_mcp_server(JsonArrayIter& pos, JsonArrayIter end) {
  if (pos == end) return std::optional<McpServer>();
  JsonElement e = *pos;
  ++pos;
  ParseResult<std::string_view> name = require_str(e, "name"sv);
  if (!name) return unexpected(std::move(name).error());
  ParseResult<std::string_view> status = require_str(e, "status"sv);
  if (!status) return unexpected(std::move(status).error());
  return std::optional<McpServer>(McpServer{std::string(*name), std::string(*status)});
}

ParseResult<std::optional<Plugin>> read_plugin(JsonArrayIter& pos, JsonArrayIter end) {
  if (pos == end) return std::optional<Plugin>();
  JsonElement e = *pos;
  ++pos;
  ParseResult<std::string_view> name = require_str(e, "name"sv);
  if (!name) return unexpected(std::move(name).error());
  ParseResult<std::string_view> path = require_str(e, "path"sv);
  if (!path) return unexpected(std::move(path).error());
  ParseResult<std::string_view> source = require_str(e, "source"sv);
  if (!source) return unexpected(std::move(source).error());
  return std::optional<Plugin>(Plugin{std::string(*name), std::string(*path), std::string(*source)});
}

ParseResult<std::optional<std::string>> read_tool_name(JsonArrayIter& pos, JsonArrayIter end) {
  return read_name(pos, end, "tools"sv);
}

ParseResult<std::optional<std::string>> read_skill_name(JsonArrayIter& pos, JsonArrayIter end) {
  return read_name(pos, end, "skills"sv);
}

ParseResult<InitInfo> parse_init_info(JsonElement init) {
  InitInfo info;
  {
    ParseResult<simdjson::dom::array> arr = require_array(init, "mcp_servers"sv);
    if (!arr) return unexpected(std::move(arr).error());
    ParseResult<std::vector<McpServer>> v = collect<McpServer>(*arr, read_mcp_server);
    if (!v) return unexpected(std::move(v).error());
    info.mcp_servers = std::move(*v);
  }
  {
    ParseResult<simdjson::dom::array> arr = require_array(init, "plugins"sv);
    if (!arr) return unexpected(std::move(arr).error());
    ParseResult<std::vector<Plugin>> v = collect<Plugin>(*arr, read_plugin);
    if (!v) return unexpected(std::move(v).error());
    info.plugins = std::move(*v);
  }
  {
    ParseResult<simdjson::dom::array> arr = require_array(init, "tools"sv);
    if (!arr) return unexpected(std::move(arr).error());
    ParseResult<std::vector<std::string>> v = collect<std::string>(*arr, read_tool_name);
    if (!v) return unexpected(std::move(v).error());
    info.tools = std::move(*v);
  }
  {
    ParseResult<simdjson::dom::array> arr = require_array(init, "skills"sv);
    if (!arr) return unexpected(std::move(arr).error());
    ParseResult<std::vector<std::string>> v = collect<std::string>(*arr, read_skill_name);
    if (!v) return unexpected(std::move(v).error());
    info.skills = std::move(*v);
  }
  return info;
}

ParseResult<std::optional<PrintMessage>> read_print_message(JsonArrayIter& pos, JsonArrayIter end) {
  for (; pos != end; ++pos) {
    JsonElement e = *pos;
    bool assistant = has_type(e, "assistant"sv);
    if (!assistant && !has_type(e, "user"sv)) continue;
    ++pos;
    ParseResult<PrintMessage> m = read_message_element(e, assistant);
    if (!m) return unexpected(std::move(m).error());
    return std::optional<PrintMessage>(std::move(*m));
  }
  return std::optional<PrintMessage>();
}

namespace {

ParseResult<PrintResult> read_envelope(const JsonDocument& parsed) {
  if (!parsed.ok()) return invalid("invalid JSON: " + std::string(parsed.error_message()));
  JsonElement doc = parsed.root();
  if (!doc.is_array()) return invalid("envelope is not a JSON array");
  simdjson::dom::array elements = doc.get_array().value_unsafe();

  std::optional<JsonElement> result_el;
  for (JsonElement e : elements) {
    if (has_type(e, "result"sv)) {
      result_el = e;
      break;
    }
  }
  if (!result_el) return invalid("envelope has no result element");
  const JsonElement res = *result_el;

  std::optional<JsonElement> init_el;
  for (JsonElement e : elements) {
    if (is_init(e)) {
      init_el = e;
      break;
    }
  }

  PrintResult out;

  {
    ParseResult<std::vector<std::pair<std::string, ModelUsage>>> mu = read_model_usage_map(res);
    if (!mu) return unexpected(std::move(mu).error());
    out.model_usage = std::move(*mu);
  }
  if (std::optional<JsonElement> so = json_non_null(find_member(res, "structured_output"sv))) {
    out.structured_output = JsonValue::from_dom(*so);
  }
  {
    ParseResult<simdjson::dom::array> denials = require_array(res, "permission_denials"sv);
    if (!denials) return unexpected(std::move(denials).error());
    for (JsonElement d : *denials) out.permission_denials.push_back(JsonValue::from_dom(d));
  }

  if (init_el) {
    ParseResult<InitInfo> info = parse_init_info(*init_el);
    if (!info) return unexpected(std::move(info).error());
    out.init = std::move(*info);
  }

  {
    ParseResult<std::vector<PrintMessage>> msgs = collect<PrintMessage>(elements, read_print_message);
    if (!msgs) return unexpected(std::move(msgs).error());
    out.messages = std::move(*msgs);
  }

  ParseResult<double> cost = require_number(res, "total_cost_usd"sv);
  if (!cost) return unexpected(std::move(cost).error());
  out.total_cost_usd = *cost;

  ParseResult<JsonElement> usage_el = require_value(res, "usage"sv);
  if (!usage_el) return unexpected(std::move(usage_el).error());
  ParseResult<Usage> usage = parse_usage(*usage_el);
  if (!usage) return unexpected(std::move(usage).error());
  out.usage = std::move(*usage);

  ParseResult<std::int64_t> turns = require_int(res, "num_turns"sv);
  if (!turns) return unexpected(std::move(turns).error());
  out.num_turns = *turns;

  ParseResult<bool> is_error = require_is_error(res);
  if (!is_error) return unexpected(std::move(is_error).error());
  out.is_error = *is_error;

  out.result = copy_optional(optional_str(res, "result"sv));

  ParseResult<std::string_view> sid = require_str(res, "session_id"sv);
  if (!sid) return unexpected(std::move(sid).error());
  out.session_id = std::string(*sid);

  out.fast_mode_state = copy_optional(optional_str(res, "fast_mode_state"sv));
  out.stop_reason = copy_optional(optional_str(res, "stop_reason"sv));
  return out;
}

}  // namespace

ParseResult<PrintResult> read_print_envelope(std::string_view raw) {
  // The document lives until this call ends; the records copy everything they keep.
  JsonDocument parsed(raw);
  return read_envelope(parsed);
}

}  // namespace lum
