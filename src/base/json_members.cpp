/*
 * Each out-of-line member reader first finds the member with find_member, then applies the value
 * rule for its kind. So an absent member and one of the wrong kind give the same result: nullopt,
 * MissingField, or a skipped element.
 */
#include "base/json_members.h"

namespace lum {

std::optional<simdjson::dom::array> array_member(JsonElement value, std::string_view key) {
  auto m = find_member(value, key);
  simdjson::dom::array a;
  // A member that exists but is not an array gives nullopt, like an absent one.
  if (m && m->get_array().get(a) == simdjson::SUCCESS) return a;
  return std::nullopt;
}

std::optional<double> number_member(JsonElement value, std::string_view key) {
  auto m = find_member(value, key);
  return m ? number_value(*m) : std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(JsonElement value, std::string_view key) {
  auto m = find_member(value, key);
  return m ? unsigned_value(*m) : std::nullopt;
}

std::optional<std::int64_t> int64_member(JsonElement value, std::string_view key) {
  auto m = find_member(value, key);
  return m ? int64_value(*m) : std::nullopt;
}

Result<double> require_number(JsonElement value, std::string_view key) {
  if (auto n = number_member(value, key)) return *n;
  return missing_field(key);
}

Result<bool> require_bool(JsonElement value, std::string_view key) {
  // bool_of takes the JsonMember as found, so absent and non-boolean members fall through together
  // to MissingField.
  if (auto b = bool_of(find_member(value, key))) return *b;
  return missing_field(key);
}

StringSet collect_string_set(std::optional<simdjson::dom::array> array) {
  StringSet out;
  if (!array) return out;
  for (JsonElement e : *array) {
    std::string_view s;
    // Elements of other kinds are skipped without an error.
    if (e.get_string().get(s) == simdjson::SUCCESS) out.emplace(s);
  }
  return out;
}

StringSet read_string_set(JsonElement value, std::string_view key) {
  return collect_string_set(array_member(value, key));
}

std::vector<std::string> read_string_list(JsonElement value, std::string_view key) {
  std::vector<std::string> out;
  if (auto a = array_member(value, key)) {
    for (JsonElement e : *a) {
      std::string_view s;
      // Order and duplicates stay: ["a",5,"a"] gives "a","a".
      if (e.get_string().get(s) == simdjson::SUCCESS) out.emplace_back(s);
    }
  }
  return out;
}

}  // namespace lum
