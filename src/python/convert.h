// Conversion of transcript records into the host package's model objects (`lumetra.models`), and
// of owned JSON values into plain Python values.
//
// Every function runs attached to the interpreter and returns a new reference, or nullptr with the
// interpreter's exception set. When the interpreter cannot create a basic object (str, int, float,
// list, dict, tuple), the pending exception is reported as unraisable and InternalFailure is thrown;
// the boundary's guard turns it into the module's internal-failure exception.
#pragma once

#include "python/pyref.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "event/json_value.h"
#include "event/records.h"

namespace lum::py {

// The host classes, one process-wide cell each.
enum class ModelClass : std::uint8_t {
  EntryMeta,
  Usage,
  CacheCreation,
  ServerToolUse,
  TextBlock,
  ThinkingBlock,
  ToolUseBlock,
  ToolResultBlock,
  FallbackBlock,
  OtherBlock,
  UserEvent,
  AssistantEvent,
  SystemEvent,
  ModeEvent,
  OtherEvent,
  PrintMessage,
  PrintResult,
  InitInfo,
  ModelUsage,
  Plugin,
  McpServer,
};
inline constexpr int kModelClassCount = 21;

// The class of that name in `lumetra.models`, imported on first use and kept for the process. The
// result is borrowed (a filled cell is never emptied). A failed lookup leaves the cell empty, so the
// next use tries again. While another thread runs the lookup, the caller waits detached.
PyObject* import_model_class(ModelClass c);

// Calls a model class with positional arguments only (vector call, no argument tuple).
PyObject* call_model(PyObject* cls, PyObject* const* args, std::size_t n);

// Plain Python value of a JSON value: None, bool, int, float, str, list, dict (document order; a
// repeated key keeps its first position and its last value). Iterative: nesting depth costs heap,
// not stack.
PyObject* json_to_object(JsonRef v);
inline PyObject* json_to_object(const JsonValue& v) { return json_to_object(v.root()); }

// Aware datetime of an entry timestamp (microseconds truncated; a leap second becomes second 59
// with a UserWarning).
PyObject* timestamp_to_datetime(const Timestamp& t);

// Reuses the str of the previous call when the text is the same: entries of one transcript repeat
// their session id, working folder, branch, version and model on every line.
class StrCache {
 public:
  PyObject* get(std::string_view s);
 private:
  std::string text_;
  Ref obj_;
};

// Per-batch reuse of repeated texts; optional for every conversion below.
struct ConvertCache {
  StrCache session_id, cwd, git_branch, version, entrypoint, model, subtype;
  StrCache uuid;  // an entry's parent is most often the entry before it
};

PyObject* entry_meta_to_model(const EntryMeta& m, ConvertCache* cache = nullptr);
PyObject* usage_to_model(const Usage& u);
PyObject* block_to_model(const ContentBlock& b);
// Every block, in order.
PyObject* blocks_to_tuple(const std::vector<ContentBlock>& blocks);
// Text blocks first, then tool_result blocks; () for text content.
PyObject* user_blocks_to_tuple(const UserContent& content);
PyObject* event_to_model(const Event& e, ConvertCache* cache = nullptr);

// str of a UTF-8 text; InternalFailure when the interpreter cannot create it.
PyObject* new_str(std::string_view s);

}  // namespace lum::py
