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
//   - more time than its time budget allows (below): a pattern whose every failed attempt runs to the
//     end of the text ("(?:.|\n)*?END" on a long text that has "D" but no "END") takes time quadratic
//     in the length, and one that backtracks catastrophically from every start position ("(?:a+)+$"
//     on runs of "a" each followed by "!") takes the step limit times the length, which this bounds.
// How the clock is read, the same for every pattern, with the JIT and in the interpreter: a search
// reads the exact clock, and asks its budget's stop check (below), whenever the system's coarse clock
// (a few nanoseconds to read) has moved on, every 4 ms on Linux, at the first chance after: between
// two calls of the engine, or from a callout within one. What it may overrun by is the longest stretch
// without such a chance, one of these:
//   - Slices. Where no callout runs, the start positions are tried in slices, one call each. A slice
//     tries each start position with a probe of 2^12 steps and holds at most 2^23 to 2^24 such steps
//     by that count (a slice slower than 20 ms is followed by narrower ones); a slice in which a start
//     position reaches the probe is tried again an eighth as wide with a probe 8 times as large, up to
//     2^19 steps (a few milliseconds of JIT matching), and beyond that in the code with callouts with
//     the full step limit. So a call without callouts does at most 2^23 steps by the probes' count
//     (some tens of milliseconds; ordinary patterns take a few steps at most start positions).
//   - Callouts. Code with a callout before every item runs where the start positions cannot be tried
//     in slices (\G, a verb "(*...)", the first line only), for every search in the interpreter
//     (which runs where the JIT has no executable memory and for a search that outgrows its JIT
//     stack; an anchored call, which the interpreter runs too, only past the last probe), and for a
//     slice that passes its last probe. Between two callouts lies one item of the pattern: it may run
//     over the whole text ("[a-z]*+"), and a backreference compares its whole capture (16 MiB: about
//     15 ms with the JIT, 30 ms in the interpreter). The interpreter may add one growth of its
//     backtracking heap (a copy of up to 2 GiB, which only a search that backtracks over megabytes
//     needs). The copy of the pattern with callouts is made by the first search that needs it.
//   - A pattern too large for the engine to hold with a callout before every item (its code with
//     callouts would pass 64 KiB: about 8,000 characters of literal alternatives, fewer of other
//     items; some 1,100 words of six letters or 800 of nine) gives up at a start position after 2^19
//     steps (instead of the step limit above) and is tried in slices, in the interpreter one start
//     position at a time; one whose start positions cannot be tried in slices is refused when it is
//     compiled ("pattern cannot be bounded in time: ..."). A pattern with one start position
//     (anchored) is one slice.
//   Besides, the engine checks the text as UTF-8 in its first call (about 1 ms per MB), which no
//   clock read interrupts. Measured over texts of 4 KB to 64 MB (tests/cpp/protocol/
//   regex_time_test.cpp): a search keeps a budget of 200 ms to within 10 ms, and a stop asked for
//   200 ms into it ends it within 50 ms, the check of 64 MB as UTF-8 included. A search that is done
//   within its budget finds what it would find without it, as a limit only ever ends a search, never
//   changes its answer. The clock of a search outside any budget starts after its first slice (or
//   its first clock read from a callout), so that check is not counted there.
// The time budget:
//   - a search outside any budget has one of its own: max(2 s, 250 ns per searched byte);
//   - a walk over one text (RegexMatches) has one for all its searches: max(2 s, 250 ns per byte of
//     the text), whatever its number of matches;
//   - while a SearchBudgetScope lives, every search and walk that its thread starts draws from the
//     scope's SearchBudget instead (a mining call, a scoring call: many texts, many patterns): 2 s for
//     the whole budget, plus 20 us and 250 ns per searched byte for each search, and 20 us and 250 ns
//     per byte of the text for each walk; it is spent by the time its searches take (not counting
//     its stop check's). Once it is spent every later search of the scope gives up at once, so a
//     call's searches end within about 2 s plus 20 us per search and a quarter of a microsecond per
//     byte searched, whatever the patterns.
//   A linear search takes at most a few steps per byte, well under 250 ns per byte even in the
//   interpreter: ordinary patterns never reach their budget.
// A budget's stop check (base/stop.h) is asked before every search that draws from it, between the
// calls of such a search once the coarse clock has moved on, and from its callouts at least every
// 50 ms; once it answers true, every search of the budget gives up. The check may run code that
// searches on the same thread (a signal handler), even from a callout in the middle of the engine's
// call: a search that starts while another one of its thread is under way gets match data, context
// and JIT stack of its own, and leaves those of the search under way alone. What the check throws is
// thrown from the search.
// A search that gives up is a search without a match; a caller for which that answer would decide
// something (the drop filter of a stream drops entries by it) asks `decides_match`, which tells the
// give-up apart.
// Ordinary patterns ("(x|y)+z", "(?:.|\n)*?END", "^(?:\w+\s)*done$") stay within these limits on
// texts of tens of megabytes. "Searched bytes" are those from the start offset to the end of the text.
// An allocation that fails (as opposed to a limit that is reached) throws std::bad_alloc, like every
// other allocation of the core: an out-of-memory search never passes for a search without a match.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/stop.h"

struct pcre2_real_code_8;

namespace lum {

// A time budget that many searches share, with the stop check they ask (see the search rule above).
// One belongs to one thread; it must outlive the scopes and walks that draw from it.
class SearchBudget {
 public:
  explicit SearchBudget(StopCheck stop = {});
  SearchBudget(const SearchBudget&) = delete;
  SearchBudget& operator=(const SearchBudget&) = delete;

  // True once its searches give up at once: the time is spent, or the stop check answered true.
  bool exhausted() const { return stopped_ || spent_ > allowance_; }
  // True once the stop check answered true.
  bool stopped() const { return stopped_; }

  // For the searches: more time granted, time taken, whether `running` more would still fit, and the
  // stop check (asked until it first answers true).
  void grant(std::chrono::nanoseconds more);
  void charge(std::chrono::nanoseconds used) { spent_ += used; }
  bool fits(std::chrono::nanoseconds running) const { return !stopped_ && spent_ + running <= allowance_; }
  bool stop_requested();

 private:
  std::chrono::nanoseconds allowance_;
  std::chrono::nanoseconds spent_{0};
  StopCheck stop_;
  bool stopped_ = false;
};

// While it lives, the searches and walks that the calling thread starts draw from `budget`. Scopes
// nest: the innermost one counts.
class SearchBudgetScope {
 public:
  explicit SearchBudgetScope(SearchBudget& budget);
  SearchBudgetScope(const SearchBudgetScope&) = delete;
  SearchBudgetScope& operator=(const SearchBudgetScope&) = delete;
  ~SearchBudgetScope();

 private:
  SearchBudget* previous_;
};

// Byte offsets of a match (or of a capture group) in the searched text.
struct RegexMatch {
  std::size_t start = 0;
  std::size_t end = 0;
};

class Regex {
 public:
  // Compiles with the given extra PCRE2 option bits; the error is Invalid with the engine's message
  // and the offset ("{message} at offset {n}"), or OutOfMemory when the compile finds no memory. A
  // pattern whose JIT compile fails (no executable memory, or no memory) is interpreted. A pattern
  // that cannot be searched in slices and is too large to hold a callout before every item (the
  // search rule) is Invalid: "pattern cannot be bounded in time: ...".
  static Result<Regex> compile(std::string_view pattern, std::uint32_t extra_options = 0);

  Regex(Regex&& other) noexcept;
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
  // Whether the text holds a match, by the search rule: none when the search gives up or the text is
  // not valid UTF-8, where search() reports no match.
  std::optional<bool> decides_match(std::string_view text) const;
  std::uint32_t capture_count() const;
  pcre2_real_code_8* code() const { return code_; }
  // The pattern's code with a callout before every item (the search rule): code() itself for a
  // pattern timed by callouts; otherwise a copy made by the first search that needs it (in the
  // interpreter, or for a slice that reached its probe), JIT-compiled where code() is, and kept for
  // the pattern's life (threads that make it at once keep the first one made). nullptr for a pattern
  // too large for the engine to hold with them. Throws std::bad_alloc when it finds no memory.
  const pcre2_real_code_8* callout_code() const;
  // Whether the copy with callouts has been made.
  bool made_callout_copy() const { return with_callouts_.load(std::memory_order_acquire) != nullptr; }
  // Whether a search may try the start positions in slices, reading the clock between them (the
  // search rule above); false for patterns that \G, (*COMMIT) or (*SKIP) would make differ, and for
  // those with one start position.
  bool searched_in_slices() const { return sliced_; }
  // Whether every search reads the clock from callouts (the search rule above): a pattern that is not
  // searched in slices and has more than one start position.
  bool timed_by_callouts() const { return callouts_; }

 private:
  Regex(pcre2_real_code_8* code, std::string pattern, std::uint32_t options, bool sliced, bool callouts)
      : code_(code), pattern_(std::move(pattern)), options_(options), sliced_(sliced), callouts_(callouts) {}
  pcre2_real_code_8* code_ = nullptr;
  // The copy with callouts, once made; whether the engine cannot hold it.
  mutable std::atomic<pcre2_real_code_8*> with_callouts_{nullptr};
  mutable std::atomic<bool> too_large_for_callouts_{false};
  std::string pattern_;  // to make the copy from ("" when code_ has callouts)
  std::uint32_t options_ = 0;
  bool sliced_ = false;
  bool callouts_ = false;
};

// Tests only: replaces the time budget of the searches, walks and SearchBudgets that the calling thread
// starts from now on (a SearchBudget then grants nothing more); zero restores the search rule's.
void set_search_time_limit_for_testing(std::chrono::nanoseconds limit);

// Whether a text is known to be well-formed UTF-8 (every string that the JSON reader gives is): such a
// text is not checked again by the searches over it.
enum class Utf8 : bool { Unchecked = false, Valid = true };

// The matches that a find-all gives, left to right: each search starts where the previous match
// ended; after an empty match the next match may not be empty at that same position, and when there
// is no such match the search moves on by one whole character. So an empty pattern over a text of
// n characters matches n + 1 times. An unchecked text is checked as UTF-8 once, by the first search;
// the walk ends at the end of the text or at the first failed search (limit reached, text not valid
// UTF-8, time budget spent). Its searches share one time budget (the search rule): the walk's own, or
// that of the scope that was current when the walk was made. Borrows the pattern and the text for its
// lifetime; one walk belongs to one thread.
class RegexMatches {
 public:
  RegexMatches(const Regex& regex, std::string_view text, Utf8 utf8 = Utf8::Unchecked);
  RegexMatches(const RegexMatches&) = delete;
  RegexMatches& operator=(const RegexMatches&) = delete;
  // The next match into groups[0 .. group_slots) as search_groups fills them; false when none is left.
  bool next(std::optional<RegexMatch>* groups, std::size_t group_slots);

 private:
  const Regex* regex_;
  std::string_view text_;
  std::size_t from_ = 0;
  bool after_empty_ = false;  // the previous match was empty and ended at from_
  bool checked_;              // the text is known to be well-formed UTF-8
  bool done_ = false;
  std::optional<SearchBudget> own_budget_;  // when no scope was current
  SearchBudget* budget_;
};

}  // namespace lum
