#include "python/convert.h"

#include <datetime.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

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

// Dict keys repeat across entries ("type", "uuid", "content", ...): a small per-thread cache of
// interned key objects avoids creating the same str again and again. Entries are never released
// at thread exit (the thread may outlive the interpreter).
struct KeyCache {
  static constexpr std::size_t kSlots = 1024;
  static constexpr std::size_t kMaxLen = 48;
  struct Slot {
    PyObject* obj;
    std::uint8_t len;
    char text[kMaxLen];
  };
  Slot slots[kSlots];

  PyObject* get(std::string_view s) {
    if (s.size() > kMaxLen) return new_str(s);
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    Slot& slot = slots[(h ^ (h >> 29)) & (kSlots - 1)];
    if (slot.obj && slot.len == s.size() && std::memcmp(slot.text, s.data(), s.size()) == 0)
      return Py_NewRef(slot.obj);
    PyObject* o = new_str(s);
    PyUnicode_InternInPlace(&o);
    Py_XDECREF(slot.obj);
    slot.obj = Py_NewRef(o);
    slot.len = static_cast<std::uint8_t>(s.size());
    std::memcpy(slot.text, s.data(), s.size());
    return o;
  }
};
thread_local KeyCache* t_keys = nullptr;

inline KeyCache* key_cache() {
  KeyCache* k = t_keys;
  if (!k) t_keys = k = new KeyCache{};  // per thread, never freed
  return k;
}

inline PyObject* key_str(std::string_view s) { return key_cache()->get(s); }

PyObject* scalar_to_object(JsonRef r) {
  switch (r.type()) {
    case JsonType::Null: return Py_NewRef(Py_None);
    case JsonType::True: return Py_NewRef(Py_True);
    case JsonType::False: return Py_NewRef(Py_False);
    case JsonType::Int64: return checked(PyLong_FromLongLong(r.get_int64()));
    case JsonType::Uint64: return checked(PyLong_FromUnsignedLongLong(r.get_uint64()));
    case JsonType::Double: return checked(PyFloat_FromDouble(r.get_double()));
    case JsonType::String: return new_str(r.get_string());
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

PyObject* new_str(std::string_view s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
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

  // Pre-order walk of the nodes. Each open container is a frame that owns its object until
  // it is complete and attached to its parent.
  struct Frame {
    PyObject* obj;
    std::uint32_t left;      // children (elements, or members) still to come
    std::uint32_t filled;    // list slots filled so far
    std::uint64_t key;       // node of the pending member's key
    bool is_object;
    bool want_key;
  };
  std::vector<Frame> stack;
  stack.reserve(16);
  PyObject* result = nullptr;
  struct Cleanup {
    std::vector<Frame>& s;
    ~Cleanup() {
      for (Frame& f : s) Py_XDECREF(f.obj);
    }
  } cleanup{stack};

  const JsonValue* doc = root.doc();
  KeyCache* keys = key_cache();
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
        PyObject* k = keys->get(JsonRef(doc, f.key).get_string());
        int rc = PyDict_SetItem(f.obj, k, v);
        Py_DECREF(k);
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
      stack.back().key = i;
      stack.back().want_key = false;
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
      v = checked(obj ? PyDict_New() : PyList_New(count));
      if (count != 0) {
        stack.push_back(Frame{v, count, 0, 0, obj, obj});
        continue;
      }
    } else {
      i = doc->end_of(i);
      v = scalar_to_object(r);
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
  a[0] = new_str(m.uuid);
  a[1] = opt_str(m.parentUuid);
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

PyObject* block_to_model(const ContentBlock& b) {
  switch (b.index()) {
    case 0: {
      PyObject* cls = import_model_class(ModelClass::TextBlock);
      if (!cls) return nullptr;
      Args<1> a;
      a[0] = new_str(std::get<TextBlock>(b).text);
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

PyObject* blocks_to_tuple(const std::vector<ContentBlock>& blocks) {
  Ref tuple = Ref::steal(checked(PyTuple_New(static_cast<Py_ssize_t>(blocks.size()))));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    PyObject* o = block_to_model(blocks[i]);
    if (!o) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), o);
  }
  return tuple.release();
}

PyObject* user_blocks_to_tuple(const UserContent& content) {
  if (content.index() == 0) return checked(PyTuple_New(0));
  const auto& blocks = std::get<1>(content);
  Ref tuple = Ref::steal(checked(PyTuple_New(static_cast<Py_ssize_t>(blocks.size()))));
  Py_ssize_t at = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const ContentBlock& b : blocks) {
      bool text = std::holds_alternative<TextBlock>(b);
      if (pass == 0 ? !text : !std::holds_alternative<ToolResultBlock>(b)) continue;
      PyObject* o = block_to_model(b);
      if (!o) return nullptr;
      PyTuple_SET_ITEM(tuple.get(), at++, o);
    }
  }
  // A user list holds only text and tool_result blocks; anything else would leave a short tuple.
  if (at != static_cast<Py_ssize_t>(blocks.size()))
    return checked(PyTuple_GetSlice(tuple.get(), 0, at));
  return tuple.release();
}

PyObject* event_to_model(const Event& e, ConvertCache* cache) {
  switch (e.index()) {
    case 0: {
      const auto& u = std::get<UserEvent>(e);
      std::string joined;
      std::string_view text;
      if (u.content.index() == 0) {
        text = std::get<0>(u.content);
      } else {
        joined = join_text_blocks(std::get<1>(u.content));
        text = joined;
      }
      bool interrupted = interrupt_marker(text).has_value();
      PyObject* cls = import_model_class(ModelClass::UserEvent);
      if (!cls) return nullptr;
      Args<4> a;
      a[0] = entry_meta_to_model(u.meta, cache);
      if (!a[0]) return nullptr;
      a[2] = user_blocks_to_tuple(u.content);
      if (!a[2]) return nullptr;
      a[1] = new_str(text);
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
      std::string text = join_text_blocks(s.blocks);
      a[3] = blocks_to_tuple(s.blocks);
      if (!a[3]) return nullptr;
      if (s.usage) {
        a[5] = usage_to_model(*s.usage);
        if (!a[5]) return nullptr;
      } else {
        a[5] = Py_NewRef(Py_None);
      }
      a[1] = cached_str(s.model, cache ? &cache->model : nullptr);
      a[2] = new_str(text);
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
