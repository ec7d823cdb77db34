// Sets of texts compared byte for byte, with lookups by view (no copy of the looked-up text).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace lum {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Membership only, byte for byte.
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

inline bool contains(const StringSet& s, std::string_view v) { return s.find(v) != s.end(); }

}  // namespace lum
