#include "python/convert.h"

#include <datetime.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "event/reader.h"
#include "protocol/protocol.h"
#include "python/boundary.h"

namespace lum::py {

namespace {

// --- basic objects -----------------------------------------------------------------------------

[[noreturn]] void basic_object_failed() {
  PyErr_WriteUnraisable(nullptr);
  throw InternalFailure("the interpreter could not create a basic object");
}

inline PyObject* checked(PyObject* o) {
  if (!o) basic_object_failed();
  return o;
}

inline PyObject* new_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
inline PyObject* new_int(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }
inline PyObject* opt_str(const std::optional<std::string>& s) {
  return s ? new_str(*s) : Py_NewRef(Py_None);
}
inline PyObject* opt_str(const std::optional<std::string>& s, StrCache* c) {
  if (!s) return Py_NewRef(Py_None);
  return c ? c->get(*s) : new_str(*s);
}
inline PyObject* cached_str(std::string_view s, StrCache* c) { return c ? c->get(s) : new_str(s); }

// Owns the arguments of one constructor call.
template <std::size_t N>
struct Args {
  std::array<PyObject*, N> a{};
  ~Args() {
    for (PyObject* o : a) Py_XDECREF(o);
  }
  PyObject*& operator[](std::size_t i) { return a[i]; }
  PyObject* call(PyObject* cls) { return call_model(cls, a.data(), N); }
};

// An empty dict with room for `members` entries (a repeated key only leaves room unused).
inline PyObject* new_dict(std::uint32_t members) {
#if PY_VERSION_HEX < 0x030E0000
  return _PyDict_NewPresized(static_cast<Py_ssize_t>(members));
#else
  (void)members;
  return PyDict_New();
#endif
}

// --- class cells -------------------------------------------------------------------------------

constexpr std::array<const char*, kModelClassCount> kClassNames = {
    "EntryMeta",    "Usage",          "CacheCreation",   "ServerToolUse", "TextBlock",
    "ThinkingBlock", "ToolUseBlock",  "ToolResultBlock", "FallbackBlock", "OtherBlock",
    "UserEvent",    "AssistantEvent", "SystemEvent",     "ModeEvent",     "OtherEvent",
    "PrintMessage", "PrintResult",    "InitInfo",        "ModelUsage",    "Plugin",
    "McpServer",
};

struct ClassCell {
  std::atomic<PyObject*> cls{nullptr};
  std::mutex lookup;  // admits one lookup at a time; waited on detached
};
ClassCell g_cells[kModelClassCount];

// Runs attached, with the cell's lookup lock held.
PyObject* lookup_class(ClassCell& cell, const char* name) {
  Ref mod = Ref::steal(PyImport_ImportModule("lumetra.models"));
  if (!mod) return nullptr;
  Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), name));
  if (!cls) return nullptr;
  if (!PyType_Check(cls.get())) {
    type_mismatch(cls.get(), "type");
    return nullptr;
  }
  PyObject* k = cls.release();  // kept for the process
  cell.cls.store(k, std::memory_order_release);
  return k;
}

PyObject* import_slow(ClassCell& cell, const char* name) {
  PyThreadState* ts = PyEval_SaveThread();
  if (PyObject* k = cell.cls.load(std::memory_order_acquire)) {
    PyEval_RestoreThread(ts);
    return k;
  }
  std::unique_lock lock(cell.lookup);
  PyObject* k = cell.cls.load(std::memory_order_acquire);
  PyEval_RestoreThread(ts);
  if (k) return k;
  return lookup_class(cell, name);
}

// --- JSON values -------------------------------------------------------------------------------

// Dict keys repeat across entries ("type", "uuid", "content", ...), and so do short values ("text",
// "tool_use", "success", ...): small per-thread caches of str objects avoid creating the same str
// again and again. Keys are interned (dicts compare them by identity first). A thread's caches outlive
// it: they go to the next thread that converts (thread_caches below).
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

// str of a member's text value. Members under the same key often repeat their value from one
// object to the next (session ids, folders, versions, kinds): the key's slot keeps the last short
// ASCII value, compared by its characters before reuse.
PyObject* member_str(PyObject** last, std::string_view t) {
  constexpr std::size_t kMaxKept = 64;
  if (!last) return new_str(t);
  PyObject* prev = *last;
  if (prev && PyUnicode_GET_LENGTH(prev) == static_cast<Py_ssize_t>(t.size()) &&
      std::memcmp(PyUnicode_DATA(prev), t.data(), t.size()) == 0)
    return Py_NewRef(prev);
  PyObject* o = new_str(t);
  if (t.size() <= kMaxKept && PyUnicode_IS_ASCII(o)) Py_XSETREF(*last, Py_NewRef(o));
  return o;
}

struct ThreadCaches {
  TextCache<48, true> keys;
  TextCache<16, false> values;
};

// The references a cache holds; the interpreter lock must be held.
void release_caches(ThreadCaches* c) {
  for (auto& slot : c->keys.slots) {
    Py_XDECREF(slot.obj);
    Py_XDECREF(slot.last_value);
  }
  for (auto& slot : c->values.slots) {
    Py_XDECREF(slot.obj);
    Py_XDECREF(slot.last_value);
  }
  delete c;
}

// The caches of threads that ended, kept for the next threads that convert: memory is bounded by the
// number of threads converting at once, not by the number of threads that ever converted. A thread
// gives its caches back as it ends, without the interpreter (which it may outlive); the references of
// caches beyond kMaxIdle are released later by a thread that holds the interpreter lock.
constexpr std::size_t kMaxIdleCaches = 64;
struct IdleCaches {
  std::mutex m;
  std::vector<ThreadCaches*> list;
};
IdleCaches& idle_caches() {
  // Never destroyed: threads may end after static teardown. No fork copies the list's lock held by a
  // thread that is ending.
  static IdleCaches* idle = [] {
    auto* made = new IdleCaches;
    pthread_atfork([] { idle_caches().m.lock(); }, [] { idle_caches().m.unlock(); },
                   [] { idle_caches().m.unlock(); });
    return made;
  }();
  return *idle;
}

struct CachesHolder {
  ThreadCaches* caches = nullptr;
  CachesHolder() = default;
  CachesHolder(const CachesHolder&) = delete;
  CachesHolder& operator=(const CachesHolder&) = delete;
  ~CachesHolder() {
    if (!caches) return;
    IdleCaches& idle = idle_caches();
    std::lock_guard lock(idle.m);
    try {
      idle.list.push_back(caches);
    } catch (const std::bad_alloc&) {
      // No room to keep them: these caches stay allocated, unused, as all caches once did.
    }
  }
};
thread_local CachesHolder t_caches;

// This thread's caches: its own, else those of a thread that ended, else new ones. The interpreter
// lock is held.
ThreadCaches* thread_caches() {
  if (ThreadCaches* c = t_caches.caches) return c;
  ThreadCaches* c = nullptr;
  std::vector<ThreadCaches*> surplus;
  {
    IdleCaches& idle = idle_caches();
    std::lock_guard lock(idle.m);
    if (!idle.list.empty()) {
      c = idle.list.back();
      idle.list.pop_back();
    }
    if (idle.list.size() > kMaxIdleCaches) {
      surplus.assign(idle.list.begin() + kMaxIdleCaches, idle.list.end());
      idle.list.resize(kMaxIdleCaches);
    }
  }
  for (ThreadCaches* x : surplus) release_caches(x);
  if (!c) c = new ThreadCaches{};
  t_caches.caches = c;
  return c;
}

inline PyObject* key_str(std::string_view s) { return thread_caches()->keys.get(s); }

PyObject* scalar_to_object(JsonRef r, ThreadCaches* caches = nullptr) {
  switch (r.type()) {
    case JsonType::Null: return Py_NewRef(Py_None);
    case JsonType::True: return Py_NewRef(Py_True);
    case JsonType::False: return Py_NewRef(Py_False);
    case JsonType::Int64: return checked(PyLong_FromLongLong(r.get_int64()));
    case JsonType::Uint64: return checked(PyLong_FromUnsignedLongLong(r.get_uint64()));
    case JsonType::Double: return checked(PyFloat_FromDouble(r.get_double()));
    case JsonType::String: {
      std::string_view t = r.get_string();
      return caches ? caches->values.get(t) : new_str(t);
    }
    default: return nullptr;
  }
}

// --- timestamps --------------------------------------------------------------------------------

std::atomic<PyDateTime_CAPI*> g_datetime{nullptr};

PyDateTime_CAPI* datetime_api() {
  PyDateTime_CAPI* api = g_datetime.load(std::memory_order_acquire);
  if (api) return api;
  // Attached; two threads may both import, which returns the same capsule pointer.
  api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (api) g_datetime.store(api, std::memory_order_release);
  return api;
}

// timezone objects for whole-minute offsets, built once each; other offsets are built per call.
constexpr int kMaxOffsetMinutes = 24 * 60 - 1;
std::atomic<PyObject*> g_zones[2 * kMaxOffsetMinutes + 1];

PyObject* timezone_of(PyDateTime_CAPI* api, std::int32_t offset_seconds) {
  if (offset_seconds == 0) return Py_NewRef(api->TimeZone_UTC);
  bool cacheable = offset_seconds % 60 == 0 && offset_seconds / 60 >= -kMaxOffsetMinutes &&
                   offset_seconds / 60 <= kMaxOffsetMinutes;
  std::atomic<PyObject*>* slot = cacheable ? &g_zones[offset_seconds / 60 + kMaxOffsetMinutes] : nullptr;
  if (slot) {
    if (PyObject* z = slot->load(std::memory_order_acquire)) return Py_NewRef(z);
  }
  Ref delta = Ref::steal(api->Delta_FromDelta(0, offset_seconds, 0, 1, api->DeltaType));
  if (!delta) return nullptr;
  PyObject* z = api->TimeZone_FromTimeZone(delta.get(), nullptr);
  if (!z || !slot) return z;
  PyObject* expected = nullptr;
  if (slot->compare_exchange_strong(expected, z, std::memory_order_acq_rel)) return Py_NewRef(z);
  Py_DECREF(z);
  return Py_NewRef(expected);
}

PyObject* get_mode_source(bool permission_mode) {
  static std::atomic<PyObject*> texts[2];
  std::atomic<PyObject*>& slot = texts[permission_mode ? 1 : 0];
  if (PyObject* s = slot.load(std::memory_order_acquire)) return Py_NewRef(s);
  PyObject* s = new_str(permission_mode ? "permission-mode" : "mode");
  PyUnicode_InternInPlace(&s);
  PyObject* expected = nullptr;
  if (slot.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) return Py_NewRef(s);
  Py_DECREF(s);
  return Py_NewRef(expected);
}

}  // namespace

// --- public ------------------------------------------------------------------------------------

namespace {

bool is_ascii(const char* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    acc |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return (acc & kHigh) == 0;
}

}  // namespace

PyObject* new_str(std::string_view s) {
  // Texts are valid UTF-8 and mostly ASCII: a compact ASCII str is filled with one copy. Empty and
  // one-character texts go through the decoder, which hands out the interpreter's shared objects.
  if (s.size() > 1 && is_ascii(s.data(), s.size())) {
    PyObject* o = checked(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
    std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
    return o;
  }
  return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

PyObject* StrCache::get(std::string_view s) {
  if (obj_ && text_ == s) return Py_NewRef(obj_.get());
  PyObject* o = new_str(s);
  text_.assign(s);
  obj_ = Ref::borrow(o);
  return o;
}

PyObject* import_model_class(ModelClass c) {
  ClassCell& cell = g_cells[static_cast<int>(c)];
  if (PyObject* k = cell.cls.load(std::memory_order_acquire)) return k;
  return import_slow(cell, kClassNames[static_cast<int>(c)]);
}

PyObject* call_model(PyObject* cls, PyObject* const* args, std::size_t n) {
  return PyObject_Vectorcall(cls, args, n, nullptr);
}

PyObject* json_to_object(JsonRef root) {
  if (!root.is_array() && !root.is_object()) return scalar_to_object(root);

  // Pre-order walk of the nodes. Each open container is a frame that owns its object until it is
  // complete and attached to its parent. Frames live in a small inline array; deeper nesting
  // continues on the heap.
  struct Frame {
    PyObject* obj;
    PyObject* key;           // the pending member's key (owned), or null
    PyObject** last;         // the pending key's last value, or null
    std::uint32_t left;      // children (elements, or members) still to come
    std::uint32_t filled;    // list slots filled so far
    bool is_object;
    bool want_key;
  };
  struct Stack {
    Frame inline_frames[32];
    std::vector<Frame> heap;
    Frame* base = inline_frames;
    std::size_t size = 0, capacity = 32;
    ~Stack() {
      for (std::size_t i = 0; i < size; ++i) {
        Py_XDECREF(base[i].obj);
        Py_XDECREF(base[i].key);
      }
    }
    bool empty() const { return size == 0; }
    Frame& back() { return base[size - 1]; }
    void pop_back() { --size; }
    void push_back(const Frame& f) {
      if (size == capacity) {
        if (base == inline_frames) heap.assign(inline_frames, inline_frames + size);
        heap.resize(capacity * 2);
        base = heap.data();
        capacity = heap.size();
      }
      base[size++] = f;
    }
  } stack;
  PyObject* result = nullptr;

  const JsonValue* doc = root.doc();
  ThreadCaches* caches = thread_caches();
  std::uint64_t i = root.index();
  const std::uint64_t end = doc->end_of(i);

  // Attaches a complete value (new reference) to the innermost open container, closing every
  // container that this completes. False with the exception set on failure.
  auto attach = [&](PyObject* v) -> bool {
    for (;;) {
      if (stack.empty()) {
        result = v;
        return true;
      }
      Frame& f = stack.back();
      if (f.is_object) {
        int rc = PyDict_SetItem(f.obj, f.key, v);
        Py_CLEAR(f.key);
        Py_DECREF(v);
        if (rc < 0) return false;
        f.want_key = true;
      } else {
        PyList_SET_ITEM(f.obj, f.filled++, v);
      }
      if (--f.left != 0) return true;
      v = f.obj;
      stack.pop_back();
    }
  };

  while (i < end) {
    if (!stack.empty() && stack.back().want_key) {
      Frame& f = stack.back();
      std::string_view k = JsonRef(doc, i).get_string();
      if (auto* slot = caches->keys.slot_of(k)) {
        f.key = Py_NewRef(slot->obj);
        f.last = &slot->last_value;
      } else {
        f.key = checked(new_str(k));
        f.last = nullptr;
      }
      f.want_key = false;
      i = doc->end_of(i);
      continue;
    }
    const JsonType type = doc->type_at(i);
    JsonRef r(doc, i);
    PyObject* v;
    if (type == JsonType::Array || type == JsonType::Object) {
      bool obj = type == JsonType::Object;
      const std::uint32_t count = doc->count_at(i);
      i = JsonValue::first_child_of(i);
      v = checked(obj ? new_dict(count) : PyList_New(count));
      if (count != 0) {
        stack.push_back(Frame{v, nullptr, nullptr, count, 0, obj, obj});
        continue;
      }
    } else {
      i = doc->end_of(i);
      if (type == JsonType::String && !stack.empty() && stack.back().is_object)
        v = member_str(stack.back().last, r.get_string());
      else
        v = scalar_to_object(r, caches);
    }
    if (!attach(v)) {
      Py_XDECREF(result);
      return nullptr;
    }
  }
  return result;
}

PyObject* timestamp_to_datetime(const Timestamp& t) {
  PyDateTime_CAPI* api = datetime_api();
  if (!api) return nullptr;
  int second = t.second;
  std::uint32_t nanos = t.nanosecond;
  bool leap = false;
  if (second >= 60) {
    second = 59;
    leap = true;
  } else if (nanos >= 1000000000u) {
    nanos -= 1000000000u;
    leap = true;
  }
  if (leap &&
      PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds",
                   1) < 0)
    PyErr_WriteUnraisable(nullptr);
  Ref tz = Ref::steal(timezone_of(api, t.offset_seconds));
  if (!tz) return nullptr;
  return api->DateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, second,
                                       static_cast<int>(nanos / 1000), tz.get(), api->DateTimeType);
}

PyObject* entry_meta_to_model(const EntryMeta& m, ConvertCache* cache) {
  PyObject* cls = import_model_class(ModelClass::EntryMeta);
  if (!cls) return nullptr;
  Args<12> a;
  if (cache) {
    a[1] = m.parentUuid ? cache->uuid.get(*m.parentUuid) : Py_NewRef(Py_None);
    a[0] = cache->uuid.get(m.uuid);
  } else {
    a[0] = new_str(m.uuid);
    a[1] = opt_str(m.parentUuid);
  }
  a[2] = cached_str(m.sessionId, cache ? &cache->session_id : nullptr);
  a[3] = timestamp_to_datetime(m.timestamp);
  if (!a[3]) return nullptr;
  a[4] = opt_str(m.cwd, cache ? &cache->cwd : nullptr);
  a[5] = opt_str(m.gitBranch, cache ? &cache->git_branch : nullptr);
  a[6] = opt_str(m.version, cache ? &cache->version : nullptr);
  a[7] = new_bool(m.isSidechain);
  a[8] = new_bool(m.isMeta);
  a[9] = opt_str(m.entrypoint, cache ? &cache->entrypoint : nullptr);
  a[10] = new_bool(m.isCompactSummary);
  a[11] = new_bool(m.isVisibleInTranscriptOnly);
  return a.call(cls);
}

PyObject* usage_to_model(const Usage& u) {
  Ref cc, stu;
  if (u.cache_creation) {
    PyObject* cls = import_model_class(ModelClass::CacheCreation);
    if (!cls) return nullptr;
    Args<2> a;
    a[0] = new_int(u.cache_creation->ephemeral_5m_input_tokens);
    a[1] = new_int(u.cache_creation->ephemeral_1h_input_tokens);
    cc = Ref::steal(a.call(cls));
    if (!cc) return nullptr;
  }
  if (u.server_tool_use) {
    PyObject* cls = import_model_class(ModelClass::ServerToolUse);
    if (!cls) return nullptr;
    Args<2> a;
    a[0] = new_int(u.server_tool_use->web_search_requests);
    a[1] = new_int(u.server_tool_use->web_fetch_requests);
    stu = Ref::steal(a.call(cls));
    if (!stu) return nullptr;
  }
  PyObject* cls = import_model_class(ModelClass::Usage);
  if (!cls) return nullptr;
  Args<8> a;
  a[0] = new_int(u.input_tokens);
  a[1] = new_int(u.output_tokens);
  a[2] = new_int(u.cache_read_input_tokens);
  a[3] = new_int(u.cache_creation_input_tokens);
  a[4] = cc ? cc.release() : Py_NewRef(Py_None);
  a[5] = opt_str(u.service_tier);
  a[6] = opt_str(u.inference_geo);
  a[7] = stu ? stu.release() : Py_NewRef(Py_None);
  return a.call(cls);
}

namespace {

// One block object; for a text block, `text` (when given and still empty) receives the str passed
// to the class, so that an event whose only text is that block can pass the same str.
PyObject* block_object(const ContentBlock& b, Ref* text) {
  switch (b.index()) {
    case 0: {
      PyObject* cls = import_model_class(ModelClass::TextBlock);
      if (!cls) return nullptr;
      Args<1> a;
      a[0] = new_str(std::get<TextBlock>(b).text);
      if (text && !*text) *text = Ref::borrow(a[0]);
      return a.call(cls);
    }
    case 1: {
      PyObject* cls = import_model_class(ModelClass::ThinkingBlock);
      if (!cls) return nullptr;
      Args<1> a;
      a[0] = new_str(std::get<ThinkingBlock>(b).thinking);
      return a.call(cls);
    }
    case 2: {
      const auto& t = std::get<ToolUseBlock>(b);
      PyObject* cls = import_model_class(ModelClass::ToolUseBlock);
      if (!cls) return nullptr;
      Args<3> a;
      a[2] = json_to_object(t.input);
      if (!a[2]) return nullptr;
      a[0] = new_str(t.id);
      a[1] = key_str(t.name);  // tool names repeat
      return a.call(cls);
    }
    case 3: {
      const auto& t = std::get<ToolResultBlock>(b);
      PyObject* cls = import_model_class(ModelClass::ToolResultBlock);
      if (!cls) return nullptr;
      Args<4> a;
      a[0] = new_str(t.tool_use_id);
      a[1] = new_str(t.content);
      a[2] = new_bool(t.is_error);
      a[3] = new_bool(t.is_async);
      return a.call(cls);
    }
    case 4: {
      const auto& t = std::get<FallbackBlock>(b);
      PyObject* cls = import_model_class(ModelClass::FallbackBlock);
      if (!cls) return nullptr;
      Args<2> a;
      a[0] = new_str(t.from_model);
      a[1] = new_str(t.to_model);
      return a.call(cls);
    }
    default: {
      const auto& t = std::get<OtherBlock>(b);
      PyObject* cls = import_model_class(ModelClass::OtherBlock);
      if (!cls) return nullptr;
      Args<2> a;
      a[1] = json_to_object(t.raw);
      if (!a[1]) return nullptr;
      a[0] = key_str(t.type);
      return a.call(cls);
    }
  }
}

PyObject* blocks_tuple(const std::vector<ContentBlock>& blocks, Ref* text) {
  Ref tuple = Ref::steal(checked(PyTuple_New(static_cast<Py_ssize_t>(blocks.size()))));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    PyObject* o = block_object(blocks[i], text);
    if (!o) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), o);
  }
  return tuple.release();
}

PyObject* user_blocks_tuple(const UserContent& content, Ref* text_str) {
  if (content.index() == 0) return checked(PyTuple_New(0));
  const auto& blocks = std::get<1>(content);
  Ref tuple = Ref::steal(checked(PyTuple_New(static_cast<Py_ssize_t>(blocks.size()))));
  Py_ssize_t at = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const ContentBlock& b : blocks) {
      bool text = std::holds_alternative<TextBlock>(b);
      if (pass == 0 ? !text : !std::holds_alternative<ToolResultBlock>(b)) continue;
      PyObject* o = block_object(b, text_str);
      if (!o) return nullptr;
      PyTuple_SET_ITEM(tuple.get(), at++, o);
    }
  }
  // A user list holds only text and tool_result blocks; anything else would leave a short tuple.
  if (at != static_cast<Py_ssize_t>(blocks.size()))
    return checked(PyTuple_GetSlice(tuple.get(), 0, at));
  return tuple.release();
}

std::size_t text_block_count(const std::vector<ContentBlock>& blocks) {
  std::size_t n = 0;
  for (const ContentBlock& b : blocks) n += std::holds_alternative<TextBlock>(b);
  return n;
}

}  // namespace

PyObject* block_to_model(const ContentBlock& b) { return block_object(b, nullptr); }

PyObject* blocks_to_tuple(const std::vector<ContentBlock>& blocks) {
  return blocks_tuple(blocks, nullptr);
}

PyObject* user_blocks_to_tuple(const UserContent& content) {
  return user_blocks_tuple(content, nullptr);
}

PyObject* event_to_model(const Event& e, ConvertCache* cache) {
  switch (e.index()) {
    case 0: {
      const auto& u = std::get<UserEvent>(e);
      std::string joined;
      std::string_view text;
      bool one_text = false;  // the text is that of the list's only text block
      if (u.content.index() == 0) {
        text = std::get<0>(u.content);
      } else {
        const auto& blocks = std::get<1>(u.content);
        one_text = text_block_count(blocks) == 1;
        if (one_text) {
          for (const ContentBlock& b : blocks)
            if (const auto* t = std::get_if<TextBlock>(&b)) text = t->text;
        } else {
          joined = join_text_blocks(blocks);
          text = joined;
        }
      }
      bool interrupted = interrupt_marker(text).has_value();
      PyObject* cls = import_model_class(ModelClass::UserEvent);
      if (!cls) return nullptr;
      Args<4> a;
      a[0] = entry_meta_to_model(u.meta, cache);
      if (!a[0]) return nullptr;
      Ref text_str;
      a[2] = user_blocks_tuple(u.content, one_text ? &text_str : nullptr);
      if (!a[2]) return nullptr;
      a[1] = text_str ? text_str.release() : new_str(text);
      a[3] = new_bool(interrupted);
      return a.call(cls);
    }
    case 1: {
      const auto& s = std::get<AssistantEvent>(e);
      PyObject* cls = import_model_class(ModelClass::AssistantEvent);
      if (!cls) return nullptr;
      Args<6> a;
      a[0] = entry_meta_to_model(s.meta, cache);
      if (!a[0]) return nullptr;
      bool one_text = text_block_count(s.blocks) == 1;
      std::string text = one_text ? std::string() : join_text_blocks(s.blocks);
      Ref text_str;
      a[3] = blocks_tuple(s.blocks, one_text ? &text_str : nullptr);
      if (!a[3]) return nullptr;
      if (s.usage) {
        a[5] = usage_to_model(*s.usage);
        if (!a[5]) return nullptr;
      } else {
        a[5] = Py_NewRef(Py_None);
      }
      a[1] = cached_str(s.model, cache ? &cache->model : nullptr);
      a[2] = text_str ? text_str.release() : new_str(text);
      a[4] = s.stop_reason ? key_str(*s.stop_reason) : Py_NewRef(Py_None);
      return a.call(cls);
    }
    case 2: {
      const auto& s = std::get<SystemEvent>(e);
      PyObject* cls = import_model_class(ModelClass::SystemEvent);
      if (!cls) return nullptr;
      Args<3> a;
      a[0] = entry_meta_to_model(s.meta, cache);
      if (!a[0]) return nullptr;
      a[1] = cached_str(s.subtype, cache ? &cache->subtype : nullptr);
      a[2] = opt_str(s.content);
      return a.call(cls);
    }
    case 3: {
      const auto& m = std::get<ModeEvent>(e);
      PyObject* cls = import_model_class(ModelClass::ModeEvent);
      if (!cls) return nullptr;
      Args<3> a;
      a[0] = cached_str(m.sessionId, cache ? &cache->session_id : nullptr);
      a[1] = get_mode_source(m.is_permission_mode);
      a[2] = new_str(m.mode);
      return a.call(cls);
    }
    default: {
      const auto& o = std::get<OtherEvent>(e);
      PyObject* cls = import_model_class(ModelClass::OtherEvent);
      if (!cls) return nullptr;
      Args<2> a;
      a[1] = json_to_object(o.raw);
      if (!a[1]) return nullptr;
      a[0] = key_str(o.type);
      return a.call(cls);
    }
  }
}

}  // namespace lum::py
