// The stream prefilter: drop clauses compiled from the filter specification, and the filtered line
// reader that parses one transcript line and keeps its event unless a clause drops it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "base/text.h"
#include "event/records.h"
#include "event/reader.h"
#include "protocol/regex.h"
#include "parse/spec.h"

namespace lum {

using MetaAccessor = bool (*)(const EntryMeta&);
bool meta_is_sidechain(const EntryMeta& m);
bool meta_is_meta(const EntryMeta& m);
bool meta_is_compact_summary(const EntryMeta& m);
bool meta_is_visible_in_transcript_only(const EntryMeta& m);

struct KindIs {
  KindList kinds;
};
struct MetaFlag {
  MetaAccessor flag;
};
struct EntrypointIn {
  StringSet entrypoints;
};
struct ModelIs {
  StringSet models;
};
struct TextEmpty {
  bool consider_tool_use = false;
};
struct TextMatchesAny {
  Regex pattern;
};
struct TextInSet {
  std::string strip_trailing;
  StringSet phrases;
};
struct WordCountAtMost {
  std::uint64_t n = 0;
};
using ClausePredicate = std::variant<KindIs, MetaFlag, EntrypointIn, ModelIs, TextEmpty,
                                     TextMatchesAny, TextInSet, WordCountAtMost>;

struct DropClause {
  KindList applies_to;  // empty: every kind
  ClausePredicate predicate;
  bool negate = false;
};

// Immutable once built; shared by the tasks of one stream.
struct StreamFilter {
  std::vector<DropClause> clauses;
  // Whether the clauses drop every "other" entry: for that kind no clause looks at anything but
  // the kind (no metadata, empty text), so the answer is the same for all of them.
  bool drops_other = false;
};

// Walks the "clauses" array: skips elements that are not "drop" clauses, then yields the next
// compiled clause, the end (nullopt), or an Invalid error.
struct ClauseCursor {
  simdjson::dom::array::iterator it, end;
};
Result<std::optional<DropClause>> read_drop_clause(ClauseCursor& c);

// The whole specification text: "invalid filter spec json: {}", "spec missing 'clauses' array",
// or the first clause error.
Result<StreamFilter> read_stream_filter(std::string_view spec_json);

// Parses one line (without its line feed) and appends its event unless the filter drops it. Blank,
// non-JSON and non-object lines are skipped; an object that is not an entry is an error. Without a
// filter this is the plain line reader. `padding` tells whether the bytes after the line may be read
// by the JSON reader (then the line is parsed in place).
Result<Ok> parse_line_filtered(std::string_view line, std::vector<Event>& events,
                               const StreamFilter* filter, Padding padding = Padding::None);

// Whether the filter drops the event (the clauses in order; the first that drops decides). A
// TextMatchesAny clause whose search gives up (protocol/regex.h) decides nothing: it never drops.
bool filter_drops(const StreamFilter& filter, const Event& e);

// The TextInSet normalisation: trim, strip trailing characters of `strip`, trim, lowercase.
std::string normalise_phrase(std::string_view text, std::string_view strip);

}  // namespace lum
