// An owned JSON value that keeps object members in document order.
//
// The parser's document lives only until the next line is parsed, so the values a record keeps (the
// whole entry of an "other" event, the input of a tool_use block) are copied into this compact form:
// one node array in pre-order plus one buffer for all string bytes, so a value costs two allocations
// however deep it is. JsonRef is a cheap view of one node.
#pragma once

#include <cstdint>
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
  JsonRef(const JsonValue* doc, std::uint32_t index) : doc_(doc), index_(index) {}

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
  JsonRef first_child() const { return JsonRef(doc_, index_ + 1); }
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

  std::uint32_t index() const { return index_; }
  const JsonValue* doc() const { return doc_; }

 private:
  const JsonValue* doc_;
  std::uint32_t index_;
};

class JsonValue {
 public:
  JsonValue() = default;  // null
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  JsonValue(const JsonValue&) = default;
  JsonValue& operator=(const JsonValue&) = default;

  // Copies a parsed value (and everything under it) out of the parser's document.
  static JsonValue from_dom(simdjson::dom::element e);
  // Parses a JSON text; nullopt when it is not one valid JSON document.
  static std::optional<JsonValue> parse(std::string_view text);

  JsonRef root() const { return JsonRef(this, 0); }
  // Compact JSON text of the value, members in document order.
  std::string to_json() const;

  struct Node {
    JsonType type;
    std::uint32_t count;  // string length, array elements, object members
    std::uint32_t next;   // index of the node after this node's subtree
    union {
      std::int64_t i;
      std::uint64_t u;
      double d;
      std::uint64_t offset;  // into strings_
    };
  };
  const std::vector<Node>& nodes() const { return nodes_; }
  const std::string& strings() const { return strings_; }

 private:
  void append(simdjson::dom::element e);
  void append_string(std::string_view s);

  std::vector<Node> nodes_;
  std::string strings_;
};

inline JsonType JsonRef::type() const {
  return doc_->nodes().empty() ? JsonType::Null : doc_->nodes()[index_].type;
}
inline std::int64_t JsonRef::get_int64() const { return doc_->nodes()[index_].i; }
inline std::uint64_t JsonRef::get_uint64() const { return doc_->nodes()[index_].u; }
inline double JsonRef::get_double() const { return doc_->nodes()[index_].d; }
inline std::string_view JsonRef::get_string() const {
  const auto& n = doc_->nodes()[index_];
  return std::string_view(doc_->strings().data() + n.offset, n.count);
}
inline std::uint32_t JsonRef::size() const {
  if (doc_->nodes().empty()) return 0;
  const auto& n = doc_->nodes()[index_];
  return (n.type == JsonType::Array || n.type == JsonType::Object) ? n.count : 0;
}
inline JsonRef JsonRef::next_sibling() const { return JsonRef(doc_, doc_->nodes()[index_].next); }

}  // namespace lum
