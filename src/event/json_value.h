// An owned JSON value that keeps object members in document order.
//
// A parsed document lives only as long as its JsonDocument, so the values a record keeps (the
// whole entry of an "other" event, the input of a tool_use block) are copied into this compact form:
// a byte encoding of its nodes in pre-order with the string bytes in place, in one allocation however
// deep the value is. JsonRef is a cheap view of one node.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace lum {

enum class JsonType : std::uint8_t { Null, True, False, Int64, Uint64, Double, String, Array, Object };

class JsonValue;

class JsonRef {
 public:
  JsonRef(const JsonValue* doc, std::uint64_t index) : doc_(doc), index_(index) {}

  JsonType type() const;
  bool is_null() const { return type() == JsonType::Null; }
  bool is_bool() const { return type() == JsonType::True || type() == JsonType::False; }
  bool is_true() const { return type() == JsonType::True; }
  bool is_string() const { return type() == JsonType::String; }
  bool is_array() const { return type() == JsonType::Array; }
  bool is_object() const { return type() == JsonType::Object; }

  std::int64_t get_int64() const;    // JsonType::Int64
  std::uint64_t get_uint64() const;  // JsonType::Uint64
  double get_double() const;         // JsonType::Double
  std::string_view get_string() const;  // JsonType::String
  // Number of elements of an array or members of an object; 0 otherwise.
  std::uint32_t size() const;

  // Member lookup; finds nothing on a value that is not an object. With a repeated key, the first.
  std::optional<JsonRef> find(std::string_view key) const;
  std::optional<std::string_view> find_string(std::string_view key) const;

  // Children of an array (elements) or object (key node, then value node, per member).
  JsonRef first_child() const;
  JsonRef next_sibling() const;

  // Walks the elements of an array: f(JsonRef).
  template <class F>
  void for_each_element(F&& f) const {
    std::uint32_t n = size();
    if (!is_array()) return;
    JsonRef c = first_child();
    for (std::uint32_t i = 0; i < n; ++i) {
      f(c);
      c = c.next_sibling();
    }
  }
  // Walks the members of an object: f(std::string_view key, JsonRef value).
  template <class F>
  void for_each_member(F&& f) const {
    std::uint32_t n = size();
    if (!is_object()) return;
    JsonRef k = first_child();
    for (std::uint32_t i = 0; i < n; ++i) {
      JsonRef v = k.next_sibling();
      f(k.get_string(), v);
      k = v.next_sibling();
    }
  }

  // Where the node starts in its value's encoding.
  std::uint64_t index() const { return index_; }
  const JsonValue* doc() const { return doc_; }

 private:
  const JsonValue* doc_;
  std::uint64_t index_;
};

class JsonValue {
 public:
  JsonValue() = default;  // null
  JsonValue(JsonValue&& o) noexcept : block_(o.block_), bytes_(o.bytes_) {
    o.block_ = nullptr;
    o.bytes_ = 0;
  }
  JsonValue& operator=(JsonValue&& o) noexcept {
    if (this != &o) {
      release();
      block_ = o.block_;
      bytes_ = o.bytes_;
      o.block_ = nullptr;
      o.bytes_ = 0;
    }
    return *this;
  }
  JsonValue(const JsonValue& o);
  JsonValue& operator=(const JsonValue& o);
  ~JsonValue() { release(); }

  // Copies a parsed value (and everything under it) out of the parser's document.
  static JsonValue from_dom(simdjson::dom::element e);
  // Reads a JSON text as a JsonDocument does (integers beyond 64 bits as floating values) and copies
  // its value; nullopt when it is not one valid JSON document.
  static std::optional<JsonValue> parse(std::string_view text);

  JsonRef root() const { return JsonRef(this, 0); }
  // Compact JSON text of the value, members in document order.
  std::string to_json() const;

  // The encoding: one node per value and per member key, in pre-order (a key node comes right
  // before its value), each a type byte followed by its payload, unaligned:
  //   null, true, false: nothing; integer or floating number: its 8 bytes;
  //   string: 4-byte length, then the bytes;
  //   array, object: 4-byte count of elements or members, then the 8-byte offset of the node after
  //   its subtree; the children follow.
  // A node is named by its offset in the encoding.
  const unsigned char* data() const { return block_; }
  std::uint64_t size_bytes() const { return bytes_; }

  JsonType type_at(std::uint64_t at) const { return static_cast<JsonType>(block_[at]); }
  // String length, array elements or object members of the node at `at`.
  std::uint32_t count_at(std::uint64_t at) const { return load<std::uint32_t>(at + 1); }
  std::uint64_t payload_at(std::uint64_t at) const { return load<std::uint64_t>(at + 1); }
  const char* chars_at(std::uint64_t at) const { return reinterpret_cast<const char*>(block_ + at + kStringHead); }
  // The first child of the array or object node at `at`.
  static constexpr std::uint64_t first_child_of(std::uint64_t at) { return at + kContainerHead; }
  // The node after the subtree of the node at `at`.
  std::uint64_t end_of(std::uint64_t at) const {
    switch (type_at(at)) {
      case JsonType::Null:
      case JsonType::True:
      case JsonType::False:
        return at + 1;
      case JsonType::Int64:
      case JsonType::Uint64:
      case JsonType::Double:
        return at + kNumberSize;
      case JsonType::String:
        return at + kStringHead + count_at(at);
      case JsonType::Array:
      case JsonType::Object:
        break;
    }
    return load<std::uint64_t>(at + 5);
  }

  static constexpr std::uint64_t kNumberSize = 9;
  static constexpr std::uint64_t kStringHead = 5;
  static constexpr std::uint64_t kContainerHead = 13;

 private:
  template <class T>
  T load(std::uint64_t at) const {
    T v;
    std::memcpy(&v, block_ + at, sizeof v);
    return v;
  }
  void release() noexcept;

  // The encoding in one allocation; null has none.
  unsigned char* block_ = nullptr;
  std::uint64_t bytes_ = 0;
};

inline JsonType JsonRef::type() const {
  return doc_->size_bytes() == 0 ? JsonType::Null : doc_->type_at(index_);
}
inline std::int64_t JsonRef::get_int64() const { return static_cast<std::int64_t>(doc_->payload_at(index_)); }
inline std::uint64_t JsonRef::get_uint64() const { return doc_->payload_at(index_); }
inline double JsonRef::get_double() const { return std::bit_cast<double>(doc_->payload_at(index_)); }
inline std::string_view JsonRef::get_string() const {
  return std::string_view(doc_->chars_at(index_), doc_->count_at(index_));
}
inline std::uint32_t JsonRef::size() const {
  JsonType t = type();
  return (t == JsonType::Array || t == JsonType::Object) ? doc_->count_at(index_) : 0;
}
inline JsonRef JsonRef::first_child() const { return JsonRef(doc_, JsonValue::first_child_of(index_)); }
inline JsonRef JsonRef::next_sibling() const { return JsonRef(doc_, doc_->end_of(index_)); }

}  // namespace lum
