/*
 * Turns transcript lines into Event records. parse_transcript hands each line to parse_line_into,
 * which parses the line, requires an object root, and has build_event choose a reader by the
 * entry's "type". Each reader appends its record to the events list in place and removes it again
 * on failure. Members<Keys> gathers every member a reader needs in a single pass over an object,
 * using a compile-time table of key lengths and bitmasks. The array readers for user blocks,
 * assistant blocks and questions all follow one protocol: they take `pos` and `end`, advance past
 * what they consumed, and return nullopt at the end. Records copy their strings and JSON values,
 * so they outlive the line's document.
 */
#include "event/reader.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "event/timestamp.h"
#include "base/text.h"

namespace lum {

using simdjson::SUCCESS;
using simdjson::dom::element_type;

namespace {

// This message is shared by both content parsers when "content" is of the wrong kind.
constexpr std::string_view kContentKind = "message content is neither a string nor a list";
// Starting room of a block list. An array's elements may make no block (passed-over user elements,
// a read that fails on its first element), so room for all of them is not taken up front: a block
// record is over a hundred times larger than the smallest JSON element.
constexpr std::size_t kMaxReservedBlocks = 256;

// An array of 10 elements reserves 10 slots, and one of 1000 reserves 256, with the vector growing
// past that as needed.
std::size_t block_room(simdjson::dom::array arr) {
  return std::min<std::size_t>(arr.size(), kMaxReservedBlocks);
}

using Member = JsonMember;

template <class T>
inline T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether `n` bytes at `a` and `b` are equal. Keys are short, and a call to memcmp for each one costs
// more than comparing them in place.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  // Full words are compared first, then the last 8 bytes, overlapping the earlier ones. For n = 13
  // this compares bytes 0–7 and then 5–12. For n = 8 the loop is skipped and only the tail word,
  // bytes 0–7, is compared.
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load<std::uint64_t>(a + i) != load<std::uint64_t>(b + i)) return false;
    }
    return load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
  }
  if (n >= 4) {
    // For 4 to 7 bytes, two overlapping words cover the range. For n = 6 these are bytes 0–3 and
    // 2–5.
    return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
           load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
  }
  // For 1 to 3 bytes, the first, middle and last bytes together cover all of them. For n = 2 these
  // are indices 0, 1 and 1.
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// The members of one object that a reader names, found in a single pass over the object's members
// (with a repeated key, the first). `Keys` is an array of key texts; slot i holds the member of key i.
template <const auto& Keys>
class Members {
 public:
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Keys)>>;

  // A value that is not an object leaves found_ at 0, so every slot reads as absent.
  explicit Members(JsonElement value) {
    simdjson::dom::object obj;
    if (value.get_object().get(obj) != SUCCESS) return;
    // A set bit marks a key not yet found. Only those keys stay candidates.
    std::uint32_t missing = kAll;
    for (simdjson::dom::key_value_pair kv : obj) {
      std::size_t len = kv.key.size();
      // Keys of 32 bytes or more cannot match any table key, because every table key is shorter.
      if (len >= kByLength.size()) continue;
      // The candidates are the unfound keys of this exact length, tried lowest index first. `cand
      // &= cand - 1` clears the bit just tried. With "type" (0) and "text" (1), both of length 4,
      // a member "text" tries slot 0, fails, then matches slot 1.
      for (std::uint32_t cand = kByLength[len] & missing; cand != 0; cand &= cand - 1) {
        unsigned i = unsigned(__builtin_ctz(cand));
        // The lengths are already equal, so equal bytes mean equal keys.
        if (same_bytes(kv.key.data(), kPadded[i].data(), len)) {
          std::construct_at(&values_[i].e, kv.value);
          // Clearing the bit takes the key out of the candidates, so a later repeat of it is
          // ignored and the first one wins.
          missing &= ~(std::uint32_t{1} << i);
          break;
        }
      }
      // Once every key is found, the remaining members are not scanned.
      if (missing == 0) break;
    }
    found_ = kAll & ~missing;
  }
  // A slot is read only when its bit is set, because unset slots were never constructed.
  Member operator[](std::size_t i) const {
    return (found_ >> i) & 1 ? Member(values_[i].e) : std::nullopt;
  }
  static constexpr std::string_view key(std::size_t i) { return Keys[i]; }

 private:
  static_assert(N <= 32);
  // The keys in arrays of the length table's size, so that comparing by words stays inside them.
  static constexpr std::array<std::array<char, 32>, N> kPadded = [] {
    std::array<std::array<char, 32>, N> t{};
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < Keys[i].size() && j < 32; ++j) t[i][j] = Keys[i][j];
    }
    return t;
  }();
  // The N == 32 case avoids shifting a 32-bit value by 32, which is undefined.
  static constexpr std::uint32_t kAll = N == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << N) - 1;
  // For each key length, the keys of that length.
  static constexpr std::array<std::uint32_t, 32> kByLength = [] {
    std::array<std::uint32_t, 32> t{};
    for (std::size_t i = 0; i < N; ++i) {
      // A throw during constant evaluation makes this initializer fail to compile, so an overlong
      // key is rejected at build time.
      if (Keys[i].size() >= t.size()) throw "key too long for the length table";  // compile error
      t[Keys[i].size()] |= std::uint32_t{1} << i;
    }
    return t;
  }();

  // Only the slots of found keys are written: an element's constructor zero-fills it, which for
  // every slot of every object read costs more than the lookup itself.
  union Slot {
    // The empty constructor leaves `e` unconstructed. Members writes it only with construct_at.
    Slot() {}
    JsonElement e;
  };
  std::array<Slot, N> values_;
  std::uint32_t found_ = 0;
};

// The caller must already know that `e` is a string. No check is made here.
std::string_view string_of(JsonElement e) { return e.get_string().value_unsafe(); }

std::string copy(std::string_view s) { return std::string(s); }
// Optional text where the empty string counts as absent.
std::optional<std::string> copy_opt_nonempty(std::optional<std::string_view> s) {
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

// ---- Key tables -------------------------------------------------------------------------------------

// Top-level members of an entry: the metadata first, in reading order, then the per-type members.
constexpr std::array<std::string_view, 19> kEntryKeys = {
    "uuid", "parentUuid", "sessionId", "timestamp", "cwd", "gitBranch", "version", "isSidechain",
    "isMeta", "entrypoint", "isCompactSummary", "isVisibleInTranscriptOnly",
    "type", "message", "toolUseResult", "subtype", "content", "mode", "permissionMode"};
// Each enumerator is the index of its key in kEntryKeys, so the two must change together.
enum EntryKey : std::size_t {
  kUuid, kParentUuid, kSessionId, kTimestamp, kCwd, kGitBranch, kVersion, kIsSidechain, kIsMeta,
  kEntrypoint, kIsCompactSummary, kIsVisibleInTranscriptOnly,
  kType, kMessage, kToolUseResult, kSubtype, kEntryContent, kMode, kPermissionMode
};
using EntryMembers = Members<kEntryKeys>;

constexpr std::array<std::string_view, 4> kMessageKeys = {"content", "model", "stop_reason", "usage"};
enum MessageKey : std::size_t { kMsgContent, kMsgModel, kMsgStopReason, kMsgUsage };

// fill_usage indexes this table by number (0 and 1 for the nested objects, 2–5 for the counts, 6–7
// for the strings), so its order matters.
constexpr std::array<std::string_view, 8> kUsageKeys = {
    "cache_creation", "server_tool_use", "input_tokens", "output_tokens", "cache_read_input_tokens",
    "cache_creation_input_tokens", "service_tier", "inference_geo"};
constexpr std::array<std::string_view, 2> kCacheCreationKeys = {"ephemeral_5m_input_tokens",
                                                                "ephemeral_1h_input_tokens"};
constexpr std::array<std::string_view, 2> kServerToolUseKeys = {"web_search_requests",
                                                                "web_fetch_requests"};

// The enumerators below mirror the key tables one for one. The same rule holds for each pair.
constexpr std::array<std::string_view, 5> kUserBlockKeys = {"type", "text", "tool_use_id", "content",
                                                            "is_error"};
enum UserBlockKey : std::size_t { kUbType, kUbText, kUbToolUseId, kUbContent, kUbIsError };

constexpr std::array<std::string_view, 8> kBlockKeys = {"type", "text", "thinking", "id",
                                                        "name", "input", "from", "to"};
enum BlockKey : std::size_t { kBType, kBText, kBThinking, kBId, kBName, kBInput, kBFrom, kBTo };

constexpr std::array<std::string_view, 4> kInputKeys = {"run_in_background", "subagent_type",
                                                        "file_path", "questions"};
enum InputKey : std::size_t { kRunInBackground, kSubagentType, kFilePath, kQuestions };

constexpr std::array<std::string_view, 4> kQuestionKeys = {"question", "header", "multiSelect", "options"};
enum QuestionKey : std::size_t { kQQuestion, kQHeader, kQMultiSelect, kQOptions };

constexpr std::array<std::string_view, 2> kTextElementKeys = {"type", "text"};
constexpr std::array<std::string_view, 1> kModelKeys = {"model"};
constexpr std::array<std::string_view, 1> kLabelKeys = {"label"};
constexpr std::array<std::string_view, 1> kIsAsyncKeys = {"isAsync"};

// ---- Entry parts ------------------------------------------------------------------------------------

Result<Ok> fill_meta(const EntryMembers& m, EntryMeta& meta) {
  {
    // uuid, sessionId and timestamp are required, in this order. parentUuid and version treat an
    // empty string as absent.
    LUM_TRY_BIND(uuid, require_str_of(m[kUuid], "uuid"));
    meta.uuid.assign(uuid);
  }
  meta.parentUuid = copy_opt_nonempty(str_of(m[kParentUuid]));
  {
    LUM_TRY_BIND(session, require_str_of(m[kSessionId], "sessionId"));
    meta.sessionId.assign(session);
  }
  {
    LUM_TRY_BIND(text, require_str_of(m[kTimestamp], "timestamp"));
    auto ts = parse_timestamp(text);
    // A bad timestamp gives Invalid "invalid timestamp <text>: <reason>", with the reason taken
    // from parse_timestamp.
    if (!ts) {
      std::string msg = "invalid timestamp ";
      msg.append(text).append(": ").append(ts.error().text);
      return invalid(std::move(msg));
    }
    meta.timestamp = *ts;
  }
  meta.cwd = copy_optional(str_of(m[kCwd]));
  meta.gitBranch = copy_optional(str_of(m[kGitBranch]));
  meta.version = copy_opt_nonempty(str_of(m[kVersion]));
  meta.isSidechain = flag_of(m[kIsSidechain]);
  meta.isMeta = flag_of(m[kIsMeta]);
  meta.entrypoint = copy_optional(str_of(m[kEntrypoint]));
  meta.isCompactSummary = flag_of(m[kIsCompactSummary]);
  meta.isVisibleInTranscriptOnly = flag_of(m[kIsVisibleInTranscriptOnly]);
  return Ok{};
}

Result<Ok> fill_usage(JsonElement usage, Usage& u) {
  Members<kUsageKeys> m(usage);
  // cache_creation and server_tool_use are read only when they are objects. Once present, both of
  // their integer keys are required.
  if (auto cc = m[0]; cc && cc->is_object()) {
    Members<kCacheCreationKeys> c(*cc);
    LUM_TRY_BIND(m5, require_int_of(c[0], c.key(0)));
    LUM_TRY_BIND(h1, require_int_of(c[1], c.key(1)));
    u.cache_creation = CacheCreation{m5, h1};
  }
  if (auto st = m[1]; st && st->is_object()) {
    Members<kServerToolUseKeys> s(*st);
    LUM_TRY_BIND(search, require_int_of(s[0], s.key(0)));
    LUM_TRY_BIND(fetch, require_int_of(s[1], s.key(1)));
    u.server_tool_use = ServerToolUse{search, fetch};
  }
  std::int64_t* counts[] = {&u.input_tokens, &u.output_tokens, &u.cache_read_input_tokens,
                            &u.cache_creation_input_tokens};
  for (std::size_t i = 0; i < 4; ++i) {
    // The four counts are required in table order. m.key gives the key named in the error.
    LUM_TRY_BIND(v, require_int_of(m[2 + i], m.key(2 + i)));
    *counts[i] = v;
  }
  u.service_tier = copy_optional(str_of(m[6]));
  u.inference_geo = copy_optional(str_of(m[7]));
  return Ok{};
}

Result<Ok> fill_optional_usage(Member usage, std::optional<Usage>& out) {
  // A usage that is absent or not an object leaves `out` empty. Otherwise `out` is engaged before
  // filling, so on an error it holds a partly filled Usage.
  if (!usage || !usage->is_object()) return Ok{};
  return fill_usage(*usage, out.emplace());
}

// The event readers build their record in `slot` (switching its alternative); on an error the slot
// holds a partly built record that the caller discards.
Result<Ok> read_user(const EntryMembers& m, Event& slot) {
  bool is_async = false;
  // isAsync is read from toolUseResult. A toolUseResult that is not an object finds no members.
  if (m[kToolUseResult]) is_async = flag_of(Members<kIsAsyncKeys>(*m[kToolUseResult])[0]);
  // A message that is present but not an object fails later, with MissingField("content").
  if (!m[kMessage]) return missing_field("message");
  Members<kMessageKeys> msg(*m[kMessage]);
  LUM_TRY_BIND(content, require_value_of(msg[kMsgContent], "content"));
  LUM_TRY_BIND(uc, parse_user_content(content, is_async));
  // The slot switches to UserEvent only after the content has parsed, and the meta is read last. A
  // content fault is therefore reported before a meta fault.
  UserEvent& ev = slot.emplace<UserEvent>();
  ev.content = std::move(uc);
  return fill_meta(m, ev.meta);
}

// The reading order is content, meta, model, stop_reason, then the optional usage. The first
// failure in that order is the one reported.
Result<Ok> read_assistant(const EntryMembers& m, Event& slot) {
  if (!m[kMessage]) return missing_field("message");
  Members<kMessageKeys> msg(*m[kMessage]);
  LUM_TRY_BIND(content, require_value_of(msg[kMsgContent], "content"));
  LUM_TRY_BIND(blocks, parse_assistant_content(content));
  AssistantEvent& ev = slot.emplace<AssistantEvent>();
  ev.blocks = std::move(blocks);
  LUM_TRY(fill_meta(m, ev.meta));
  LUM_TRY_BIND(model, require_str_of(msg[kMsgModel], "model"));
  ev.model.assign(model);
  ev.stop_reason = copy_optional(str_of(msg[kMsgStopReason]));
  return fill_optional_usage(msg[kMsgUsage], ev.usage);
}

Result<Ok> read_system(const EntryMembers& m, Event& slot) {
  // The slot is switched before anything is checked, so on a meta fault it holds a partly built
  // SystemEvent.
  SystemEvent& ev = slot.emplace<SystemEvent>();
  LUM_TRY(fill_meta(m, ev.meta));
  LUM_TRY_BIND(subtype, require_str_of(m[kSubtype], "subtype"));
  ev.subtype.assign(subtype);
  ev.content = copy_optional(str_of(m[kEntryContent]));
  return Ok{};
}

// Only sessionId and the mode string are read, with no other metadata. The error names "mode" or
// "permissionMode" through the key table.
Result<Ok> read_mode(const EntryMembers& m, EntryKey mode_key, bool is_permission_mode, Event& slot) {
  LUM_TRY_BIND(session, require_str_of(m[kSessionId], "sessionId"));
  LUM_TRY_BIND(mode, require_str_of(m[mode_key], EntryMembers::key(mode_key)));
  slot.emplace<ModeEvent>(ModeEvent{copy(session), copy(mode), is_permission_mode});
  return Ok{};
}

Result<Ok> build_event(JsonElement entry, Event& slot) {
  EntryMembers m(entry);
  // A missing or non-string "type" fails the entry. Any other type is kept whole as an OtherEvent
  // with a copy of the entry.
  LUM_TRY_BIND(type, require_str_of(m[kType], "type"));
  if (type == "user") return read_user(m, slot);
  if (type == "assistant") return read_assistant(m, slot);
  if (type == "system") return read_system(m, slot);
  if (type == "mode") return read_mode(m, kMode, false, slot);
  if (type == "permission-mode") return read_mode(m, kPermissionMode, true, slot);
  slot.emplace<OtherEvent>(OtherEvent{copy(type), JsonValue::from_dom(entry)});
  return Ok{};
}

}  // namespace

// ---- Entry reader -----------------------------------------------------------------------------------

Result<EntryMeta> parse_entry_meta(JsonElement entry) {
  EntryMeta meta;
  LUM_TRY(fill_meta(EntryMembers(entry), meta));
  return meta;
}

Result<Usage> parse_usage(JsonElement usage) {
  Usage u;
  LUM_TRY(fill_usage(usage, u));
  return u;
}

Result<std::optional<Usage>> read_optional_usage(JsonElement message) {
  std::optional<Usage> usage;
  LUM_TRY(fill_optional_usage(find_member(message, "usage"), usage));
  return usage;
}

Result<Event> parse_event(JsonElement entry) {
  Event event;
  LUM_TRY(build_event(entry, event));
  return event;
}

// The event is built in place at the back of the list. On failure pop_back removes it, so the list
// is left as it was.
Result<Ok> parse_event_into(JsonElement entry, std::vector<Event>& events) {
  Event& slot = events.emplace_back();
  auto r = build_event(entry, slot);
  if (!r) events.pop_back();
  return r;
}

// ---- Message content --------------------------------------------------------------------------------

namespace {

// The text of a tool_result's "content": a string as it is, the concatenated "text" strings of the
// text elements of an array, the empty text for every other kind.
std::string tool_result_text(JsonElement content) {
  // For example, [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}] gives
  // "ab".
  std::string out;
  switch (content.type()) {
    case element_type::STRING:
      out = copy(string_of(content));
      break;
    case element_type::ARRAY: {
      simdjson::dom::array arr = content.get_array().value_unsafe();
      for (JsonElement el : arr) {
        Members<kTextElementKeys> m(el);
        auto type = str_of(m[0]);
        if (!type || *type != "text") continue;
        if (auto text = str_of(m[1])) out.append(*text);
      }
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace

Result<std::optional<ContentBlock>> read_user_block(JsonArrayIter& pos, JsonArrayIter end,
                                                    bool is_async) {
  using R = std::optional<ContentBlock>;
  // Elements without a string "type", text elements without a string "text", and every other type
  // are passed over without error.
  for (; pos != end; ++pos) {
    Members<kUserBlockKeys> m(*pos);
    auto type = str_of(m[kUbType]);
    if (!type) continue;
    if (*type == "text") {
      auto text = str_of(m[kUbText]);
      if (!text) continue;
      // `pos` moves past the returned element so the next call starts after it. On an error it
      // stays put, and the caller stops.
      ++pos;
      return R(TextBlock{copy(*text)});
    }
    if (*type == "tool_result") {
      // A tool_result requires tool_use_id and content. is_error is read as a flag.
      LUM_TRY_BIND(id, require_str_of(m[kUbToolUseId], "tool_use_id"));
      LUM_TRY_BIND(content, require_value_of(m[kUbContent], "content"));
      ToolResultBlock b{copy(id), tool_result_text(content), flag_of(m[kUbIsError]), is_async};
      ++pos;
      return R(std::move(b));
    }
  }
  return R();
}

Result<UserContent> parse_user_content(JsonElement content, bool is_async) {
  switch (content.type()) {
    case element_type::STRING:
      // A string becomes alternative 0, an array of blocks alternative 1, and any other kind is
      // Invalid.
      return UserContent(std::in_place_index<0>, copy(string_of(content)));
    case element_type::ARRAY: {
      simdjson::dom::array arr = content.get_array().value_unsafe();
      std::vector<ContentBlock> blocks;
      blocks.reserve(block_room(arr));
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
  // Elements without a string "question" are passed over. Options keep only the elements whose
  // "label" is a string.
  for (; pos != end; ++pos) {
    Members<kQuestionKeys> m(*pos);
    auto question = str_of(m[kQQuestion]);
    if (!question) continue;
    Question q;
    q.question = copy(*question);
    q.header = copy_optional(str_of(m[kQHeader]));
    q.multiSelect = flag_of(m[kQMultiSelect]);
    if (auto opts = m[kQOptions]; opts && opts->is_array()) {
      simdjson::dom::array arr = opts->get_array().value_unsafe();
      for (JsonElement opt : arr) {
        if (auto label = str_of(Members<kLabelKeys>(opt)[0])) q.options.push_back(copy(*label));
      }
    }
    ++pos;
    return q;
  }
  return std::nullopt;
}

namespace {

// id, name and input are required. An input that is not an object yields no input fields but is
// still copied whole into b.input.
Result<ContentBlock> read_tool_use(const Members<kBlockKeys>& m) {
  LUM_TRY_BIND(id, require_str_of(m[kBId], "id"));
  LUM_TRY_BIND(name, require_str_of(m[kBName], "name"));
  LUM_TRY_BIND(input, require_value_of(m[kBInput], "input"));
  ToolUseBlock b;
  b.id = copy(id);
  b.name = copy(name);
  Members<kInputKeys> in(input);
  b.run_in_background = bool_of(in[kRunInBackground]);
  b.subagent_type = copy_optional(str_of(in[kSubagentType]));
  b.file_path = copy_optional(str_of(in[kFilePath]));
  // questions is set only when "questions" is an array. Questions that cannot be read are dropped,
  // not reported.
  if (auto qs = in[kQuestions]; qs && qs->is_array()) {
    simdjson::dom::array arr = qs->get_array().value_unsafe();
    std::vector<Question> questions;
    JsonArrayIter pos = arr.begin(), end = arr.end();
    while (auto q = read_question(pos, end)) questions.push_back(std::move(*q));
    b.questions = std::move(questions);
  }
  b.input = JsonValue::from_dom(input);
  return ContentBlock(std::move(b));
}

Result<ContentBlock> read_fallback(const Members<kBlockKeys>& m) {
  LUM_TRY_BIND(from, require_value_of(m[kBFrom], "from"));
  // "from" and "to" must each hold a string "model".
  LUM_TRY_BIND(from_model, require_str_of(Members<kModelKeys>(from)[0], "model"));
  LUM_TRY_BIND(to, require_value_of(m[kBTo], "to"));
  LUM_TRY_BIND(to_model, require_str_of(Members<kModelKeys>(to)[0], "model"));
  return ContentBlock(FallbackBlock{copy(from_model), copy(to_model)});
}

}  // namespace

Result<std::optional<ContentBlock>> read_content_block(JsonArrayIter& pos, JsonArrayIter end) {
  using R = std::optional<ContentBlock>;
  // Unlike user blocks, every element must have a string "type". Unknown types are kept as
  // OtherBlock with a copy of the element.
  if (pos == end) return R();
  JsonElement el = *pos;
  // `pos` advances before the element is read, so the element is consumed even when reading it
  // fails.
  ++pos;
  Members<kBlockKeys> m(el);
  LUM_TRY_BIND(type, require_str_of(m[kBType], "type"));
  if (type == "text") {
    LUM_TRY_BIND(text, require_str_of(m[kBText], "text"));
    return R(TextBlock{copy(text)});
  }
  if (type == "thinking") {
    LUM_TRY_BIND(thinking, require_str_of(m[kBThinking], "thinking"));
    return R(ThinkingBlock{copy(thinking)});
  }
  if (type == "tool_use") {
    LUM_TRY_BIND(block, read_tool_use(m));
    return R(std::move(block));
  }
  if (type == "fallback") {
    LUM_TRY_BIND(block, read_fallback(m));
    return R(std::move(block));
  }
  return R(OtherBlock{copy(type), JsonValue::from_dom(el)});
}

Result<std::vector<ContentBlock>> parse_assistant_content(JsonElement content) {
  simdjson::dom::array arr;
  // Only an array is accepted. A string content is Invalid here, unlike user content.
  if (content.get_array().get(arr) != SUCCESS) return invalid(std::string(kContentKind));
  std::vector<ContentBlock> blocks;
  blocks.reserve(block_room(arr));
  JsonArrayIter pos = arr.begin(), end = arr.end();
  for (;;) {
    LUM_TRY_BIND(block, read_content_block(pos, end));
    if (!block) break;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

// ---- Line reader ------------------------------------------------------------------------------------

std::optional<JsonElement> read_json_object(std::string_view line, Padding padding,
                                            std::optional<JsonDocument>& doc) {
  // Blank lines, lines of kMaxLineBytes or more, invalid JSON and non-object roots all give
  // nullopt. parse_line_into then skips the line without error.
  if (is_blank_line(line)) return std::nullopt;
  if (line.size() >= kMaxLineBytes) return std::nullopt;
  // The document is held in the caller's `doc`, so the returned element stays valid only while
  // `doc` does.
  doc.emplace(line, padding, GiveBack::BeforeSmallerText);
  if (!doc->ok() || !doc->root().is_object()) return std::nullopt;
  return doc->root();
}

Result<Ok> parse_line_into(std::string_view line, std::vector<Event>& events, Padding padding) {
  // `doc` is declared before `obj`, so the element it backs is still valid during
  // parse_event_into.
  std::optional<JsonDocument> doc;
  auto obj = read_json_object(line, padding, doc);
  if (!obj) return Ok{};
  return parse_event_into(*obj, events);
}

// The text is cut into contiguous pieces, each but the last ending at a line feed. For 100 bytes
// and 4 pieces, the targets are bytes 25, 50 and 75. Each cut falls just after the first line feed
// at or after byte 24, 49 or 74.
std::vector<std::string_view> split_at_line_ends(std::string_view text, std::size_t pieces) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  // Zero pieces is treated as one, which returns the whole text as one piece.
  if (pieces < 1) pieces = 1;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* start = begin;
  for (std::size_t k = 1; k < pieces && start < end; ++k) {
    // The k-th cut: at the start of the line that holds the byte at k/pieces of the text (just after
    // the line feed before it), and after the last cut.
    std::size_t at = text.size() / pieces * k;
    const char* aim = at > 0 ? begin + at - 1 : begin;
    // Starting the search no earlier than the last cut keeps the cuts increasing. Two targets in
    // one line yield a single cut.
    if (aim < start) aim = start;
    const char* nl = static_cast<const char*>(std::memchr(aim, '\n', std::size_t(end - aim)));
    // With no line feed left, the rest of the text becomes the last piece, so fewer pieces than
    // asked may result.
    if (!nl) break;
    parts.emplace_back(start, std::size_t(nl + 1 - start));
    start = nl + 1;
  }
  if (start < end) parts.emplace_back(start, std::size_t(end - start));
  return parts;
}

Result<std::vector<Event>> parse_transcript(std::string_view text, std::size_t readable_after) {
  // Each line goes through parse_line_into. readable_after is passed to read_transcript unchanged.
  return read_transcript(
      text,
      [](std::string_view line, Padding padding, std::vector<Event>& events) {
        return parse_line_into(line, events, padding);
      },
      readable_after);
}

}  // namespace lum
