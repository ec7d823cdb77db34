#include "base/json_document.h"

#include <new>

#include "base/thread_state.h"

namespace lum {

namespace {

// Whether the digits (no sign, no leading zero) exceed `limit`, a text of digits of the same kind.
bool beyond(std::string_view digits, std::string_view limit) {
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

}  // namespace

std::optional<std::string> widen_long_integers(std::string_view json) {
  std::string out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size();) {
    char c = json[i];
    if (in_string) {
      if (c == '\\') i += 2;
      else {
        in_string = c != '"';
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    bool negative = c == '-';
    if (negative) ++i;
    std::size_t digits_at = i;
    while (i < json.size() && json[i] >= '0' && json[i] <= '9') ++i;
    std::string_view digits = json.substr(digits_at, i - digits_at);
    bool integer = i >= json.size() || (json[i] != '.' && json[i] != 'e' && json[i] != 'E');
    if (!integer) {
      while (i < json.size() && (json[i] == '.' || json[i] == 'e' || json[i] == 'E' || json[i] == '+' ||
                                 json[i] == '-' || (json[i] >= '0' && json[i] <= '9')))
        ++i;
      continue;
    }
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) continue;  // not a valid literal
    if (!beyond(digits, negative ? "9223372036854775808" : "18446744073709551615")) continue;
    out.append(json.substr(copied, i - copied));
    out += ".0";
    copied = i;
  }
  if (copied == 0) return std::nullopt;
  out.append(json.substr(copied));
  return out;
}

simdjson::error_code parse_json_document(simdjson::dom::parser& parser, std::string_view text,
                                         Padding padding, simdjson::dom::element& root) {
  // A padded text is parsed in place; any other is copied into the parser's reused padded buffer.
  auto err = parser.parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                          padding == Padding::None)
                 .get(root);
  if (err == simdjson::NUMBER_ERROR) {
    // An integer beyond 64 bits is a floating value, not a reason to refuse the document.
    if (auto widened = widen_long_integers(text)) err = parser.parse(*widened).get(root);
  }
  // Memory the parser cannot get is no fault of the text: it surfaces like any failed allocation.
  // The parser is replaced first: one whose buffers could not all be made may keep a stage's size
  // without its buffer (a depth limit of 0, a stack never made) and write out of bounds in the
  // next parse.
  if (err == simdjson::MEMALLOC) {
    parser = simdjson::dom::parser();
    throw std::bad_alloc();
  }
  return err;
}

namespace {

// simdjson makes every new parser's buffers through its active implementation, an object that its
// library keeps as a function-local static: the C runtime destroys it at exit, while pool threads
// or a daemon thread may still be parsing, and a parser made then would call into a destroyed
// object. So once, when this library is loaded, the implementation that simdjson picks (for this
// CPU, or the one SIMDJSON_FORCE_IMPLEMENTATION names) is replaced by an object of the same kind
// that is never destroyed. Without it (no memory at load, a kind not compiled in here) simdjson's
// own stays in use.
#if SIMDJSON_IMPLEMENTATION_ICELAKE
SIMDJSON_TARGET_ICELAKE
const simdjson::implementation* make_icelake() { return new (std::nothrow) simdjson::icelake::implementation(); }
SIMDJSON_UNTARGET_ICELAKE
#endif
#if SIMDJSON_IMPLEMENTATION_HASWELL
SIMDJSON_TARGET_HASWELL
const simdjson::implementation* make_haswell() { return new (std::nothrow) simdjson::haswell::implementation(); }
SIMDJSON_UNTARGET_HASWELL
#endif
#if SIMDJSON_IMPLEMENTATION_WESTMERE
SIMDJSON_TARGET_WESTMERE
const simdjson::implementation* make_westmere() { return new (std::nothrow) simdjson::westmere::implementation(); }
SIMDJSON_UNTARGET_WESTMERE
#endif

// An immortal implementation of the kind named, or null. Each is made only when simdjson picked it,
// so the CPU runs its code.
const simdjson::implementation* immortal_implementation(const std::string& name) {
#if SIMDJSON_IMPLEMENTATION_ICELAKE
  if (name == "icelake") return make_icelake();
#endif
#if SIMDJSON_IMPLEMENTATION_HASWELL
  if (name == "haswell") return make_haswell();
#endif
#if SIMDJSON_IMPLEMENTATION_WESTMERE
  if (name == "westmere") return make_westmere();
#endif
#if SIMDJSON_IMPLEMENTATION_ARM64
  if (name == "arm64") return new (std::nothrow) simdjson::arm64::implementation();
#endif
#if SIMDJSON_IMPLEMENTATION_PPC64
  if (name == "ppc64") return new (std::nothrow) simdjson::ppc64::implementation();
#endif
#if SIMDJSON_IMPLEMENTATION_FALLBACK
  if (name == "fallback") return new (std::nothrow) simdjson::fallback::implementation();
#endif
  return nullptr;
}

bool install_immortal_implementation() noexcept {
  try {
    // simdjson picks its implementation when it first makes a parser's buffers.
    simdjson::dom::parser first;
    if (first.allocate(64) != simdjson::SUCCESS) return false;
    auto& active = simdjson::get_active_implementation();
    const simdjson::implementation* own = immortal_implementation(active->name());
    if (!own) return false;
    active = own;
    return true;
  } catch (...) {  // no room for the name's copy
    return false;
  }
}

[[maybe_unused]] const bool immortal_implementation_installed = install_immortal_implementation();

// This thread's parser, and whether a live JsonDocument reads with it. One variable: in the module,
// every thread-local variable a function touches costs a call to find it.
struct ThreadParser {
  simdjson::dom::parser parser;
  bool taken = false;
};
thread_local ThreadParser t_parser;
[[maybe_unused]] const bool t_parser_primed =
    register_thread_primer([]() noexcept { touch_thread_local(t_parser); });

}  // namespace

JsonDocument::JsonDocument(std::string_view text, Padding padding, GiveBack give_back) : give_back_(give_back) {
  ThreadParser& t = t_parser;
  if (t.taken) {
    parser_ = &own_.emplace();
  } else {
    t.taken = true;
    taken_ = &t.taken;
    parser_ = &t.parser;
    // The room a run of long lines left behind is not kept for a text that does not need it.
    if (t.parser.capacity() > kKeepParserCapacity && text.size() <= kKeepParserCapacity)
      t.parser = simdjson::dom::parser();
  }
  try {
    error_ = parse_json_document(*parser_, text, padding, root_);
  } catch (...) {
    // No destructor runs: the thread's parser is given back here, without its buffers.
    if (taken_) {
      *parser_ = simdjson::dom::parser();
      *taken_ = false;
    }
    throw;
  }
}

// Ends on the thread that made it: parser_ and taken_ are that thread's.
JsonDocument::~JsonDocument() {
  if (!taken_) return;
  if (give_back_ == GiveBack::AtEnd && parser_->capacity() > kKeepParserCapacity) *parser_ = simdjson::dom::parser();
  *taken_ = false;
}

std::size_t thread_parser_capacity() { return t_parser.parser.capacity(); }

bool give_back_thread_parser() noexcept {
  ThreadParser& t = t_parser;
  if (t.taken || t.parser.capacity() <= kKeepParserCapacity) return false;
  t.parser = simdjson::dom::parser();
  return true;
}

}  // namespace lum
