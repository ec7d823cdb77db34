// The review member of a mining specification: regular-expression and structured finding formats
// and the set of surfaces (text provenances) to scan, with the helpers that turn a match's capture
// groups into finding fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "base/string_set.h"
#include "protocol/regex.h"

namespace lum {

struct RegexFormat {
  std::string name;
  Regex pattern;
  std::optional<std::uint64_t> file_group;
  std::optional<std::uint64_t> line_start_group;
  std::optional<std::uint64_t> line_end_group;
  std::vector<std::uint64_t> comment_groups;
  std::string join = " ";
};

struct StructuredFormat {
  std::string name;
  std::vector<std::string> file_keys;
  std::vector<std::string> line_keys;
  std::vector<std::string> comment_keys;
  std::vector<std::string> fix_keys;
  std::vector<std::string> finding_keys;
};

struct ReviewSpec {
  std::vector<RegexFormat> regex_formats;
  std::vector<StructuredFormat> structured_formats;
  StringSet surfaces;
};

Result<ReviewSpec> parse_review_spec(simdjson::dom::element value);
Result<RegexFormat> read_regex_format(simdjson::dom::element value);
Result<StructuredFormat> read_structured_format(simdjson::dom::element value);

// The bytes of capture group `group` of a match, as a view into `text` (groups[0] is the whole match;
// `groups` holds one slot per group, absent for a group that took no part); none when no number is
// given or it is beyond the slots.
std::optional<std::string_view> capture_group_text(std::string_view text,
                                                   const std::vector<std::optional<RegexMatch>>& groups,
                                                   std::optional<std::uint64_t> group);
// The trimmed text read as [+-]digits in the signed 64-bit range; none otherwise.
std::optional<std::int64_t> parse_trimmed_i64(std::string_view text);

}  // namespace lum
