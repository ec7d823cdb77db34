/*
 * Compiles the drop clauses of the filter specification into a StreamFilter and applies it while
 * transcript lines are read. read_stream_filter walks the clauses array through read_drop_clause,
 * which skips elements that are not drop clauses; read_predicate maps each predicate's kind to one
 * alternative of the variant. PredicateValue evaluates that alternative against one event and its
 * text. filter_drops tries the clauses in order, and parse_line_filtered builds each event at the
 * end of the list and removes it again when a clause drops it.
 */
#include "parse/prefilter.h"

#include <unicode/utf8.h>

#include <memory>
#include <variant>

#include "base/text.h"
#include "event/event_text.h"
#include "protocol/text.h"

namespace lum {

// These are plain functions so that a MetaFlag predicate can hold a function pointer, chosen by
// flag name when the specification is read.
bool meta_is_sidechain(const EntryMeta& m) { return m.isSidechain; }
bool meta_is_meta(const EntryMeta& m) { return m.isMeta; }
bool meta_is_compact_summary(const EntryMeta& m) { return m.isCompactSummary; }
bool meta_is_visible_in_transcript_only(const EntryMeta& m) { return m.isVisibleInTranscriptOnly; }

namespace {

using simdjson::dom::element;

Result<ClausePredicate> read_predicate(element pred) {
  // The kind is required before anything else; each kind then checks its own members and uses its
  // own error text.
  std::optional<std::string_view> named = optional_str(pred, "kind");
  if (!named) return invalid("predicate missing 'kind'");
  const std::string_view kind = *named;
  if (kind == "KindIs") {
    LUM_TRY_BIND(kinds, read_kind_list(pred, "kinds"));
    return ClausePredicate(KindIs{std::move(kinds)});
  }
  if (kind == "MetaFlag") {
    std::optional<std::string_view> name = optional_str(pred, "flag");
    if (!name) return invalid("MetaFlag missing 'flag'");
    // Only these four flag names are accepted; any other name is an Invalid error.
    if (*name == "is_sidechain") return ClausePredicate(MetaFlag{&meta_is_sidechain});
    if (*name == "is_meta") return ClausePredicate(MetaFlag{&meta_is_meta});
    if (*name == "is_compact_summary") return ClausePredicate(MetaFlag{&meta_is_compact_summary});
    if (*name == "is_visible_in_transcript_only")
      return ClausePredicate(MetaFlag{&meta_is_visible_in_transcript_only});
    return invalid("unknown meta flag: " + std::string(*name));
  }
  // These four kinds raise no error of their own here when their members are absent.
  if (kind == "EntrypointIn") return ClausePredicate(EntrypointIn{read_string_set(pred, "entrypoints")});
  if (kind == "ModelIs") return ClausePredicate(ModelIs{read_string_set(pred, "models")});
  if (kind == "TextEmpty") return ClausePredicate(TextEmpty{flag(pred, "consider_tool_use")});
  if (kind == "TextMatchesAny") {
    std::optional<simdjson::dom::array> groups = array_member(pred, "groups");
    if (!groups) return invalid("TextMatchesAny missing 'groups'");
    // The groups array is compiled into one regex, honouring ignore_case; compile errors are
    // returned unchanged.
    LUM_TRY_BIND(re, compile_groups_regex(*groups, flag(pred, "ignore_case")));
    return ClausePredicate(TextMatchesAny{std::move(re)});
  }
  if (kind == "TextInSet") {
    TextInSet t;
    t.phrases = read_string_set(pred, "phrases");
    // When strip_trailing is absent it stays empty, and normalise_phrase then only trims and
    // lowercases.
    if (auto strip = optional_str(pred, "strip_trailing")) t.strip_trailing = *strip;
    return ClausePredicate(std::move(t));
  }
  if (kind == "WordCountAtMost") {
    std::optional<std::uint64_t> limit = unsigned_member(pred, "n");
    if (!limit) return invalid("WordCountAtMost missing 'n'");
    return ClausePredicate(WordCountAtMost{*limit});
  }
  return invalid("unknown predicate kind: " + std::string(kind));
}

// Whether the predicate holds for the event; `text` is the event's text (event_text).
struct PredicateValue {
  // This holds a reference, so a PredicateValue is built and used within a single filter_drops
  // call and never outlives the event.
  const Event& e;
  EventKind kind;
  std::string_view text;

  bool operator()(const KindIs& p) const { return contains(p.kinds, kind); }
  bool operator()(const MetaFlag& p) const {
    const EntryMeta* m = meta_of(e);
    // An event without metadata never matches, so a negated MetaFlag clause drops it.
    return m && p.flag(*m);
  }
  bool operator()(const EntrypointIn& p) const {
    const EntryMeta* m = meta_of(e);
    // The entrypoint must be set as well as listed.
    return m && m->entrypoint && contains(p.entrypoints, *m->entrypoint);
  }
  bool operator()(const ModelIs& p) const {
    // Only assistant events can match; the kind is tested first, so std::get never throws here.
    return kind == EventKind::Assistant && contains(p.models, std::get<AssistantEvent>(e).model);
  }
  // User events match when their text is blank. Assistant events match when blank and, if
  // consider_tool_use is set, when they also hold no tool-use block. For example, an empty
  // assistant reply with a ToolUseBlock matches without the flag but not with it. Every other kind
  // never matches.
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
    // An empty phrase set never matches, so the text is not normalised.
    if (p.phrases.empty()) return false;
    return contains(p.phrases, normalise_phrase(text, p.strip_trailing));
  }
  // With n of 0, only texts with no words match.
  bool operator()(const WordCountAtMost& p) const { return word_count(text) <= p.n; }
};

}  // namespace

Result<std::optional<DropClause>> read_drop_clause(ClauseCursor& c) {
  for (; c.it != c.end; ++c.it) {
    element clause = *c.it;
    // A clause whose action is absent or not a string compares unequal to "drop" and is skipped.
    if (optional_str(clause, "action") != "drop") continue;
    // The cursor moves past this clause before it is parsed, so the next call resumes after it
    // even when this one returns early.
    ++c.it;
    JsonMember pred = find_member(clause, "predicate");
    if (!pred) return invalid("clause missing 'predicate'");
    LUM_TRY_BIND(p, read_predicate(*pred));
    LUM_TRY_BIND(applies, read_kind_list(clause, "applies_to"));
    return std::optional<DropClause>(DropClause{std::move(applies), std::move(p), flag(clause, "negate")});
  }
  return std::optional<DropClause>();
}

Result<StreamFilter> read_stream_filter(std::string_view spec_json) {
  JsonDocument parsed(spec_json);
  if (!parsed.ok()) return invalid("invalid filter spec json: " + std::string(parsed.error_message()));
  std::optional<simdjson::dom::array> clauses = array_member(parsed.root(), "clauses");
  if (!clauses) return invalid("spec missing 'clauses' array");
  StreamFilter filter;
  ClauseCursor c{clauses->begin(), clauses->end()};
  for (;;) {
    LUM_TRY_BIND(clause, read_drop_clause(c));
    if (!clause) {
      // This is computed once, after the last clause has been read, by running every clause
      // against an empty OtherEvent.
      filter.drops_other = filter_drops(filter, Event(OtherEvent{}));
      return filter;
    }
    filter.clauses.push_back(std::move(*clause));
  }
}

std::string normalise_phrase(std::string_view text, std::string_view strip) {
  std::string_view t = trim_ws(text);
  if (!strip.empty()) {
    // Walks backwards one UTF-8 code point at a time with U8_PREV and stops at the first one not
    // in strip. The strip list is decoded with U8_NEXT on each step. For example, "ok!!" with
    // strip "!?" ends as "ok".
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    // The ICU macros take 32-bit signed offsets.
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
    // The second trim removes white space that stripping exposed, so "ok !" becomes "ok".
    t = trim_ws(t.substr(0, std::size_t(end)));
  }
  return to_lower_full(t);
}

bool filter_drops(const StreamFilter& filter, const Event& e) {
  // With no clauses every event is kept, and its text is never computed.
  if (filter.clauses.empty()) return false;
  EventKind kind = kind_of(e);
  // The event's text is computed once and shared by every clause.
  const EventText text = event_text(e);
  for (const DropClause& c : filter.clauses) {
    if (!c.applies_to.empty() && !contains(c.applies_to, kind)) continue;
    // A predicate without a value (a search that gave up) keeps the entry, negated or not: an entry
    // is dropped only by what is known of it.
    std::optional<bool> p = std::visit<std::optional<bool>>(PredicateValue{e, kind, text.view()}, c.predicate);
    // The clause drops when its value differs from negate: a true value drops when the clause is
    // not negated, and a false value drops when it is.
    if (p && *p != c.negate) return true;
  }
  return false;
}

Result<Ok> parse_line_filtered(std::string_view line, std::vector<Event>& events,
                               const StreamFilter* filter, Padding padding) {
  std::optional<JsonDocument> line_doc;
  auto doc = read_json_object(line, padding, line_doc);
  // A line that yields no object is skipped without error.
  if (!doc) return Ok{};
  if (filter && filter->drops_other) {
    // An entry of any other type always builds, and would be dropped: skip building it.
    auto type = require_str(*doc, "type");
    if (type && *type != "user" && *type != "assistant" && *type != "system" && *type != "mode" &&
        *type != "permission-mode")
      return Ok{};
  }
  auto built = parse_event_into(*doc, events);  // in place at the end of the list
  // A build error is returned as it is.
  if (!built) return built;
  // events.back() is the entry just built, so a dropped entry leaves the list as it was before
  // this line.
  if (filter && filter_drops(*filter, events.back())) events.pop_back();
  return Ok{};
}

}  // namespace lum
