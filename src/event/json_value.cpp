#include "event/json_value.h"

#include <cstdio>

namespace lum {

void JsonValue::append_string(std::string_view s) {
  Node n{};
  n.type = JsonType::String;
  n.count = static_cast<std::uint32_t>(s.size());
  n.offset = strings_.size();
  n.next = static_cast<std::uint32_t>(nodes_.size() + 1);
  strings_.append(s);
  nodes_.push_back(n);
}

void JsonValue::append(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  std::size_t at = nodes_.size();
  Node n{};
  switch (e.type()) {
    case element_type::NULL_VALUE:
      n.type = JsonType::Null;
      break;
    case element_type::BOOL:
      n.type = bool(e.get_bool().value_unsafe()) ? JsonType::True : JsonType::False;
      break;
    case element_type::INT64:
      n.type = JsonType::Int64;
      n.i = e.get_int64().value_unsafe();
      break;
    case element_type::UINT64:
      n.type = JsonType::Uint64;
      n.u = e.get_uint64().value_unsafe();
      break;
    case element_type::DOUBLE:
      n.type = JsonType::Double;
      n.d = e.get_double().value_unsafe();
      break;
    case element_type::STRING:
      append_string(e.get_string().value_unsafe());
      return;
    case element_type::ARRAY: {
      n.type = JsonType::Array;
      nodes_.push_back(n);
      std::uint32_t count = 0;
      // Bound first: the range of a range-for over value_unsafe() would refer to a destroyed temporary.
      simdjson::dom::array arr = e.get_array().value_unsafe();
      for (simdjson::dom::element c : arr) {
        append(c);
        ++count;
      }
      nodes_[at].count = count;
      nodes_[at].next = static_cast<std::uint32_t>(nodes_.size());
      return;
    }
    case element_type::OBJECT: {
      n.type = JsonType::Object;
      nodes_.push_back(n);
      std::uint32_t count = 0;
      simdjson::dom::object obj = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair kv : obj) {
        append_string(kv.key);
        append(kv.value);
        ++count;
      }
      nodes_[at].count = count;
      nodes_[at].next = static_cast<std::uint32_t>(nodes_.size());
      return;
    }
  }
  n.next = static_cast<std::uint32_t>(at + 1);
  nodes_.push_back(n);
}

JsonValue JsonValue::from_dom(simdjson::dom::element e) {
  JsonValue v;
  v.append(e);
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
