/*
 * Reads the print-mode envelope into PrintResult records. read_print_envelope parses the raw text
 * into a JsonDocument that lives only for the call, and read_envelope scans the array twice to
 * pick the first result element and the first init element. It then reads their keys in a fixed
 * order and returns on the first fault. The array readers share one pull protocol: each takes
 * `pos` and `end`, moves `pos` past what it consumed, and returns nullopt at the end. collect
 * drives such a reader until it returns nullopt or fails. Strings and JSON values are copied out,
 * so nothing in the result points into the document.
 */
#include "event/print_result.h"

#include <string>
#include <utility>

namespace lum {

namespace {

using namespace std::string_view_literals;

// True when the element is an object whose "type" is the string `type` (exact, case-sensitive).
bool has_type(JsonElement e, std::string_view type) {
  // The match is true only when optional_str yields a string equal byte for byte to `type`.
  std::optional<std::string_view> t = optional_str(e, "type"sv);
  return t && *t == type;
}

bool is_init(JsonElement e) {
  // The subtype is looked at only on "system" elements, so an init subtype under any other type is
  // not the init element.
  if (!has_type(e, "system"sv)) return false;
  std::optional<std::string_view> sub = optional_str(e, "subtype"sv);
  return sub && *sub == "init"sv;
}

// The eight members of one "modelUsage" value, in this order. A value that is not an object has no
// members, so it fails on the first key.
Result<ModelUsage> read_model_usage(JsonElement v) {
  ModelUsage u;
  // These pointers pair by index with keys_before_cost below. The loop reads the keys in this
  // order, so the first missing or non-integer key is the one reported.
  std::int64_t* const ints_before_cost[] = {&u.inputTokens, &u.outputTokens, &u.cacheReadInputTokens,
                                            &u.cacheCreationInputTokens, &u.webSearchRequests};
  constexpr std::string_view keys_before_cost[] = {"inputTokens", "outputTokens",
                                                   "cacheReadInputTokens",
                                                   "cacheCreationInputTokens", "webSearchRequests"};
  for (std::size_t i = 0; i < 5; ++i) {
    LUM_TRY_BIND(n, require_int(v, keys_before_cost[i]));
    *ints_before_cost[i] = n;
  }
  // costUSD is read with require_number, not require_int, and sits between the integer keys so the
  // error order matches the struct order.
  LUM_TRY_BIND(cost, require_number(v, "costUSD"sv));
  u.costUSD = cost;
  LUM_TRY_BIND(window, require_int(v, "contextWindow"sv));
  u.contextWindow = window;
  LUM_TRY_BIND(max_out, require_int(v, "maxOutputTokens"sv));
  u.maxOutputTokens = max_out;
  return u;
}

// A "modelUsage" that is absent or present but not an object gives MissingField("modelUsage").
// Members come out in document order with repeats kept, so {"a":{…},"a":{…}} gives two pairs named
// "a".
Result<std::vector<std::pair<std::string, ModelUsage>>> read_model_usage_map(JsonElement result) {
  std::optional<JsonElement> mu = find_member(result, "modelUsage"sv);
  if (!mu || !mu->is_object()) return missing_field("modelUsage"sv);
  std::vector<std::pair<std::string, ModelUsage>> out;
  // value_unsafe is sound here because is_object was checked just above.
  const simdjson::dom::object members = mu->get_object().value_unsafe();
  for (simdjson::dom::key_value_pair kv : members) {
    LUM_TRY_BIND(u, read_model_usage(kv.value));
    out.emplace_back(std::string(kv.key), u);
  }
  return out;
}

// The array member `key` of `value`, or MissingField(key) when absent or not an array.
Result<simdjson::dom::array> require_array(JsonElement value, std::string_view key) {
  std::optional<JsonElement> m = find_member(value, key);
  if (!m || !m->is_array()) return missing_field(key);
  return m->get_array().value_unsafe();
}

// Runs an element reader over a whole array into a list; the first error ends it.
template <class T, class Reader>
Result<std::vector<T>> collect(simdjson::dom::array arr, Reader read) {
  // The loop ends only when the reader returns nullopt or an error. A reader that did not advance
  // `pos` would never stop.
  std::vector<T> out;
  JsonArrayIter pos = arr.begin();
  const JsonArrayIter end = arr.end();
  for (;;) {
    LUM_TRY_BIND(item, read(pos, end));
    if (!item) return out;
    out.push_back(std::move(*item));
  }
}

// A string element of an init array; any other kind fails with MissingField(array_key).
Result<std::optional<std::string>> read_name(JsonArrayIter& pos, JsonArrayIter end,
                                             std::string_view array_key) {
  if (pos == end) return std::optional<std::string>();
  JsonElement e = *pos;
  ++pos;
  std::string_view s;
  // Any non-string element, such as 3 or {}, fails with the array's key, not with the element's
  // position.
  if (e.get_string().get(s) != simdjson::SUCCESS) return missing_field(array_key);
  return std::optional<std::string>(std::string(s));
}

Result<PrintMessage> read_message_element(JsonElement e, bool assistant) {
  // "message" and then its "content" are required before anything else, so a missing message is
  // reported ahead of a missing session_id.
  LUM_TRY_BIND(message, require_value(e, "message"sv));
  LUM_TRY_BIND(content, require_value(message, "content"sv));
  PrintMessage m;
  if (assistant) {
    LUM_TRY_BIND(blocks, parse_assistant_content(content));
    m.content = AssistantPrintContent{std::move(blocks),
                                      copy_optional(optional_str(message, "model"sv))};
  } else {
    // is_async is fixed to false here, unlike transcript user entries, which take it from
    // toolUseResult.
    LUM_TRY_BIND(uc, parse_user_content(content, false));
    m.content = UserPrintContent{std::move(uc)};
  }
  m.uuid = copy_optional(optional_str(e, "uuid"sv));
  // session_id is read last, so a fault in the content is reported before a missing session_id.
  LUM_TRY_BIND(sid, require_str(e, "session_id"sv));
  m.session_id = std::string(sid);
  return m;
}

}  // namespace

std::optional<JsonElement> json_non_null(std::optional<JsonElement> value) {
  // Only a JSON null is turned into none. An absent value is already nullopt and passes through.
  if (value && value->is_null()) return std::nullopt;
  return value;
}

Result<std::optional<McpServer>> read_mcp_server(JsonArrayIter& pos, JsonArrayIter end) {
  if (pos == end) return std::optional<McpServer>();
  JsonElement e = *pos;
  ++pos;
  // An element that is not an object has no "name", so it fails here with MissingField("name").
  LUM_TRY_BIND(name, require_str(e, "name"sv));
  LUM_TRY_BIND(status, require_str(e, "status"sv));
  return std::optional<McpServer>(McpServer{std::string(name), std::string(status)});
}

Result<std::optional<Plugin>> read_plugin(JsonArrayIter& pos, JsonArrayIter end) {
  if (pos == end) return std::optional<Plugin>();
  JsonElement e = *pos;
  ++pos;
  LUM_TRY_BIND(name, require_str(e, "name"sv));
  LUM_TRY_BIND(path, require_str(e, "path"sv));
  LUM_TRY_BIND(source, require_str(e, "source"sv));
  return std::optional<Plugin>(Plugin{std::string(name), std::string(path), std::string(source)});
}

Result<std::optional<std::string>> read_tool_name(JsonArrayIter& pos, JsonArrayIter end) {
  return read_name(pos, end, "tools"sv);
}

Result<std::optional<std::string>> read_skill_name(JsonArrayIter& pos, JsonArrayIter end) {
  return read_name(pos, end, "skills"sv);
}

// Each array is required and read whole before the next. The first missing array or bad element
// ends the read.
Result<InitInfo> parse_init_info(JsonElement init) {
  InitInfo info;
  {
    LUM_TRY_BIND(arr, require_array(init, "mcp_servers"sv));
    LUM_TRY_BIND(v, collect<McpServer>(arr, read_mcp_server));
    info.mcp_servers = std::move(v);
  }
  {
    LUM_TRY_BIND(arr, require_array(init, "plugins"sv));
    LUM_TRY_BIND(v, collect<Plugin>(arr, read_plugin));
    info.plugins = std::move(v);
  }
  {
    LUM_TRY_BIND(arr, require_array(init, "tools"sv));
    LUM_TRY_BIND(v, collect<std::string>(arr, read_tool_name));
    info.tools = std::move(v);
  }
  {
    LUM_TRY_BIND(arr, require_array(init, "skills"sv));
    LUM_TRY_BIND(v, collect<std::string>(arr, read_skill_name));
    info.skills = std::move(v);
  }
  return info;
}

Result<std::optional<PrintMessage>> read_print_message(JsonArrayIter& pos, JsonArrayIter end) {
  // Elements whose "type" is not exactly "assistant" or "user" are passed over, including the
  // result and init elements.
  for (; pos != end; ++pos) {
    JsonElement e = *pos;
    bool assistant = has_type(e, "assistant"sv);
    if (!assistant && !has_type(e, "user"sv)) continue;
    // `pos` moves past the message before it is read, so the next call resumes after it. On
    // failure collect stops anyway.
    ++pos;
    LUM_TRY_BIND(m, read_message_element(e, assistant));
    return std::optional<PrintMessage>(std::move(m));
  }
  return std::optional<PrintMessage>();
}

namespace {

Result<PrintResult> read_envelope(const JsonDocument& parsed) {
  // A parse failure becomes Invalid with the parser's message appended, e.g. "invalid JSON: " plus
  // the reason.
  if (!parsed.ok()) return invalid("invalid JSON: " + std::string(parsed.error_message()));
  JsonElement doc = parsed.root();
  if (!doc.is_array()) return invalid("envelope is not a JSON array");
  simdjson::dom::array elements = doc.get_array().value_unsafe();

  std::optional<JsonElement> result_el;
  // Only the first result element counts. Later ones are ignored.
  for (JsonElement e : elements) {
    if (has_type(e, "result"sv)) {
      result_el = e;
      break;
    }
  }
  if (!result_el) return invalid("envelope has no result element");
  const JsonElement res = *result_el;

  // This second scan is independent of the first, so the init element may stand before or after
  // the result.
  std::optional<JsonElement> init_el;
  for (JsonElement e : elements) {
    if (is_init(e)) {
      init_el = e;
      break;
    }
  }

  PrintResult out;

  {
    // Model usage comes first in the reading order, so its faults are reported before any other
    // key of the result.
    LUM_TRY_BIND(mu, read_model_usage_map(res));
    out.model_usage = std::move(mu);
  }
  if (std::optional<JsonElement> so = json_non_null(find_member(res, "structured_output"sv))) {
    out.structured_output = JsonValue::from_dom(*so);
  }
  {
    LUM_TRY_BIND(denials, require_array(res, "permission_denials"sv));
    // Every denial is copied whole whatever its kind. Only the array itself is required.
    for (JsonElement d : denials) out.permission_denials.push_back(JsonValue::from_dom(d));
  }

  // Without an init element, `init` stays empty and no init key is checked.
  if (init_el) {
    LUM_TRY_BIND(info, parse_init_info(*init_el));
    out.init = std::move(info);
  }

  {
    // The messages are collected from the same elements array, in document order.
    LUM_TRY_BIND(msgs, collect<PrintMessage>(elements, read_print_message));
    out.messages = std::move(msgs);
  }

  // The remaining keys of the result element are read after the messages, in this order.
  LUM_TRY_BIND(cost, require_number(res, "total_cost_usd"sv));
  out.total_cost_usd = cost;

  LUM_TRY_BIND(usage_el, require_value(res, "usage"sv));
  LUM_TRY_BIND(usage, parse_usage(usage_el));
  out.usage = std::move(usage);

  LUM_TRY_BIND(turns, require_int(res, "num_turns"sv));
  out.num_turns = turns;

  LUM_TRY_BIND(is_error, require_bool(res, "is_error"sv));
  out.is_error = is_error;

  // "result" is optional. A value that is not a string is left out rather than reported.
  out.result = copy_optional(optional_str(res, "result"sv));

  LUM_TRY_BIND(sid, require_str(res, "session_id"sv));
  out.session_id = std::string(sid);

  out.fast_mode_state = copy_optional(optional_str(res, "fast_mode_state"sv));
  out.stop_reason = copy_optional(optional_str(res, "stop_reason"sv));
  return out;
}

}  // namespace

Result<PrintResult> read_print_envelope(std::string_view raw) {
  // The document lives until this call ends; the records copy everything they keep.
  JsonDocument parsed(raw);
  return read_envelope(parsed);
}

}  // namespace lum
