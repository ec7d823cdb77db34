// The error of every transcript and print-mode reader.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace lum {

struct ParseError {
  enum class Kind : unsigned char { MissingField, Invalid };
  Kind kind;
  // MissingField: the JSON key; Invalid: the whole message.
  std::string text;

  static ParseError missing(std::string_view key) { return {Kind::MissingField, std::string(key)}; }
  static ParseError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  bool operator==(const ParseError&) const = default;
};

template <class T>
using ParseResult = Expected<T, ParseError>;

inline Unexpected<ParseError> missing_field(std::string_view key) { return {ParseError::missing(key)}; }
inline Unexpected<ParseError> invalid(std::string message) {
  return {ParseError::invalid(std::move(message))};
}

}  // namespace lum
