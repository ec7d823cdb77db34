#include "event/json_value.h"

#include <cstdio>

namespace lum {

// Nodes are written in place, field by field: a node built on the stack and then copied is read back
// with wide loads right after narrow stores, which stalls on store forwarding.
void JsonValue::append_string(std::string_view s) {
  std::uint64_t offset = strings_.size();
  strings_.append(s);
  Node& n = nodes_.emplace_back();
  n.type = JsonType::String;
  n.count = static_cast<std::uint32_t>(s.size());
  n.offset = offset;
  n.next = static_cast<std::uint32_t>(nodes_.size());
}

void JsonValue::append(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  const element_type type = e.type();
  if (type == element_type::STRING) {
    append_string(e.get_string().value_unsafe());
    return;
  }
  const std::size_t at = nodes_.size();
  nodes_.emplace_back();
  switch (type) {
    case element_type::NULL_VALUE:
      nodes_[at].type = JsonType::Null;
      break;
    case element_type::BOOL:
      nodes_[at].type = bool(e.get_bool().value_unsafe()) ? JsonType::True : JsonType::False;
      break;
    case element_type::INT64:
      nodes_[at].type = JsonType::Int64;
      nodes_[at].i = e.get_int64().value_unsafe();
      break;
    case element_type::UINT64:
      nodes_[at].type = JsonType::Uint64;
      nodes_[at].u = e.get_uint64().value_unsafe();
      break;
    case element_type::DOUBLE:
      nodes_[at].type = JsonType::Double;
      nodes_[at].d = e.get_double().value_unsafe();
      break;
    case element_type::STRING:
      break;  // handled above
    case element_type::ARRAY: {
      nodes_[at].type = JsonType::Array;
      std::uint32_t count = 0;
      // Bound first: the range of a range-for over value_unsafe() would refer to a destroyed temporary.
      simdjson::dom::array arr = e.get_array().value_unsafe();
      for (simdjson::dom::element c : arr) {
        append(c);
        ++count;
      }
      nodes_[at].count = count;
      break;
    }
    case element_type::OBJECT: {
      nodes_[at].type = JsonType::Object;
      std::uint32_t count = 0;
      simdjson::dom::object obj = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair kv : obj) {
        append_string(kv.key);
        append(kv.value);
        ++count;
      }
      nodes_[at].count = count;
      break;
    }
  }
  nodes_[at].next = static_cast<std::uint32_t>(nodes_.size());
}

JsonValue JsonValue::from_dom(simdjson::dom::element e) {
  // Built in this thread's scratch value, whose buffers keep their room from one value to the next,
  // then copied out at its exact size: two allocations instead of a chain of regrowths.
  thread_local JsonValue scratch;
  scratch.nodes_.clear();
  scratch.strings_.clear();
  scratch.append(e);
  JsonValue v;
  v.nodes_.assign(scratch.nodes_.begin(), scratch.nodes_.end());
  v.strings_.assign(scratch.strings_);
  // Do not hold on to the room of an unusually large value.
  constexpr std::size_t kKeepBytes = std::size_t{1} << 20;
  if (scratch.nodes_.capacity() * sizeof(Node) > kKeepBytes) std::vector<Node>().swap(scratch.nodes_);
  if (scratch.strings_.capacity() > kKeepBytes) std::string().swap(scratch.strings_);
  return v;
}

std::optional<JsonValue> JsonValue::parse(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element e;
  if (parser.parse(text.data(), text.size(), true).get(e) != simdjson::SUCCESS) return std::nullopt;
  return from_dom(e);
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
  if (nodes_.empty()) return "null";
  write(out, root());
  return out;
}

}  // namespace lum
