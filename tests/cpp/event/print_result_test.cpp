// The print-mode envelope reader: which element is read, what each key gives, and which fault is
// reported when there are several.
#include "event/print_result.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lum {
namespace {

// The result element's members, in a usual order; `with` replaces a member's JSON text, or removes
// the member when the text is empty, or appends a member the base lacks.
using Members = std::vector<std::pair<std::string, std::string>>;

// Tests read_print_envelope, which reads a JSON array and builds a PrintResult from the first
// element whose type is "result", a system init element and the user and assistant messages. The
// fault table pairs hand-built envelopes with the exact Error expected and fixes, where there are
// several faults, which one wins: model usage, permission denials, init, messages, then cost,
// usage, turns, is_error and session id. The value tests check defaults, the order of model-usage
// entries and messages, number ranges, copies of structured output and denials, and that records
// stay valid after a later read on the same thread. kBaseResult reads without fault.
const Members kBaseResult = {
    {"type", R"("result")"},
    {"modelUsage", "{}"},
    {"permission_denials", "[]"},
    {"total_cost_usd", "0.5"},
    {"usage", R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,)"
              R"("cache_creation_input_tokens":4})"},
    {"num_turns", "3"},
    {"is_error", "false"},
    {"session_id", R"("s-1")"},
};

// A comma goes before each member except the first, since out is longer than "{" only once a
// member has been added.
std::string object_of(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

// A change replaces a member in place, so the order stays: {{"modelUsage",""}} removes that
// member, and {{"result","42"}} appends result, which the base lacks.
std::string result_with(const Members& changes = {}) {
  Members m = kBaseResult;
  for (const auto& [key, value] : changes) {
    auto it = m.begin();
    while (it != m.end() && it->first != key) ++it;
    if (it == m.end()) {
      // An empty text for a key the base lacks adds nothing.
      if (!value.empty()) m.emplace_back(key, value);
    } else if (value.empty()) {
      m.erase(it);
    } else {
      it->second = value;
    }
  }
  return object_of(m);
}

const std::string kInit =
    R"({"type":"system","subtype":"init","mcp_servers":[],"plugins":[],"tools":[],"skills":[]})";

// Joins element texts into array text with commas between them; no element gives "[]".
std::string envelope(std::initializer_list<std::string> elements) {
  std::string out = "[";
  for (const std::string& e : elements) {
    if (out.size() > 1) out += ",";
    out += e;
  }
  return out + "]";
}

// Callers pass members without braces; the type and subtype come first, then the given members.
std::string init_with(const std::string& members) {
  return R"({"type":"system","subtype":"init",)" + members + "}";
}

// All eight keys a model-usage entry needs, with valid values, for entries meant to read without
// fault.
const std::string kFullUsage =
    R"({"inputTokens":10,"outputTokens":20,"cacheReadInputTokens":30,"cacheCreationInputTokens":40,)"
    R"("webSearchRequests":1,"costUSD":0.25,"contextWindow":200000,"maxOutputTokens":32000})";

// On failure the raw text and error are recorded, and a default PrintResult is returned so the
// test continues.
PrintResult read_ok(const std::string& raw) {
  Result<PrintResult> r = read_print_envelope(raw);
  EXPECT_TRUE(r.has_value()) << raw << "\n -> " << (r ? "" : r.error().text);
  if (!r) return {};
  return std::move(r).value();
}

// ---- Faults -----------------------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  std::string raw;
  Error expected;
};

// miss names a key the reader found absent or of the wrong kind; bad carries the exact message of
// an invalid-input error.
Error miss(const char* key) { return Error::missing(key); }
Error bad(const char* msg) { return Error::invalid(msg); }

// A user message that reads without fault, used to show that a fault in a later message is still
// found.
std::vector<FaultCase> fault_cases() {
  const std::string msg_ok = R"({"type":"user","message":{"content":"hi"},"session_id":"s"})";
  // A bare object or scalar is not an envelope; "Result" does not match, as type matching depends
  // on case; the first result element is the one read even when a full one follows; input tokens
  // must be integers within int64, so 1.0 and 9223372036854775808 fail; in
  // max_output_tokens_absent the fault lies in the second entry, so each entry is checked.
  return {
      {"empty_array", "[]", bad("envelope has no result element")},
      {"lone_result_object", result_with(), bad("envelope is not a JSON array")},
      {"scalar_document", "3", bad("envelope is not a JSON array")},
      {"type_in_other_case", envelope({R"({"type":"Result"})"}), bad("envelope has no result element")},
      {"type_not_a_string", envelope({R"({"type":["result"]})", R"("result")"}),
       bad("envelope has no result element")},

      {"first_result_element_is_the_one_read", envelope({R"({"type":"result"})", result_with()}),
       miss("modelUsage")},
      {"model_usage_absent", envelope({result_with({{"modelUsage", ""}})}), miss("modelUsage")},
      {"model_usage_array", envelope({result_with({{"modelUsage", "[]"}})}), miss("modelUsage")},
      {"model_usage_member_array", envelope({result_with({{"modelUsage", R"({"m":[1]})"}})}),
       miss("inputTokens")},
      {"input_tokens_float",
       envelope({result_with({{"modelUsage", R"({"m":{"inputTokens":1.0}})"}})}), miss("inputTokens")},
      {"input_tokens_above_int64",
       envelope({result_with({{"modelUsage", R"({"m":{"inputTokens":9223372036854775808}})"}})}),
       miss("inputTokens")},
      {"cost_as_string",
       envelope({result_with(
           {{"modelUsage",
             R"({"m":{"inputTokens":1,"outputTokens":1,"cacheReadInputTokens":1,)"
             R"("cacheCreationInputTokens":1,"webSearchRequests":0,"costUSD":"1"}})"}})}),
       miss("costUSD")},
      {"max_output_tokens_absent",
       envelope({result_with(
           {{"modelUsage",
             R"({"a":)" + kFullUsage +
                 R"(,"b":{"inputTokens":1,"outputTokens":1,"cacheReadInputTokens":1,)"
                 R"("cacheCreationInputTokens":1,"webSearchRequests":0,"costUSD":1,"contextWindow":1}})"}})}),
       miss("maxOutputTokens")},

      {"denials_null", envelope({result_with({{"permission_denials", "null"}})}),
       miss("permission_denials")},
      {"denials_absent", envelope({result_with({{"permission_denials", ""}})}),
       miss("permission_denials")},
      {"denials_object", envelope({result_with({{"permission_denials", "{}"}})}),
       miss("permission_denials")},

      {"init_without_skills",
       envelope({init_with(R"("mcp_servers":[],"plugins":[],"tools":[])"), result_with()}),
       miss("skills")},
      {"init_tools_not_array",
       envelope({init_with(R"("mcp_servers":[],"plugins":[],"tools":{},"skills":[])"), result_with()}),
       miss("tools")},
      {"init_tool_not_a_string",
       envelope({init_with(R"("mcp_servers":[],"plugins":[],"tools":["Bash",1],"skills":[])"),
                 result_with()}),
       miss("tools")},
      {"init_skill_not_a_string",
       envelope({init_with(R"("mcp_servers":[],"plugins":[],"tools":[],"skills":[null])"),
                 result_with()}),
       miss("skills")},
      {"init_server_not_an_object",
       envelope({init_with(R"("mcp_servers":["x"],"plugins":[],"tools":[],"skills":[])"),
                 result_with()}),
       miss("name")},
      {"init_server_without_status",
       envelope({init_with(R"("mcp_servers":[{"name":"a"}],"plugins":[],"tools":[],"skills":[])"),
                 result_with()}),
       miss("status")},
      {"init_plugin_without_source",
       envelope({init_with(
                     R"("mcp_servers":[],"plugins":[{"name":"p","path":"/p"}],"tools":[],"skills":[])"),
                 result_with()}),
       miss("source")},
      {"init_mcp_servers_absent", envelope({init_with(R"("plugins":[],"tools":[],"skills":[])"),
                                            result_with()}),
       miss("mcp_servers")},

      {"message_absent", envelope({R"({"type":"user","session_id":"s"})", result_with()}),
       miss("message")},
      {"message_a_string",
       envelope({R"({"type":"assistant","message":"hi","session_id":"s"})", result_with()}),
       miss("content")},
      {"content_absent",
       envelope({R"({"type":"user","message":{},"session_id":"s"})", result_with()}),
       miss("content")},
      {"assistant_content_a_string",
       envelope({R"({"type":"assistant","message":{"content":"hi"},"session_id":"s"})", result_with()}),
       bad("message content is neither a string nor a list")},
      {"user_content_a_number",
       envelope({R"({"type":"user","message":{"content":1},"session_id":"s"})", result_with()}),
       bad("message content is neither a string nor a list")},
      {"assistant_text_block_without_text",
       envelope({R"({"type":"assistant","message":{"content":[{"type":"text"}]},"session_id":"s"})",
                 result_with()}),
       miss("text")},
      {"user_tool_result_without_id",
       envelope({R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]},)"
                 R"("session_id":"s"})",
                 result_with()}),
       miss("tool_use_id")},
      {"camel_case_session_id",
       envelope({R"({"type":"user","message":{"content":"hi"},"sessionId":"s"})", result_with()}),
       miss("session_id")},
      {"message_after_result_is_read",
       envelope({result_with(), msg_ok, R"({"type":"assistant","message":{},"session_id":"s"})"}),
       miss("content")},

      {"cost_absent", envelope({result_with({{"total_cost_usd", ""}})}), miss("total_cost_usd")},
      {"cost_a_string", envelope({result_with({{"total_cost_usd", R"("0.5")"}})}),
       miss("total_cost_usd")},
      {"usage_absent", envelope({result_with({{"usage", ""}})}), miss("usage")},
      {"usage_not_an_object", envelope({result_with({{"usage", "[]"}})}), miss("input_tokens")},
      {"usage_null", envelope({result_with({{"usage", "null"}})}), miss("input_tokens")},
      {"turns_float", envelope({result_with({{"num_turns", "2.0"}})}), miss("num_turns")},
      {"is_error_zero", envelope({result_with({{"is_error", "0"}})}), miss("is_error")},
      {"is_error_null", envelope({result_with({{"is_error", "null"}})}), miss("is_error")},
      {"session_id_absent", envelope({result_with({{"session_id", ""}})}), miss("session_id")},
      {"session_id_a_number", envelope({result_with({{"session_id", "7"}})}), miss("session_id")},

      // Several faults: the first in reading order wins.
      {"model_usage_before_init",
       envelope({init_with(R"("tools":[])"), result_with({{"modelUsage", ""}})}), miss("modelUsage")},
      {"denials_before_init",
       envelope({init_with(R"("tools":[])"), result_with({{"permission_denials", "null"}})}),
       miss("permission_denials")},
      {"model_usage_before_denials",
       envelope({result_with({{"modelUsage", ""}, {"permission_denials", ""}})}), miss("modelUsage")},
      {"init_before_message",
       envelope({R"({"type":"user","session_id":"s"})", init_with(R"("tools":[])"), result_with()}),
       miss("mcp_servers")},
      {"message_before_cost",
       envelope({R"({"type":"user","session_id":"s"})", result_with({{"total_cost_usd", ""}})}),
       miss("message")},
      {"cost_before_usage", envelope({result_with({{"total_cost_usd", ""}, {"usage", ""}})}),
       miss("total_cost_usd")},
      {"usage_before_turns", envelope({result_with({{"usage", "{}"}, {"num_turns", ""}})}),
       miss("input_tokens")},
      {"turns_before_is_error", envelope({result_with({{"num_turns", ""}, {"is_error", ""}})}),
       miss("num_turns")},
      {"is_error_before_session", envelope({result_with({{"is_error", ""}, {"session_id", ""}})}),
       miss("is_error")},
      {"first_message_fault_wins",
       envelope({R"({"type":"assistant","message":{"content":"x"},"session_id":"s"})",
                 R"({"type":"user","session_id":"s"})", result_with()}),
       bad("message content is neither a string nor a list")},
  };
}

class PrintEnvelopeFault : public ::testing::TestWithParam<FaultCase> {};

// The whole Error is compared, kind and text together, so a different key or message fails the
// case.
TEST_P(PrintEnvelopeFault, ReportsTheFirstFaultInReadingOrder) {
  const FaultCase& c = GetParam();
  Result<PrintResult> r = read_print_envelope(c.raw);
  ASSERT_FALSE(r.has_value()) << c.raw;
  EXPECT_EQ(r.error(), c.expected) << c.raw << "\n got: " << r.error().text;
}

// Each case is named by its name field, so a failure names the envelope that caused it.
INSTANTIATE_TEST_SUITE_P(Table, PrintEnvelopeFault, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PrintEnvelope, UnparsableBytesAreInvalidJson) {
  // Empty input, an unclosed array, trailing text, two documents and the byte 0xFF.
  for (std::string raw : {std::string(), std::string("["), std::string("[{} x"), std::string("[1] [2]"),
                          std::string("\xff")}) {
    Result<PrintResult> r = read_print_envelope(raw);
    ASSERT_FALSE(r.has_value()) << raw;
    EXPECT_EQ(r.error().kind, Error::Kind::Invalid);
    // rfind at position 0 tests that the text starts with "invalid JSON: ", and the size check
    // requires some detail after it.
    EXPECT_EQ(r.error().text.rfind("invalid JSON: ", 0), 0u) << r.error().text;
    EXPECT_GT(r.error().text.size(), std::string("invalid JSON: ").size());
  }
}

// ---- Values -----------------------------------------------------------------------------------------

TEST(PrintEnvelope, MinimalResultGivesDefaultsAndNoInit) {
  // The base result alone gives empty lists, absent optional fields and the values written in
  // kBaseResult.
  PrintResult r = read_ok(envelope({result_with()}));
  EXPECT_TRUE(r.model_usage.empty());
  EXPECT_FALSE(r.structured_output.has_value());
  EXPECT_TRUE(r.permission_denials.empty());
  EXPECT_FALSE(r.init.has_value());
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(r.total_cost_usd, 0.5);
  EXPECT_EQ(r.usage.input_tokens, 1);
  EXPECT_EQ(r.usage.cache_creation_input_tokens, 4);
  EXPECT_EQ(r.num_turns, 3);
  EXPECT_FALSE(r.is_error);
  EXPECT_FALSE(r.result.has_value());
  EXPECT_EQ(r.session_id, "s-1");
  EXPECT_FALSE(r.fast_mode_state.has_value());
  EXPECT_FALSE(r.stop_reason.has_value());
}

// usage_b holds the extremes: a negative token count, INT64_MAX and INT64_MIN are accepted, and
// the integer costUSD 1 reads as 1.0; the repeated key zeta is kept twice, in document order.
TEST(PrintEnvelope, ModelUsageKeepsDocumentOrderRepeatsAndNumberRules) {
  const std::string usage_b =
      R"({"inputTokens":-1,"outputTokens":9223372036854775807,"cacheReadInputTokens":0,)"
      R"("cacheCreationInputTokens":0,"webSearchRequests":0,"costUSD":1,"contextWindow":0,)"
      R"("maxOutputTokens":-9223372036854775808})";
  PrintResult r = read_ok(envelope({result_with(
      {{"modelUsage", R"({"zeta":)" + kFullUsage + R"(,"alpha":)" + usage_b + R"(,"zeta":)" + usage_b +
                          "}"}})}));
  ASSERT_EQ(r.model_usage.size(), 3u);
  EXPECT_EQ(r.model_usage[0].first, "zeta");
  EXPECT_EQ(r.model_usage[1].first, "alpha");
  EXPECT_EQ(r.model_usage[2].first, "zeta");
  const ModelUsage& a = r.model_usage[0].second;
  EXPECT_EQ(a.inputTokens, 10);
  EXPECT_EQ(a.outputTokens, 20);
  EXPECT_EQ(a.cacheReadInputTokens, 30);
  EXPECT_EQ(a.cacheCreationInputTokens, 40);
  EXPECT_EQ(a.webSearchRequests, 1);
  EXPECT_EQ(a.costUSD, 0.25);
  EXPECT_EQ(a.contextWindow, 200000);
  EXPECT_EQ(a.maxOutputTokens, 32000);
  const ModelUsage& b = r.model_usage[1].second;
  EXPECT_EQ(b.inputTokens, -1);
  EXPECT_EQ(b.outputTokens, INT64_MAX);
  EXPECT_EQ(b.costUSD, 1.0);
  EXPECT_EQ(b.maxOutputTokens, INT64_MIN);
}

TEST(PrintEnvelope, OptionalTextsOfTheResult) {
  // A non-string result such as 42 leaves result absent without a fault, while an empty
  // stop_reason string is kept as an empty value.
  PrintResult r = read_ok(envelope({result_with(
      {{"result", "42"}, {"fast_mode_state", R"("off")"}, {"stop_reason", R"("")"}})}));
  EXPECT_FALSE(r.result.has_value());
  EXPECT_EQ(r.fast_mode_state, "off");
  EXPECT_EQ(r.stop_reason, "");
  // A total cost written as the integer 0 reads as 0.0, and is_error true is taken as is.
  r = read_ok(envelope({result_with({{"result", R"("done")"}, {"is_error", "true"}, {"total_cost_usd", "0"}})}));
  EXPECT_EQ(r.result, "done");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.total_cost_usd, 0.0);
}

TEST(PrintEnvelope, StructuredOutputNullIsNoneOtherValuesAreCopied) {
  // null gives no structured output, while false and an object are copied as owned values.
  EXPECT_FALSE(read_ok(envelope({result_with({{"structured_output", "null"}})})).structured_output);
  PrintResult f = read_ok(envelope({result_with({{"structured_output", "false"}})}));
  ASSERT_TRUE(f.structured_output);
  EXPECT_EQ(f.structured_output->root().type(), JsonType::False);
  PrintResult o = read_ok(envelope({result_with({{"structured_output", R"({"k":[1,2]})"}})}));
  ASSERT_TRUE(o.structured_output);
  EXPECT_EQ(o.structured_output->to_json(), R"({"k":[1,2]})");
}

TEST(PrintEnvelope, SecondResultElementIsNeitherReadNorAMessage) {
  // The second result element has a numeric session_id, which would be a fault if it were read; it
  // is neither read nor listed as a message.
  PrintResult r = read_ok(
      envelope({result_with({{"session_id", R"("first")"}}), R"({"type":"result","session_id":7})"}));
  EXPECT_EQ(r.session_id, "first");
  EXPECT_TRUE(r.messages.empty());
}

TEST(PrintEnvelope, IgnoredElementsNeverFail) {
  // Non-objects, a null type, types in other case, a system element with another or no subtype, an
  // unknown type and a missing type are all passed over; the second init has tools 7, which would
  // fail if it were read.
  PrintResult r = read_ok(envelope({
      "1", "null", R"("user")", "[]", R"({"type":null})", R"({"type":"User","message":5})",
      R"({"type":"ASSISTANT"})", R"({"type":"system","subtype":"Init","tools":5})",
      R"({"type":"system","subtype":5})", R"({"type":"system"})", R"({"type":"tool_progress"})",
      R"({"subtype":"init"})", result_with(),
      init_with(R"("mcp_servers":[],"plugins":[],"tools":[],"skills":[])"),
      init_with(R"("tools":7)"),  // a second init element is ignored
  }));
  EXPECT_TRUE(r.messages.empty());
  ASSERT_TRUE(r.init);
  EXPECT_TRUE(r.init->tools.empty());
}

TEST(PrintEnvelope, InitElementListsEverythingInOrder) {
  // Keys beyond those read, such as cwd and extra, are accepted, and each list keeps its order.
  PrintResult r = read_ok(envelope({
      init_with(R"("cwd":"/w","mcp_servers":[{"name":"gh","status":"connected"},)"
                R"({"name":"db","status":"failed","extra":1}],)"
                R"("plugins":[{"name":"p","path":"/p","source":"market"}],)"
                R"("tools":["Bash","Read"],"skills":["review"])"),
      result_with(),
  }));
  ASSERT_TRUE(r.init);
  ASSERT_EQ(r.init->mcp_servers.size(), 2u);
  EXPECT_EQ(r.init->mcp_servers[0].name, "gh");
  EXPECT_EQ(r.init->mcp_servers[0].status, "connected");
  EXPECT_EQ(r.init->mcp_servers[1].name, "db");
  EXPECT_EQ(r.init->mcp_servers[1].status, "failed");
  ASSERT_EQ(r.init->plugins.size(), 1u);
  EXPECT_EQ(r.init->plugins[0].name, "p");
  EXPECT_EQ(r.init->plugins[0].path, "/p");
  EXPECT_EQ(r.init->plugins[0].source, "market");
  EXPECT_EQ(r.init->tools, (std::vector<std::string>{"Bash", "Read"}));
  EXPECT_EQ(r.init->skills, (std::vector<std::string>{"review"}));
}

TEST(PrintEnvelope, MessagesOfBothRolesInArrayOrder) {
  // Messages before and after the result element are kept in array order; the assistant's image
  // block stays an OtherBlock, and the user's uuid 5 is not a string, so it reads as absent
  // without a fault.
  PrintResult r = read_ok(envelope({
      R"({"type":"assistant","message":{"model":"m-1","content":[{"type":"thinking","thinking":"t"},)"
      R"({"type":"text","text":"a"},{"type":"image"}]},"uuid":"u1","session_id":"s"})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"A","content":"ok"},)"
      R"({"type":"text","text":"x"},{"type":"image"}]},"uuid":5,"session_id":"s"})",
      result_with(),
      R"({"type":"assistant","message":{"content":[]},"session_id":"s2"})",
      R"({"type":"user","message":{"content":"hello"},"session_id":"s3"})",
  }));
  ASSERT_EQ(r.messages.size(), 4u);

  const PrintMessage& m0 = r.messages[0];
  ASSERT_TRUE(m0.is_assistant());
  const auto& a0 = std::get<AssistantPrintContent>(m0.content);
  EXPECT_EQ(a0.model, "m-1");
  ASSERT_EQ(a0.blocks.size(), 3u);
  EXPECT_EQ(std::get<ThinkingBlock>(a0.blocks[0]).thinking, "t");
  EXPECT_EQ(std::get<TextBlock>(a0.blocks[1]).text, "a");
  EXPECT_EQ(std::get<OtherBlock>(a0.blocks[2]).type, "image");
  EXPECT_EQ(m0.uuid, "u1");
  EXPECT_EQ(m0.session_id, "s");

  const PrintMessage& m1 = r.messages[1];
  ASSERT_FALSE(m1.is_assistant());
  const auto& blocks = std::get<std::vector<ContentBlock>>(std::get<UserPrintContent>(m1.content).content);
  ASSERT_EQ(blocks.size(), 2u);  // the image block is dropped
  const auto& tr = std::get<ToolResultBlock>(blocks[0]);
  EXPECT_EQ(tr.tool_use_id, "A");
  EXPECT_EQ(tr.content, "ok");
  // is_async reads false when the block has no such member.
  EXPECT_FALSE(tr.is_async);
  EXPECT_EQ(std::get<TextBlock>(blocks[1]).text, "x");
  EXPECT_FALSE(m1.uuid.has_value());

  const PrintMessage& m2 = r.messages[2];
  ASSERT_TRUE(m2.is_assistant());
  // A message without a model leaves the model absent.
  EXPECT_FALSE(std::get<AssistantPrintContent>(m2.content).model.has_value());
  EXPECT_EQ(m2.session_id, "s2");

  const PrintMessage& m3 = r.messages[3];
  ASSERT_FALSE(m3.is_assistant());
  EXPECT_EQ(std::get<std::string>(std::get<UserPrintContent>(m3.content).content), "hello");
  EXPECT_EQ(m3.session_id, "s3");
}

TEST(PrintEnvelope, PermissionDenialsAreCopiedInOrder) {
  // Denials of any JSON kind, here an object, a number and null, are copied whole in array order.
  PrintResult r = read_ok(envelope({result_with(
      {{"permission_denials", R"([{"tool_name":"Bash","tool_input":{"command":"rm"}},3,null])"}})}));
  ASSERT_EQ(r.permission_denials.size(), 3u);
  EXPECT_EQ(r.permission_denials[0].to_json(), R"({"tool_name":"Bash","tool_input":{"command":"rm"}})");
  EXPECT_EQ(r.permission_denials[1].to_json(), "3");
  EXPECT_EQ(r.permission_denials[2].to_json(), "null");
}

TEST(PrintEnvelope, RecordsOutliveTheNextEnvelopeOnTheSameThread) {
  // The first record's session id and structured output must read the same after a second envelope
  // is parsed on the same thread.
  PrintResult first = read_ok(envelope({result_with({{"structured_output", R"({"a":"long text here"})"},
                                                     {"session_id", R"("first-session")"}})}));
  PrintResult second = read_ok(envelope({result_with({{"structured_output", R"([9,9,9,9,9,9])"}})}));
  EXPECT_EQ(first.session_id, "first-session");
  EXPECT_EQ(first.structured_output->to_json(), R"({"a":"long text here"})");
  EXPECT_EQ(second.structured_output->to_json(), "[9,9,9,9,9,9]");
}

}  // namespace
}  // namespace lum
