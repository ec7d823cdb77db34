// The word-list texts built into the module (generated at build time from the lists under data/).
#pragma once

#include <string_view>

namespace lum::lexicon {

// The general sentiment list: "word TAB score" lines in ascending byte order of the word.
std::string_view base_word_list_text();
// The project's override list, in its own order; its scores win over the general list.
std::string_view override_word_list_text();

}  // namespace lum::lexicon
