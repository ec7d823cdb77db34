#include "parse/prefilter.h"

#include <unicode/utf8.h>

#include <memory>
#include <variant>

#include "base/text.h"
#include "event/event_text.h"
#include "protocol/text.h"

namespace lum {

bool meta_is_sidechain(const EntryMeta& m) { return m.isSidechain; }
bool meta_is_meta(const EntryMeta& m) { return m.isMeta; }
bool meta_is_compact_summary(const EntryMeta& m) { return m.isCompactSummary; }
bool meta_is_visible_in_transcript_only(const EntryMeta& m) { return m.isVisibleInTranscriptOnly; }

namespace {

using simdjson::SUCCESS;
using simdjson::dom::element;
using simdjson::dom::object;

bool member_is_true(object o, std::string_view key) {
  bool b = false;
  return o.at_key(key).get_bool().get(b) == SUCCESS && b;
}

Expected<ClausePredicate, std::string> read_predicate(element pred_value) {
  object pred;
  std::string_view kind;
  if (pred_value.get_object().get(pred) != SUCCESS || pred.at_key("kind").get_string().get(kind) != SUCCESS)
    return unexpected(std::string("predicate missing 'kind'"));
  if (kind == "KindIs") {
    auto kinds = read_kind_list(pred_value, "kinds");
    if (!kinds) return unexpected(std::move(kinds).error());
    return ClausePredicate(KindIs{std::move(kinds).value()});
  }
  if (kind == "MetaFlag") {
    std::string_view flag;
    if (pred.at_key("flag").get_string().get(flag) != SUCCESS)
      return unexpected(std::string("MetaFlag missing 'flag'"));
    if (flag == "is_sidechain") return ClausePredicate(MetaFlag{&meta_is_sidechain});
    if (flag == "is_meta") return ClausePredicate(MetaFlag{&meta_is_meta});
    if (flag == "is_compact_summary") return ClausePredicate(MetaFlag{&meta_is_compact_summary});
    if (flag == "is_visible_in_transcript_only")
      return ClausePredicate(MetaFlag{&meta_is_visible_in_transcript_only});
    return unexpected("unknown meta flag: " + std::string(flag));
  }
  if (kind == "EntrypointIn") return ClausePredicate(EntrypointIn{read_string_set(pred_value, "entrypoints")});
  if (kind == "ModelIs") return ClausePredicate(ModelIs{read_string_set(pred_value, "models")});
  if (kind == "TextEmpty") return ClausePredicate(TextEmpty{member_is_true(pred, "consider_tool_use")});
  if (kind == "TextMatchesAny") {
    simdjson::dom::array groups;
    if (pred.at_key("groups").get_array().get(groups) != SUCCESS)
      return unexpected(std::string("TextMatchesAny missing 'groups'"));
    auto re = compile_groups_regex(groups, member_is_true(pred, "ignore_case"));
    if (!re) return unexpected(std::move(re).error());
    return ClausePredicate(TextMatchesAny{std::move(re).value()});
  }
  if (kind == "TextInSet") {
    TextInSet t;
    t.phrases = read_string_set(pred_value, "phrases");
    std::string_view strip;
    if (pred.at_key("strip_trailing").get_string().get(strip) == SUCCESS) t.strip_trailing = strip;
    return ClausePredicate(std::move(t));
  }
  if (kind == "WordCountAtMost") {
    element n;
    std::uint64_t limit = 0;
    bool ok = pred.at_key("n").get(n) == SUCCESS;
    if (ok) {
      if (n.type() == simdjson::dom::element_type::INT64)
        ok = n.get_int64().value_unsafe() >= 0 && (limit = std::uint64_t(n.get_int64().value_unsafe()), true);
      else if (n.type() == simdjson::dom::element_type::UINT64)
        limit = n.get_uint64().value_unsafe();
      else
        ok = false;
    }
    if (!ok) return unexpected(std::string("WordCountAtMost missing 'n'"));
    return ClausePredicate(WordCountAtMost{limit});
  }
  return unexpected("unknown predicate kind: " + std::string(kind));
}

// Whether the predicate holds for the event; `text` is the event's text (event_text).
struct PredicateValue {
  const Event& e;
  EventKind kind;
  std::string_view text;

  bool operator()(const KindIs& p) const { return contains(p.kinds, kind); }
  bool operator()(const MetaFlag& p) const {
    const EntryMeta* m = meta_of(e);
    return m && p.flag(*m);
  }
  bool operator()(const EntrypointIn& p) const {
    const EntryMeta* m = meta_of(e);
    return m && m->entrypoint && contains(p.entrypoints, *m->entrypoint);
  }
  bool operator()(const ModelIs& p) const {
    return kind == EventKind::Assistant && contains(p.models, std::get<AssistantEvent>(e).model);
  }
  bool operator()(const TextEmpty& p) const {
    if (kind == EventKind::User) return trim_ws(text).empty();
    if (kind != EventKind::Assistant) return false;
    if (!trim_ws(text).empty()) return false;
    if (!p.consider_tool_use) return true;
    for (const ContentBlock& b : std::get<AssistantEvent>(e).blocks)
      if (std::holds_alternative<ToolUseBlock>(b)) return false;
    return true;
  }
  // None when the search gives up (a catastrophic pattern): the clause then decides nothing.
  std::optional<bool> operator()(const TextMatchesAny& p) const { return p.pattern.decides_match(text); }
  bool operator()(const TextInSet& p) const {
    if (p.phrases.empty()) return false;
    return contains(p.phrases, normalise_phrase(text, p.strip_trailing));
  }
  bool operator()(const WordCountAtMost& p) const { return word_count(text) <= p.n; }
};

}  // namespace

Expected<std::optional<DropClause>, std::string> read_drop_clause(ClauseCursor& c) {
  for (; c.it != c.end; ++c.it) {
    element clause_value = *c.it;
    object clause;
    std::string_view action;
    if (clause_value.get_object().get(clause) != SUCCESS ||
        clause.at_key("action").get_string().get(action) != SUCCESS || action != "drop")
      continue;
    ++c.it;
    element pred;
    if (clause.at_key("predicate").get(pred) != SUCCESS)
      return unexpected(std::string("clause missing 'predicate'"));
    auto p = read_predicate(pred);
    if (!p) return unexpected(std::move(p).error());
    auto applies = read_kind_list(clause_value, "applies_to");
    if (!applies) return unexpected(std::move(applies).error());
    return std::optional<DropClause>(
        DropClause{std::move(applies).value(), std::move(p).value(), member_is_true(clause, "negate")});
  }
  return std::optional<DropClause>();
}

Expected<StreamFilter, std::string> read_stream_filter(std::string_view spec_json) {
  JsonDocument parsed(spec_json);
  if (!parsed.ok()) return unexpected("invalid filter spec json: " + std::string(parsed.error_message()));
  element doc = parsed.root();
  simdjson::dom::array clauses;
  if (doc.type() != simdjson::dom::element_type::OBJECT ||
      doc.at_key("clauses").get_array().get(clauses) != SUCCESS)
    return unexpected(std::string("spec missing 'clauses' array"));
  StreamFilter filter;
  ClauseCursor c{clauses.begin(), clauses.end()};
  for (;;) {
    auto clause = read_drop_clause(c);
    if (!clause) return unexpected(std::move(clause).error());
    if (!*clause) {
      filter.drops_other = filter_drops(filter, Event(OtherEvent{}));
      return filter;
    }
    filter.clauses.push_back(std::move(**clause));
  }
}

std::string normalise_phrase(std::string_view text, std::string_view strip) {
  std::string_view t = trim_ws(text);
  if (!strip.empty()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    std::int32_t end = static_cast<std::int32_t>(t.size());
    while (end > 0) {
      std::int32_t at = end;
      UChar32 c;
      U8_PREV(p, 0, at, c);
      bool listed = false;
      const auto* sp = reinterpret_cast<const std::uint8_t*>(strip.data());
      const auto sn = static_cast<std::int32_t>(strip.size());
      for (std::int32_t j = 0; j < sn && !listed;) {
        UChar32 d;
        U8_NEXT(sp, j, sn, d);
        listed = d == c;
      }
      if (!listed) break;
      end = at;
    }
    t = trim_ws(t.substr(0, std::size_t(end)));
  }
  return to_lower_full(t);
}

bool filter_drops(const StreamFilter& filter, const Event& e) {
  if (filter.clauses.empty()) return false;
  EventKind kind = kind_of(e);
  const EventText text = event_text(e);
  for (const DropClause& c : filter.clauses) {
    if (!c.applies_to.empty() && !contains(c.applies_to, kind)) continue;
    // A predicate without a value (a search that gave up) keeps the entry, negated or not: an entry
    // is dropped only by what is known of it.
    std::optional<bool> p = std::visit<std::optional<bool>>(PredicateValue{e, kind, text.view()}, c.predicate);
    if (p && *p != c.negate) return true;
  }
  return false;
}

ParseResult<Ok> parse_line_filtered(std::string_view line, std::vector<Event>& events,
                                    const StreamFilter* filter, Padding padding) {
  std::optional<JsonDocument> line_doc;
  auto doc = read_json_object(line, padding, line_doc);
  if (!doc) return Ok{};
  if (filter && filter->drops_other) {
    // An entry of any other type always builds, and would be dropped: skip building it.
    auto type = require_str(*doc, "type");
    if (type && *type != "user" && *type != "assistant" && *type != "system" && *type != "mode" &&
        *type != "permission-mode")
      return Ok{};
  }
  auto built = parse_event_into(*doc, events);  // in place at the end of the list
  if (!built) return built;
  if (filter && filter_drops(*filter, events.back())) events.pop_back();
  return Ok{};
}

}  // namespace lum
