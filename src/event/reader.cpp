#include "event/reader.h"

#include <limits>

#include "event/timestamp.h"
#include "protocol/text.h"

namespace lum {

using simdjson::SUCCESS;
using simdjson::dom::element_type;

// Propagates the error of a ParseResult-returning expression; otherwise binds its value to `var`.
#define LUM_TRY_BIND(var, expr)                                  \
  auto var##_result = (expr);                                    \
  if (!var##_result) return unexpected(std::move(var##_result).error()); \
  auto& var = *var##_result

namespace {

constexpr std::string_view kContentKind = "message content is neither a string nor a list";

std::string copy(std::string_view s) { return std::string(s); }

std::optional<std::string> copy_opt(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

// Optional text where the empty string counts as absent.
std::optional<std::string> copy_opt_nonempty(std::optional<std::string_view> s) {
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

std::string_view string_of(JsonElement e) { return e.get_string().value_unsafe(); }

}  // namespace

// ---- Member rules and key readers ------------------------------------------------------------------

std::optional<JsonElement> find_member(JsonElement value, std::string_view key) {
  simdjson::dom::object obj;
  if (value.get_object().get(obj) != SUCCESS) return std::nullopt;
  JsonElement member;
  if (obj.at_key(key).get(member) != SUCCESS) return std::nullopt;
  return member;
}

std::optional<std::string_view> optional_str(JsonElement value, std::string_view key) {
  auto m = find_member(value, key);
  if (!m || m->type() != element_type::STRING) return std::nullopt;
  return string_of(*m);
}

bool flag(JsonElement value, std::string_view key) {
  auto m = find_member(value, key);
  return m && m->type() == element_type::BOOL && m->get_bool().value_unsafe();
}

ParseResult<std::string_view> require_str(JsonElement value, std::string_view key) {
  if (auto s = optional_str(value, key)) return *s;
  return missing_field(key);
}

ParseResult<JsonElement> require_value(JsonElement value, std::string_view key) {
  if (auto m = find_member(value, key)) return *m;
  return missing_field(key);
}

ParseResult<std::int64_t> require_int(JsonElement value, std::string_view key) {
  auto m = find_member(value, key);
  if (m) {
    switch (m->type()) {
      case element_type::INT64:
        return m->get_int64().value_unsafe();
      case element_type::UINT64: {
        std::uint64_t u = m->get_uint64().value_unsafe();
        if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(u);
        break;
      }
      default:
        break;
    }
  }
  return missing_field(key);
}

ParseResult<double> require_number(JsonElement value, std::string_view key) {
  auto m = find_member(value, key);
  if (m) {
    switch (m->type()) {
      case element_type::INT64: return double(m->get_int64().value_unsafe());
      case element_type::UINT64: return double(m->get_uint64().value_unsafe());
      case element_type::DOUBLE: return m->get_double().value_unsafe();
      default: break;
    }
  }
  return missing_field(key);
}

ParseResult<bool> require_is_error(JsonElement value) {
  auto m = find_member(value, "is_error");
  if (m && m->type() == element_type::BOOL) return bool(m->get_bool().value_unsafe());
  return missing_field("is_error");
}

// ---- Entry reader -----------------------------------------------------------------------------------

ParseResult<EntryMeta> parse_entry_meta(JsonElement entry) {
  EntryMeta meta;
  {
    LUM_TRY_BIND(uuid, require_str(entry, "uuid"));
    meta.uuid = copy(uuid);
  }
  meta.parentUuid = copy_opt_nonempty(optional_str(entry, "parentUuid"));
  {
    LUM_TRY_BIND(session, require_str(entry, "sessionId"));
    meta.sessionId = copy(session);
  }
  {
    LUM_TRY_BIND(text, require_str(entry, "timestamp"));
    auto ts = parse_timestamp(text);
    if (!ts) {
      std::string msg = "invalid timestamp ";
      msg.append(text).append(": ").append(timestamp_error_text(ts.error()));
      return invalid(std::move(msg));
    }
    meta.timestamp = *ts;
  }
  meta.cwd = copy_opt(optional_str(entry, "cwd"));
  meta.gitBranch = copy_opt(optional_str(entry, "gitBranch"));
  meta.version = copy_opt_nonempty(optional_str(entry, "version"));
  meta.isSidechain = flag(entry, "isSidechain");
  meta.isMeta = flag(entry, "isMeta");
  meta.entrypoint = copy_opt(optional_str(entry, "entrypoint"));
  meta.isCompactSummary = flag(entry, "isCompactSummary");
  meta.isVisibleInTranscriptOnly = flag(entry, "isVisibleInTranscriptOnly");
  return meta;
}

ParseResult<Usage> parse_usage(JsonElement usage) {
  Usage u;
  if (auto cc = find_member(usage, "cache_creation"); cc && cc->is_object()) {
    LUM_TRY_BIND(m5, require_int(*cc, "ephemeral_5m_input_tokens"));
    LUM_TRY_BIND(h1, require_int(*cc, "ephemeral_1h_input_tokens"));
    u.cache_creation = CacheCreation{m5, h1};
  }
  if (auto st = find_member(usage, "server_tool_use"); st && st->is_object()) {
    LUM_TRY_BIND(search, require_int(*st, "web_search_requests"));
    LUM_TRY_BIND(fetch, require_int(*st, "web_fetch_requests"));
    u.server_tool_use = ServerToolUse{search, fetch};
  }
  {
    LUM_TRY_BIND(v, require_int(usage, "input_tokens"));
    u.input_tokens = v;
  }
  {
    LUM_TRY_BIND(v, require_int(usage, "output_tokens"));
    u.output_tokens = v;
  }
  {
    LUM_TRY_BIND(v, require_int(usage, "cache_read_input_tokens"));
    u.cache_read_input_tokens = v;
  }
  {
    LUM_TRY_BIND(v, require_int(usage, "cache_creation_input_tokens"));
    u.cache_creation_input_tokens = v;
  }
  u.service_tier = copy_opt(optional_str(usage, "service_tier"));
  u.inference_geo = copy_opt(optional_str(usage, "inference_geo"));
  return u;
}

ParseResult<std::optional<Usage>> read_optional_usage(JsonElement message) {
  auto m = find_member(message, "usage");
  if (!m || !m->is_object()) return std::optional<Usage>();
  LUM_TRY_BIND(u, parse_usage(*m));
  return std::optional<Usage>(std::move(u));
}

namespace {

ParseResult<Event> read_user(JsonElement entry) {
  bool is_async = false;
  if (auto tur = find_member(entry, "toolUseResult")) is_async = flag(*tur, "isAsync");
  auto message = find_member(entry, "message");
  if (!message) return missing_field("message");
  LUM_TRY_BIND(content, require_value(*message, "content"));
  LUM_TRY_BIND(uc, parse_user_content(content, is_async));
  LUM_TRY_BIND(meta, parse_entry_meta(entry));
  return UserEvent{std::move(meta), std::move(uc)};
}

ParseResult<Event> read_assistant(JsonElement entry) {
  auto message = find_member(entry, "message");
  if (!message) return missing_field("message");
  LUM_TRY_BIND(content, require_value(*message, "content"));
  LUM_TRY_BIND(blocks, parse_assistant_content(content));
  LUM_TRY_BIND(meta, parse_entry_meta(entry));
  LUM_TRY_BIND(model, require_str(*message, "model"));
  AssistantEvent ev{std::move(meta), copy(model), std::move(blocks), std::nullopt, std::nullopt};
  ev.stop_reason = copy_opt(optional_str(*message, "stop_reason"));
  LUM_TRY_BIND(usage, read_optional_usage(*message));
  ev.usage = std::move(usage);
  return ev;
}

ParseResult<Event> read_system(JsonElement entry) {
  LUM_TRY_BIND(meta, parse_entry_meta(entry));
  LUM_TRY_BIND(subtype, require_str(entry, "subtype"));
  return SystemEvent{std::move(meta), copy(subtype), copy_opt(optional_str(entry, "content"))};
}

ParseResult<Event> read_mode(JsonElement entry, std::string_view mode_key, bool is_permission_mode) {
  LUM_TRY_BIND(session, require_str(entry, "sessionId"));
  LUM_TRY_BIND(mode, require_str(entry, mode_key));
  return ModeEvent{copy(session), copy(mode), is_permission_mode};
}

}  // namespace

ParseResult<Event> parse_event(JsonElement entry) {
  LUM_TRY_BIND(type, require_str(entry, "type"));
  if (type == "user") return read_user(entry);
  if (type == "assistant") return read_assistant(entry);
  if (type == "system") return read_system(entry);
  if (type == "mode") return read_mode(entry, "mode", false);
  if (type == "permission-mode") return read_mode(entry, "permissionMode", true);
  return OtherEvent{copy(type), JsonValue::from_dom(entry)};
}

// ---- Message content --------------------------------------------------------------------------------

namespace {

// The text of a tool_result's "content": a string as it is, the concatenated "text" strings of the
// text elements of an array, the empty text for every other kind.
std::string tool_result_text(JsonElement content) {
  std::string out;
  switch (content.type()) {
    case element_type::STRING:
      out = copy(string_of(content));
      break;
    case element_type::ARRAY: {
      simdjson::dom::array arr = content.get_array().value_unsafe();
      for (JsonElement el : arr) {
        auto type = optional_str(el, "type");
        if (!type || *type != "text") continue;
        if (auto text = optional_str(el, "text")) out.append(*text);
      }
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace

ParseResult<std::optional<ContentBlock>> read_user_block(JsonArrayIter& pos, JsonArrayIter end,
                                                         bool is_async) {
  using R = std::optional<ContentBlock>;
  for (; pos != end; ++pos) {
    JsonElement el = *pos;
    auto type = optional_str(el, "type");
    if (!type) continue;
    if (*type == "text") {
      auto text = optional_str(el, "text");
      if (!text) continue;
      ++pos;
      return R(TextBlock{copy(*text)});
    }
    if (*type == "tool_result") {
      LUM_TRY_BIND(id, require_str(el, "tool_use_id"));
      LUM_TRY_BIND(content, require_value(el, "content"));
      ToolResultBlock b{copy(id), tool_result_text(content), flag(el, "is_error"), is_async};
      ++pos;
      return R(std::move(b));
    }
  }
  return R();
}

ParseResult<UserContent> parse_user_content(JsonElement content, bool is_async) {
  switch (content.type()) {
    case element_type::STRING:
      return UserContent(std::in_place_index<0>, copy(string_of(content)));
    case element_type::ARRAY: {
      simdjson::dom::array arr = content.get_array().value_unsafe();
      std::vector<ContentBlock> blocks;
      blocks.reserve(arr.size());
      JsonArrayIter pos = arr.begin(), end = arr.end();
      for (;;) {
        LUM_TRY_BIND(block, read_user_block(pos, end, is_async));
        if (!block) break;
        blocks.push_back(std::move(*block));
      }
      return UserContent(std::in_place_index<1>, std::move(blocks));
    }
    default:
      return invalid(std::string(kContentKind));
  }
}

std::optional<Question> read_question(JsonArrayIter& pos, JsonArrayIter end) {
  for (; pos != end; ++pos) {
    JsonElement el = *pos;
    auto question = optional_str(el, "question");
    if (!question) continue;
    Question q;
    q.question = copy(*question);
    q.header = copy_opt(optional_str(el, "header"));
    q.multiSelect = flag(el, "multiSelect");
    if (auto opts = find_member(el, "options"); opts && opts->is_array()) {
      simdjson::dom::array arr = opts->get_array().value_unsafe();
      for (JsonElement opt : arr) {
        if (auto label = optional_str(opt, "label")) q.options.push_back(copy(*label));
      }
    }
    ++pos;
    return q;
  }
  return std::nullopt;
}

namespace {

ParseResult<ContentBlock> read_tool_use(JsonElement el) {
  LUM_TRY_BIND(id, require_str(el, "id"));
  LUM_TRY_BIND(name, require_str(el, "name"));
  LUM_TRY_BIND(input, require_value(el, "input"));
  ToolUseBlock b;
  b.id = copy(id);
  b.name = copy(name);
  if (auto rib = find_member(input, "run_in_background"); rib && rib->type() == element_type::BOOL) {
    b.run_in_background = bool(rib->get_bool().value_unsafe());
  }
  b.subagent_type = copy_opt(optional_str(input, "subagent_type"));
  b.file_path = copy_opt(optional_str(input, "file_path"));
  if (auto qs = find_member(input, "questions"); qs && qs->is_array()) {
    simdjson::dom::array arr = qs->get_array().value_unsafe();
    std::vector<Question> questions;
    JsonArrayIter pos = arr.begin(), end = arr.end();
    while (auto q = read_question(pos, end)) questions.push_back(std::move(*q));
    b.questions = std::move(questions);
  }
  b.input = JsonValue::from_dom(input);
  return ContentBlock(std::move(b));
}

ParseResult<ContentBlock> read_fallback(JsonElement el) {
  LUM_TRY_BIND(from, require_value(el, "from"));
  LUM_TRY_BIND(from_model, require_str(from, "model"));
  LUM_TRY_BIND(to, require_value(el, "to"));
  LUM_TRY_BIND(to_model, require_str(to, "model"));
  return ContentBlock(FallbackBlock{copy(from_model), copy(to_model)});
}

}  // namespace

ParseResult<std::optional<ContentBlock>> read_content_block(JsonArrayIter& pos, JsonArrayIter end) {
  using R = std::optional<ContentBlock>;
  if (pos == end) return R();
  JsonElement el = *pos;
  ++pos;
  LUM_TRY_BIND(type, require_str(el, "type"));
  if (type == "text") {
    LUM_TRY_BIND(text, require_str(el, "text"));
    return R(TextBlock{copy(text)});
  }
  if (type == "thinking") {
    LUM_TRY_BIND(thinking, require_str(el, "thinking"));
    return R(ThinkingBlock{copy(thinking)});
  }
  if (type == "tool_use") {
    LUM_TRY_BIND(block, read_tool_use(el));
    return R(std::move(block));
  }
  if (type == "fallback") {
    LUM_TRY_BIND(block, read_fallback(el));
    return R(std::move(block));
  }
  return R(OtherBlock{copy(type), JsonValue::from_dom(el)});
}

ParseResult<std::vector<ContentBlock>> parse_assistant_content(JsonElement content) {
  simdjson::dom::array arr;
  if (content.get_array().get(arr) != SUCCESS) return invalid(std::string(kContentKind));
  std::vector<ContentBlock> blocks;
  blocks.reserve(arr.size());
  JsonArrayIter pos = arr.begin(), end = arr.end();
  for (;;) {
    LUM_TRY_BIND(block, read_content_block(pos, end));
    if (!block) break;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

std::string join_text_blocks(const std::vector<ContentBlock>& blocks) {
  std::string out;
  bool first = true;
  for (const ContentBlock& b : blocks) {
    if (const auto* t = std::get_if<TextBlock>(&b)) {
      if (!first) out.push_back(' ');
      out.append(t->text);
      first = false;
    }
  }
  return out;
}

// ---- Line reader ------------------------------------------------------------------------------------

std::optional<JsonElement> read_json_object(std::string_view line, Padding padding) {
  if (is_blank_line(line)) return std::nullopt;
  if (line.size() >= kMaxLineBytes) return std::nullopt;
  thread_local simdjson::dom::parser parser;
  JsonElement doc;
  // A padded line is parsed in place; any other is copied into the parser's reused padded buffer.
  if (parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(),
                   padding == Padding::None)
          .get(doc) != SUCCESS) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

ParseResult<Ok> parse_line_into(std::string_view line, std::vector<Event>& events, Padding padding) {
  auto obj = read_json_object(line, padding);
  if (!obj) return Ok{};
  LUM_TRY_BIND(event, parse_event(*obj));
  events.push_back(std::move(event));
  return Ok{};
}

ParseResult<std::vector<Event>> parse_transcript(std::string_view text, std::size_t readable_after) {
  return read_transcript(
      text,
      [](std::string_view line, Padding padding, std::vector<Event>& events) {
        return parse_line_into(line, events, padding);
      },
      readable_after);
}

}  // namespace lum
