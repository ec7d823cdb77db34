// The record of one mined signal, in plain C++: the boundary turns each into the signal dict that
// Python sees, looking up the entry's metadata by the event index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mining/confidence.h"

namespace lum {

// One evidence value: None, a bool, an integer, a text or a list of texts.
using EvidenceValue =
    std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::string>>;
// Evidence keys in insertion order.
using Evidence = std::vector<std::pair<const char*, EvidenceValue>>;

struct MinedSignal {
  const char* kind = "";      // a static text
  const char* detector = "";  // a static text
  std::uint64_t event_index = 0;
  std::string text;
  std::optional<std::uint64_t> trigger_index;
  Signal signal;
  std::optional<std::uint64_t> lower_bound;
  Evidence evidence;
};

}  // namespace lum
