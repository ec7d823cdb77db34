// The pieces of the activity analysis over hand-built entries, and the whole-file read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "activity/activity.h"

namespace lum {
namespace {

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

TEST(LastEventEpoch, ComparesInstantsAndSkipsEntriesWithoutMetadata) {
  std::vector<Event> events;
  events.push_back(user_said("a"));
  std::get<UserEvent>(events.back()).meta.timestamp = stamp(2024, 3, 1, 0, 0, 0, 900000000, 3600);
  events.push_back(user_said("b"));
  std::get<UserEvent>(events.back()).meta.timestamp = stamp(2024, 2, 29, 23, 30, 0);
  events.push_back(mode());
  events.push_back(other(R"({"type":"queue-operation","timestamp":"2030-01-01T00:00:00Z"})"));
  EXPECT_EQ(last_event_epoch(events), 1709249400);
  EXPECT_EQ(last_event_epoch({}), std::nullopt);
  std::vector<Event> no_meta;
  no_meta.push_back(mode());
  EXPECT_EQ(last_event_epoch(no_meta), std::nullopt);
}

// ---- Queue state ----------------------------------------------------------------------------------

std::string enqueue(std::string_view content) {
  return std::string(R"({"type":"queue-operation","operation":"enqueue","content":")") +
         std::string(content) + "\"}";
}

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
  events.push_back(other(R"({"type":"queue-operation","operation":"popAll"})"));
  events.push_back(other(R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"p1"}})"));
  events.push_back(other(R"({"type":"attachment","attachment":{"type":"queued_command"}})"));
  events.push_back(other(R"({"type":"attachment","attachment":{"type":"file","prompt":"no"}})"));
  events.push_back(other(R"({"type":"attachment","attachment":"queued_command"})"));
  events.push_back(user_said("x <task-notification>done</task-notification>"));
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
  events.push_back(user(UserContent(std::vector<ContentBlock>{result("t"), text("ok")})));  // 10
  EXPECT_EQ(last_real_user_index(events), 10u);
}

TEST(LastRealUser, NoneGivesZero) {
  std::vector<Event> events;
  events.push_back(mode());
  events.push_back(user_said("[Request interrupted by user for tool use]"));
  EXPECT_EQ(last_real_user_index(events), 0u);
  EXPECT_EQ(last_real_user_index({}), 0u);
}

// ---- Tool-name sets -------------------------------------------------------------------------------

TEST(ToolSets, AGivenListReplacesTheDefaultEvenWhenEmpty) {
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
  for (int k = 0; k < 6; ++k) EXPECT_EQ(pending_kind_text(static_cast<PendingKind>(k)), texts[k]);
}

// ---- Probing a whole text ---------------------------------------------------------------------------

constexpr std::string_view kGo =
    R"({"type":"user","uuid":"u1","sessionId":"s","timestamp":"2025-01-01T00:00:00Z","message":{"content":"go"}})";
constexpr std::string_view kRead =
    R"({"type":"assistant","uuid":"a1","sessionId":"s","timestamp":"2025-01-01T00:00:05+00:00",)"
    R"("message":{"model":"m","content":[{"type":"tool_use","id":"t1","name":"Read","input":{}}]}})";

TEST(ProbeText, ReadsEveryLineAndSkipsACutLastOne) {
  std::string text = std::string(kGo) + "\r\n\n" + std::string(kRead) + "\n" + std::string(kRead.substr(0, 40));
  for (std::size_t padding : {std::size_t{0}, std::size_t{64}}) {
    std::string buffer = text + std::string(padding, ' ');
    auto r = probe_text(std::string_view(buffer).substr(0, text.size()), default_waiting_tools(),
                        default_human_facing_tools(), padding);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->mid_tool);
    EXPECT_FALSE(r->is_waiting);
    EXPECT_EQ(r->last_event_epoch, 1735689605);
    EXPECT_EQ(r->pending, (std::vector<PendingTool>{{"Read", "t1", PendingKind::MidTool}}));
  }
}

TEST(ProbeText, TheFirstBrokenEntryIsTheError) {
  Result<ActivityReport> r = probe_text(std::string(kGo) + "\n{}\n{\"uuid\":1}\n", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::missing("type"));
}

// ---- Reading the file -----------------------------------------------------------------------------

class ReadWholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lum_activity_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ReadWholeFile, ReadsEveryByteWithPaddingAfterThem) {
  std::string content(300000, 'x');
  for (std::size_t i = 0; i < content.size(); i += 97) content[i] = '\n';
  content[5] = '\0';
  std::filesystem::path p = dir_ / "t.jsonl";
  std::ofstream(p, std::ios::binary) << content;
  auto r = read_whole_file(p.string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes(), content);
  EXPECT_GE(r->readable_after(), 64u);
  std::ofstream(dir_ / "empty", std::ios::binary);
  auto e = read_whole_file((dir_ / "empty").string());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->bytes(), "");
}

TEST_F(ReadWholeFile, ReadsAFileWithoutASizeToTheEnd) {
  // A file of /proc is regular but reports a size of 0; it is read to its end all the same.
  const char* path = "/proc/self/environ";
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct stat st {};
  ASSERT_EQ(::stat(path, &st), 0);
  ASSERT_EQ(st.st_size, 0);
  ASSERT_FALSE(content.empty());
  auto r = read_whole_file(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes(), content);
}

TEST_F(ReadWholeFile, RefusesWhatIsNotARegularFileAtOnce) {
  // A FIFO without a writer (opening it would wait for one), a pipe whose writer neither writes nor
  // ends, a device, a directory: each is refused before anything is read. Each read runs on a
  // thread: one that still waits after a while is ended by its writer, and fails the case instead
  // of hanging the test.
  const std::filesystem::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct Case {
    const char* name;
    std::string path;
    int error;
    std::function<void()> end_the_wait;
  };
  const Case cases[] = {
      {"FIFO without a writer", fifo.string(), EOPNOTSUPP,
       [&] {
         int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
         if (w >= 0) ::close(w);
       }},
      {"pipe whose writer never writes", "/dev/fd/" + std::to_string(pipe_fds[0]), EOPNOTSUPP,
       [&] {
         ::close(pipe_fds[1]);
         pipe_fds[1] = -1;
       }},
      {"device", "/dev/null", EOPNOTSUPP, nullptr},
      {"directory", dir_.string(), EISDIR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Result<FileBytes>> read;
    std::future<Result<FileBytes>> result = read.get_future();
    std::thread reader([&] { read.set_value(read_whole_file(c.path)); });
    const bool at_once = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!at_once && c.end_the_wait) c.end_the_wait();
    reader.join();
    EXPECT_TRUE(at_once);
    Result<FileBytes> r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::os(c.error));
  }
  ::close(pipe_fds[0]);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
}

TEST_F(ReadWholeFile, OperatingSystemErrors) {
  EXPECT_EQ(read_whole_file((dir_ / "missing").string()).error(), Error::os(ENOENT));
  EXPECT_EQ(read_whole_file(dir_.string()).error(), Error::os(EISDIR));
  EXPECT_EQ(read_whole_file(std::string_view("a\0b", 3)).error(), Error::os(EINVAL));
  if (::geteuid() != 0) {
    std::filesystem::path p = dir_ / "locked";
    std::ofstream(p) << "{}";
    ::chmod(p.c_str(), 0);
    EXPECT_EQ(read_whole_file(p.string()).error(), Error::os(EACCES));
  }
}

}  // namespace
}  // namespace lum
