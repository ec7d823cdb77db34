// The member readers of parsed JSON values: one family, shared by the transcript and envelope readers
// and by every specification reader, so that each rule (what counts as a string, an integer, a flag;
// what a missing member is) is written once.
//
// Every reader looks a member up byte for byte on its key (with a repeated key, the first) and finds
// nothing on a value that is not an object. Two kinds of reader:
//   - the optional readers give nullopt (or the empty collection, or false) for a member that is
//     absent or of another kind; a caller with its own words for a missing member says them;
//   - the require_ readers give Error::missing(key) (KeyError) for the same cases.
// The `_of` forms apply the same rules to a member already found (nullopt: not found), for readers
// that find the members of an object in one pass.
//
// Views (elements, arrays, texts) point into the parser of the document and stay valid as long as
// it does (base/json_document.h); the collections copy their texts.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "base/string_set.h"

namespace lum {

using JsonElement = simdjson::dom::element;
using JsonArrayIter = simdjson::dom::array::iterator;
// A member found in an object, or nullopt.
using JsonMember = std::optional<JsonElement>;

// ---- Values -----------------------------------------------------------------------------------------

// The value of a JSON number of any kind as a 64-bit float; nullopt for every other value.
inline std::optional<double> number_value(JsonElement value) {
  switch (value.type()) {
    case simdjson::dom::element_type::INT64: return double(value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return double(value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: return value.get_double().value_unsafe();
    default: return std::nullopt;
  }
}

// The value of a JSON integer from 0 to 2^64 - 1; nullopt for a negative integer, a float (2.0 too)
// and every other value.
inline std::optional<std::uint64_t> unsigned_value(JsonElement value) {
  if (value.type() == simdjson::dom::element_type::UINT64) return value.get_uint64().value_unsafe();
  if (value.type() == simdjson::dom::element_type::INT64) {
    std::int64_t v = value.get_int64().value_unsafe();
    if (v >= 0) return std::uint64_t(v);
  }
  return std::nullopt;
}

// The value of a JSON integer literal that fits 64 signed bits (the reader holds every such literal
// as signed; a larger one is unsigned, and a fraction or an exponent makes it floating); nullopt for
// every other value.
inline std::optional<std::int64_t> int64_value(JsonElement value) {
  if (value.type() == simdjson::dom::element_type::INT64) return value.get_int64().value_unsafe();
  return std::nullopt;
}

// ---- Members already found --------------------------------------------------------------------------

// The member's text when it is a JSON string.
inline std::optional<std::string_view> str_of(JsonMember m) {
  if (!m || m->type() != simdjson::dom::element_type::STRING) return std::nullopt;
  return m->get_string().value_unsafe();
}
// The member's value when it is JSON true or false.
inline std::optional<bool> bool_of(JsonMember m) {
  if (!m || m->type() != simdjson::dom::element_type::BOOL) return std::nullopt;
  return m->get_bool().value_unsafe();
}
// True only when the member is JSON true.
inline bool flag_of(JsonMember m) { return bool_of(m).value_or(false); }
// The member's text, or MissingField(key) when absent or not a string.
inline Result<std::string_view> require_str_of(JsonMember m, std::string_view key) {
  if (auto s = str_of(m)) return *s;
  return missing_field(key);
}
// The member of any kind (null included), or MissingField(key) when absent.
inline Result<JsonElement> require_value_of(JsonMember m, std::string_view key) {
  if (m) return *m;
  return missing_field(key);
}
// A signed 64-bit integer (an unsigned one up to INT64_MAX), or MissingField(key); floating numbers
// (2.0 included), larger unsigned integers and every other kind are refused like an absent member.
inline Result<std::int64_t> require_int_of(JsonMember m, std::string_view key) {
  if (m) {
    switch (m->type()) {
      case simdjson::dom::element_type::INT64:
        return m->get_int64().value_unsafe();
      case simdjson::dom::element_type::UINT64: {
        std::uint64_t u = m->get_uint64().value_unsafe();
        if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(u);
        break;
      }
      default:
        break;
    }
  }
  return missing_field(key);
}

// ---- Members by key ---------------------------------------------------------------------------------

inline JsonMember find_member(JsonElement value, std::string_view key) {
  simdjson::dom::object obj;
  if (value.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  JsonElement member;
  if (obj.at_key(key).get(member) != simdjson::SUCCESS) return std::nullopt;
  return member;
}

// The member's text when it is a JSON string.
inline std::optional<std::string_view> optional_str(JsonElement value, std::string_view key) {
  return str_of(find_member(value, key));
}
// An owned copy of an optional text.
inline std::optional<std::string> copy_optional(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}
// True only when the member is present and is JSON true.
inline bool flag(JsonElement value, std::string_view key) { return flag_of(find_member(value, key)); }
// The member when it is an array.
std::optional<simdjson::dom::array> array_member(JsonElement value, std::string_view key);
// The member's number_value, unsigned_value or int64_value.
std::optional<double> number_member(JsonElement value, std::string_view key);
std::optional<std::uint64_t> unsigned_member(JsonElement value, std::string_view key);
std::optional<std::int64_t> int64_member(JsonElement value, std::string_view key);

// The required forms: MissingField(key) where the optional reader gives nothing.
inline Result<std::string_view> require_str(JsonElement value, std::string_view key) {
  return require_str_of(find_member(value, key), key);
}
inline Result<JsonElement> require_value(JsonElement value, std::string_view key) {
  return require_value_of(find_member(value, key), key);
}
inline Result<std::int64_t> require_int(JsonElement value, std::string_view key) {
  return require_int_of(find_member(value, key), key);
}
// Any JSON number as a double (integers to the nearest double).
Result<double> require_number(JsonElement value, std::string_view key);
// JSON true or false.
Result<bool> require_bool(JsonElement value, std::string_view key);

// ---- Texts of an array member -----------------------------------------------------------------------

// Every string element of the array, other elements skipped; no array gives the empty set.
StringSet collect_string_set(std::optional<simdjson::dom::array> array);
// The string elements of the array member, as a set or in order (duplicates kept); empty when the
// member is absent or no array.
StringSet read_string_set(JsonElement value, std::string_view key);
std::vector<std::string> read_string_list(JsonElement value, std::string_view key);

}  // namespace lum
