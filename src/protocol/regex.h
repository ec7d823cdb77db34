// A compiled PCRE2 pattern (8-bit, UTF, Unicode classes, "$" only at the very end, JIT when available)
// that many threads may search at once: match data, match context and JIT stack are kept per thread,
// never in the pattern.
//
// The search rule, the same for every caller: a search reports the first match, or none. It reports
// none when the text has no match, when the text is not valid UTF-8, and when the search gives up.
// A search gives up only when it is pathological:
//   - more than max(10,000,000, 8 x the searched bytes) backtracking steps from one start position
//     (catastrophic backtracking, such as "(a+)+$" on a long run of "a" followed by "!"),
//   - more backtracking memory than max(1 MiB, 64 bytes per searched byte) of JIT stack and then
//     max(64 MiB, 512 bytes per searched byte, at most 4 GiB) of interpreter heap, or
//   - more time than max(2 s, 250 ns per searched byte) in total: a pattern whose every failed attempt
//     runs to the end of the text ("(?:.|\n)*?END" on a long text that has "D" but no "END") takes
//     time quadratic in the length, which this bounds. The start positions are tried in slices with
//     the clock read between them (never within a slice, so a search may run over by one slice, of at
//     most about 2^30 steps in JIT code); a search that is done within the bound finds what it would
//     find without it. Searches with one start position (anchored patterns and anchored calls) and
//     patterns using \G or a verb "(*...)" are not sliced: for them the bound is only per start
//     position, as above.
// Ordinary patterns ("(x|y)+z", "(?:.|\n)*?END", "^(?:\w+\s)*done$") stay within these limits on
// texts of tens of megabytes. "Searched bytes" are those from the start offset to the end of the text.
// An allocation that fails (as opposed to a limit that is reached) throws std::bad_alloc, like every
// other allocation of the core: an out-of-memory search never passes for a search without a match.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct pcre2_real_code_8;

namespace lum {

// Byte offsets of a match (or of a capture group) in the searched text.
struct RegexMatch {
  std::size_t start = 0;
  std::size_t end = 0;
};

class Regex {
 public:
  // Compiles with the given extra PCRE2 option bits; the error is Invalid with the engine's message
  // and the offset ("{message} at offset {n}").
  static Result<Regex> compile(std::string_view pattern, std::uint32_t extra_options = 0);

  Regex(Regex&& other) noexcept : code_(other.code_), sliced_(other.sliced_) { other.code_ = nullptr; }
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // The first match at or after byte `from`, by the search rule above; none when `from` lies beyond
  // the end of the text.
  std::optional<RegexMatch> search(std::string_view text, std::size_t from = 0) const;
  // Like search, with the span of every capture group (absent for a group that did not take part).
  // groups[0] is the whole match. False exactly when search would give none.
  bool search_groups(std::string_view text, std::size_t from, std::optional<RegexMatch>* groups,
                     std::size_t group_slots) const;
  std::uint32_t capture_count() const;
  pcre2_real_code_8* code() const { return code_; }
  // Whether a search may try the start positions in slices, reading the clock between them (the
  // search rule above); false for patterns that \G, (*COMMIT) or (*SKIP) would make differ.
  bool searched_in_slices() const { return sliced_; }

 private:
  Regex(pcre2_real_code_8* code, bool sliced) : code_(code), sliced_(sliced) {}
  pcre2_real_code_8* code_ = nullptr;
  bool sliced_ = false;
};

// Tests only: replaces the time bound of the searches that the calling thread starts from now on;
// zero restores the search rule's bound.
void set_search_time_limit_for_testing(std::chrono::nanoseconds limit);

// Whether a text is known to be well-formed UTF-8 (every string that the JSON reader gives is): such a
// text is not checked again by the searches over it.
enum class Utf8 : bool { Unchecked = false, Valid = true };

// The matches that a find-all gives, left to right: each search starts where the previous match
// ended; after an empty match the next match may not be empty at that same position, and when there
// is no such match the search moves on by one whole character. So an empty pattern over a text of
// n characters matches n + 1 times. An unchecked text is checked as UTF-8 once, by the first search;
// the walk ends at the end of the text or at the first failed search (limit reached, text not valid
// UTF-8). Borrows the pattern and the text for its lifetime; one walk belongs to one thread.
class RegexMatches {
 public:
  RegexMatches(const Regex& regex, std::string_view text, Utf8 utf8 = Utf8::Unchecked)
      : regex_(&regex), text_(text), checked_(utf8 == Utf8::Valid) {}
  // The next match into groups[0 .. group_slots) as search_groups fills them; false when none is left.
  bool next(std::optional<RegexMatch>* groups, std::size_t group_slots);

 private:
  const Regex* regex_;
  std::string_view text_;
  std::size_t from_ = 0;
  bool after_empty_ = false;  // the previous match was empty and ended at from_
  bool checked_;              // the text is known to be well-formed UTF-8
  bool done_ = false;
};

}  // namespace lum
