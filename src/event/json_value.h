// An owned JSON value that keeps object members in document order.
//
// The parser's document lives only until the next line is parsed, so the values a record keeps (the
// whole entry of an "other" event, the input of a tool_use block) are copied into this compact form:
// a node array in pre-order followed by the bytes of all its strings, in one allocation however deep
// the value is. JsonRef is a cheap view of one node.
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
  JsonValue(JsonValue&& o) noexcept : block_(o.block_), nodes_(o.nodes_), string_bytes_(o.string_bytes_) {
    o.block_ = nullptr;
    o.nodes_ = o.string_bytes_ = 0;
  }
  JsonValue& operator=(JsonValue&& o) noexcept {
    if (this != &o) {
      release();
      block_ = o.block_;
      nodes_ = o.nodes_;
      string_bytes_ = o.string_bytes_;
      o.block_ = nullptr;
      o.nodes_ = o.string_bytes_ = 0;
    }
    return *this;
  }
  JsonValue(const JsonValue& o);
  JsonValue& operator=(const JsonValue& o);
  ~JsonValue() { release(); }

  // Copies a parsed value (and everything under it) out of the parser's document.
  static JsonValue from_dom(simdjson::dom::element e);
  // Parses a JSON text; nullopt when it is not one valid JSON document.
  static std::optional<JsonValue> parse(std::string_view text);

  JsonRef root() const { return JsonRef(this, 0); }
  // Compact JSON text of the value, members in document order.
  std::string to_json() const;

  // One node per value and per member key, in pre-order (a key node comes right before its value).
  struct Node {
    JsonType type;
    std::uint32_t count;  // string length, array elements, object members
    union {
      std::int64_t i;
      std::uint64_t u;
      double d;
      std::uint64_t offset;  // of a string's bytes in strings()
      std::uint64_t end;     // of an array or object: index of the node after its subtree
    };
  };
  const Node* nodes() const { return block_; }
  std::uint32_t node_count() const { return nodes_; }
  // The string bytes of all nodes, after the nodes in the same block.
  const char* strings() const { return reinterpret_cast<const char*>(block_ + nodes_); }
  // Index of the node after the subtree of node `i`.
  std::uint32_t end_of(std::uint32_t i) const {
    const Node& n = block_[i];
    return n.type == JsonType::Array || n.type == JsonType::Object ? static_cast<std::uint32_t>(n.end) : i + 1;
  }

 private:
  void release() noexcept;

  // Nodes and string bytes share one allocation; null has none.
  Node* block_ = nullptr;
  std::uint32_t nodes_ = 0;
  std::uint32_t string_bytes_ = 0;
};

inline JsonType JsonRef::type() const {
  return doc_->node_count() == 0 ? JsonType::Null : doc_->nodes()[index_].type;
}
inline std::int64_t JsonRef::get_int64() const { return doc_->nodes()[index_].i; }
inline std::uint64_t JsonRef::get_uint64() const { return doc_->nodes()[index_].u; }
inline double JsonRef::get_double() const { return doc_->nodes()[index_].d; }
inline std::string_view JsonRef::get_string() const {
  const auto& n = doc_->nodes()[index_];
  return std::string_view(doc_->strings() + n.offset, n.count);
}
inline std::uint32_t JsonRef::size() const {
  if (doc_->node_count() == 0) return 0;
  const auto& n = doc_->nodes()[index_];
  return (n.type == JsonType::Array || n.type == JsonType::Object) ? n.count : 0;
}
inline JsonRef JsonRef::next_sibling() const { return JsonRef(doc_, doc_->end_of(index_)); }

}  // namespace lum
