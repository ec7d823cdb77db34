// Case mapping of UTF-8 texts, from ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lum {

// The Unicode default lowercase mapping of a UTF-8 text, full (one character may become several;
// a capital sigma at the end of a word becomes the final small sigma), from ICU. Ill-formed
// sequences become U+FFFD. Throws std::bad_alloc when ICU runs out of memory.
std::string to_lower_full(std::string_view utf8);

// to_lower_full with the text handed to ICU in pieces of at most `max_piece` bytes (cut after a space,
// else at the start of a character); to_lower_full uses the largest piece ICU takes.
std::string lower_in_pieces(std::string_view utf8, std::size_t max_piece);

}  // namespace lum
