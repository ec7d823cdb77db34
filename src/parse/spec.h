// Readers shared by every JSON specification beyond the member readers of base/json_members.h:
// entry-kind lists and the groups pattern. Pure functions of a parsed JSON value; their errors are
// Invalid (ValueError).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "base/json_members.h"
#include "event/records.h"
#include "protocol/regex.h"

namespace lum {

// EventKind codes in input order, duplicates kept.
using KindList = std::vector<EventKind>;

inline bool contains(const KindList& l, EventKind k) {
  for (EventKind x : l)
    if (x == k) return true;
  return false;
}

// The kind code of a kind name ("user" ... "other"), or nullopt.
std::optional<EventKind> kind_from_name(std::string_view name);

// Walks an array: skips non-strings, yields the next kind code, the end (nullopt), or the error
// "unknown event kind: {}".
struct KindCursor {
  simdjson::dom::array::iterator it, end;
};
Result<std::optional<EventKind>> parse_kind_item(KindCursor& c);
// The kind list under `key`; empty when `value` is not an object or the member is not an array.
Result<KindList> read_kind_list(simdjson::dom::element value, std::string_view key);

// Walks a groups array: yields "(?:{fragment})" for the next element that is an array whose second
// item is a string; nullopt at the end.
struct GroupCursor {
  simdjson::dom::array::iterator it, end;
};
std::optional<std::string> group_pattern(GroupCursor& c);

// The joined pattern text of a groups array ("|" between pieces, "(?i)" in front when asked).
std::string groups_pattern_text(simdjson::dom::array groups, bool ignore_case);
// The text as a double-quoted literal: backslash, double quote, tab, line feed, carriage return and
// NUL as backslash escapes, other non-printable characters as \u{hex}.
std::string quoted_literal(std::string_view text);

// The compiled groups pattern, or "invalid regex {quoted pattern}: {engine message}", or OutOfMemory
// when the compile finds no memory.
Result<Regex> compile_groups_regex(simdjson::dom::array groups, bool ignore_case);

}  // namespace lum
