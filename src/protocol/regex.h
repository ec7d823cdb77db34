// A compiled PCRE2 pattern (8-bit, UTF, Unicode classes, "$" only at the very end, JIT when available)
// that many threads may search at once: match data is kept per thread, never in the pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

struct pcre2_real_code_8;

namespace lum {

// Byte offsets of a match (or of a capture group) in the searched text.
struct RegexMatch {
  std::size_t start = 0;
  std::size_t end = 0;
};

class Regex {
 public:
  // Compiles with the given extra PCRE2 option bits; the error is the engine's message.
  static Expected<Regex, std::string> compile(std::string_view pattern, std::uint32_t extra_options = 0);

  Regex(Regex&& other) noexcept : code_(other.code_) { other.code_ = nullptr; }
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // The first match at or after byte `from`; none when there is no match or the search fails (match
  // or depth limit reached, or a text that is not valid UTF-8).
  std::optional<RegexMatch> search(std::string_view text, std::size_t from = 0) const;
  // Like search, with the span of every capture group (absent for a group that did not take part).
  // groups[0] is the whole match.
  bool search_groups(std::string_view text, std::size_t from, std::optional<RegexMatch>* groups,
                     std::size_t group_slots) const;
  std::uint32_t capture_count() const;
  pcre2_real_code_8* code() const { return code_; }

 private:
  explicit Regex(pcre2_real_code_8* code) : code_(code) {}
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace lum
