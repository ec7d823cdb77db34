#include "protocol/protocol.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/immortal.h"
#include "base/text.h"

namespace lum {
namespace {

constexpr std::string_view kInterruptPattern = "^\\s*\\[Request interrupted by user";
constexpr std::string_view kFeedbackStart = "To tell you how to proceed, the user said:\n";
constexpr std::string_view kFeedbackEnd = "Note: The user's next message";
constexpr std::size_t kMarkerSearchBytes = 128;

// The compiled interrupt pattern, made on first use and published with publish_first: never
// destroyed, since a thread may still search with it while the process exits (a daemon thread in the
// activity probe, a pool thread), and no thread waits for another one's compile, so a fork during it
// leaves the child nothing half made.
constinit std::atomic<const Regex*> g_interrupt_re{nullptr};

}  // namespace

const Regex& InterruptRegex::get() const {
  if (const Regex* re = g_interrupt_re.load(std::memory_order_acquire)) return *re;
  auto compiled = Regex::compile("(?i)" + std::string(kInterruptPattern));
  if (!compiled) {
    if (compiled.error().kind == Error::Kind::OutOfMemory) throw std::bad_alloc();
    throw std::logic_error("interrupt regex does not compile: " + compiled.error().text);
  }
  return *publish_first(g_interrupt_re, std::make_unique<const Regex>(std::move(*compiled)));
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
