#include "lexicon/word_lists.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "base/immortal.h"
#include "lexicon/unicode_text.h"
#include "lexicon/word_list_texts.h"
#include "base/text.h"
#include "protocol/text.h"

namespace lum::lexicon {

namespace {

// An optional single sign, then one or more ASCII digits, within the signed 32-bit range.
std::optional<std::int32_t> parse_score(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                      : std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + (ch - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace

WordScoreMap parse_word_score_list(std::string_view text) {
  WordScoreMap map;
  while (!text.empty()) {
    std::string_view line;
    size_t lf = text.find('\n');
    if (lf == std::string_view::npos) {
      line = text;
      text = {};
    } else {
      line = text.substr(0, lf);
      text.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    auto score = parse_score(lum::trim_ws(line.substr(tab + 1)));
    if (!score) continue;
    map.insert_or_assign(std::string(line.substr(0, tab)), *score);
  }
  return map;
}

namespace {

// The maps of both lists, built together on first use and never destroyed.
struct WordLists {
  WordScoreMap base, overrides;
};

// Published with no lock (publish_first): no thread ever waits for another one's build, and a fork
// during a build leaves nothing half done in the child (which builds again on first use).
constinit std::atomic<const WordLists*> word_lists{nullptr};

const WordLists& lists() {
  if (const WordLists* built = word_lists.load(std::memory_order_acquire)) return *built;
  return *publish_first(word_lists, std::make_unique<const WordLists>(WordLists{
                                        parse_word_score_list(base_word_list_text()),
                                        parse_word_score_list(override_word_list_text())}));
}

}  // namespace

const WordScoreMap& base_lexicon() { return lists().base; }

const WordScoreMap& override_lexicon() { return lists().overrides; }

std::int32_t lemma_polarity(std::string_view lemma) {
  const std::string lowered = lum::to_lower_full(lemma);
  const WordScoreMap& overrides = override_lexicon();
  if (auto it = overrides.find(lowered); it != overrides.end()) return it->second;
  const WordScoreMap& base = base_lexicon();
  if (auto it = base.find(lowered); it != base.end()) {
    const std::int32_t s = it->second;
    // Scores of magnitude 1 count as neutral; a score of INT32_MIN has magnitude well above 2.
    return (s >= 2 || s <= -2) ? s : 0;
  }
  return 0;
}

std::vector<std::pair<std::string, std::int32_t>> lexicon_overrides() {
  const WordScoreMap& overrides = override_lexicon();
  return {overrides.begin(), overrides.end()};
}

}  // namespace lum::lexicon
