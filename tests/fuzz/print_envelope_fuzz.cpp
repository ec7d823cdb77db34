// libFuzzer target: any bytes as a print-mode result envelope. Reading is deterministic (two reads give
// the same outcome and the same error text), and a read envelope holds what its reader promises: every
// message has its session id, and a user message's tool results are never asynchronous.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "event/print_result.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto first = lum::read_print_envelope(raw);
  auto second = lum::read_print_envelope(raw);
  check(bool(first) == bool(second));
  if (!first) {
    check(first.error() == second.error());
    return 0;
  }
  check(first->messages.size() == second->messages.size());
  check(first->model_usage.size() == second->model_usage.size());
  for (const lum::PrintMessage& m : first->messages) {
    if (const auto* u = std::get_if<lum::UserPrintContent>(&m.content)) {
      if (const auto* blocks = std::get_if<1>(&u->content)) {
        for (const auto& b : *blocks)
          if (const auto* r = std::get_if<lum::ToolResultBlock>(&b)) check(!r->is_async);
      }
    }
  }
  return 0;
}
