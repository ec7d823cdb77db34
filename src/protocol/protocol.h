// Recognisers of the fixed texts the agent writes when the user interrupts it or rejects a tool use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/regex.h"

namespace lum {

// The process-wide interrupt pattern, compiled at its first access from any thread and then shared;
// it lives until the process ends (never destroyed, not even at exit). A first access that finds no
// memory for the compile throws std::bad_alloc, and the next one compiles again.
// Use as `INTERRUPT_RE->search(text)` or `*INTERRUPT_RE`.
struct InterruptRegex {
  const Regex& get() const;
  const Regex& operator*() const { return get(); }
  const Regex* operator->() const { return &get(); }
};
inline constexpr InterruptRegex INTERRUPT_RE{};

// The interrupt marker at the start of the text (after leading whitespace): up to and including the
// first "]" of the text, or the matched words when there is no "]". A view into `text`.
std::optional<std::string_view> interrupt_marker(std::string_view text);

// True when the text is the interrupt marker and nothing else but whitespace.
bool is_bare_interrupt(std::string_view text);

// The words the user added to a tool rejection, trimmed; absent when the text has no rejection note.
std::optional<std::string> rejection_feedback(std::string_view text);

}  // namespace lum
