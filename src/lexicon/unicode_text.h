// Unicode helpers of the lexicon, backed by ICU.
#pragma once

#include <string>
#include <string_view>

namespace lum::lexicon {

// True when `utf8` is not empty and every character has the Unicode Alphabetic property. Ill-formed
// UTF-8 is never alphabetic.
bool is_alphabetic_word(std::string_view utf8);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace lum::lexicon
