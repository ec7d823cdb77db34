#include "protocol/protocol.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"

namespace lum {
namespace {

constexpr std::string_view kInterruptPattern = "^\\s*\\[Request interrupted by user";
constexpr std::string_view kFeedbackStart = "To tell you how to proceed, the user said:\n";
constexpr std::string_view kFeedbackEnd = "Note: The user's next message";
constexpr std::size_t kMarkerSearchBytes = 128;

}  // namespace

// Immortal: made once and never destroyed, since a thread may still search with it while the
// process exits (a daemon thread in the activity probe, a pool thread).
const Regex& InterruptRegex::get() const {
  static const Regex* const re = [] {
    std::string pattern = "(?i)" + std::string(kInterruptPattern);
    auto compiled = Regex::compile(pattern);
    if (!compiled) throw std::logic_error("interrupt regex does not compile: " + compiled.error().text);
    return new Regex(std::move(*compiled));
  }();
  return *re;
}

std::optional<std::string_view> interrupt_marker(std::string_view text) {
  std::string_view t = trim_start_ws(text);
  // The pattern is anchored and, after the trim, can only match its 28 letters and brackets (at most
  // 3 bytes each under case folding), so only the head of the text is searched: the engine's UTF-8
  // check then costs nothing on long texts. The head ends on a character boundary.
  std::size_t head = std::min<std::size_t>(t.size(), kMarkerSearchBytes);
  while (head < t.size() && (static_cast<unsigned char>(t[head]) & 0xC0) == 0x80) --head;
  auto m = INTERRUPT_RE->search(t.substr(0, head));
  if (!m) return std::nullopt;
  std::size_t close = t.find(']');
  if (close != std::string_view::npos) return t.substr(0, close + 1);
  return t.substr(m->start, m->end - m->start);
}

bool is_bare_interrupt(std::string_view text) {
  auto m = interrupt_marker(text);
  if (!m) return false;
  std::string_view t = trim_ws(text);
  std::size_t k = trim_ws(*m).size();
  if (k >= t.size()) return true;
  return is_blank(t.substr(k));
}

std::optional<std::string> rejection_feedback(std::string_view text) {
  std::size_t at = text.find(kFeedbackStart);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kFeedbackStart.size());
  std::size_t end = rest.find(kFeedbackEnd);
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  return std::string(trim_ws(rest));
}

}  // namespace lum
