// Caches of str objects for texts that recur while transcripts are converted: one str per repeated
// text instead of a new one each time.
//
// StrCache is owned by one conversion batch; the TextCache pair belongs to the thread that uses it.
// Every function runs attached to the interpreter and returns a new reference (InternalFailure as
// with new_str).
#pragma once

#include "python/pyref.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "python/builders.h"

namespace lum::py {

// Reuses the str of the previous call when the text is the same: entries of one transcript repeat
// their session id, working folder, branch, version and model on every line.
class StrCache {
 public:
  PyObject* get(std::string_view s);
 private:
  std::string text_;
  Ref obj_;
};

inline PyObject* cached_str(std::string_view s, StrCache* c) { return c ? c->get(s) : new_str(s); }
inline PyObject* opt_str(const std::optional<std::string>& s, StrCache* c) {
  if (!s) return Py_NewRef(Py_None);
  return c ? c->get(*s) : new_str(*s);
}

// Dict keys repeat across entries ("type", "uuid", "content", ...), and so do short values ("text",
// "tool_use", "success", ...): small per-thread caches of str objects avoid creating the same str
// again and again. Keys are interned (dicts compare them by identity first). A thread's caches outlive
// it: they go to the next thread that converts (thread_caches).
template <std::size_t MaxLen, bool Intern>
struct TextCache {
  static constexpr std::size_t kSlots = 1024;
  struct Slot {
    PyObject* obj;
    PyObject* last_value;  // keys: the short ASCII str last stored under this key, or null
    std::uint8_t len;
    char text[MaxLen];
  };
  Slot slots[kSlots];

  // Hash of the length and the first and last eight bytes: constant time, and enough to spread
  // the few hundred texts that recur (a collision only costs a replacement).
  static std::size_t slot_index(std::string_view s) {
    std::uint64_t head = 0, tail = 0;
    std::size_t n = s.size();
    if (n >= 8) {
      std::memcpy(&head, s.data(), 8);
      std::memcpy(&tail, s.data() + n - 8, 8);
    } else {
      std::memcpy(&head, s.data(), n);
    }
    std::uint64_t h = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ (n * 0x165667B19E3779F9ull);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return static_cast<std::size_t>(h >> 40) & (kSlots - 1);
  }

  // The slot that holds the text (filled now when needed), or null for a text too long to cache.
  Slot* slot_of(std::string_view s) {
    if (s.size() > MaxLen) return nullptr;
    Slot& slot = slots[slot_index(s)];
    if (slot.obj && slot.len == s.size() && std::memcmp(slot.text, s.data(), s.size()) == 0)
      return &slot;
    PyObject* o = new_str(s);
    if constexpr (Intern) PyUnicode_InternInPlace(&o);
    Py_XSETREF(slot.obj, o);
    Py_CLEAR(slot.last_value);
    slot.len = static_cast<std::uint8_t>(s.size());
    std::memcpy(slot.text, s.data(), s.size());
    return &slot;
  }

  PyObject* get(std::string_view s) {
    Slot* slot = slot_of(s);
    return slot ? Py_NewRef(slot->obj) : new_str(s);
  }
};

struct ThreadCaches {
  TextCache<48, true> keys;
  TextCache<16, false> values;
};

// This thread's caches: its own, else those of a thread that ended, else new ones.
ThreadCaches* thread_caches();

inline PyObject* key_str(std::string_view s) { return thread_caches()->keys.get(s); }

}  // namespace lum::py
