/*
 * Parses the review member of a mining specification: regex formats become compiled patterns,
 * structured formats become key lists, and surfaces becomes a string set. Formats are read in
 * array order, and the first format that fails stops the whole parse. It also provides the helpers
 * that turn a match's capture groups into finding text and line numbers.
 */
#include "mining/review_spec.h"

#include <utility>

#include "base/decimal.h"
#include "base/text.h"
#include "base/json_members.h"
#include "mining/confidence.h"
#include "parse/spec.h"

namespace lum {
namespace {

// A group number that is absent, or not read as unsigned, stays none, so that finding field is
// left empty.
std::optional<std::uint64_t> optional_group(simdjson::dom::element object, std::string_view key) {
  return unsigned_member(object, key);
}

}  // namespace

Result<RegexFormat> read_regex_format(simdjson::dom::element value) {
  LUM_TRY_BIND(name, read_conf_string(value, "name"));
  LUM_TRY_BIND(groups, read_conf_groups(value));
  std::string text;
  // Inline flags go before the pattern, multiline first: with both flags set, the text begins
  // "(?m)(?i)".
  if (flag(value, "multiline")) text += "(?m)";
  if (flag(value, "ignore_case")) text += "(?i)";
  text += groups_pattern_text(groups, false);
  auto pattern = Regex::compile(text);
  // Compile errors of any other kind pass through unchanged. Invalid ones are rewritten to quote
  // the full text, flags included.
  if (!pattern && pattern.error().kind != Error::Kind::Invalid) return unexpected(std::move(pattern).error());
  if (!pattern) return invalid("invalid review regex " + quoted_literal(text) + ": " + pattern.error().text);
  // The four empty braces are the three group numbers and comment_groups, all filled below; join
  // starts as one space.
  RegexFormat f{std::move(name), std::move(*pattern), {}, {}, {}, {}, " "};
  f.file_group = optional_group(value, "file_group");
  f.line_start_group = optional_group(value, "line_start_group");
  f.line_end_group = optional_group(value, "line_end_group");
  if (auto a = array_member(value, "comment_groups")) {
    // Elements that unsigned_value cannot read are skipped and the order of the rest is kept.
    // Group numbers are not range-checked here; capture_group_text yields none for those out of
    // range.
    for (simdjson::dom::element e : *a)
      if (auto g = unsigned_value(e)) f.comment_groups.push_back(*g);
  }
  if (auto join = optional_str(value, "join")) f.join = std::string(*join);
  return f;
}

// Only name is required; each key list is whatever read_string_list yields for its key.
Result<StructuredFormat> read_structured_format(simdjson::dom::element value) {
  StructuredFormat f;
  LUM_TRY_BIND(name, read_conf_string(value, "name"));
  f.name = std::move(name);
  f.file_keys = read_string_list(value, "file_keys");
  f.line_keys = read_string_list(value, "line_keys");
  f.comment_keys = read_string_list(value, "comment_keys");
  f.fix_keys = read_string_list(value, "fix_keys");
  f.finding_keys = read_string_list(value, "finding_keys");
  return f;
}

Result<ReviewSpec> parse_review_spec(simdjson::dom::element value) {
  ReviewSpec spec;
  // An absent array leaves its list empty. The review_comment detector does nothing when both
  // lists are empty.
  if (auto a = array_member(value, "regex_formats")) {
    for (simdjson::dom::element e : *a) {
      LUM_TRY_BIND(format, read_regex_format(e));
      spec.regex_formats.push_back(std::move(format));
    }
  }
  if (auto a = array_member(value, "structured_formats")) {
    for (simdjson::dom::element e : *a) {
      LUM_TRY_BIND(format, read_structured_format(e));
      spec.structured_formats.push_back(std::move(format));
    }
  }
  spec.surfaces = read_string_set(value, "surfaces");
  return spec;
}

std::optional<std::string_view> capture_group_text(std::string_view text,
                                                   const std::vector<std::optional<RegexMatch>>& groups,
                                                   std::optional<std::uint64_t> group) {
  // Out-of-range numbers yield none rather than failing. For example, with three slots (the whole
  // match and two groups), group 3 gives none.
  if (!group || *group >= groups.size()) return std::nullopt;
  const std::optional<RegexMatch>& m = groups[*group];
  if (!m) return std::nullopt;
  // The view points into text, so it is valid only as long as text is.
  return text.substr(m->start, m->end - m->start);
}

std::optional<std::int64_t> parse_trimmed_i64(std::string_view text) {
  // White space around the number is trimmed first, so " 42\n" reads as 42.
  auto v = read_decimal_i64(trim_ws(text));
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace lum
