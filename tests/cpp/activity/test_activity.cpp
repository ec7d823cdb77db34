// The pieces of the activity analysis over hand-built entries.
#include <string>

#include <gtest/gtest.h>

#include "activity/activity.h"

namespace lum {
namespace {

// Fills a Timestamp field by field. Month through second are narrowed to 8 bits, so those
// arguments must stay within 0 to 255.
Timestamp stamp(int year, int month, int day, int hour, int minute, int second, std::uint32_t nanos = 0,
                int offset_seconds = 0) {
  Timestamp t;
  t.year = year;
  t.month = static_cast<std::uint8_t>(month);
  t.day = static_cast<std::uint8_t>(day);
  t.hour = static_cast<std::uint8_t>(hour);
  t.minute = static_cast<std::uint8_t>(minute);
  t.second = static_cast<std::uint8_t>(second);
  t.nanosecond = nanos;
  t.offset_seconds = offset_seconds;
  return t;
}

struct UserFlags {
  bool sidechain = false, meta = false, compact = false;
};

// Every user event built here has uuid "u". The flags set the sidechain, meta and compact-summary
// markers that the last-real-user search passes over.
Event user(UserContent content, UserFlags f = {}) {
  UserEvent u;
  u.meta.uuid = "u";
  u.meta.isSidechain = f.sidechain;
  u.meta.isMeta = f.meta;
  u.meta.isCompactSummary = f.compact;
  u.content = std::move(content);
  return u;
}

Event user_said(std::string text, UserFlags f = {}) { return user(UserContent(std::move(text)), f); }

// Wraps raw JSON as an OtherEvent whose type is its "type" member, or the empty text when that
// member is absent or not a string.
Event other(std::string_view json) {
  std::optional<JsonValue> v = JsonValue::parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  OtherEvent o;
  o.raw = std::move(*v);
  o.type = std::string(o.raw.root().find_string("type").value_or(""));
  return o;
}

Event mode() { return ModeEvent{"s", "plan", false}; }

ContentBlock text(std::string t) { return TextBlock{std::move(t)}; }
ContentBlock result(std::string id) { return ToolResultBlock{std::move(id), "", false, false}; }

// ---- Instants -------------------------------------------------------------------------------------

struct EpochCase {
  const char* name;
  Timestamp t;
  std::int64_t seconds;
};

class EpochSeconds : public ::testing::TestWithParam<EpochCase> {};

TEST_P(EpochSeconds, AppliesTheOffsetAndDropsTheFraction) {
  EXPECT_EQ(epoch_seconds(GetParam().t), GetParam().seconds);
}

// Each row gives the UTC seconds its timestamp names: the offset is subtracted and the nanoseconds
// dropped. For example, PositiveOffset's 03:04:05 at +02:00 is 01:04:05 UTC, 3845 seconds into its
// day. The LeapSecond row expects second 60 to count the same as second 59.
INSTANTIATE_TEST_SUITE_P(
    Table, EpochSeconds,
    ::testing::Values(EpochCase{"Epoch", stamp(1970, 1, 1, 0, 0, 0), 0},
                      EpochCase{"PositiveOffset", stamp(2025, 1, 2, 3, 4, 5, 123456789, 2 * 3600), 1735779845},
                      // 00:00:00.9 at +01:00 is 23:00:00.9 UTC of the day before.
                      EpochCase{"OffsetCrossesTheDay", stamp(2024, 3, 1, 0, 0, 0, 900000000, 3600), 1709247600},
                      EpochCase{"LeapDay", stamp(2024, 2, 29, 23, 30, 0), 1709249400},
                      // Before the epoch the fraction still rounds down, towards negative infinity.
                      EpochCase{"BeforeTheEpoch", stamp(1969, 12, 31, 23, 59, 59, 500000000), -1},
                      EpochCase{"NegativeOffset", stamp(1970, 1, 1, 0, 0, 0, 0, -(5 * 3600 + 30 * 60)), 19800},
                      EpochCase{"LeapSecond", stamp(2016, 12, 31, 23, 59, 60, 500000000), 1483228799}),
    [](const ::testing::TestParamInfo<EpochCase>& info) { return std::string(info.param.name); });

// Entry a carries the later day on its face, but at +01:00 it is 23:00 UTC, half an hour before b,
// so b's instant is the expected answer.
TEST(LastEventEpoch, ComparesInstantsAndSkipsEntriesWithoutMetadata) {
  std::vector<Event> events;
  events.push_back(user_said("a"));
  std::get<UserEvent>(events.back()).meta.timestamp = stamp(2024, 3, 1, 0, 0, 0, 900000000, 3600);
  events.push_back(user_said("b"));
  std::get<UserEvent>(events.back()).meta.timestamp = stamp(2024, 2, 29, 23, 30, 0);
  events.push_back(mode());
  // The mode event carries no metadata, and this entry's own timestamp field is not counted, even
  // though it is far later.
  events.push_back(other(R"({"type":"queue-operation","timestamp":"2030-01-01T00:00:00Z"})"));
  EXPECT_EQ(last_event_epoch(events), 1709249400);
  EXPECT_EQ(last_event_epoch({}), std::nullopt);
  std::vector<Event> no_meta;
  no_meta.push_back(mode());
  EXPECT_EQ(last_event_epoch(no_meta), std::nullopt);
}

// ---- Queue state ----------------------------------------------------------------------------------

std::string enqueue(std::string_view content) {
  // The content is pasted in unescaped, so callers pass only texts without quotes or backslashes.
  return std::string(R"({"type":"queue-operation","operation":"enqueue","content":")") +
         std::string(content) + "\"}";
}

// popAll with content "abc" drops every queued text that is a substring of it, namely "a", "bc"
// and the empty text, leaving "x", "abcd" and "y". The enqueued list keeps the full history.
TEST(QueueState, PopAllRemovesEveryQueuedTextThatIsPartOfTheContent) {
  std::vector<Event> events;
  for (std::string_view c : {"a", "x", "bc", "", "abcd", "y"}) events.push_back(other(enqueue(c)));
  events.push_back(other(R"({"type":"queue-operation","operation":"popAll","content":"abc"})"));
  QueueState s = build_queue_state(events);
  EXPECT_EQ(s.queued, (std::vector<std::string>{"x", "abcd", "y"}));
  EXPECT_EQ(s.enqueued, (std::vector<std::string>{"a", "x", "bc", "", "abcd", "y"}));
}

TEST(QueueState, OperationsAndNotificationsInTranscriptOrder) {
  std::vector<Event> events;
  events.push_back(other(enqueue("first")));
  events.push_back(other(enqueue("second")));
  events.push_back(other(R"({"type":"queue-operation","operation":"dequeue"})"));
  events.push_back(other(enqueue("third")));
  events.push_back(other(R"({"type":"queue-operation","operation":"remove","content":"third"})"));
  // Unknown or missing operations, and operations spelled in another case, change nothing.
  events.push_back(other(R"({"type":"queue-operation","operation":"Enqueue","content":"no"})"));
  events.push_back(other(R"({"type":"queue-operation","content":"no"})"));
  events.push_back(other(R"({"type":"queue-operation","operation":7,"content":"no"})"));
  // Content that is missing or not a string is the empty text.
  events.push_back(other(R"({"type":"queue-operation","operation":"enqueue","content":5})"));
  // popAll without content uses the empty text, and only the empty enqueue is part of that.
  events.push_back(other(R"({"type":"queue-operation","operation":"popAll"})"));
  // Notifications come from queued_command attachments, as the prompt or the empty text when it is
  // missing. They also come from user messages holding the task-notification tag. Other attachment
  // types and non-object attachments add nothing.
  events.push_back(other(R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"p1"}})"));
  events.push_back(other(R"({"type":"attachment","attachment":{"type":"queued_command"}})"));
  events.push_back(other(R"({"type":"attachment","attachment":{"type":"file","prompt":"no"}})"));
  events.push_back(other(R"({"type":"attachment","attachment":"queued_command"})"));
  events.push_back(user_said("x <task-notification>done</task-notification>"));
  // A block message contributes its text blocks joined by one space, with the tool result skipped,
  // which gives "a <task-notification>".
  events.push_back(user(UserContent(std::vector<ContentBlock>{text("a"), result("t"), text("<task-notification>")})));
  events.push_back(user_said("plain"));
  QueueState s = build_queue_state(events);
  // The queue held second, third; the dequeue took first, the remove took second (the first text of
  // the queue, whatever the content says), the empty enqueue was popped.
  EXPECT_EQ(s.queued, (std::vector<std::string>{"third"}));
  EXPECT_EQ(s.enqueued, (std::vector<std::string>{"first", "second", "third", ""}));
  EXPECT_EQ(s.notifications,
            (std::vector<std::string>{"p1", "", "x <task-notification>done</task-notification>",
                                      "a <task-notification>"}));
}

// A tool use counts as referenced when its closing-tagged id appears in a notification, or in an
// enqueued text that is no longer queued. An empty state references nothing.
TEST(ToolUseReferenced, NotificationOrEnqueuedTextThatLeftTheQueue) {
  const std::string tag = "<tool-use-id>t1</tool-use-id>";
  QueueState s;
  EXPECT_FALSE(tool_use_referenced(s, "t1"));
  s.enqueued = {"see " + tag};
  s.queued = {"see " + tag};
  EXPECT_FALSE(tool_use_referenced(s, "t1"));  // still waiting in the queue
  s.queued.clear();
  EXPECT_TRUE(tool_use_referenced(s, "t1"));
  EXPECT_FALSE(tool_use_referenced(s, "t"));  // the tag closes right after the id
  s = QueueState{};
  s.queued = {tag};  // queued but never enqueued: not a reference
  EXPECT_FALSE(tool_use_referenced(s, "t1"));
  s.notifications = {tag};
  EXPECT_TRUE(tool_use_referenced(s, "t1"));
}

// ---- The last real user message -------------------------------------------------------------------

TEST(LastRealUser, SkipsWhatIsNotARealMessage) {
  // Index 1 is expected although 0 is also real, because the last real one is kept. Entries 2 to 9
  // are each passed over: a mode change, sidechain, meta, compact summary, an interruption marker
  // even with leading spaces, whitespace only, a lone tool result and a non-user entry.
  std::vector<Event> events;
  events.push_back(user_said("hello"));                          // 0
  events.push_back(user_said("first real"));                     // 1
  events.push_back(mode());                                      // 2
  events.push_back(user_said("sidechain", {.sidechain = true}));  // 3
  events.push_back(user_said("meta", {.meta = true}));           // 4
  events.push_back(user_said("summary", {.compact = true}));     // 5
  events.push_back(user_said("  [Request interrupted by user]"));  // 6
  events.push_back(user_said(" \n\t "));                         // 7
  events.push_back(user(UserContent(std::vector<ContentBlock>{result("t")})));  // 8
  events.push_back(other(R"({"type":"queue-operation"})"));      // 9
  EXPECT_EQ(last_real_user_index(events), 1u);
  // A tool result next to a non-empty text block makes the message real again.
  events.push_back(user(UserContent(std::vector<ContentBlock>{result("t"), text("ok")})));  // 10
  EXPECT_EQ(last_real_user_index(events), 10u);
}

// The interruption marker for tool use is not real either. With no real message the answer is 0,
// the same as for an empty list.
TEST(LastRealUser, NoneGivesZero) {
  std::vector<Event> events;
  events.push_back(mode());
  events.push_back(user_said("[Request interrupted by user for tool use]"));
  EXPECT_EQ(last_real_user_index(events), 0u);
  EXPECT_EQ(last_real_user_index({}), 0u);
}

// ---- Tool-name sets -------------------------------------------------------------------------------

TEST(ToolSets, AGivenListReplacesTheDefaultEvenWhenEmpty) {
  // nullopt selects the default; a given list replaces it even when empty, and duplicate names
  // collapse into one.
  EXPECT_EQ(tool_set_or_default(std::nullopt, default_human_facing_tools()),
            (StringSet{"AskUserQuestion", "ExitPlanMode"}));
  EXPECT_TRUE(tool_set_or_default(std::vector<std::string>{}, default_waiting_tools()).empty());
  EXPECT_EQ(tool_set_or_default(std::vector<std::string>{"A", "A", "b"}, default_waiting_tools()),
            (StringSet{"A", "b"}));
  EXPECT_EQ(default_waiting_tools(), (StringSet{"Monitor", "ScheduleWakeup", "SendMessage", "TeamCreate"}));
}

TEST(PendingKinds, Texts) {
  const char* texts[] = {"waiting_tool",       "background",           "subagentless_task",
                         "pending_async_task", "pending_async_workflow", "mid_tool"};
  // The texts follow the enum codes 0 to 5 in order.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(pending_kind_text(static_cast<PendingKind>(k)), texts[k]);
}

// ---- Probing a whole text ---------------------------------------------------------------------------

constexpr std::string_view kGo =
    R"({"type":"user","uuid":"u1","sessionId":"s","timestamp":"2025-01-01T00:00:00Z","message":{"content":"go"}})";
constexpr std::string_view kRead =
    R"({"type":"assistant","uuid":"a1","sessionId":"s","timestamp":"2025-01-01T00:00:05+00:00",)"
    R"("message":{"model":"m","content":[{"type":"tool_use","id":"t1","name":"Read","input":{}}]}})";

TEST(ProbeText, ReadsEveryLineAndSkipsACutLastOne) {
  // The text has a CRLF ending and a blank line, and it ends in 40 bytes of kRead with no newline:
  // a cut line that the probe skips instead of failing on.
  std::string text = std::string(kGo) + "\r\n\n" + std::string(kRead) + "\n" + std::string(kRead.substr(0, 40));
  // The view always stops at the text. The buffer holds 0 or 64 spaces beyond it, passed as the
  // last argument, and the report must be the same for both.
  for (std::size_t padding : {std::size_t{0}, std::size_t{64}}) {
    std::string buffer = text + std::string(padding, ' ');
    auto r = probe_text(std::string_view(buffer).substr(0, text.size()), default_waiting_tools(),
                        default_human_facing_tools(), padding);
    ASSERT_TRUE(r.has_value());
    // Read t1 has no result, so the probe reports mid-tool. Read is not a waiting tool, so it is
    // not waiting. The epoch is kRead's, 5 seconds after kGo's 1735689600.
    EXPECT_TRUE(r->mid_tool);
    EXPECT_FALSE(r->is_waiting);
    EXPECT_EQ(r->last_event_epoch, 1735689605);
    EXPECT_EQ(r->pending, (std::vector<PendingTool>{{"Read", "t1", PendingKind::MidTool}}));
  }
}

TEST(ProbeText, TheFirstBrokenEntryIsTheError) {
  // The second line, {}, lacks a type and is the reported error. The third line's non-string uuid
  // is never reached.
  Result<ActivityReport> r = probe_text(std::string(kGo) + "\n{}\n{\"uuid\":1}\n", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::missing("type"));
}

}  // namespace
}  // namespace lum
