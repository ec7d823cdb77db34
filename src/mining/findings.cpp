/*
 * Reads review findings out of a text in two ways. collect_regex_findings runs each format's
 * pattern and turns each match's capture groups into a Finding through capture_finding.
 * collect_structured_findings walks a parsed JSON document: structured_items picks the candidate
 * elements, and read_structured_finding reads each one through first_of_keys and json_value_text.
 * Line values, read by read_line_value and read_line_text, are the only source of errors, and the
 * first error ends the collection.
 */
#include "mining/findings.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "base/decimal.h"
#include "base/json_members.h"
#include "base/text.h"

namespace lum {
namespace {

// With cut "x" and a reason r, the message is "invalid line x: r".
std::string invalid_line(std::string_view cut, std::string_view reason) {
  std::string message = "invalid line ";
  message.append(cut).append(": ").append(reason);
  return message;
}

// The line range of a line value (a string): "a-b" split at its first "-", or one line number.
Result<Ok> read_line_text(std::string_view s, Finding& finding) {
  if (std::size_t dash = s.find('-'); dash != std::string_view::npos) {
    std::string_view a = s.substr(0, dash);
    std::string_view b = s.substr(dash + 1);
    auto start = read_decimal_i64(trim_ws(a));
    if (!start) return invalid(invalid_line(a, start.error().text));
    auto end = read_decimal_i64(trim_ws(b));
    if (!end) return invalid(invalid_line(b, end.error().text));
    finding.line_start = *start;
    finding.line_end = *end;
    return Ok{};
  }
  std::string_view t = trim_ws(s);
  if (!all_ascii_digits(t)) return Ok{};  // empty, or not a line number: no error either
  auto line = read_decimal_i64(t);
  if (!line) return invalid(invalid_line(s, line.error().text));  // digits only: too large
  finding.line_start = finding.line_end = *line;
  return Ok{};
}

// The lines of a structured finding from the first present line key's value.
Result<Ok> read_line_value(simdjson::dom::element v, Finding& finding) {
  switch (v.type()) {
    case simdjson::dom::element_type::INT64:
      // A single integer line sets both ends of the range to the same value.
      finding.line_start = finding.line_end = v.get_int64().value_unsafe();
      return Ok{};
    case simdjson::dom::element_type::UINT64: {
      // The reader keeps integers up to the signed maximum as signed ones; this one is above it.
      std::uint64_t u = v.get_uint64().value_unsafe();
      // Values of 2^63 and above are rejected instead of being cast to a negative line.
      if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return invalid("line value out of i64 range");
      }
      finding.line_start = finding.line_end = static_cast<std::int64_t>(u);
      return Ok{};
    }
    case simdjson::dom::element_type::STRING:
      return read_line_text(v.get_string().value_unsafe(), finding);
    default:
      return Ok{};  // floating values, booleans, arrays and objects carry no lines
  }
}

void append_elements(simdjson::dom::array array, std::vector<simdjson::dom::element>& items) {
  for (simdjson::dom::element e : array) items.push_back(e);
}

}  // namespace

std::vector<NamedFinding> collect_regex_findings(const std::vector<RegexFormat>& formats, std::string_view text,
                                                 Utf8 utf8) {
  std::vector<NamedFinding> out;
  std::vector<std::optional<RegexMatch>> groups;
  for (const RegexFormat& format : formats) {
    // One slot per group of the pattern, reused by every match of this format.
    groups.assign(std::size_t{format.pattern.capture_count()} + 1, std::nullopt);
    RegexMatches matches(format.pattern, text, utf8);
    while (matches.next(groups.data(), groups.size())) {
      // Reserves on the first match only, so a text with no matches allocates nothing.
      if (out.capacity() == 0) out.reserve(4);
      out.emplace_back(format.name, capture_finding(format, text, groups));
    }
  }
  return out;
}

Finding capture_finding(const RegexFormat& format, std::string_view text,
                        const std::vector<std::optional<RegexMatch>>& groups) {
  Finding finding;
  if (auto s = capture_group_text(text, groups, format.file_group)) finding.file = std::string(*s);
  // A missing or non-participating group leaves that end of the range unset.
  if (auto s = capture_group_text(text, groups, format.line_start_group)) finding.line_start = parse_trimmed_i64(*s);
  if (auto s = capture_group_text(text, groups, format.line_end_group)) finding.line_end = parse_trimmed_i64(*s);
  // Absent or whitespace-only pieces are skipped and the join goes only between kept pieces: " a
  // ", "" and "b" joined by "; " give "a; b".
  bool first = true;
  for (std::uint64_t group : format.comment_groups) {
    std::optional<std::string_view> piece = capture_group_text(text, groups, group);
    if (!piece) continue;
    std::string_view trimmed = trim_ws(*piece);
    if (trimmed.empty()) continue;
    if (!first) finding.comment.append(format.join);
    finding.comment.append(trimmed);
    first = false;
  }
  return finding;
}

Result<std::vector<NamedFinding>> collect_structured_findings(
    simdjson::dom::element root, const std::vector<StructuredFormat>& formats) {
  std::vector<NamedFinding> out;
  for (const StructuredFormat& format : formats) {
    for (simdjson::dom::element item : structured_items(root, format)) {
      // The first read error returns at once, discarding every finding collected so far; items
      // that yield no finding are skipped.
      LUM_TRY_BIND(finding, read_structured_finding(item, format));
      if (finding) out.emplace_back(format.name, std::move(*finding));
    }
  }
  return out;
}

std::vector<simdjson::dom::element> structured_items(simdjson::dom::element root, const StructuredFormat& format) {
  std::vector<simdjson::dom::element> items;
  simdjson::dom::array array;
  // A root array supplies all its elements as items without consulting any key of the format.
  if (root.get_array().get(array) == simdjson::SUCCESS) {
    append_elements(array, items);
    return items;
  }
  simdjson::dom::element current = root;
  simdjson::dom::object object;
  if (current.get_object().get(object) != simdjson::SUCCESS) return items;
  for (;;) {
    // Only the first present finding key counts, array or not.
    if (auto found = first_of_keys(current, format.finding_keys);
        found && found->get_array().get(array) == simdjson::SUCCESS) {
      append_elements(array, items);
      return items;
    }
    // The nested "result" object, at any depth.
    simdjson::dom::element result;
    // Descends through nested "result" objects, so with finding key "findings", {"result":
    // {"result": {"findings": [...]}}} reaches the inner array after two steps.
    if (object.at_key("result").get(result) == simdjson::SUCCESS &&
        result.get_object().get(object) == simdjson::SUCCESS) {
      current = result;
      continue;
    }
    // Reached only when neither a finding array nor a nested result applies; every array under a
    // key such as "confirmed" or "confirmed_bugs" contributes, in member order.
    for (simdjson::dom::key_value_pair member : object) {
      if (member.key.starts_with("confirmed") && member.value.get_array().get(array) == simdjson::SUCCESS) {
        append_elements(array, items);
      }
    }
    return items;
  }
}

Result<std::optional<Finding>> read_structured_finding(simdjson::dom::element item,
                                                       const StructuredFormat& format) {
  // Non-object items and items without a present comment key yield no finding and no error.
  if (!item.is_object()) return std::optional<Finding>();
  std::optional<simdjson::dom::element> comment = first_of_keys(item, format.comment_keys);
  if (!comment) return std::optional<Finding>();
  Finding finding;
  // A bad line value returns its error before the file and comment are read.
  if (auto line = first_of_keys(item, format.line_keys)) LUM_TRY(read_line_value(*line, finding));
  if (auto file = first_of_keys(item, format.file_keys)) finding.file = json_value_text(*file);
  finding.comment = json_value_text(*comment);
  // The fix text follows the comment after one space: comment "x" and fix "y" give "x y".
  if (auto fix = first_of_keys(item, format.fix_keys)) {
    finding.comment.push_back(' ');
    finding.comment.append(json_value_text(*fix));
  }
  return std::optional<Finding>(std::move(finding));
}

std::optional<simdjson::dom::element> first_of_keys(simdjson::dom::element value, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    // A null member is passed over, so the search moves on to the next key.
    if (auto member = find_member(value, key); member && !member->is_null()) return member;
  }
  return std::nullopt;
}

std::string json_value_text(simdjson::dom::element value) {
  switch (value.type()) {
    case simdjson::dom::element_type::STRING:
      return std::string(value.get_string().value_unsafe());
    case simdjson::dom::element_type::BOOL:
      return value.get_bool().value_unsafe() ? "True" : "False";
    case simdjson::dom::element_type::INT64:
      return std::to_string(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return std::to_string(value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: {
      // Fixed notation with the shortest digits that read back as the same double; the longest such
      // text (the smallest subnormal) has 327 characters.
      char buf[512];
      // Fixed format with no precision gives the shortest round-trip digits; a conversion failure
      // yields an empty text.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get_double().value_unsafe(), std::chars_format::fixed);
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    case simdjson::dom::element_type::ARRAY:
    case simdjson::dom::element_type::OBJECT:
      // Arrays and objects are rendered as minified JSON.
      return simdjson::minify(value);
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return std::string();  // null never reaches here: first_of_keys passes over it
}

}  // namespace lum
