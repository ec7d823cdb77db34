// The analysis of a session's entries: tool results by id, the command queue, the last real user
// message, and the classification of every tool use.
#include <algorithm>
#include <unordered_set>

#include "activity/activity.h"
#include "event/event_text.h"
#include "event/reader.h"
#include "protocol/protocol.h"
#include "base/text.h"

namespace lum {

namespace {

// Marks a task notification; a queued text holding it makes the report waiting, and a user entry
// holding it is recorded as a notification.
constexpr std::string_view kTaskNotification = "<task-notification>";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool any_contains(const std::vector<std::string>& texts, std::string_view needle) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return contains(t, needle); });
}

// A string member of an entry's JSON object, or the empty text when it is missing or not a string.
std::string_view string_or_empty(JsonRef obj, std::string_view key) {
  return obj.find_string(key).value_or(std::string_view());
}

// Entries without a string operation change nothing. The queue is first in, first out: dequeue and
// remove drop the front entry whatever their content, and do nothing on an empty queue. popAll
// drops every queued text found inside its content, so for queued {"a", "b"} and content "xa" only
// "b" stays; an empty queued text is always dropped.
void apply_queue_operation(QueueState& state, JsonRef entry) {
  std::optional<std::string_view> op = entry.find_string("operation");
  if (!op) return;
  std::string_view content = string_or_empty(entry, "content");
  if (*op == "enqueue") {
    state.enqueued.emplace_back(content);
    state.queued.emplace_back(content);
  } else if (*op == "dequeue" || *op == "remove") {
    if (!state.queued.empty()) state.queued.erase(state.queued.begin());
  } else if (*op == "popAll") {
    std::erase_if(state.queued, [&](const std::string& q) { return contains(content, q); });
  }
}

void apply_attachment(QueueState& state, JsonRef entry) {
  std::optional<JsonRef> attachment = entry.find("attachment");
  if (!attachment || !attachment->is_object()) return;
  // A missing or non-string type is an empty optional, which never equals "queued_command", so
  // such attachments add nothing.
  if (attachment->find_string("type") != std::optional<std::string_view>("queued_command")) return;
  state.notifications.emplace_back(string_or_empty(*attachment, "prompt"));
}

bool is_task_or_agent(std::string_view name) { return name == "Task" || name == "Agent"; }

// The kind of a tool use, or nullopt when none of the rows applies.
std::optional<PendingKind> classify(const ToolUseBlock& u, const ToolResultBlock* r, bool after,
                                    const QueueState& state, const StringSet& waiting) {
  // The first matching row wins. The rows inside this block apply only to uses at or after the
  // last real user message. run_in_background must hold true, so false or absent never counts as
  // background.
  if (after) {
    if (!waiting.empty() && waiting.contains(u.name)) return PendingKind::WaitingTool;
    bool background_capable = is_task_or_agent(u.name) || u.name == "Bash";
    if (background_capable && u.run_in_background == true) return PendingKind::Background;
    if (is_task_or_agent(u.name) && !u.subagent_type) return PendingKind::SubagentlessTask;
  }
  // An async Task or Agent stays pending only while no notification or dequeued text names its id;
  // a Workflow needs no result at all to be pending.
  if (is_task_or_agent(u.name) && r && r->is_async && !tool_use_referenced(state, u.id))
    return PendingKind::PendingAsyncTask;
  if (u.name == "Workflow" && !tool_use_referenced(state, u.id)) return PendingKind::PendingAsyncWorkflow;
  return std::nullopt;
}

}  // namespace

StringSet default_waiting_tools() { return {"Monitor", "ScheduleWakeup", "SendMessage", "TeamCreate"}; }

StringSet default_human_facing_tools() { return {"AskUserQuestion", "ExitPlanMode"}; }

StringSet tool_set_or_default(std::optional<std::vector<std::string>> names, StringSet fallback) {
  // A given but empty list yields an empty set, which matches no tool.
  if (!names) return fallback;
  StringSet set;
  for (std::string& n : *names) set.insert(std::move(n));
  return set;
}

std::string_view pending_kind_text(PendingKind k) {
  switch (k) {
    case PendingKind::WaitingTool: return "waiting_tool";
    case PendingKind::Background: return "background";
    case PendingKind::SubagentlessTask: return "subagentless_task";
    case PendingKind::PendingAsyncTask: return "pending_async_task";
    case PendingKind::PendingAsyncWorkflow: return "pending_async_workflow";
    case PendingKind::MidTool: return "mid_tool";
  }
  // Reached only for a value outside the enumerators.
  return "mid_tool";
}

// A later result with the same id replaces an earlier one, so the last wins; keys and pointers
// point into the events.
ResultMap build_result_map(const std::vector<Event>& events) {
  ResultMap map;
  for (const Event& e : events) {
    const auto* blocks = blocks_of(e);
    if (!blocks) continue;
    for (const ContentBlock& b : *blocks) {
      if (const auto* r = std::get_if<ToolResultBlock>(&b)) map.insert_or_assign(r->tool_use_id, r);
    }
  }
  return map;
}

// Events are applied in file order, so the queue's final state depends on that order.
QueueState build_queue_state(const std::vector<Event>& events) {
  QueueState state;
  for (const Event& e : events) {
    if (const auto* o = std::get_if<OtherEvent>(&e)) {
      if (o->type == "queue-operation")
        apply_queue_operation(state, o->raw.root());
      else if (o->type == "attachment")
        apply_attachment(state, o->raw.root());
    } else if (const auto* u = std::get_if<UserEvent>(&e)) {
      // Only a text holding the tag is copied (a joined one is handed over).
      EventText text = content_text(u->content);
      if (contains(text.view(), kTaskNotification)) state.notifications.push_back(std::move(text).str());
    }
  }
  return state;
}

std::size_t last_real_user_index(const std::vector<Event>& events) {
  // Walks backwards so the first match is the latest. A result of 0 also means every event counts
  // as after it.
  for (std::size_t i = events.size(); i-- > 0;) {
    const auto* u = std::get_if<UserEvent>(&events[i]);
    if (!u || u->meta.isSidechain || u->meta.isMeta || u->meta.isCompactSummary) continue;
    const EventText text = content_text(u->content);
    if (interrupt_marker(text.view())) continue;
    if (trim_ws(text.view()).empty()) continue;
    return i;
  }
  return 0;
}

bool tool_use_referenced(const QueueState& state, std::string_view tool_use_id) {
  std::string tag;
  // 27 is the length of the two tags, 13 and 14 bytes, so one reservation fits the whole text.
  tag.reserve(tool_use_id.size() + 27);
  tag.append("<tool-use-id>").append(tool_use_id).append("</tool-use-id>");
  if (any_contains(state.notifications, tag)) return true;
  // Enqueued but no longer queued means it has left the queue, which counts as referenced.
  return any_contains(state.enqueued, tag) && !any_contains(state.queued, tag);
}

namespace {

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Moving January and February to the end of the previous year puts the leap day last. Worked
  // case 2000-03-01: era 5, yoe 0, doy 0, doe 0, so 5 × 146097 − 719468 = 11017.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(days_from_civil(1969, 12, 31) == -1);

}  // namespace

std::int64_t epoch_seconds(const Timestamp& t) {
  // A leap second (:60) is counted as the last second of its minute.
  const std::int64_t second = std::min<std::int64_t>(t.second, 59);
  // For 2000-03-01T01:00:00+01:00: 11017 × 86400 + 3600 = 951872400, minus the 3600 offset gives
  // 951868800.
  const std::int64_t local =
      days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + second;
  // The fraction of a second is non-negative, so dropping it rounds towards negative infinity.
  return local - t.offset_seconds;
}

// Takes the greatest instant, not the last in file order; events that meta_of gives no metadata
// for are skipped.
std::optional<std::int64_t> last_event_epoch(const std::vector<Event>& events) {
  std::optional<std::int64_t> latest;
  for (const Event& e : events) {
    const EntryMeta* meta = meta_of(e);
    if (!meta) continue;
    std::int64_t s = epoch_seconds(meta->timestamp);
    if (!latest || s > *latest) latest = s;
  }
  return latest;
}

ActivityReport analyse_activity(const std::vector<Event>& events, const StringSet& waiting,
                                const StringSet& human_facing) {
  const ResultMap results = build_result_map(events);
  const QueueState state = build_queue_state(events);
  const std::size_t last_user = last_real_user_index(events);

  ActivityReport report;
  // Starts true when any still-queued text is a task notification; the loop below can only raise
  // it.
  report.is_waiting = any_contains(state.queued, kTaskNotification);
  std::unordered_set<std::string_view> added;

  // Each tool use id is reported once, with the kind from its first addition.
  auto add = [&](const ToolUseBlock& u, PendingKind kind) {
    if (!added.insert(u.id).second) return;
    report.pending.push_back(PendingTool{u.name, u.id, kind});
  };

  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* blocks = blocks_of(events[i]);
    if (!blocks) continue;
    for (const ContentBlock& b : *blocks) {
      const auto* u = std::get_if<ToolUseBlock>(&b);
      if (!u) continue;
      const ToolResultBlock* r = nullptr;
      // Skips hashing the id when no results exist.
      if (!results.empty()) {
        auto it = results.find(u->id);
        if (it != results.end()) r = it->second;
      }
      // A use whose last result is an error is never pending.
      if (r && r->is_error) continue;
      // The last real user message itself counts as after.
      const bool after = i >= last_user;
      const bool no_result = r == nullptr;
      const std::optional<PendingKind> kind = classify(*u, r, after, state, waiting);

      // A result-less use after the last user message means a call is still running, unless it
      // waits on a human. A human-facing use with no result therefore leaves mid_tool false but
      // can still be classified below.
      if (after && no_result && !(!human_facing.empty() && human_facing.contains(u->name))) {
        // A call that is still running, unless it waits on a human.
        report.mid_tool = true;
        // With no kind from classify the use is reported as MidTool without setting is_waiting;
        // with a kind it falls through and is reported under that kind.
        if (!kind) {
          add(*u, PendingKind::MidTool);
          continue;
        }
      }
      if (kind) {
        report.is_waiting = true;
        add(*u, *kind);
      }
    }
  }

  report.last_event_epoch = last_event_epoch(events);
  return report;
}

}  // namespace lum
