#include "python/json_object.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "python/builders.h"
#include "python/str_caches.h"

namespace lum::py {

namespace {

// An empty dict with room for `members` entries (a repeated key only leaves room unused).
inline PyObject* new_dict(std::uint32_t members) {
#if PY_VERSION_HEX < 0x030E0000
  return _PyDict_NewPresized(static_cast<Py_ssize_t>(members));
#else
  (void)members;
  return PyDict_New();
#endif
}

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

}  // namespace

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
      if (!may_release()) return;  // a stack the runtime unwinds while the interpreter ends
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

}  // namespace lum::py
