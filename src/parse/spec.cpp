/*
 * Reads event-kind lists and the groups pattern from parsed JSON values. KindCursor and
 * GroupCursor each hold a position in an array, and each call moves it past the element it used,
 * so callers loop until nullopt. read_kind_list gathers kinds until the end or the first unknown
 * name. groups_pattern_text joins the group pieces, and compile_groups_regex compiles them,
 * quoting the text with quoted_literal in its error.
 */
#include "parse/spec.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace lum {

std::optional<EventKind> kind_from_name(std::string_view name) {
  // Tries kind codes 0 to 4 in turn against event_kind_name; the first equal name wins.
  for (int i = 0; i < 5; ++i)
    if (name == event_kind_name(static_cast<EventKind>(i))) return static_cast<EventKind>(i);
  return std::nullopt;
}

Result<std::optional<EventKind>> parse_kind_item(KindCursor& c) {
  for (; c.it != c.end; ++c.it) {
    std::string_view s;
    if ((*c.it).get_string().get(s) != simdjson::SUCCESS) continue;
    // Steps past the string before returning, so the next call resumes after it, even after an
    // unknown name.
    ++c.it;
    if (auto k = kind_from_name(s)) return std::optional<EventKind>(*k);
    return invalid("unknown event kind: " + std::string(s));
  }
  return std::optional<EventKind>();
}

Result<KindList> read_kind_list(simdjson::dom::element value, std::string_view key) {
  KindList out;
  std::optional<simdjson::dom::array> arr = array_member(value, key);
  if (!arr) return out;
  KindCursor c{arr->begin(), arr->end()};
  for (;;) {
    LUM_TRY_BIND(item, parse_kind_item(c));
    // nullopt from the cursor means the array is used up.
    if (!item) return out;
    out.push_back(*item);
  }
}

std::optional<std::string> group_pattern(GroupCursor& c) {
  for (; c.it != c.end; ++c.it) {
    simdjson::dom::array group;
    if ((*c.it).get_array().get(group) != simdjson::SUCCESS) continue;
    std::string_view fragment;
    // An element with no second item, or a non-string one, is skipped like a non-array.
    if (group.at(1).get_string().get(fragment) != simdjson::SUCCESS) continue;
    ++c.it;
    std::string piece = "(?:";
    piece += fragment;
    piece += ')';
    return piece;
  }
  return std::nullopt;
}

std::string groups_pattern_text(simdjson::dom::array groups, bool ignore_case) {
  // One "(?i)" in front makes the whole alternation caseless.
  std::string text = ignore_case ? "(?i)" : "";
  GroupCursor c{groups.begin(), groups.end()};
  bool first = true;
  while (auto piece = group_pattern(c)) {
    // For example, fragments "a" and "b" give "(?:a)|(?:b)". With no usable group the text is
    // empty, or just "(?i)".
    if (!first) text += '|';
    first = false;
    text += *piece;
  }
  return text;
}

Result<Regex> compile_groups_regex(simdjson::dom::array groups, bool ignore_case) {
  std::string text = groups_pattern_text(groups, ignore_case);
  auto re = Regex::compile(text);
  // Errors other than Invalid are passed on unchanged, without the pattern text.
  if (!re && re.error().kind != Error::Kind::Invalid) return unexpected(std::move(re).error());  // out of memory
  if (!re) return invalid("invalid regex " + quoted_literal(text) + ": " + re.error().text);
  return std::move(re).value();
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  std::int32_t i = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    // U8_NEXT advances i past one sequence and sets c negative when the bytes are ill-formed.
    U8_NEXT(p, i, n, c);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    bool printable = c >= 0;
    if (printable) {
      switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE: printable = false; break;
        case U_SPACE_SEPARATOR: printable = c == ' '; break;  // only the plain space prints as itself
        default: break;
      }
    }
    if (printable) {
      // Printable characters keep their original UTF-8 bytes.
      out.append(text.data() + start, std::size_t(i - start));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c >= 0 ? unsigned(c) : 0xFFFDu);
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace lum
