// Entry reader, content readers and key readers: JSON line -> record or error.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <new>
#include <string>

#include "event/event_text.h"
#include "event/reader.h"
#include "describe_event.h"
#include "../address_limit.h"

namespace lum {

// Gives gtest a readable form for Error values in failure messages. MissingField prints as such
// and every other kind prints as "Invalid(".
void PrintTo(const Error& e, std::ostream* os) {
  *os << (e.kind == Error::Kind::MissingField ? "MissingField(" : "Invalid(") << e.text << ")";
}

namespace {

using testing::describe_event;

// The metadata every user, assistant and system entry needs.
const std::string M = R"("uuid":"u1","sessionId":"s1","timestamp":"2025-01-02T03:04:05Z")";

// Content is raw JSON text. Extra is spliced in at entry level right after the shared metadata, so
// it must begin with a comma.
std::string user(const std::string& content, const std::string& extra = "") {
  return R"({"type":"user",)" + M + extra + R"(,"message":{"role":"user","content":)" + content + "}}";
}
// The model is always "m1". Message_extra lands inside the message object after content, which is
// where stop_reason and usage are placed.
std::string assistant(const std::string& content, const std::string& message_extra = "") {
  return R"({"type":"assistant",)" + M + R"(,"message":{"model":"m1","content":)" + content +
         message_extra + "}}";
}

// The tests expect exactly one event per line. A successful parse that yields none or several is
// turned into an invalid error, so cases still fail clearly.
Result<Event> read_one(const std::string& line) {
  std::vector<Event> events;
  LUM_TRY(parse_line_into(line, events));
  if (events.size() != 1) return invalid("line gave no event");
  return std::move(events[0]);
}

const UserEvent& as_user(const Event& e) { return std::get<UserEvent>(e); }
const AssistantEvent& as_assistant(const Event& e) { return std::get<AssistantEvent>(e); }
// Alternative 1 of user content is the block list. std::get throws bad_variant_access if the
// content is a plain string.
const std::vector<ContentBlock>& user_blocks(const Event& e) { return std::get<1>(as_user(e).content); }

// Name feeds SCOPED_TRACE, line is the JSON entry, and check inspects the parsed event.
struct OkCase {
  const char* name;
  std::string line;
  std::function<void(const Event&)> check;
};

TEST(EntryReader, ReadsEntries) {
  const OkCase cases[] = {
      {"permission-mode", R"({"type":"permission-mode","sessionId":"s","permissionMode":"plan"})",
       [](const Event& e) {
         EXPECT_EQ(kind_of(e), EventKind::Mode);
         // The "permission-mode" type reads permissionMode and sets the permission flag, which
         // describe_event prints as 1.
         EXPECT_EQ(describe_event(e), R"(mode "s" "plan" permission=1)");
         // Mode events carry no metadata, so meta_of yields null.
         EXPECT_EQ(meta_of(e), nullptr);
       }},
      {"mode without metadata", R"({"type":"mode","sessionId":"s","mode":"default"})",
       [](const Event& e) { EXPECT_EQ(describe_event(e), R"(mode "s" "default" permission=0)"); }},
      {"capitalised type is other", R"({"type":"User","uuid":"u","message":{"content":"x"}})",
       [](const Event& e) {
         // Type matching is case-sensitive: "User" is not a user entry, so the whole object is
         // kept as an other event.
         EXPECT_EQ(kind_of(e), EventKind::Other);
         EXPECT_EQ(describe_event(e), R"(other "User" {"type":"User","uuid":"u","message":{"content":"x"}})");
       }},
      {"queue-operation keeps the whole object in order",
       R"({"type":"queue-operation","z":1,"a":[true,null,1.5,-2,"\u00e9"],"b":{}})",
       [](const Event& e) {
         EXPECT_EQ(describe_event(e),
                   "other \"queue-operation\" "
                   R"({"type":"queue-operation","z":1,"a":[true,null,1.5,-2,"é"],"b":{}})");
       }},
      {"empty type is other", R"({"type":""})",
       [](const Event& e) { EXPECT_EQ(describe_event(e), R"(other "" {"type":""})"); }},
      {"user text content", user(R"("hello")"),
       [](const Event& e) { EXPECT_EQ(std::get<0>(as_user(e).content), "hello"); }},
      {"user empty array is an empty block list", user("[]"),
       [](const Event& e) { EXPECT_TRUE(user_blocks(e).empty()); }},
      {"user keeps text and passes over thinking",
       user(R"([{"type":"thinking","thinking":"t"},{"type":"text","text":"hi"}])"),
       [](const Event& e) { EXPECT_EQ(testing::describe_blocks(user_blocks(e)), R"([text("hi");])"); }},
      {"user passes over a text block without text, untyped and non-object elements",
       user(R"([{"type":"text"},{"text":"x"},{"type":7},5,"s",{"type":"text","text":""}])"),
       [](const Event& e) { EXPECT_EQ(testing::describe_blocks(user_blocks(e)), R"([text("");])"); }},
      {"tool_result content from text elements",
       user(R"([{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},)"
            R"({"type":"tool_use"},{"type":"image","text":"no"},{"type":"text","text":5},)"
            R"({"type":"text","text":"b"}]}])"),
       [](const Event& e) {
         // Only type-"text" elements with string text contribute; they are concatenated with no
         // separator, giving "ab".
         EXPECT_EQ(testing::describe_blocks(user_blocks(e)),
                   R"([tool_result("t1" "ab" error=0 async=0);])");
       }},
      {"tool_result null content and string is_error",
       user(R"([{"type":"tool_result","tool_use_id":"t1","content":null,"is_error":"yes"},)"
            R"({"type":"tool_result","tool_use_id":"t2","content":"out","is_error":true}])"),
       [](const Event& e) {
         // A null content reads as empty. is_error counts only as JSON true, so "yes" gives 0
         // while true gives 1.
         EXPECT_EQ(testing::describe_blocks(user_blocks(e)),
                   R"([tool_result("t1" "" error=0 async=0);tool_result("t2" "out" error=1 async=0);])");
       }},
      {"async flag from the entry's toolUseResult",
       user(R"([{"type":"tool_result","tool_use_id":"t","content":"c"}])",
            R"(,"toolUseResult":{"isAsync":true})"),
       [](const Event& e) { EXPECT_TRUE(std::get<ToolResultBlock>(user_blocks(e)[0]).is_async); }},
      {"toolUseResult string gives no async flag",
       user(R"([{"type":"tool_result","tool_use_id":"t","content":"c"}])", R"(,"toolUseResult":"x")"),
       [](const Event& e) { EXPECT_FALSE(std::get<ToolResultBlock>(user_blocks(e)[0]).is_async); }},
      {"isAsync without the key",
       user(R"([{"type":"tool_result","tool_use_id":"t","content":"c"}])", R"(,"toolUseResult":{})"),
       [](const Event& e) { EXPECT_FALSE(std::get<ToolResultBlock>(user_blocks(e)[0]).is_async); }},
      {"isAsync as a string",
       user(R"([{"type":"tool_result","tool_use_id":"t","content":"c"}])",
            R"(,"toolUseResult":{"isAsync":"true"})"),
       [](const Event& e) { EXPECT_FALSE(std::get<ToolResultBlock>(user_blocks(e)[0]).is_async); }},
      {"metadata: empty parentUuid and version absent, empty cwd, branch, entrypoint kept",
       R"({"type":"user","uuid":"u","parentUuid":"","sessionId":"s","timestamp":"2025-01-02T03:04:05Z",)"
       R"("cwd":"","gitBranch":"","version":"","entrypoint":"","isSidechain":true,"isMeta":1,)"
       R"("isCompactSummary":"true","isVisibleInTranscriptOnly":true,"message":{"content":"x"}})",
       [](const Event& e) {
         // Traced: empty parentUuid and version become absent, while empty cwd, gitBranch and
         // entrypoint are kept. Flags: true→1, the number 1→0, the string "true"→0, true→1, giving
         // 1001. "Z" gives +0.
         EXPECT_EQ(testing::meta_text(as_user(e).meta),
                   R"(meta{"u" parent=- session="s" ts=2025-01-02T03:04:05.000000000+0 cwd="" )"
                   R"(branch="" version=- flags=1001 entrypoint=""})");
       }},
      {"metadata values and offset timestamp",
       R"({"type":"system","subtype":"x","uuid":"u","parentUuid":"p","sessionId":"s",)"
       R"("timestamp":"2025-01-02T03:04:05.123456789+02:00","cwd":"/w","gitBranch":"main",)"
       R"("version":"1.2","entrypoint":"cli"})",
       [](const Event& e) {
         // "+02:00" becomes 7200 seconds and the nine fractional digits are kept exactly.
         EXPECT_EQ(testing::meta_text(*meta_of(e)),
                   R"(meta{"u" parent="p" session="s" ts=2025-01-02T03:04:05.123456789+7200 cwd="/w" )"
                   R"(branch="main" version="1.2" flags=0000 entrypoint="cli"})");
       }},
      {"system content object is absent", R"({"type":"system",)" + M + R"(,"subtype":"a","content":{"a":1}})",
       [](const Event& e) { EXPECT_EQ(std::get<SystemEvent>(e).content, std::nullopt); }},
      {"system empty content is present", R"({"type":"system",)" + M + R"(,"subtype":"a","content":""})",
       [](const Event& e) { EXPECT_EQ(std::get<SystemEvent>(e).content, std::string()); }},
      {"assistant blocks of every kind",
       assistant(R"([{"type":"thinking","thinking":"th"},{"type":"text","text":"hi"},)"
                 R"({"type":"tool_result","tool_use_id":"x","content":"c"},)"
                 R"({"type":"fallback","from":{"model":"a"},"to":{"model":"b"}},{"type":"img","n":[1]}])",
                 R"(,"stop_reason":"end_turn")"),
       [](const Event& e) {
         // In an assistant entry, tool_result is not a known block and is kept as other with its
         // raw JSON. Fallback takes its models from the from and to objects.
         EXPECT_EQ(testing::describe_blocks(as_assistant(e).blocks),
                   R"([thinking("th");text("hi");)"
                   R"(other("tool_result" {"type":"tool_result","tool_use_id":"x","content":"c"});)"
                   R"(fallback("a" "b");other("img" {"type":"img","n":[1]});])");
         EXPECT_EQ(as_assistant(e).model, "m1");
         EXPECT_EQ(as_assistant(e).stop_reason, "end_turn");
         // With no usage key in the message, usage is absent.
         EXPECT_EQ(as_assistant(e).usage.has_value(), false);
       }},
      {"tool_use with a string input",
       assistant(R"([{"type":"tool_use","id":"t","name":"Bash","input":"x"}])"),
       [](const Event& e) {
         EXPECT_EQ(testing::block_text(as_assistant(e).blocks[0]),
                   R"(tool_use("t" "Bash" input="x" bg=- subagent=- file=- questions=-))");
       }},
      {"tool_use fields from the input",
       assistant(R"([{"type":"tool_use","id":"t","name":"Task","input":{"run_in_background":false,)"
                 R"("subagent_type":"plan","file_path":7,"questions":[]}}])"),
       [](const Event& e) {
         // A non-string file_path (7) reads as absent, a false run_in_background is present, and
         // an empty questions array prints as [].
         EXPECT_EQ(testing::block_text(as_assistant(e).blocks[0]),
                   R"(tool_use("t" "Task" input={"run_in_background":false,"subagent_type":"plan",)"
                   R"("file_path":7,"questions":[]} bg=false subagent="plan" file=- questions=[]))");
       }},
      {"questions: unusable elements and options passed over",
       assistant(R"([{"type":"tool_use","id":"t","name":"AskUserQuestion","input":{"questions":)"
                 R"([{"header":"h"},{"question":"Q","options":[{"label":"A"},{"x":1},{"label":2}],)"
                 R"("multiSelect":true},{"question":"R","header":"","options":"no"}],)"
                 R"("run_in_background":"yes","file_path":"/f"}}])"),
       [](const Event& e) {
         // Traced: the first question has no question text and is dropped. Only string labels
         // survive as options, so only "A" is kept. The header "" is kept as empty, a string
         // options value gives an empty list, and a string run_in_background reads as absent.
         const auto& b = std::get<ToolUseBlock>(as_assistant(e).blocks[0]);
         EXPECT_EQ(b.run_in_background, std::nullopt);
         EXPECT_EQ(b.file_path, "/f");
         ASSERT_TRUE(b.questions);
         ASSERT_EQ(b.questions->size(), 2u);
         EXPECT_EQ((*b.questions)[0].question, "Q");
         EXPECT_EQ((*b.questions)[0].header, std::nullopt);
         EXPECT_EQ((*b.questions)[0].options, std::vector<std::string>{"A"});
         EXPECT_TRUE((*b.questions)[0].multiSelect);
         EXPECT_EQ((*b.questions)[1].header, std::string());
         EXPECT_TRUE((*b.questions)[1].options.empty());
       }},
      {"usage null is absent", assistant("[]", R"(,"usage":null)"),
       [](const Event& e) { EXPECT_FALSE(as_assistant(e).usage); }},
      {"usage with negative counts and nested objects",
       assistant("[]", R"(,"usage":{"input_tokens":-3,"output_tokens":0,"cache_read_input_tokens":9223372036854775807,)"
                       R"("cache_creation_input_tokens":4,"cache_creation":{"ephemeral_5m_input_tokens":1,)"
                       R"("ephemeral_1h_input_tokens":2},"server_tool_use":[1],"service_tier":"",)"
                       R"("inference_geo":5})"),
       [](const Event& e) {
         // Negative counts and INT64_MAX are kept as given. The array server_tool_use is left out
         // (no stu=), an empty service_tier is kept, and a numeric inference_geo is absent.
         EXPECT_EQ(testing::usage_text(as_assistant(e).usage),
                   R"(usage{-3,0,9223372036854775807,4 cc=1/2 tier="" geo=-})");
       }},
  };
  // SCOPED_TRACE names the case in any failure. The ASSERT stops before check runs when parsing
  // failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_one(c.line);
    ASSERT_TRUE(r) << r.error().text;
    c.check(*r);
  }
}

struct ErrCase {
  const char* name;
  std::string line;
  Error error;
};

// The cases fix the order of checks: type first, then message and content, then each content
// block, then metadata. Only the first failure is reported. System entries read metadata before
// subtype.
TEST(EntryReader, ReportsTheFirstFailingStep) {
  const std::string TR = R"({"type":"tool_result","tool_use_id":"t","content":"c"})";
  const ErrCase cases[] = {
      {"no type", R"({"uuid":"u"})", Error::missing("type")},
      {"type not a string", R"({"type":5})", Error::missing("type")},
      {"empty object", "{}", Error::missing("type")},
      {"user without message and uuid", R"({"type":"user","sessionId":"s"})", Error::missing("message")},
      {"message is a string", R"({"type":"user",)" + M + R"(,"message":"hi"})", Error::missing("content")},
      {"user null content", user("null"), Error::invalid("message content is neither a string nor a list")},
      {"user object content", user("{}"), Error::invalid("message content is neither a string nor a list")},
      {"user content checked before metadata",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":"c"}]}})",
       Error::missing("tool_use_id")},
      {"tool_result without content", user(R"([{"type":"tool_result","tool_use_id":"t"}])"),
       Error::missing("content")},
      {"user without uuid", R"({"type":"user","message":{"content":"x"}})", Error::missing("uuid")},
      {"user without sessionId", R"({"type":"user","uuid":"u","message":{"content":"x"}})",
       Error::missing("sessionId")},
      {"timestamp not a string",
       R"({"type":"user","uuid":"u","sessionId":"s","timestamp":1,"message":{"content":"x"}})",
       Error::missing("timestamp")},
      {"date-only timestamp",
       R"({"type":"user","uuid":"u","sessionId":"s","timestamp":"2025-01-02","message":{"content":"x"}})",
       Error::invalid("invalid timestamp 2025-01-02: premature end of input")},
      {"assistant string content", assistant(R"("hello")"),
       Error::invalid("message content is neither a string nor a list")},
      {"assistant text without text", assistant(R"([{"type":"text"}])"), Error::missing("text")},
      {"assistant thinking without thinking", assistant(R"([{"type":"thinking","text":"x"}])"),
       Error::missing("thinking")},
      {"assistant block not an object", assistant(R"([1])"), Error::missing("type")},
      {"tool_use without id", assistant(R"([{"type":"tool_use","name":"n","input":{}}])"),
       Error::missing("id")},
      {"tool_use without name", assistant(R"([{"type":"tool_use","id":"i","input":{}}])"),
       Error::missing("name")},
      {"tool_use without input", assistant(R"([{"type":"tool_use","id":"i","name":"n"}])"),
       Error::missing("input")},
      {"fallback without to", assistant(R"([{"type":"fallback","from":{"model":"a"}}])"),
       Error::missing("to")},
      {"fallback from without model", assistant(R"([{"type":"fallback","from":"a","to":{}}])"),
       Error::missing("model")},
      {"assistant without model",
       R"({"type":"assistant",)" + M + R"(,"message":{"content":[]}})", Error::missing("model")},
      {"usage empty object", assistant("[]", R"(,"usage":{})"), Error::missing("input_tokens")},
      {"usage float count", assistant("[]", R"(,"usage":{"input_tokens":12.0})"),
       Error::missing("input_tokens")},
      {"usage count beyond int64",
       assistant("[]", R"(,"usage":{"input_tokens":9223372036854775808})"), Error::missing("input_tokens")},
      {"usage cache_creation read first",
       assistant("[]", R"(,"usage":{"cache_creation":{"ephemeral_5m_input_tokens":1}})"),
       Error::missing("ephemeral_1h_input_tokens")},
      {"usage server_tool_use", assistant("[]", R"(,"usage":{"server_tool_use":{"web_search_requests":true}})"),
       Error::missing("web_search_requests")},
      {"system metadata before subtype", R"({"type":"system"})", Error::missing("uuid")},
      {"system without subtype", R"({"type":"system",)" + M + "}", Error::missing("subtype")},
      {"mode without sessionId", R"({"type":"mode","mode":"x"})", Error::missing("sessionId")},
      {"permission-mode reads permissionMode",
       R"({"type":"permission-mode","sessionId":"s","mode":"x"})", Error::missing("permissionMode")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_one(c.line);
    // gtest evaluates the streamed message only on failure, so describe_event(*r) runs only when r
    // unexpectedly holds an event.
    ASSERT_FALSE(r) << describe_event(*r);
    // Both the kind and the text must match; PrintTo above renders any mismatch.
    EXPECT_EQ(r.error(), c.error) << r.error().text;
  }
}

// Parses a JSON text with a fresh parser for the key reader tests.
struct Doc {
  // Root refers into the parser's buffers, so the parser is declared first and the Doc must
  // outlive every use of root.
  simdjson::dom::parser parser;
  JsonElement root;
  explicit Doc(const std::string& json) { EXPECT_EQ(parser.parse(json).get(root), simdjson::SUCCESS); }
};

// Traced: require_int accepts only integers that fit in int64, so 2.0, 1e2 and 2^63 fail.
// require_number takes any JSON number. Strings, booleans, null, a key differing in case and a
// non-object root all fail both with missing("k").
TEST(KeyReaders, IntegersAndNumbers) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> as_int;
    std::optional<double> as_number;
  };
  const Case cases[] = {
      {R"({"k":-9223372036854775808})", INT64_MIN, -9223372036854775808.0},
      {R"({"k":9223372036854775807})", INT64_MAX, 9223372036854775807.0},
      {R"({"k":9223372036854775808})", std::nullopt, 9223372036854775808.0},
      {R"({"k":18446744073709551615})", std::nullopt, 18446744073709551615.0},
      {R"({"k":2.0})", std::nullopt, 2.0},
      {R"({"k":1e2})", std::nullopt, 100.0},
      {R"({"k":"1"})", std::nullopt, std::nullopt},
      {R"({"k":true})", std::nullopt, std::nullopt},
      {R"({"k":null})", std::nullopt, std::nullopt},
      {R"({"K":1})", std::nullopt, std::nullopt},
      {R"([1])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Doc d(c.json);
    auto i = require_int(d.root, "k");
    auto n = require_number(d.root, "k");
    if (c.as_int) {
      ASSERT_TRUE(i);
      EXPECT_EQ(*i, *c.as_int);
    } else {
      ASSERT_FALSE(i);
      EXPECT_EQ(i.error(), Error::missing("k"));
    }
    if (c.as_number) {
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, *c.as_number);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error(), Error::missing("k"));
    }
  }
}

TEST(KeyReaders, ValuesStringsAndIsError) {
  Doc d(R"({"n":null,"s":"x","t":true,"f":false,"e":1,"is_error":false})");
  // A null value still counts as present for require_value; require_str rejects it, as the next
  // checks show.
  ASSERT_TRUE(require_value(d.root, "n"));
  EXPECT_TRUE(require_value(d.root, "n")->is_null());
  EXPECT_EQ(require_value(d.root, "absent").error(), Error::missing("absent"));
  EXPECT_EQ(*require_str(d.root, "s"), "x");
  EXPECT_EQ(require_str(d.root, "n").error(), Error::missing("n"));
  EXPECT_EQ(*require_bool(d.root, "is_error"), false);

  // Only JSON true and false are read. The number 1, the string "true", an absent key and a
  // non-object root all report missing("is_error").
  const std::pair<const char*, std::optional<bool>> is_error_cases[] = {
      {R"({"is_error":true})", true}, {R"({"is_error":false})", false}, {R"({"is_error":1})", std::nullopt},
      {R"({"is_error":"true"})", std::nullopt}, {R"({})", std::nullopt}, {R"("x")", std::nullopt}};
  for (const auto& [json, want] : is_error_cases) {
    SCOPED_TRACE(json);
    Doc e(json);
    auto r = require_bool(e.root, "is_error");
    if (want) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::missing("is_error"));
    }
  }
}

// parse_usage on a non-object fails at its first required counter, input_tokens, rather than on
// the container's type.
TEST(KeyReaders, UsageOfANonObjectFailsOnInputTokens) {
  Doc d(R"([1,2])");
  auto r = parse_usage(d.root);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::missing("input_tokens"));
}

// A content array of many elements that make no block (passed-over user elements, or an assistant
// array that fails on its first element) is read within room proportional to the line, not to
// the element count times the size of a block record. Run in a child under an address-space limit.
TEST(ContentArrays, ManyElementsWithoutBlocksNeedNoRoomForBlocks) {
#if defined(LUM_UNDER_ASAN)
  // Under the sanitizer the test is skipped, since its shadow memory cannot coexist with an
  // address-space limit.
  GTEST_SKIP() << "an address-space limit does not mix with the sanitizer's shadow memory";
#else
  constexpr std::size_t kElements = 8'000'000;  // about 16 MB of JSON text
  std::string zeros;
  // Room for 8,000,000 digits, 7,999,999 commas and two brackets, which fits within 2 * kElements
  // + 2.
  zeros.reserve(2 * kElements + 2);
  zeros += '[';
  // Only the first element has no leading comma.
  for (std::size_t i = 0; i < kElements; ++i) zeros += i ? ",0" : "0";
  zeros += ']';
  const std::string lines[] = {user(zeros), assistant(zeros)};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "user" : "assistant");
    // Flushing stdio before fork keeps buffered output from being written by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Room for the parser's buffers (a few hundred MB for this line), not for millions of blocks.
      if (!lum::testing::limit_address_space(std::size_t{1} << 30)) _exit(3);
      try {
        auto r = read_one(lines[k]);
        // The user elements are passed over; the assistant array fails on its first element.
        bool ok = k == 0 ? r && user_blocks(*r).empty() : !r && r.error() == Error::missing("type");
        // _exit ends the child without running exit handlers or gtest teardown copied from the
        // parent.
        _exit(ok ? 0 : 1);
      } catch (const std::bad_alloc&) {
        // Running out of memory under the limit is reported as exit code 2, separate from a wrong
        // result.
        _exit(2);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Any child end other than a normal exit, such as a signal, fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot limit the address space";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result, 2: out of memory";
  }
#endif
}

// Only TextBlocks contribute, joined by one space. An empty text still adds its separator, so
// "a","","b" gives "a  b". Lists without text give "".
TEST(JoinTextBlocks, JoinsTextBlocksWithOneSpace) {
  struct Case {
    std::vector<ContentBlock> blocks;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({{ThinkingBlock{"t"}, TextBlock{"a"}, ToolUseBlock{"i", "n"}, TextBlock{"b"}}, "a b"});
  cases.push_back({{TextBlock{"a"}, TextBlock{""}, TextBlock{"b"}}, "a  b"});
  cases.push_back({{ThinkingBlock{"t"}, ToolResultBlock{"x", "c"}}, ""});
  cases.push_back({{}, ""});
  for (const auto& c : cases) EXPECT_EQ(join_text_blocks(c.blocks), c.want);
}

}  // namespace
}  // namespace lum
