// Transcript lines, contexts over hand-built events and readable record summaries for the engine and
// detector tests.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "mining/engine.h"

namespace lum::testing {

// Builds JSON-lines transcript text for the mining engine and detector tests. quote turns a string
// into a JSON string literal. entry wraps a type, a uuid and fixed session, timestamp and version
// members around extra members, and the user, assistant, system and mode helpers build their
// entries on it from blocks made by text_block, tool_use and tool_result. lines joins entries with
// a newline after each one. context_of runs the engine's build_views over hand-built events with a
// default MiningSpec, and summary renders one MinedSignal as a single comparable line, so tests
// can compare vectors of strings.
inline std::string quote(const std::string& s) {
  std::string out = "\"";
  // Only the quote, the backslash, newline, tab and carriage return are escaped. Every other byte,
  // UTF-8 included, is copied unchanged.
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Entry lines. Each entry gets the uuid "u{line}" unless one is given.
inline std::string entry(const char* type, const std::string& uuid, const std::string& rest) {
  // rest is appended straight after the version member, so it must begin with a comma, as in `,
  // "message": {...}`; an empty rest gives a bare entry.
  return R"({"type": ")" + std::string(type) + R"(", "uuid": )" + quote(uuid) +
         R"(, "sessionId": "s1", "timestamp": "2025-01-02T03:04:05Z", "version": "1.0")" + rest + "}";
}
inline std::string user(const std::string& text, const std::string& uuid = "u") {
  return entry("user", uuid, R"(, "message": {"role": "user", "content": )" + quote(text) + "}");
}
inline std::string user_blocks(std::initializer_list<std::string> blocks, const std::string& uuid = "u") {
  std::string list;
  // The separator goes only between blocks, so an empty list gives "content": [].
  for (const std::string& b : blocks) list += (list.empty() ? "" : ", ") + b;
  return entry("user", uuid, R"(, "message": {"role": "user", "content": [)" + list + "]}");
}
inline std::string assistant(std::initializer_list<std::string> blocks, const std::string& uuid = "a") {
  std::string list;
  for (const std::string& b : blocks) list += (list.empty() ? "" : ", ") + b;
  return entry("assistant", uuid, R"(, "message": {"role": "assistant", "model": "m", "content": [)" + list + "]}");
}
inline std::string system_note() { return entry("system", "sys", R"(, "subtype": "informational", "content": "n")"); }
// Mode and permission-mode lines carry only a session id and their value. They have no uuid or
// timestamp, which is why they do not go through entry.
inline std::string mode(const std::string& m) { return R"({"type": "mode", "sessionId": "s1", "mode": )" + quote(m) + "}"; }
inline std::string permission_mode(const std::string& m) {
  return R"({"type": "permission-mode", "sessionId": "s1", "permissionMode": )" + quote(m) + "}";
}

inline std::string text_block(const std::string& t) { return R"({"type": "text", "text": )" + quote(t) + "}"; }
inline std::string tool_use(const std::string& id, const std::string& name, const std::string& file_path = "") {
  // An empty file_path means the input is {}, so a tool_use whose file_path is the empty string
  // cannot be built.
  std::string input = file_path.empty() ? "{}" : R"({"file_path": )" + quote(file_path) + "}";
  return R"({"type": "tool_use", "id": )" + quote(id) + R"(, "name": )" + quote(name) + R"(, "input": )" + input + "}";
}
// is_error defaults to true, so a result is an error unless false is passed.
inline std::string tool_result(const std::string& id, const std::string& content, bool is_error = true) {
  return R"({"type": "tool_result", "tool_use_id": )" + quote(id) + R"(, "content": )" + quote(content) +
         R"(, "is_error": )" + (is_error ? "true" : "false") + "}";
}

inline const std::string kRejection = "The user doesn't want to proceed with this tool use. The tool use was rejected";
inline std::string rejection_with(const std::string& feedback) {
  // The user's feedback follows the fixed text after a newline.
  return kRejection + " (eg. if it was a file edit, the new_string was NOT written to the file). "
                      "To tell you how to proceed, the user said:\n" + feedback;
}
inline const std::string kInterrupted = "[Request interrupted by user for tool use]";

inline std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

// A context over hand-built events with the engine's own views, for running one detector directly.
inline MiningContext context_of(std::vector<Event> events) {
  MiningContext ctx;
  ctx.events = std::move(events);
  // build_views fills the engine's views from ctx.events, so the events must be moved in before it
  // runs. The default MiningSpec supplies the spec it needs.
  build_views(ctx, MiningSpec{});
  return ctx;
}

// detector@event "text" reason,reason=confidence, then " lb=m" and " {key=value,...}" when present.
inline std::string summary(const MinedSignal& r) {
  // For example: det@4 "hi" a,b=0.5 lb=2 {k=v,n=None}.
  std::string s = std::string(r.detector) + "@" + std::to_string(r.event_index) + " " + quote(r.text) + " ";
  for (std::size_t i = 0; i < r.signal.reasons.size(); ++i) s += (i ? "," : "") + r.signal.reasons[i];
  char conf[32];
  // %g prints the shortest usual form, so 0.5 gives "=0.5" and 1.0 gives "=1".
  std::snprintf(conf, sizeof conf, "=%g", r.signal.confidence);
  s += conf;
  if (r.lower_bound) s += " lb=" + std::to_string(*r.lower_bound);
  if (!r.evidence.empty()) {
    s += " {";
    for (std::size_t i = 0; i < r.evidence.size(); ++i) {
      s += std::string(i ? "," : "") + r.evidence[i].first + "=";
      const EvidenceValue& v = r.evidence[i].second;
      // A string value prints as it is, an empty (monostate) value as None, and any other
      // alternative as "?".
      if (const auto* t = std::get_if<std::string>(&v)) s += *t;
      else if (std::holds_alternative<std::monostate>(v)) s += "None";
      else s += "?";
    }
    s += "}";
  }
  return s;
}

inline std::vector<std::string> summaries(const std::vector<MinedSignal>& records) {
  std::vector<std::string> out;
  for (const MinedSignal& r : records) out.push_back(summary(r));
  return out;
}

}  // namespace lum::testing
