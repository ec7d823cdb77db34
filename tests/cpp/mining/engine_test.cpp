// The engine: events and their indices, the shared views, the detector order and the stop reasons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mining/engine.h"
#include "spec_support.h"
#include "transcript_support.h"

namespace lum {
namespace {

using namespace lum::testing;

// Every detector name the engine knows; the order here is the order in which records come out, as
// the detector-order test shows.
constexpr const char* kAll =
    R"(["transcript_message", "exit_plan_rejection", "plan_reentry", "denial", "interrupt", "review_comment",
        "ask_user_question"])";

// A fresh context on each call, so no events, texts or tool uses carry over from one mining run to
// the next.
MiningOutcome mine(const std::string& raw, const MiningSpec& spec) {
  MiningContext ctx;
  return mine_events(raw, spec, ctx);
}

TEST(Engine, EmptyAndBlankTranscriptsGiveNothing) {
  MiningSpec spec = spec_for(kAll);
  // Empty input, line feeds only, and lines of spaces, tabs and carriage returns: each gives no
  // records and no stop reason.
  for (const char* raw : {"", "\n\n", "  \n\t\r\n", "\n \n"}) {
    MiningOutcome out = mine(raw, spec);
    EXPECT_TRUE(out.records.empty()) << raw;
    EXPECT_FALSE(out.stop) << raw;
  }
}

// A stop check that answers true ends the call with the stop as its reason; the records are partial.
TEST(Engine, StopsWhenItsCallerAsks) {
  std::string raw;
  // One hundred user entries, so a run that is never stopped gives exactly one transcript_message
  // record per line.
  for (int i = 0; i < 100; ++i) raw += user("message " + std::to_string(i)) + "\n";
  // The check answers false for its first twenty calls and true from the twenty-first on; the test
  // pins only that fewer than 100 records come back, not how often the check is called.
  int asked = 0;
  MiningContext ctx;
  MiningOutcome out = mine_events(raw, spec_for(kAll), ctx, [&] { return ++asked > 20; });
  EXPECT_EQ(out.stop, Error::stopped());
  EXPECT_LT(out.records.size(), 100u);
  // A second context with a check that never answers true gives all 100 records and no stop, so
  // the shortfall above comes from the stop alone.
  MiningContext again;
  MiningOutcome whole = mine_events(raw, spec_for(kAll), again, [] { return false; });
  EXPECT_FALSE(whole.stop);
  EXPECT_EQ(whole.records.size(), 100u);
}

TEST(Engine, SkippedLinesTakeNoEventIndex) {
  // Between the two entries sit malformed JSON, a JSON array that is not an object, and a blank
  // line; all three are skipped, and "second" gets index 1, not 4.
  const std::string raw = user("first") + "\n{not json\n[1, 2]\n\n" + user("second");  // no final line feed
  MiningOutcome out = mine(raw, spec_for(R"(["transcript_message"])"));
  EXPECT_EQ(summaries(out.records), (std::vector<std::string>{R"(transcript_message@0 "first" =0)",
                                                             R"(transcript_message@1 "second" =0)"}));
}

TEST(Engine, UnbuildableEntryStopsBeforeAnyDetector) {
  // The second entry has type, uuid, session and timestamp but no message field, so no event can
  // be built from it.
  const std::string raw = lines({user("fine"), R"({"type": "user", "uuid": "x", "sessionId": "s", "timestamp": "2025-01-02T03:04:05Z"})"});
  // With no detectors and with all of them, the run ends the same way: the error names the missing
  // field, and no records come back.
  for (const char* detectors : {"[]", kAll}) {
    MiningContext ctx;
    MiningOutcome out = mine_events(raw, spec_for(detectors), ctx);
    EXPECT_TRUE(out.records.empty());
    ASSERT_TRUE(out.stop) << detectors;
    EXPECT_EQ(*out.stop, Error::missing("message"));
    // Even the valid first entry leaves no event behind, so a failing entry empties the whole
    // event list.
    EXPECT_TRUE(ctx.events.empty());
  }
}

TEST(Engine, NoKnownDetectorGivesNothing) {
  const std::string raw = lines({user("hello"), user("again")});
  // Names that differ from known ones by case or plural, and the empty name, match no detector;
  // the two events are still built.
  for (const char* detectors : {"[]", R"(["Transcript_message", "denials", ""])"}) {
    MiningContext ctx;
    MiningOutcome out = mine_events(raw, spec_for(detectors), ctx);
    EXPECT_TRUE(out.records.empty()) << detectors;
    EXPECT_EQ(ctx.events.size(), 2u);
  }
}

TEST(Engine, OutputFollowsDetectorOrderNotEventOrder) {
  // The denial record takes its tool name and file path from the tool_use in entry 0 whose id
  // matches the tool_result.
  const std::string raw = lines({
      assistant({tool_use("t1", "Edit", "/a")}),                              // 0
      user_blocks({tool_result("t1", rejection_with("no"))}),                 // 1: denial
      assistant({tool_use("t2", "Bash")}),                                    // 2
      user_blocks({tool_result("t2", kInterrupted)}),                         // 3: interrupt
      user("later words"),                                                    // 4: transcript_message
  });
  MiningOutcome out = mine(raw, spec_for(kAll));
  // Records are grouped by detector in kAll order, so the message from entry 4 comes first; the
  // interrupt at entry 3 carries the text of the user message after it.
  EXPECT_EQ(summaries(out.records), (std::vector<std::string>{
                                        R"(transcript_message@4 "later words" =0)",
                                        R"(denial@1 "no" embedded_text=0.5 {tool=Edit,file_path=/a})",
                                        R"(interrupt@3 "later words" bare_marker=0.25)",
                                    }));
  ASSERT_EQ(out.records.size(), 3u);
  EXPECT_STREQ(out.records[0].kind, "transcript_message");
  // A record's kind is not always its detector's name: denial and interrupt both give
  // interrupt_rejection.
  EXPECT_STREQ(out.records[1].kind, "interrupt_rejection");
  EXPECT_STREQ(out.records[2].kind, "interrupt_rejection");
}

TEST(Engine, TextsJoinTextBlocksOnly) {
  const std::string raw = lines({
      user_blocks({text_block("a"), tool_result("x", "result text", false), text_block("b")}),
      user_blocks({tool_result("y", "only a result", false)}),
      assistant({text_block("assistant words")}),
      user("  plain  "),
  });
  MiningContext ctx;
  MiningOutcome out = mine_events(raw, spec_for(R"(["transcript_message"])"), ctx);
  // One text per event: text blocks joined with one space, tool results left out, and assistant
  // text not counted. A plain string message is kept with its spaces.
  EXPECT_EQ(ctx.texts, (std::vector<std::string>{"a b", "", "", "  plain  "}));
  // Only events whose text is not empty give a record, so entries 1 and 2 give none.
  EXPECT_EQ(summaries(out.records), (std::vector<std::string>{R"(transcript_message@0 "a b" =0)",
                                                             R"(transcript_message@3 "  plain  " =0)"}));
}

TEST(Engine, TriggerIsTheLastAssistantBefore) {
  const std::string raw = lines({
      user("zero"),             // 0: none
      system_note(),            // 1
      mode("plan"),             // 2
      user("three"),            // 3: none, only system and mode before
      assistant({}),            // 4
      assistant({}),            // 5
      system_note(),            // 6
      user("seven"),            // 7: 5
  });
  MiningContext ctx;
  MiningOutcome out = mine_events(raw, spec_for(R"(["transcript_message"])"), ctx);
  ASSERT_EQ(out.records.size(), 3u);
  // Entry 0 has nothing before it, and entry 3 has only system and mode entries before it, so
  // neither has a trigger.
  EXPECT_EQ(out.records[0].trigger_index, std::nullopt);
  EXPECT_EQ(out.records[1].trigger_index, std::nullopt);
  // Entry 7 skips the system note at 6 and takes the later of the two assistants, 5.
  EXPECT_EQ(out.records[2].trigger_index, 5u);
  for (const MinedSignal& r : out.records) EXPECT_EQ(r.lower_bound, std::nullopt);
}

TEST(Engine, RepeatedToolUseIdResolvesToTheLaterBlock) {
  const std::string raw = lines({
      assistant({tool_use("same", "Read", "/first")}),
      assistant({tool_use("same", "Edit", "/second")}),
      user_blocks({tool_result("same", rejection_with("stop"))}),
  });
  MiningContext ctx;
  MiningOutcome out = mine_events(raw, spec_for(R"(["denial"])"), ctx);
  // Both tool uses share one id; the later one wins, so the record names Edit and /second.
  EXPECT_EQ(summaries(out.records),
            std::vector<std::string>{R"(denial@2 "stop" embedded_text=0.5 {tool=Edit,file_path=/second})"});
  EXPECT_EQ(ctx.tool_use_for("same")->name, "Edit");
  // An id that no tool_use carries gives a null pointer, not an error.
  EXPECT_EQ(ctx.tool_use_for("other"), nullptr);
}

TEST(Engine, StructuralPatternIsTheFirstNoiseStageOfUserMessages) {
  const std::string raw = lines({user("x")});
  // The context refers to the specification's compiled pattern: the specification outlives it.
  const MiningSpec with_noise = spec_for(
      R"(["interrupt"])", {{"user_message", R"({"stages": [{"kind": "NoiseIfStructural", "groups": [["c", "^<cmd>"]],
                              "band": 0, "reason": "n"}]})"}});
  MiningContext with_stage;
  (void)mine_events(raw, with_noise, with_stage);
  // With a NoiseIfStructural stage listed first for user messages, the context points at that
  // stage's compiled pattern: it finds "^<cmd>" and does not find the interrupt marker.
  ASSERT_NE(with_stage.structural, nullptr);
  EXPECT_TRUE(with_stage.structural->search("<cmd> ls"));
  EXPECT_FALSE(with_stage.structural->search("[Request interrupted by user]"));

  const MiningSpec plain = spec_for(R"(["interrupt"])");
  MiningContext without;
  (void)mine_events(raw, plain, without);
  // With no stages, the context still gets a structural pattern, and this one finds the interrupt
  // marker even with leading spaces and a lower-case first letter.
  ASSERT_NE(without.structural, nullptr);
  EXPECT_TRUE(without.structural->search("  [request interrupted by user]"));
}

// One row of the tool table: the test name suffix, the tool name to check, and the expected
// answer.
struct ToolSetCase {
  const char* name;
  const char* tool;
  bool in_set;
};

class ToolInSet : public ::testing::TestWithParam<ToolSetCase> {};

TEST_P(ToolInSet, MatchesNameOrMcpToolPart) {
  // "b__c" holds the separator itself, so a row can check that the tool part is taken after the
  // server part only once.
  const StringSet set{"PlanTool", "b__c"};
  EXPECT_EQ(tool_in_set(GetParam().tool, set), GetParam().in_set);
  // An empty set contains no tool, whatever its name.
  EXPECT_FALSE(tool_in_set(GetParam().tool, StringSet{}));
}

// The "mcp__" prefix must match case exactly, and the server part runs to the next "__":
// "mcp__a__b__c" leaves "b__c", an empty server still counts, and "mcp__PlanTool" has no server
// part and gives false.
INSTANTIATE_TEST_SUITE_P(Table, ToolInSet,
                         ::testing::Values(ToolSetCase{"Plain", "PlanTool", true},
                                           ToolSetCase{"McpTool", "mcp__srv__PlanTool", true},
                                           ToolSetCase{"McpWithoutServer", "mcp__PlanTool", false},
                                           ToolSetCase{"McpCaseDiffers", "Mcp__srv__PlanTool", false},
                                           ToolSetCase{"NameCaseDiffers", "planTool", false},
                                           ToolSetCase{"ToolPartHoldsSeparator", "mcp__a__b__c", true},
                                           ToolSetCase{"ToolPartAfterFirstSeparator", "mcp__a__b__PlanTool", false},
                                           ToolSetCase{"EmptyServer", "mcp____PlanTool", true},
                                           ToolSetCase{"Empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lum
