// Readable, stable names for the cases of parameterized test suites, made from a case's own text:
// ASCII letters and digits stay, every other run of ASCII characters becomes one underscore, and a
// character outside ASCII becomes "u" and its code point in hex ("na\u00efve" -> "na_u00ef_ve"), a
// byte that starts no character "x" and its value.
// The empty text is named "empty". Two cases of one suite must not share a name (GoogleTest refuses
// the suite); give such cases a name of their own.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace lum::testing {

inline std::string case_name(std::string_view text) {
  std::string out;
  auto separate = [&] {
    if (!out.empty() && out.back() != '_') out.push_back('_');
  };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        out.push_back(static_cast<char>(c));
      else
        separate();
      ++i;
      continue;
    }
    std::size_t len = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) len = 1;
    char hex[16];
    if (len == 1) {
      std::snprintf(hex, sizeof hex, "x%02x", c);  // a byte that starts no character
    } else {
      unsigned cp = c & (0x7Fu >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      std::snprintf(hex, sizeof hex, "u%04x", cp);
    }
    separate();
    out += hex;
    out.push_back('_');
    i += len;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "empty" : out;
}

}  // namespace lum::testing
