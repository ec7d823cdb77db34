#define PCRE2_CODE_UNIT_WIDTH 8
#include "protocol/regex.h"

#include <pcre2.h>

#include <memory>

namespace lum {
namespace {

constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

// Shared by every search; a match context is only read while matching.
const pcre2_match_context* match_context() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c) {
      pcre2_set_match_limit(c, kMatchLimit);
      pcre2_set_depth_limit(c, kDepthLimit);
    }
    return c;
  }();
  return ctx;
}

struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// This thread's match data, with room for at least `pairs` offset pairs; nullptr when out of memory.
pcre2_match_data* thread_match_data(std::uint32_t pairs) {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data;
  thread_local std::uint32_t room = 0;
  if (!data || room < pairs) {
    std::uint32_t want = pairs < 16 ? 16 : pairs;
    data.reset(pcre2_match_data_create(want, nullptr));
    room = data ? want : 0;
  }
  return data.get();
}

}  // namespace

Expected<Regex, std::string> Regex::compile(std::string_view pattern, std::uint32_t extra_options) {
  int code_error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | extra_options,
                                   &code_error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code_error, buf, sizeof buf);
    std::string msg = n > 0 ? std::string(reinterpret_cast<const char*>(buf), std::size_t(n))
                            : std::string("unknown error");
    return unexpected(msg + " at offset " + std::to_string(offset));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // Interpreted matching when JIT is unavailable.
  return Regex(code);
}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(code_);
    code_ = other.code_;
    other.code_ = nullptr;
  }
  return *this;
}

Regex::~Regex() { pcre2_code_free(code_); }

std::uint32_t Regex::capture_count() const {
  std::uint32_t n = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &n);
  return n;
}

namespace {

enum class MatchOutcome { Matched, NoMatch, Failed };

// One pcre2_match with `options`: the whole match into `whole` and the groups into `groups`.
MatchOutcome run_match(const pcre2_code* code, std::string_view text, std::size_t from, std::uint32_t options,
                       RegexMatch& whole, std::optional<RegexMatch>* groups, std::size_t group_slots) {
  if (!code || from > text.size()) return MatchOutcome::Failed;
  std::uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  pcre2_match_data* md = thread_match_data(captures + 1);
  if (!md) return MatchOutcome::Failed;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, options, md,
                       const_cast<pcre2_match_context*>(match_context()));
  if (rc == PCRE2_ERROR_NOMATCH) return MatchOutcome::NoMatch;
  if (rc < 0) return MatchOutcome::Failed;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  std::uint32_t pairs = pcre2_get_ovector_count(md);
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

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool Regex::search_groups(std::string_view text, std::size_t from, std::optional<RegexMatch>* groups,
                          std::size_t group_slots) const {
  RegexMatch whole;
  return run_match(code_, text, from, 0, whole, groups, group_slots) == MatchOutcome::Matched;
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
    MatchOutcome outcome = run_match(regex_->code(), text_, from_, options, whole, groups, group_slots);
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

std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t from) const {
  std::optional<RegexMatch> whole;
  if (!search_groups(text, from, &whole, 1)) return std::nullopt;
  return whole;
}

}  // namespace lum
