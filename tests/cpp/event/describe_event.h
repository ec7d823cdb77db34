// A readable, complete text of an Event for comparisons in tests and the fuzz target.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "event/records.h"

namespace lum::testing {

// Wraps the text in double quotes as it stands, with no escaping; the tests compare against
// literals written the same way.
inline std::string q(const std::string& s) { return "\"" + s + "\""; }
// An absent string prints as "-" and a present empty one as "", so the two stay apart in
// comparisons (parent=- next to cwd="").
inline std::string opt(const std::optional<std::string>& s) { return s ? q(*s) : "-"; }
// Optional booleans follow the same rule: "-" when absent, otherwise "true" or "false".
inline std::string opt(const std::optional<bool>& b) { return b ? (*b ? "true" : "false") : "-"; }
// Single digits let several flags sit side by side, as in flags=1001.
inline std::string b(bool v) { return v ? "1" : "0"; }

// Fixed layout: %09u pads nanoseconds to nine digits and %+d always signs the offset in seconds,
// so "Z" prints as +0 and "+02:00" as +7200. snprintf truncates to the 96-byte buffer rather than
// writing past it.
inline std::string timestamp_text(const Timestamp& t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09u%+d", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.nanosecond, t.offset_seconds);
  return buf;
}

// Prints every metadata field in a fixed order. The four flags are one digit each, in the order
// isSidechain, isMeta, isCompactSummary, isVisibleInTranscriptOnly, so "1001" means only the first
// and last are set.
inline std::string meta_text(const EntryMeta& m) {
  return "meta{" + q(m.uuid) + " parent=" + opt(m.parentUuid) + " session=" + q(m.sessionId) +
         " ts=" + timestamp_text(m.timestamp) + " cwd=" + opt(m.cwd) + " branch=" + opt(m.gitBranch) +
         " version=" + opt(m.version) + " flags=" + b(m.isSidechain) + b(m.isMeta) +
         b(m.isCompactSummary) + b(m.isVisibleInTranscriptOnly) + " entrypoint=" + opt(m.entrypoint) +
         "}";
}

// if constexpr picks the branch from the alternative's type at compile time. The final else takes
// every remaining alternative and relies on it having type and raw members.
inline std::string block_text(const ContentBlock& block) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TextBlock>) {
          return "text(" + q(x.text) + ")";
        } else if constexpr (std::is_same_v<T, ThinkingBlock>) {
          return "thinking(" + q(x.thinking) + ")";
        } else if constexpr (std::is_same_v<T, ToolUseBlock>) {
          // Absent questions print "-", a present empty list prints "[]". Every option is followed
          // by a comma, including the last, so one option "A" gives options="A",.
          std::string qs = "-";
          if (x.questions) {
            qs = "[";
            for (const Question& qu : *x.questions) {
              qs += "{" + q(qu.question) + " header=" + opt(qu.header) + " multi=" + b(qu.multiSelect) +
                    " options=";
              for (const auto& o : qu.options) qs += q(o) + ",";
              qs += "}";
            }
            qs += "]";
          }
          // The input goes through to_json, so string and object inputs both appear as JSON text
          // (input="x" versus input={...}).
          return "tool_use(" + q(x.id) + " " + q(x.name) + " input=" + x.input.to_json() +
                 " bg=" + opt(x.run_in_background) + " subagent=" + opt(x.subagent_type) +
                 " file=" + opt(x.file_path) + " questions=" + qs + ")";
        } else if constexpr (std::is_same_v<T, ToolResultBlock>) {
          return "tool_result(" + q(x.tool_use_id) + " " + q(x.content) + " error=" + b(x.is_error) +
                 " async=" + b(x.is_async) + ")";
        } else if constexpr (std::is_same_v<T, FallbackBlock>) {
          return "fallback(" + q(x.from_model) + " " + q(x.to_model) + ")";
        } else {
          return "other(" + q(x.type) + " " + x.raw.to_json() + ")";
        }
      },
      block);
}

// Each block is followed by ";", including the last. An empty list gives "[]" and a single text
// block gives [text("hi");].
inline std::string describe_blocks(const std::vector<ContentBlock>& blocks) {
  std::string s = "[";
  for (const auto& bl : blocks) s += block_text(bl) + ";";
  return s + "]";
}

// Absent usage prints "-". The four counters come first, in the order input, output, cache read,
// cache creation. The cc= and stu= parts appear only when those nested objects are present, e.g. "
// cc=1/2".
inline std::string usage_text(const std::optional<Usage>& u) {
  if (!u) return "-";
  std::string s = "usage{" + std::to_string(u->input_tokens) + "," + std::to_string(u->output_tokens) +
                  "," + std::to_string(u->cache_read_input_tokens) + "," +
                  std::to_string(u->cache_creation_input_tokens);
  if (u->cache_creation)
    s += " cc=" + std::to_string(u->cache_creation->ephemeral_5m_input_tokens) + "/" +
         std::to_string(u->cache_creation->ephemeral_1h_input_tokens);
  if (u->server_tool_use)
    s += " stu=" + std::to_string(u->server_tool_use->web_search_requests) + "/" +
         std::to_string(u->server_tool_use->web_fetch_requests);
  return s + " tier=" + opt(u->service_tier) + " geo=" + opt(u->inference_geo) + "}";
}

// Content alternative 0 is the plain string, printed as text("..."); otherwise the block list is
// printed with describe_blocks.
inline std::string describe_event(const Event& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, UserEvent>) {
          std::string c = x.content.index() == 0 ? "text(" + q(std::get<0>(x.content)) + ")"
                                                 : describe_blocks(std::get<1>(x.content));
          return "user " + meta_text(x.meta) + " " + c;
        } else if constexpr (std::is_same_v<T, AssistantEvent>) {
          return "assistant " + meta_text(x.meta) + " model=" + q(x.model) + " " + describe_blocks(x.blocks) +
                 " stop=" + opt(x.stop_reason) + " " + usage_text(x.usage);
        } else if constexpr (std::is_same_v<T, SystemEvent>) {
          return "system " + meta_text(x.meta) + " subtype=" + q(x.subtype) + " content=" + opt(x.content);
        } else if constexpr (std::is_same_v<T, ModeEvent>) {
          // Mode events have no metadata: only the session, the mode and the permission flag as a
          // digit.
          return "mode " + q(x.sessionId) + " " + q(x.mode) + " permission=" + b(x.is_permission_mode);
        } else {
          // Any other event prints its type and then its whole raw object as JSON.
          return "other " + q(x.type) + " " + x.raw.to_json();
        }
      },
      e);
}

}  // namespace lum::testing
