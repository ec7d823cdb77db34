// Word-score lists of the sentiment lexicon and the polarity of a lemma.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lum::lexicon {

// Word (bytes exactly as written in the list) to score.
using WordScoreMap = std::unordered_map<std::string, std::int32_t>;

// Reads "word TAB score" lines. Lines without a TAB or whose score (trimmed of Unicode White_Space) is
// not a signed 32-bit decimal number are left out; a later line of the same word replaces its score.
WordScoreMap parse_word_score_list(std::string_view text);

// The process-wide maps of the two built-in lists, built together on first use without a lock (no
// thread waits for another one's build, so a fork during a build leaves the child nothing to wait for)
// and never destroyed.
const WordScoreMap& base_lexicon();
const WordScoreMap& override_lexicon();

// The score of a lemma after full lowercasing: the override score when the override list has it,
// else the general score when its magnitude is at least 2, else 0.
std::int32_t lemma_polarity(std::string_view lemma);

// Every (word, score) entry of the override map, in the map's iteration order.
std::vector<std::pair<std::string, std::int32_t>> lexicon_overrides();

}  // namespace lum::lexicon
