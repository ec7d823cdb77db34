// The session activity probe: reads a (possibly still growing) transcript file once and tells whether
// the session waits on pending work, whether it is in the middle of a tool call, when its latest user,
// assistant or system entry was written, and which tool uses are still pending.
//
// Everything here is plain C++ and runs without the interpreter; the Python wrapper converts the
// arguments, lets the interpreter go around `probe_session` and turns the report into a dict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/regular_file.h"
#include "base/string_set.h"
#include "event/records.h"

namespace lum {

// ---- Tool-name sets (exact, byte-for-byte membership; duplicates collapse) ---------------------------

// "Monitor", "ScheduleWakeup", "SendMessage", "TeamCreate".
StringSet default_waiting_tools();
// "AskUserQuestion", "ExitPlanMode".
StringSet default_human_facing_tools();

// The default when no list is given, else a new set of the list's texts (the default is dropped).
StringSet tool_set_or_default(std::optional<std::vector<std::string>> names, StringSet fallback);

// ---- Records -----------------------------------------------------------------------------------------

// The agent's command queue as the transcript tells it.
struct QueueState {
  std::vector<std::string> queued;         // the queue after all queue operations
  std::vector<std::string> notifications;  // task notifications and queued-command prompts, in order
  std::vector<std::string> enqueued;       // every text ever enqueued, in order
};

enum class PendingKind : std::uint8_t {
  WaitingTool = 0,
  Background = 1,
  SubagentlessTask = 2,
  PendingAsyncTask = 3,
  PendingAsyncWorkflow = 4,
  MidTool = 5,
};

// "waiting_tool", "background", "subagentless_task", "pending_async_task", "pending_async_workflow",
// "mid_tool".
std::string_view pending_kind_text(PendingKind k);

struct PendingTool {
  std::string name;
  std::optional<std::string> tool_use_id;
  PendingKind kind;
  bool operator==(const PendingTool&) const = default;
};

struct ActivityReport {
  bool is_waiting = false;
  bool mid_tool = false;
  std::optional<std::int64_t> last_event_epoch;  // Unix seconds
  std::vector<PendingTool> pending;              // in the order they were added
};

// ---- The analysis over the entries of one transcript -------------------------------------------------

// Tool use id -> the last tool_result block carrying it. Views into the events, which must outlive it.
using ResultMap = std::unordered_map<std::string_view, const ToolResultBlock*>;

ResultMap build_result_map(const std::vector<Event>& events);

// The queue state from "queue-operation" entries, "queued_command" attachments and user entries that
// hold a task notification.
QueueState build_queue_state(const std::vector<Event>& events);

// The index of the last real user message: not a sidechain, meta or compact-summary entry, not an
// interrupt, not blank. 0 when there is none.
std::size_t last_real_user_index(const std::vector<Event>& events);

// Whether a notification, or an enqueued text that has already left the queue, names the tool use.
bool tool_use_referenced(const QueueState& state, std::string_view tool_use_id);

// The instant of a timestamp in whole seconds since the Unix epoch (offset applied, fraction dropped).
std::int64_t epoch_seconds(const Timestamp& t);

// The latest instant of the user, assistant and system entries; nullopt when there is none.
std::optional<std::int64_t> last_event_epoch(const std::vector<Event>& events);

// The whole report over the entries, with W the waiting tools and H the human-facing tools.
ActivityReport analyse_activity(const std::vector<Event>& events, const StringSet& waiting,
                                const StringSet& human_facing);

// ---- Probing a file ----------------------------------------------------------------------------------

// Parses a whole transcript text and analyses it. `readable_after`: bytes after the text that belong
// to its buffer and may be read. The error is that of the first entry that could not be read.
Result<ActivityReport> probe_text(std::string_view text, const StringSet& waiting,
                                  const StringSet& human_facing, std::size_t readable_after = 0);

// Reads the file at `path` and probes its text. Errors: an Os error (errno) of opening or reading the
// file, or the error of the first entry that could not be read.
Result<ActivityReport> probe_session(std::string_view path, const StringSet& waiting,
                                     const StringSet& human_facing);

}  // namespace lum
