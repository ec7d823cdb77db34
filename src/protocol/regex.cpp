#define PCRE2_CODE_UNIT_WIDTH 8
#include "protocol/regex.h"

#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "base/fork_exclusion.h"
#include "base/immortal.h"
#include "base/thread_state.h"

namespace lum {
namespace {

// The limits of the search rule (regex.h). The step limit grows with the text so that a pattern that
// does a few steps per byte never runs into it; catastrophic backtracking grows much faster than that.
constexpr std::uint64_t kMinMatchSteps = 10'000'000;
constexpr std::uint64_t kMatchStepsPerByte = 8;
// A thread's own JIT stack, kept between searches; enough for almost every search.
constexpr std::size_t kThreadJitStackStart = 32 * 1024;
constexpr std::size_t kThreadJitStackMax = 1024 * 1024;
// A search that outgrows it runs again on a stack of its own, sized to the text and released after.
constexpr std::uint64_t kJitStackPerByte = 64;
constexpr std::uint64_t kMaxJitStack = std::uint64_t{4} << 30;
// Where even that stack runs out, the interpreter, with its backtracking frames on the heap.
constexpr std::uint64_t kMinHeap = std::uint64_t{64} << 20;
constexpr std::uint64_t kHeapPerByte = 512;
constexpr std::uint64_t kMaxHeap = std::uint64_t{4} << 30;
// The time bound of one search (regex.h). A linear search does at most a few steps per byte, well under
// 250 ns per byte even in the interpreter; the floor covers short texts on a busy machine.
constexpr std::chrono::nanoseconds kMinSearchTime = std::chrono::seconds(2);
constexpr std::uint64_t kSearchNanosPerByte = 250;
// What a budget grants each search (and each walk) besides its bytes: the fixed cost of a call, a
// clock read and a few allocations, many times over.
constexpr std::chrono::nanoseconds kSearchAllowance = std::chrono::microseconds(20);
// Start positions are tried in slices, each one call of the engine with an offset limit, with the
// clock read between them. A slice is first tried with a step limit per start position (the probe) of
// kFirstProbeSteps, so a slice of w start positions costs at most w times that: the first slice is
// kept to kFirstSliceSteps of them, and the slices double up to kMaxSliceSteps while a slice takes
// less than kSlowSlice: a slower one is followed by one half as wide, down to one start position.
// Ordinary patterns take a few steps at most start positions. A slice in which a start position
// reaches its probe is tried again from its start, an eighth as wide with a probe 8 times as large,
// up to kMaxProbeSteps (a few milliseconds of JIT matching, well within the step limit), and after
// that in the code with callouts with the full step limit, which reads the clock within the call
// (catastrophic backtracking, or one match over hundreds of kilobytes). So no call without callouts
// runs more than kFirstSliceSteps steps by that count. A JIT-compiled call costs some tens of
// nanoseconds; fewer, larger slices would save little and let the stop check wait longer.
constexpr std::uint64_t kFirstProbeSteps = std::uint64_t{1} << 12;
constexpr std::uint64_t kMaxProbeSteps = std::uint64_t{1} << 19;
constexpr std::uint64_t kFirstSliceSteps = std::uint64_t{1} << 23;
constexpr std::uint64_t kMaxSliceSteps = std::uint64_t{1} << 24;
constexpr std::chrono::nanoseconds kSlowSlice = std::chrono::milliseconds(20);
// A pattern too large for the engine to hold with a callout before every item has no code with
// callouts: its step limit per start position is kMaxProbeSteps, and the interpreter tries its start
// positions one at a time, each call from the next position where the pattern's first character may
// stand (the interpreter itself would look for that position beyond the call's offset limit, again at
// every call).
//
// Code with callouts (a pattern that cannot be sliced, the interpreter's code for every pattern, and
// a slice that reached its probe) reads the coarse clock of the system at every callout, a few
// nanoseconds, and the exact clock whenever the coarse one has moved on (every few milliseconds):
// so a search overruns its time by at most one tick of the coarse clock and the work of one item of
// the pattern (a backreference compares its whole capture; see regex.h). Where there is no coarse
// clock, the exact clock is read at every kCalloutsPerClockRead-th callout.
constexpr std::uint32_t kCalloutsPerClockRead = 64;
// How often a search asks its budget's stop check from callouts, at least.
constexpr std::chrono::nanoseconds kStopCheckInterval = std::chrono::milliseconds(50);

std::uint64_t clamp_u64(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
  return std::min(std::max(v, lo), hi);
}

// Products of a text length and a small factor, without overflow.
std::uint64_t times(std::uint64_t bytes, std::uint64_t per_byte) {
  return bytes > UINT64_MAX / per_byte ? UINT64_MAX : bytes * per_byte;
}

thread_local std::chrono::nanoseconds search_time_for_testing{0};
// The budget of the innermost SearchBudgetScope of this thread, or nullptr.
thread_local SearchBudget* current_budget = nullptr;

using Clock = std::chrono::steady_clock;

// 250 ns per byte, saturated.
std::chrono::nanoseconds byte_allowance(std::uint64_t bytes) {
  const std::uint64_t max_nanos = std::uint64_t(std::chrono::nanoseconds::max().count());
  return std::chrono::nanoseconds(std::int64_t(std::min(times(bytes, kSearchNanosPerByte), max_nanos)));
}

std::chrono::nanoseconds search_time_limit(std::uint64_t searched) {
  if (search_time_for_testing.count() > 0) return search_time_for_testing;
  return std::max(kMinSearchTime, byte_allowance(searched));
}

// The system's coarse monotonic clock in nanoseconds: a few nanoseconds to read, against some tens for
// the exact one, and it moves on every few milliseconds. -1 where there is none.
std::int64_t coarse_nanos() {
#ifdef CLOCK_MONOTONIC_COARSE
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) == 0) return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
#endif
  return -1;
}

// The coarse clock, or the exact one where there is none: for lengths of time of some milliseconds.
std::int64_t cheap_nanos() {
  const std::int64_t coarse = coarse_nanos();
  return coarse >= 0 ? coarse : std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// How one search keeps to its time budget: a budget of its own, whose clock starts after the first
// slice, or a shared one, which the search's whole time is charged to. Between calls of the engine and
// from callouts the exact clock is read (and the stop check asked) only once the coarse one has moved
// on since the last such read: less than one tick has passed otherwise.
class SearchTimer {
 public:
  explicit SearchTimer(std::uint64_t searched) : searched_(searched) {}
  explicit SearchTimer(SearchBudget& budget) : budget_(&budget), start_(Clock::now()), last_ask_(start_) {}
  SearchTimer(const SearchTimer&) = delete;
  SearchTimer& operator=(const SearchTimer&) = delete;
  ~SearchTimer() {
    if (budget_) budget_->charge(Clock::now() - start_);
  }

  // Between calls of the engine: the stop check, then the time, once the coarse clock has moved on
  // (every time where there is none).
  bool may_go_on() {
    const std::int64_t tick = coarse_nanos();
    if (tick >= 0 && tick == tick_) return true;
    tick_ = tick;
    return stop_and_time();
  }
  // From a callout: once the coarse clock has moved on (every kCalloutsPerClockRead-th callout where
  // there is none), the time, and the stop check once kStopCheckInterval has passed since it was last
  // asked.
  bool may_go_on_within() {
    const std::int64_t tick = coarse_nanos();
    if (tick >= 0 ? tick == tick_ : ++callouts_ % kCalloutsPerClockRead != 0) return true;
    tick_ = tick;
    if (budget_ && Clock::now() - last_ask_ >= kStopCheckInterval) return stop_and_time();
    return in_time();
  }

 private:
  // The stop check, then the time. The stop check may run code (a signal handler, which may even
  // search on this thread and reset its match context); its time is not the search's.
  bool stop_and_time() {
    if (budget_) {
      const Clock::time_point before = Clock::now();
      if (budget_->stop_requested()) return false;
      last_ask_ = Clock::now();
      start_ += last_ask_ - before;
      return budget_->fits(last_ask_ - start_);
    }
    return in_time();
  }
  // Whether the search may go on by its time (not asking the stop check).
  bool in_time() {
    const Clock::time_point now = Clock::now();
    if (budget_) return budget_->fits(now - start_);
    if (!deadline_) deadline_ = now + search_time_limit(searched_);
    return now < *deadline_;
  }

  SearchBudget* budget_ = nullptr;
  Clock::time_point start_{};
  Clock::time_point last_ask_{};
  std::uint64_t searched_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::int64_t tick_ = -1;
  std::uint32_t callouts_ = 0;
};

// The callout state of one search: its timer, and what the stop check threw.
struct CalloutClock {
  SearchTimer* timer;
  std::exception_ptr failure;
};

// The state of a search: match data, a match context whose limits are set per search, and the JIT
// stack that the context's callback hands to the engine. Each thread keeps one between its searches,
// released when the thread ends.
struct ThreadScratch {
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* own_stack = nullptr;
  pcre2_jit_stack* current_stack = nullptr;  // what the callback returns; nullptr: 32 KiB machine stack
  bool in_use = false;                       // a search of this thread is under way on it

  ThreadScratch() = default;
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ~ThreadScratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(own_stack);
  }
};

pcre2_jit_stack* current_jit_stack(void* scratch) {
  return static_cast<ThreadScratch*>(scratch)->current_stack;
}

thread_local ThreadScratch t_scratch;
[[maybe_unused]] const bool t_scratch_primed =
    register_thread_primer([]() noexcept { touch_thread_local(t_scratch); });

// Makes `s` ready with room for `pairs` offset pairs; throws std::bad_alloc when it cannot be made.
void prepare_scratch(ThreadScratch& s, std::uint32_t pairs) {
  if (!s.context) {
    s.context = pcre2_match_context_create(nullptr);
    if (!s.context) throw std::bad_alloc();
    // A stack that cannot be had leaves the machine stack; a search that outgrows it is retried.
    s.own_stack = pcre2_jit_stack_create(kThreadJitStackStart, kThreadJitStackMax, nullptr);
    pcre2_jit_stack_assign(s.context, current_jit_stack, &s);
  }
  if (!s.data || s.pairs < pairs) {
    std::uint32_t want = std::max<std::uint32_t>(pairs, 16);
    pcre2_match_data_free(s.data);
    s.data = pcre2_match_data_create(want, nullptr);
    s.pairs = s.data ? want : 0;
    if (!s.data) throw std::bad_alloc();
  }
}

// The scratch of one search: the thread's own, or, for a search that starts while another one of the
// thread is under way (from that search's stop check, which may run code that searches), one of its
// own for its lifetime, so that the search under way keeps its match data, context and stack.
class ScratchLease {
 public:
  explicit ScratchLease(std::uint32_t pairs) {
    if (t_scratch.in_use) {
      own_ = std::make_unique<ThreadScratch>();
      s_ = own_.get();
    }
    prepare_scratch(*s_, pairs);
    s_->in_use = true;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() { s_->in_use = false; }
  ThreadScratch& get() { return *s_; }

 private:
  std::unique_ptr<ThreadScratch> own_;
  ThreadScratch* s_ = &t_scratch;
};

// Whether the text from `from` on holds the code unit that every match must contain, when the pattern
// has one. The engine looks for it only within a few thousand bytes of the start position, so on a
// long text without it every start position would be tried in vain, for a time quadratic in the
// length. A letter may be recorded for a caseless match: either case counts, as for the engine.
bool may_match(const pcre2_code* code, std::string_view text, std::size_t from) {
  std::uint32_t recorded = 0, unit = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_LASTCODETYPE, &recorded) != 0 || recorded != 1) return true;
  if (pcre2_pattern_info(code, PCRE2_INFO_LASTCODEUNIT, &unit) != 0) return true;
  std::string_view rest = text.substr(from);
  auto holds = [&](std::uint32_t u) { return rest.find(char(u)) != std::string_view::npos; };
  if (holds(unit)) return true;
  if (unit >= 'a' && unit <= 'z') return holds(unit - 'a' + 'A');
  if (unit >= 'A' && unit <= 'Z') return holds(unit - 'A' + 'a');
  return false;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What a search that reaches its time budget (or is stopped) answers between calls of the engine: it
// gives up, like a search that reaches the step limit. From a callout, the engine's call ends with
// PCRE2_ERROR_CALLOUT instead, which gives up as well.
constexpr int kOutOfTime = PCRE2_ERROR_MATCHLIMIT;

// The callout of every search (code with callouts has one before each item; other code only where
// the pattern asks for one): it asks the timer, which reads the clock when it is due, and ends the
// search when it is out of time or stopped. Zero lets the match go on. Nothing may be thrown through
// the engine: what the stop check throws is kept and thrown again after the call.
int on_callout(pcre2_callout_block*, void* data) {
  auto* clock = static_cast<CalloutClock*>(data);
  try {
    return clock->timer->may_go_on_within() ? 0 : PCRE2_ERROR_CALLOUT;
  } catch (...) {
    clock->failure = std::current_exception();
    return PCRE2_ERROR_CALLOUT;
  }
}

bool has_jit_code(const pcre2_code* code) {
  std::size_t size = 0;
  return pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &size) == 0 && size > 0;
}

// The first position at or after `at` where a match of `code` may start, by what the engine itself
// skips to: the character every match starts with (either case of a letter), one of the bytes of its
// start bitmap, or the start of a line; the end of the text when there is none. `at` itself where
// the pattern records nothing of the kind.
std::size_t next_start(const pcre2_code* code, std::string_view text, std::size_t at) {
  std::uint32_t type = 0, unit = 0;
  const std::uint8_t* bitmap = nullptr;
  if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type) != 0) return at;
  if (type == 1 && pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0) {
    std::uint32_t other = unit;
    if (unit >= 'a' && unit <= 'z') other = unit - 'a' + 'A';
    if (unit >= 'A' && unit <= 'Z') other = unit - 'A' + 'a';
    const std::size_t one = text.find(char(unit), at), two = text.find(char(other), at);
    return std::min(std::min(one, two), text.size());
  }
  if (type == 2) {
    if (at == 0) return at;
    const std::size_t newline = text.find('\n', at - 1);
    return newline == std::string_view::npos ? text.size() : newline + 1;
  }
  if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTBITMAP, &bitmap) != 0 || !bitmap) return at;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (bitmap[byte / 8] & (1u << (byte % 8))) break;
    ++at;
  }
  return at;
}

// The first character boundary after `at`.
std::size_t next_character(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && is_continuation_byte(text[at])) ++at;
  return at;
}

// The engine under the limits of the search rule, for one search that may take several calls: the
// JIT on this thread's stack, then on a stack of its own sized to the text, then the interpreter. A
// call that runs out of stack is repeated on the next stage, which the following calls keep.
class LimitedMatch {
 public:
  LimitedMatch(const Regex& regex, std::string_view text, std::size_t from, ThreadScratch& s, CalloutClock& clock)
      : regex_(regex),
        text_(text),
        searched_(text.size() - from),
        step_limit_(clamp_u64(times(searched_, kMatchStepsPerByte), kMinMatchSteps, UINT32_MAX)),
        s_(s),
        interpreted_(!has_jit_code(regex.code())) {
    pcre2_set_callout(s_.context, on_callout, &clock);
    apply_limits();
  }
  LimitedMatch(const LimitedMatch&) = delete;
  LimitedMatch& operator=(const LimitedMatch&) = delete;
  ~LimitedMatch() {
    s_.current_stack = s_.own_stack;
    pcre2_jit_stack_free(big_stack_);
    pcre2_set_offset_limit(s_.context, PCRE2_UNSET);
    pcre2_set_callout(s_.context, nullptr, nullptr);
  }

  // The engine's answer for the search from `from` by the search rule: >= 0 for a match, else an
  // error. `timer` is asked between calls, and from the callouts of code with callouts.
  int search(std::size_t from, std::uint32_t options, SearchTimer& timer) {
    if (regex_.timed_by_callouts()) return run(regex_.code(), from, options);
    std::size_t start = from;
    // The JIT code is for unanchored calls: the engine would interpret an anchored one.
    if (!interpreted_ && !(options & PCRE2_ANCHORED)) {
      const int rc = jit_slices(start, options, timer);
      // (A slice that ran out of stack in the code with callouts has its answer from the interpreter.)
      if (!interpreted_ || rc != PCRE2_ERROR_NOMATCH) return rc;
      // The first call has checked the text, before it ran out of stack.
      options |= PCRE2_NO_UTF_CHECK;
    }
    return interpret(start, options, timer);
  }

 private:
  // Sets the search's limits and stack in the match context.
  void apply_limits() {
    pcre2_set_match_limit(s_.context, std::uint32_t(step_limit_));
    // The interpreter's memory is bounded by the heap limit alone.
    pcre2_set_depth_limit(s_.context, UINT32_MAX);
    pcre2_set_heap_limit(s_.context,
                         std::uint32_t(clamp_u64(times(searched_, kHeapPerByte), kMinHeap, kMaxHeap) / 1024));
    s_.current_stack = big_stack_ ? big_stack_ : s_.own_stack;
  }

  // The code with callouts, made on first use; nullptr for a pattern too large to hold them, whose
  // step limit is then kMaxProbeSteps.
  const pcre2_code* timed_code() {
    const pcre2_code* timed = regex_.callout_code();
    if (!timed && step_limit_ > kMaxProbeSteps) {
      step_limit_ = kMaxProbeSteps;
      pcre2_set_match_limit(s_.context, std::uint32_t(step_limit_));
    }
    return timed;
  }

  // The start positions from `start` on, in slices with the JIT (the slice rule): moves `start` past
  // the slices done. When a call runs out of JIT stack, interpreted() turns true and `start` is where
  // the interpreter takes over.
  int jit_slices(std::size_t& start, std::uint32_t& options, SearchTimer& timer) {
    const std::size_t end = text_.size();
    // A pattern with one start position is one slice.
    std::uint64_t width = regex_.searched_in_slices() ? kFirstSliceSteps / kFirstProbeSteps : UINT64_MAX;
    for (;;) {
      const std::int64_t slice_start = cheap_nanos();
      const int rc = jit_slice(start, width, options, timer);
      if (rc != PCRE2_ERROR_NOMATCH || width >= end - start || interpreted_) return rc;
      const bool slow = cheap_nanos() - slice_start >= kSlowSlice.count();
      if (!timer.may_go_on()) return kOutOfTime;
      // The next slice starts on the first character after this one; the first call has checked the
      // text from its start offset to the end.
      start = next_character(text_, start + std::size_t(width));
      options |= PCRE2_NO_UTF_CHECK;
      width = slow ? std::max<std::uint64_t>(1, width / 2) : std::min(width * 2, kMaxSliceSteps / kFirstProbeSteps);
    }
  }

  // One slice: the start positions from `start` up to `start + width` (to the end of the text when
  // that lies beyond it), tried with the probes of the slice rule, each 8 times the one before on a
  // slice an eighth as wide (to which `width` is narrowed), and then in the code with callouts with
  // the full step limit; a pattern too large for callouts gives up there. >= 0 for a match, else an
  // error.
  int jit_slice(std::size_t start, std::uint64_t& width, std::uint32_t options, SearchTimer& timer) {
    for (std::uint64_t probe = kFirstProbeSteps;; probe = std::min(probe * 8, kMaxProbeSteps)) {
      const bool last = width >= text_.size() - start;
      pcre2_set_offset_limit(s_.context, last ? PCRE2_UNSET : PCRE2_SIZE(start + width));
      pcre2_set_match_limit(s_.context, std::uint32_t(std::min(probe, step_limit_)));
      const int rc = run(regex_.code(), start, options);
      pcre2_set_match_limit(s_.context, std::uint32_t(step_limit_));
      if (rc != PCRE2_ERROR_MATCHLIMIT || probe >= step_limit_) return rc;
      // That call has checked the text.
      options |= PCRE2_NO_UTF_CHECK;
      if (probe >= kMaxProbeSteps) break;
      if (!timer.may_go_on()) return kOutOfTime;
      width = std::max<std::uint64_t>(1, width / 8);
    }
    const pcre2_code* timed = timed_code();
    return timed ? run(timed, start, options) : PCRE2_ERROR_MATCHLIMIT;
  }

  // The start positions from `start` on in the interpreter: one call of the code with callouts, or,
  // for a pattern too large for them, one call per start position with `timer` asked between them.
  // One start position (an anchored call or pattern) is first tried in the pattern's own code with
  // the last probe of a slice, so that the copy with callouts is made only where it needs more.
  int interpret(std::size_t start, std::uint32_t options, SearchTimer& timer) {
    interpreted_ = true;
    pcre2_set_offset_limit(s_.context, PCRE2_UNSET);
    if ((options & PCRE2_ANCHORED) || !regex_.searched_in_slices()) {
      pcre2_set_match_limit(s_.context, std::uint32_t(std::min(step_limit_, kMaxProbeSteps)));
      const int rc = run(regex_.code(), start, options);
      pcre2_set_match_limit(s_.context, std::uint32_t(step_limit_));
      if (rc != PCRE2_ERROR_MATCHLIMIT || step_limit_ <= kMaxProbeSteps) return rc;
      options |= PCRE2_NO_UTF_CHECK;
    }
    if (const pcre2_code* timed = timed_code()) return run(timed, start, options);
    const pcre2_code* code = regex_.code();
    if (!regex_.searched_in_slices() || (options & PCRE2_ANCHORED)) return run(code, start, options);
    for (;;) {
      pcre2_set_offset_limit(s_.context, start);
      const int rc = run(code, start, options);
      if (rc != PCRE2_ERROR_NOMATCH || start >= text_.size()) return rc;
      if (!timer.may_go_on()) return kOutOfTime;
      // The first call has checked the text from its start offset to the end.
      start = next_start(code, text_, next_character(text_, start));
      options |= PCRE2_NO_UTF_CHECK;
    }
  }

  // The engine's answer for `code` from `start` up to the context's offset limit: >= 0 for a match,
  // else an error. With the JIT while it has room, else in the interpreter.
  int run(const pcre2_code* code, std::size_t start, std::uint32_t options) {
    if (!interpreted_ && !(options & PCRE2_ANCHORED) && has_jit_code(code)) {
      int rc = call(code, start, options);
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !big_stack_tried_) {
        big_stack_tried_ = true;
        std::uint64_t size = clamp_u64(times(searched_, kJitStackPerByte), 4 * kThreadJitStackMax, kMaxJitStack);
        big_stack_ = pcre2_jit_stack_create(kThreadJitStackMax, std::size_t(size), nullptr);
        if (big_stack_) {
          s_.current_stack = big_stack_;
          rc = call(code, start, options);
        }
      }
      if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc;
      // Out of stack: the interpreter takes over this call and the rest of the search, in the code
      // with callouts when there is one.
      interpreted_ = true;
      if (code == regex_.code() && !regex_.timed_by_callouts()) return PCRE2_ERROR_NOMATCH;
    }
    return call(code, start, options | PCRE2_NO_JIT);
  }

  int call(const pcre2_code* code, std::size_t start, std::uint32_t options) {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(), start, options, s_.data,
                       s_.context);
  }

  const Regex& regex_;
  std::string_view text_;
  std::uint64_t searched_;
  std::uint64_t step_limit_;  // per start position
  ThreadScratch& s_;
  pcre2_jit_stack* big_stack_ = nullptr;
  bool big_stack_tried_ = false;
  bool interpreted_;
};

// The engine's answer for the search from `from` by the search rule (LimitedMatch), and then throws
// what the stop check threw from a callout.
int match_within_limits(const Regex& regex, std::string_view text, std::size_t from, std::uint32_t options,
                        ThreadScratch& s, SearchTimer& timer) {
  CalloutClock clock{&timer};
  int rc;
  {
    LimitedMatch engine(regex, text, from, s, clock);
    rc = engine.search(from, options, timer);
  }
  if (clock.failure) std::rethrow_exception(clock.failure);
  return rc;
}

// The option bits of the compiled pattern (anchored, first line only), none where they cannot be had.
std::uint32_t all_options(const pcre2_code* code) {
  std::uint32_t all = 0;
  return pcre2_pattern_info(code, PCRE2_INFO_ALLOPTIONS, &all) == 0 ? all : 0;
}

// Whether trying the start positions in slices, each from its own start offset, finds what one call
// from the first offset would find. Not for a pattern with one start position (anchored: nothing to
// slice) nor one that asks for the first line only; not for \G, which holds at the start offset of
// every call; not for the verbs "(*...)", as (*COMMIT) ends the search at the first start position
// that reaches it and (*SKIP) moves the next start position, possibly beyond the slice. The pattern
// text is read as plainly as can be: a "\G" or "(*" that is in fact literal only costs the slices.
bool may_search_in_slices(std::string_view pattern, const pcre2_code* code) {
  if (all_options(code) & (PCRE2_ANCHORED | PCRE2_FIRSTLINE)) return false;
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (pattern[i + 1] == 'G') return false;
      ++i;  // the escaped character
    } else if (pattern[i] == '(' && pattern[i + 1] == '*') {
      return false;
    }
  }
  return true;
}

}  // namespace

void set_search_time_limit_for_testing(std::chrono::nanoseconds limit) { search_time_for_testing = limit; }

SearchBudget::SearchBudget(StopCheck stop)
    : allowance_(search_time_for_testing.count() > 0 ? search_time_for_testing : kMinSearchTime),
      stop_(std::move(stop)) {}

void SearchBudget::grant(std::chrono::nanoseconds more) {
  if (search_time_for_testing.count() > 0) return;
  allowance_ = more > std::chrono::nanoseconds::max() - allowance_ ? std::chrono::nanoseconds::max() : allowance_ + more;
}

bool SearchBudget::stop_requested() {
  if (!stopped_ && lum::stop_requested(stop_)) stopped_ = true;
  return stopped_;
}

SearchBudgetScope::SearchBudgetScope(SearchBudget& budget) : previous_(current_budget) { current_budget = &budget; }

SearchBudgetScope::~SearchBudgetScope() { current_budget = previous_; }

namespace {

// Every free and JIT compile of a pattern runs through excluding_fork (base/fork_exclusion.h).
void free_code(pcre2_code* code) {
  if (code) excluding_fork([&] { pcre2_code_free(code); });
}

struct CodeFree {
  void operator()(pcre2_code* code) const { free_code(code); }
};
using CodeHolder = std::unique_ptr<pcre2_code, CodeFree>;

// The engine's code of `pattern`; Invalid with the engine's message and the offset, or OutOfMemory.
Result<CodeHolder> compile_code(std::string_view pattern, std::uint32_t options) {
  int code_error = 0;
  PCRE2_SIZE offset = 0;
  CodeHolder code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code_error,
                                &offset, nullptr));
  if (code) return code;
  // A pattern that does not fit in the memory left is no fault of the pattern.
  if (code_error == PCRE2_ERROR_HEAP_FAILED) return unexpected(Error::out_of_memory());
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code_error, buf, sizeof buf);
  std::string msg =
      n > 0 ? std::string(reinterpret_cast<const char*>(buf), std::size_t(n)) : std::string("unknown error");
  return invalid(msg + " at offset " + std::to_string(offset));
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern, std::uint32_t extra_options) {
  // \C (one code unit) is refused: in UTF mode it can end a match or a capture inside a character,
  // and every text cut from a match must stay valid UTF-8.
  // The offset limit lets a search try its start positions in slices.
  const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C |
                                PCRE2_USE_OFFSET_LIMIT | extra_options;
  LUM_TRY_BIND(code, compile_code(pattern, options));
  const bool sliced = may_search_in_slices(pattern, code.get());
  // A pattern that cannot be sliced but has many start positions is timed from callouts: compiled
  // again with one before every item (which changes no match), for good. The callouts make the code
  // several times larger; such a pattern that the engine refuses with them as too large could be
  // bounded by nothing but its step limit at each of its start positions, and is refused.
  const bool callouts = !sliced && !(all_options(code.get()) & PCRE2_ANCHORED);
  if (callouts) {
    auto timed = compile_code(pattern, options | PCRE2_AUTO_CALLOUT);
    if (!timed && timed.error().kind == Error::Kind::Invalid)
      return invalid("pattern cannot be bounded in time: with \\G, a verb \"(*...)\" or a first-line search it "
                     "needs a callout before every item, and it is too large for that (" +
                     timed.error().text + ")");
    LUM_TRY(timed);
    code = std::move(timed).value();
  }
  // Without JIT code (no executable memory, or none left) the interpreter runs every search.
  excluding_fork([&] { pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE); });
  return Regex(code.release(), callouts ? std::string() : std::string(pattern), options, sliced, callouts);
}

Regex::Regex(Regex&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)),
      with_callouts_(other.with_callouts_.exchange(nullptr)),
      too_large_for_callouts_(other.too_large_for_callouts_.load()),
      pattern_(std::move(other.pattern_)),
      options_(other.options_),
      sliced_(other.sliced_),
      callouts_(other.callouts_) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    free_code(code_);
    free_code(with_callouts_.load());
    code_ = std::exchange(other.code_, nullptr);
    with_callouts_.store(other.with_callouts_.exchange(nullptr));
    too_large_for_callouts_.store(other.too_large_for_callouts_.load());
    pattern_ = std::move(other.pattern_);
    options_ = other.options_;
    sliced_ = other.sliced_;
    callouts_ = other.callouts_;
  }
  return *this;
}

Regex::~Regex() {
  free_code(code_);
  free_code(with_callouts_.load());
}

const pcre2_code* Regex::callout_code() const {
  if (callouts_) return code_;
  if (pcre2_code* made = with_callouts_.load(std::memory_order_acquire)) return made;
  if (too_large_for_callouts_.load(std::memory_order_relaxed)) return nullptr;
  auto copy = compile_code(pattern_, options_ | PCRE2_AUTO_CALLOUT);
  if (!copy && copy.error().kind == Error::Kind::OutOfMemory) throw std::bad_alloc();
  if (!copy) {
    too_large_for_callouts_.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  if (has_jit_code(code_)) excluding_fork([&] { pcre2_jit_compile(copy->get(), PCRE2_JIT_COMPLETE); });
  return publish_first(with_callouts_, std::move(copy).value());
}

std::uint32_t Regex::capture_count() const {
  std::uint32_t n = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &n);
  return n;
}

namespace {

enum class MatchOutcome { Matched, NoMatch, Failed };

// One search with extra match `options`, by the search rule: the whole match into `whole` and the
// groups into `groups`; Failed for a text that is not UTF-8 and for a search that gives up. `walk` is
// the budget of the walk the search belongs to, nullptr for a search of its own.
MatchOutcome run_match(const Regex& regex, std::string_view text, std::size_t from, std::uint32_t options,
                       RegexMatch& whole, std::optional<RegexMatch>* groups, std::size_t group_slots,
                       SearchBudget* walk = nullptr) {
  const pcre2_code* code = regex.code();
  if (!code || from > text.size()) return MatchOutcome::Failed;
  SearchBudget* budget = walk ? walk : current_budget;
  if (budget) {
    if (!walk) budget->grant(kSearchAllowance + byte_allowance(text.size() - from));
    if (budget->exhausted() || budget->stop_requested()) return MatchOutcome::Failed;
  }
  if (!may_match(code, text, from)) return MatchOutcome::NoMatch;
  std::uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  ScratchLease lease(captures + 1);
  ThreadScratch& s = lease.get();
  int rc;
  if (budget) {
    SearchTimer timer(*budget);
    rc = match_within_limits(regex, text, from, options, s, timer);
  } else {
    SearchTimer timer(text.size() - from);
    rc = match_within_limits(regex, text, from, options, s, timer);
  }
  if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
  if (rc == PCRE2_ERROR_NOMATCH) return MatchOutcome::NoMatch;
  if (rc < 0) return MatchOutcome::Failed;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  std::uint32_t pairs = pcre2_get_ovector_count(s.data);
  whole = RegexMatch{ov[0], ov[1]};
  for (std::size_t i = 0; i < group_slots; ++i) {
    if (i < pairs && ov[2 * i] != PCRE2_UNSET && ov[2 * i] <= ov[2 * i + 1]) {
      groups[i] = RegexMatch{ov[2 * i], ov[2 * i + 1]};
    } else {
      groups[i].reset();
    }
  }
  return MatchOutcome::Matched;
}

}  // namespace

bool Regex::search_groups(std::string_view text, std::size_t from, std::optional<RegexMatch>* groups,
                          std::size_t group_slots) const {
  RegexMatch whole;
  return run_match(*this, text, from, 0, whole, groups, group_slots) == MatchOutcome::Matched;
}

RegexMatches::RegexMatches(const Regex& regex, std::string_view text, Utf8 utf8)
    : regex_(&regex), text_(text), checked_(utf8 == Utf8::Valid), budget_(current_budget) {
  if (budget_) {
    budget_->grant(kSearchAllowance + byte_allowance(text.size()));
  } else {
    budget_ = &own_budget_.emplace();
    budget_->grant(byte_allowance(text.size()) - std::min(byte_allowance(text.size()), kMinSearchTime));
  }
}

bool RegexMatches::next(std::optional<RegexMatch>* groups, std::size_t group_slots) {
  while (!done_) {
    std::uint32_t options = 0;
    // A text that passed the check once needs no second one, as long as the search starts on a
    // character boundary (a match of \C may end inside a character).
    if (checked_ && (from_ == text_.size() || !is_continuation_byte(text_[from_]))) options |= PCRE2_NO_UTF_CHECK;
    // Anchored matching is interpreted, not JIT-compiled; it only runs once after each empty match.
    if (after_empty_) options |= PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
    RegexMatch whole;
    MatchOutcome outcome = run_match(*regex_, text_, from_, options, whole, groups, group_slots, budget_);
    if (outcome == MatchOutcome::Failed) break;
    checked_ = true;
    if (outcome == MatchOutcome::NoMatch) {
      if (!after_empty_ || from_ >= text_.size()) break;
      // No non-empty match where the empty one was: move on by one character.
      after_empty_ = false;
      ++from_;
      while (from_ < text_.size() && is_continuation_byte(text_[from_])) ++from_;
      continue;
    }
    // A match that ends before the search start (\K inside a lookaround) would never move on.
    if (whole.end < from_ || whole.start > whole.end) break;
    after_empty_ = whole.start == whole.end;
    from_ = whole.end;
    return true;
  }
  done_ = true;
  return false;
}

std::optional<bool> Regex::decides_match(std::string_view text) const {
  RegexMatch whole;
  switch (run_match(*this, text, 0, 0, whole, nullptr, 0)) {
    case MatchOutcome::Matched: return true;
    case MatchOutcome::NoMatch: return false;
    case MatchOutcome::Failed: break;
  }
  return std::nullopt;
}

std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t from) const {
  std::optional<RegexMatch> whole;
  if (!search_groups(text, from, &whole, 1)) return std::nullopt;
  return whole;
}

}  // namespace lum
