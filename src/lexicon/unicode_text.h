// Unicode helpers of the lexicon, backed by ICU.
#pragma once

#include <string>
#include <string_view>

namespace lum::lexicon {

// Full default lowercase mapping of UTF-8 text (one character may become several; a capital sigma at
// the end of a word becomes the final small sigma). Ill-formed sequences become U+FFFD.
std::string to_lower_full(std::string_view utf8);

// True when `utf8` is not empty and every character has the Unicode Alphabetic property. Ill-formed
// UTF-8 is never alphabetic.
bool is_alphabetic_word(std::string_view utf8);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_white_space(std::string_view utf8);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace lum::lexicon
