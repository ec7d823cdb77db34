// Review findings: remarks about code (a comment, an optional file, an optional line range) read out
// of one source text by the review formats of a mining specification. Regex formats take the fields
// from a match's capture groups; structured formats read them out of a parsed JSON document by lists
// of candidate member names.
//
// Nothing here keeps state between calls. Every function only reads its inputs; the texts of a result
// are new copies, while the values that structured_items and first_of_keys return are borrowed from
// the document and stay valid as long as it does. Regex findings never fail; structured findings fail
// with "line value out of i64 range" or "invalid line {}: {}" for a malformed line value.
//
// A member of a JSON object counts as present when the object has it and its value is not null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "mining/review_spec.h"
#include "protocol/regex.h"

namespace lum {

struct Finding {
  std::optional<std::int64_t> line_start;
  std::optional<std::int64_t> line_end;
  std::string comment;  // possibly empty
  std::optional<std::string> file;
};

// A finding with a copy of the name of the format that produced it.
using NamedFinding = std::pair<std::string, Finding>;

// The findings of every regex format over `text`: all matches of the first format, left to right,
// then all of the second, and so on. Nothing is merged. A text not known to be well-formed UTF-8 is
// checked once per format, and has no findings when it is not.
std::vector<NamedFinding> collect_regex_findings(const std::vector<RegexFormat>& formats, std::string_view text,
                                                 Utf8 utf8 = Utf8::Unchecked);

// The finding of one match of `format`'s pattern over `text`: `groups` holds the match's capture
// groups (groups[0] the whole match, absent for a group that took no part).
Finding capture_finding(const RegexFormat& format, std::string_view text,
                        const std::vector<std::optional<RegexMatch>>& groups);

// The findings of every structured format over a document's root, format by format; the first
// (Invalid) error drops every finding collected before it.
Result<std::vector<NamedFinding>> collect_structured_findings(
    simdjson::dom::element root, const std::vector<StructuredFormat>& formats);

// The candidate items of `root`: the elements of a root array; else, in a root object, the array
// under the first present finding key, or the items of its nested "result" object, or the elements
// of its arrays under keys beginning with "confirmed". Scalars have no items.
std::vector<simdjson::dom::element> structured_items(simdjson::dom::element root, const StructuredFormat& format);

// The finding of one item: none when the item is no object or has no present comment key.
Result<std::optional<Finding>> read_structured_finding(simdjson::dom::element item,
                                                       const StructuredFormat& format);

// The value of the first present key of `keys` in `value`; none when no key is present or `value` is
// no object.
std::optional<simdjson::dom::element> first_of_keys(simdjson::dom::element value, const std::vector<std::string>& keys);

// The display text of a JSON value that is not null: a string unchanged, "True"/"False", integers in
// decimal, floating values as the shortest text that reads back the same in positional notation
// (never an exponent, no fraction when integral), arrays and objects as compact JSON.
std::string json_value_text(simdjson::dom::element value);

}  // namespace lum
