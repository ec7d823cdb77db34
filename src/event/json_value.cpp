#include "event/json_value.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/thread_state.h"
#include "base/json_document.h"

// GCC's interprocedural passes may clone a function for a constant argument; clang has no such
// attribute and keeps a non-inlined function whole.
#if defined(__clang__)
#define LUM_NO_CLONE __attribute__((noinline))
#else
#define LUM_NO_CLONE __attribute__((noipa))
#endif

namespace lum {

namespace {

// A growable array of trivially copyable items without the zero-filling of std::vector: every item
// handed out is written in full by its caller.
template <class T>
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { std::free(data_); }

  T* data() const { return data_; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Room for `n` more items; returns where they go and counts them as used.
  T* grow_by(std::size_t n) {
    if (cap_ - size_ < n) reserve(size_ + n);
    T* at = data_ + size_;
    size_ += n;
    return at;
  }
  // Gives back the room of an unusually large value.
  void trim(std::size_t keep_bytes) {
    if (cap_ * sizeof(T) <= keep_bytes) return;
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

 private:
  void reserve(std::size_t need) {
    std::size_t cap = std::max<std::size_t>({need, cap_ * 2, 256});
    T* p = static_cast<T*>(std::realloc(data_, cap * sizeof(T)));
    if (!p) throw std::bad_alloc();
    data_ = p;
    cap_ = cap;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Copies `n` bytes; short strings (most keys and many values) without a call.
inline void copy_bytes(unsigned char* to, const char* from, std::size_t n) {
  if (n >= 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n != 0) {
    to[0] = static_cast<unsigned char>(from[0]);
    to[n / 2] = static_cast<unsigned char>(from[n / 2]);
    to[n - 1] = static_cast<unsigned char>(from[n - 1]);
  }
}

template <class T>
inline void store(unsigned char* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

// Writes the encoding of a value into this thread's scratch buffer, whose room is kept from one
// value to the next; the finished value is then copied out at its exact size.
class Builder {
 public:
  void clear() { out_.clear(); }
  void trim(std::size_t keep_bytes) { out_.trim(keep_bytes); }
  const Scratch<unsigned char>& out() const { return out_; }

  void string(std::string_view s) {
    unsigned char* p = out_.grow_by(JsonValue::kStringHead + s.size());
    p[0] = static_cast<unsigned char>(JsonType::String);
    store(p + 1, static_cast<std::uint32_t>(s.size()));
    copy_bytes(p + JsonValue::kStringHead, s.data(), s.size());
  }

  // Scalars are written in the loop over their container; only containers recurse.
  void value(simdjson::dom::element e) {
    if (!leaf(e)) container(e);
  }

 private:
  void tag(JsonType type) { out_.grow_by(1)[0] = static_cast<unsigned char>(type); }
  template <class T>
  void number(JsonType type, T v) {
    unsigned char* p = out_.grow_by(JsonValue::kNumberSize);
    p[0] = static_cast<unsigned char>(type);
    store(p + 1, v);
  }

  // Writes a scalar or string node; false for an array or object.
  __attribute__((always_inline)) bool leaf(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::STRING:
        string(e.get_string().value_unsafe());
        return true;
      case element_type::NULL_VALUE:
        tag(JsonType::Null);
        return true;
      case element_type::BOOL:
        tag(bool(e.get_bool().value_unsafe()) ? JsonType::True : JsonType::False);
        return true;
      case element_type::INT64:
        number(JsonType::Int64, e.get_int64().value_unsafe());
        return true;
      case element_type::UINT64:
        number(JsonType::Uint64, e.get_uint64().value_unsafe());
        return true;
      case element_type::DOUBLE:
        number(JsonType::Double, e.get_double().value_unsafe());
        return true;
      case element_type::ARRAY:
      case element_type::OBJECT:
        return false;
    }
    return true;
  }

  // Kept out of interprocedural cloning: a clone bound to the thread's scratch value would look up
  // the thread-local address again at every step.
  LUM_NO_CLONE void container(simdjson::dom::element e) {
    std::uint32_t count = 0;
    const std::size_t at = out_.size();
    out_.grow_by(JsonValue::kContainerHead);
    if (e.type() == simdjson::dom::element_type::ARRAY) {
      out_.data()[at] = static_cast<unsigned char>(JsonType::Array);
      // Bound first: the range of a range-for over value_unsafe() would refer to a destroyed temporary.
      simdjson::dom::array arr = e.get_array().value_unsafe();
      for (simdjson::dom::element c : arr) {
        if (!leaf(c)) container(c);
        ++count;
      }
    } else {
      out_.data()[at] = static_cast<unsigned char>(JsonType::Object);
      simdjson::dom::object obj = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair kv : obj) {
        string(kv.key);
        if (!leaf(kv.value)) container(kv.value);
        ++count;
      }
    }
    unsigned char* p = out_.data() + at;
    store(p + 1, count);
    store(p + 5, static_cast<std::uint64_t>(out_.size()));
  }

  Scratch<unsigned char> out_;
};

unsigned char* allocate(std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  return static_cast<unsigned char*>(p);
}

}  // namespace

void JsonValue::release() noexcept {
  std::free(block_);
  block_ = nullptr;
  bytes_ = 0;
}

JsonValue::JsonValue(const JsonValue& o) : bytes_(o.bytes_) {
  if (o.block_) block_ = static_cast<unsigned char*>(std::memcpy(allocate(bytes_), o.block_, bytes_));
}

JsonValue& JsonValue::operator=(const JsonValue& o) {
  if (this != &o) *this = JsonValue(o);
  return *this;
}

namespace {

// This thread's builder of JSON values.
thread_local Builder t_scratch;
[[maybe_unused]] const bool t_values_primed =
    register_thread_primer([]() noexcept { touch_thread_local(t_scratch); });

}  // namespace

JsonValue JsonValue::from_dom(simdjson::dom::element e) {
  Builder& scratch = t_scratch;
  scratch.clear();
  scratch.value(e);
  const std::size_t bytes = scratch.out().size();
  JsonValue v;
  v.block_ = static_cast<unsigned char*>(std::memcpy(allocate(bytes), scratch.out().data(), bytes));
  v.bytes_ = bytes;
  // Do not hold on to the room of an unusually large value.
  scratch.trim(std::size_t{1} << 20);
  return v;
}

std::optional<JsonValue> JsonValue::parse(std::string_view text) {
  JsonDocument doc(text);
  if (!doc.ok()) return std::nullopt;
  return from_dom(doc.root());
}

std::optional<JsonRef> JsonRef::find(std::string_view key) const {
  std::optional<JsonRef> found;
  if (!is_object()) return found;
  std::uint32_t n = size();
  JsonRef k = first_child();
  for (std::uint32_t i = 0; i < n; ++i) {
    JsonRef v = k.next_sibling();
    if (k.get_string() == key) return v;
    k = v.next_sibling();
  }
  return found;
}

std::optional<std::string_view> JsonRef::find_string(std::string_view key) const {
  auto v = find(key);
  if (v && v->is_string()) return v->get_string();
  return std::nullopt;
}

namespace {

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write(std::string& out, JsonRef r) {
  switch (r.type()) {
    case JsonType::Null: out += "null"; break;
    case JsonType::True: out += "true"; break;
    case JsonType::False: out += "false"; break;
    case JsonType::Int64: out += std::to_string(r.get_int64()); break;
    case JsonType::Uint64: out += std::to_string(r.get_uint64()); break;
    case JsonType::Double: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", r.get_double());
      std::string_view s(buf);
      out += s;
      if (s.find_first_of(".eEn") == std::string_view::npos) out += ".0";
      break;
    }
    case JsonType::String: write_string(out, r.get_string()); break;
    case JsonType::Array: {
      out.push_back('[');
      bool first = true;
      r.for_each_element([&](JsonRef c) {
        if (!first) out.push_back(',');
        first = false;
        write(out, c);
      });
      out.push_back(']');
      break;
    }
    case JsonType::Object: {
      out.push_back('{');
      bool first = true;
      r.for_each_member([&](std::string_view k, JsonRef v) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write(out, v);
      });
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string JsonValue::to_json() const {
  std::string out;
  if (bytes_ == 0) return "null";
  write(out, root());
  return out;
}

}  // namespace lum
