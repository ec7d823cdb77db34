// Case mapping of UTF-8 texts, from ICU.
#pragma once

#include <string>
#include <string_view>

namespace lum {

// The Unicode default lowercase mapping of a UTF-8 text, full (one character may become several;
// a capital sigma at the end of a word becomes the final small sigma), from ICU. Ill-formed
// sequences become U+FFFD.
std::string to_lower_full(std::string_view utf8);

}  // namespace lum
