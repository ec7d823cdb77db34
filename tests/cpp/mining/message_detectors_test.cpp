// The message, plan and rejection detectors: what each emits and skips, as a table of transcripts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mining/engine.h"
#include "spec_support.h"
#include "transcript_support.h"

namespace lum {
namespace {

using namespace lum::testing;

// One table row: the detector list goes to spec_for together with spec, whose keys are
// specification members and whose values are JSON text, for example "user_message" mapped to
// kCmdNoise or "reentry_lookback" mapped to "0"; most rows leave spec empty.
struct DetectorCase {
  const char* name;
  const char* detectors;
  // Transcript lines in order; a line's position is the event index that follows "@" in the
  // summaries, so user("why did you edit", "u10") at position 10 gives plan_reentry@10.
  std::vector<std::string> lines;
  // As the rows read, a summary is the kind, "@" and the event index, the quoted text, the
  // comma-joined reasons then "=" and the confidence, and for some records lb= and a braced
  // evidence list; an empty vector means nothing is emitted.
  std::vector<std::string> records;  // summaries, in emit order
  std::map<std::string, std::string> spec = {};
};

// Googletest prints a failing parameter through PrintTo; printing only the name keeps the vectors
// and the map out of the failure output.
void PrintTo(const DetectorCase& c, std::ostream* os) { *os << c.name; }

class Detectors : public ::testing::TestWithParam<DetectorCase> {};

TEST_P(Detectors, Emit) {
  const DetectorCase& c = GetParam();
  MiningSpec spec = spec_for(c.detectors, c.spec);
  // A fresh MiningContext for each row, so no state carries from one row to the next.
  MiningContext ctx;
  MiningOutcome out = mine_events(lines(c.lines), spec, ctx);
  // No row in the table expects the run to set stop.
  EXPECT_FALSE(out.stop);
  // The vectors are compared in order, so emit order is part of every expectation;
  // EveryRejectedBlockEmits wants both exit_plan_rejection records before either denial record.
  EXPECT_EQ(summaries(out.records), c.records);
}

// transcript_message rows: each user text message is emitted unless it is blank or a bare
// interrupt marker (trailing spaces still count as bare); a message of tool results only counts as
// blank, and marker text followed by words is kept.
constexpr const char* kMessages = R"(["transcript_message"])";
// exit_plan_rejection rows: only a rejection that answers a known plan-tool use (plain or with an
// "mcp__planner__" prefix) and carries feedback emits, at the tool-result event with
// embedded_text=0.5. The feedback is trimmed, so whitespace feedback gives "", while a bare
// kRejection, a result built with false as its third argument, or a leading space emits nothing.
constexpr const char* kPlan = R"(["exit_plan_rejection"])";
// plan_reentry rows: a mode or permission_mode event whose value is exactly "plan" looks back for
// an edit-tool use ("mcp__fs__Edit" counts, "Read" does not) and reports the next non-blank user
// message, with lb set to the edit's event. A bare interrupt message ends that search, two plan
// events before one message give one record, and a uuid already reported is not reported again.
constexpr const char* kReentry = R"(["plan_reentry"])";
// denial rows: a Bash result, also under an mcp__ prefix, never emits. Feedback becomes the text
// with embedded_text=0.5; otherwise the first later user message that the user_message stages do
// not mark structural is taken with bare_marker=0.25, passing over blank, bare-interrupt and
// tool-result-only messages at any distance. If every later message is structural, the first one
// is taken with structural_only=0, and with no later message nothing emits.
constexpr const char* kDenial = R"(["denial"])";
// interrupt rows: a user event whose tool results carry kInterrupted emits once, even when two
// results carry it and one of them has leading spaces, taking the next non-blank user message with
// bare_marker=0.25. The marker must lead, must sit in a tool result rather than in message text,
// and without a later non-blank message nothing emits.
constexpr const char* kInterrupt = R"(["interrupt"])";
// With both detectors, a rejected plan-tool result also gives a denial record with
// {tool=ExitPlanMode,file_path=None}, emitted after every plan record of the event; the braced
// evidence appears only when the result's tool-use id matches a use in the transcript
// (UnknownToolUseOnlyDenied, NoToolUsesAtAll).
constexpr const char* kPlanAndDenial = R"(["exit_plan_rejection", "denial"])";

// user_message stages: Base gives 0.6 with reason base, then NoiseIfStructural sets band 0 with
// reason noise for text matching ^<cmd>. So "<cmd> ls" reads noise=0 and "real words" base=0.6,
// and the denial and interrupt searches pass over "<cmd> status" to take "please stop".
const std::string kCmdNoise = R"({"stages": [{"kind": "Base", "band": 0.6, "reason": "base"},
  {"kind": "NoiseIfStructural", "groups": [["c", "^<cmd>"]], "band": 0.0, "reason": "noise"}]})";
// With this as the only stage, "second" at event 2 is bumped to near=0.5 with the earlier message
// as its trigger, while "first", with nothing before it, stays at 0 with no reasons.
const std::string kProximate = R"({"stages": [{"kind": "BumpIfProximate", "within": 1, "delta": 0.5, "reason": "near"}]})";

// plan_reentry: event 8 enters plan mode, event 9 is blank, event 10 is the first message after it.
std::vector<std::string> reentry_transcript(int edit_at, int second_edit_at = -1) {
  // With the lookback spec_for gives, an edit at 7 is found (lb=7) and one at 6 is not; with a
  // lookback of 10, the edit at 7 is chosen over one at 5, as the reentry rows show.
  std::vector<std::string> ls;
  for (int i = 0; i < 8; ++i) {
    // The default second_edit_at of -1 matches no index; an edit at 0 takes the place of the
    // "start" message.
    if (i == edit_at || i == second_edit_at) ls.push_back(assistant({tool_use("e" + std::to_string(i), "Edit")}));
    else if (i == 0) ls.push_back(user("start", "u0"));
    else ls.push_back(system_note());
  }
  ls.push_back(mode("plan"));
  ls.push_back(user("   ", "u9"));
  ls.push_back(user("why did you edit", "u10"));
  return ls;
}

// Lookback edge cases: 0 finds nothing even when the edit sits on the event just before the plan
// event, and the largest 64-bit value still finds the edit at event 1 of this short transcript.
const DetectorCase kCases[] = {
    // transcript_message
    {"MessageBlankSkipped", kMessages, {user(" \n\t\u3000")}, {}},
    {"MessageBareInterruptSkipped", kMessages, {user("[Request interrupted by user]  ")}, {}},
    {"MessageInterruptWithWordsKept", kMessages, {user("[Request interrupted by user] stop that")},
     {R"(transcript_message@0 "[Request interrupted by user] stop that" =0)"}},
    {"MessageStagesApplied", kMessages, {user("<cmd> ls"), user("real words")},
     {R"(transcript_message@0 "<cmd> ls" noise=0)", R"(transcript_message@1 "real words" base=0.6)"},
     {{"user_message", kCmdNoise}}},
    {"MessageTriggerFeedsProximity", kMessages, {user("first"), assistant({}), user("second")},
     {R"(transcript_message@0 "first" =0)", R"(transcript_message@2 "second" near=0.5)"},
     {{"user_message", kProximate}}},
    {"MessageToolResultsOnlyIsBlank", kMessages, {user_blocks({tool_result("t", "words", false)})}, {}},

    // exit_plan_rejection
    {"PlanRejectionWithoutFeedbackMarker", kPlan,
     {assistant({tool_use("p", "ExitPlanMode")}), user_blocks({tool_result("p", kRejection + " because")})}, {}},
    {"PlanRejectionWithFeedback", kPlan,
     {assistant({tool_use("p", "ExitPlanMode")}), user_blocks({tool_result("p", rejection_with("not yet"))})},
     {R"(exit_plan_rejection@1 "not yet" embedded_text=0.5)"}},
    {"PlanRejectionEmptyFeedbackKept", kPlan,
     {assistant({tool_use("p", "ExitPlanMode")}), user_blocks({tool_result("p", rejection_with("  \n "))})},
     {R"(exit_plan_rejection@1 "" embedded_text=0.5)"}},
    {"PlanRejectionCalibratedStages", kPlan,
     {assistant({tool_use("p", "ExitPlanMode")}), user_blocks({tool_result("p", rejection_with("ok"))})},
     {R"(exit_plan_rejection@1 "ok" embedded_text,short=0.4)"},
     {{"calibrated", R"({"stages": [{"kind": "DemoteIfShort", "max_words": 2, "delta": -0.1, "reason": "short"}]})"}}},
    {"RejectionWithoutErrorFlag", kPlanAndDenial,
     {assistant({tool_use("p", "ExitPlanMode")}), user_blocks({tool_result("p", rejection_with("no"), false)})}, {}},
    {"RejectionAfterLeadingSpace", kPlanAndDenial,
     {assistant({tool_use("p", "ExitPlanMode")}), user_blocks({tool_result("p", " " + rejection_with("no"))})}, {}},
    {"UnknownToolUseOnlyDenied", kPlanAndDenial,
     {assistant({tool_use("other", "ExitPlanMode")}), user_blocks({tool_result("p", rejection_with("no"))})},
     {R"(denial@1 "no" embedded_text=0.5)"}},
    {"NoToolUsesAtAll", kPlanAndDenial, {user_blocks({tool_result("p", rejection_with("no"))})},
     {R"(denial@0 "no" embedded_text=0.5)"}},
    {"McpPlanTool", kPlan,
     {assistant({tool_use("p", "mcp__planner__ExitPlanMode")}), user_blocks({tool_result("p", rejection_with("no"))})},
     {R"(exit_plan_rejection@1 "no" embedded_text=0.5)"}},
    {"NotAPlanTool", kPlan,
     {assistant({tool_use("p", "Edit")}), user_blocks({tool_result("p", rejection_with("no"))})}, {}},
    {"EveryRejectedBlockEmits", kPlanAndDenial,
     {assistant({tool_use("p", "ExitPlanMode"), tool_use("q", "ExitPlanMode")}),
      user_blocks({tool_result("p", rejection_with("one")), text_block("t"), tool_result("q", rejection_with("two"))})},
     {R"(exit_plan_rejection@1 "one" embedded_text=0.5)", R"(exit_plan_rejection@1 "two" embedded_text=0.5)",
      R"(denial@1 "one" embedded_text=0.5 {tool=ExitPlanMode,file_path=None})",
      R"(denial@1 "two" embedded_text=0.5 {tool=ExitPlanMode,file_path=None})"}},

    // plan_reentry
    {"ReentryFindsEditInWindow", kReentry, reentry_transcript(7),
     {R"(plan_reentry@10 "why did you edit" reentry_after_edit=0.5 lb=7)"}},
    {"ReentryEditBeyondWindow", kReentry, reentry_transcript(6), {}},
    {"ReentryLookbackZero", kReentry, reentry_transcript(7), {}, {{"reentry_lookback", "0"}}},
    {"ReentryLookbackLargerThanTranscript", kReentry, reentry_transcript(1),
     {R"(plan_reentry@10 "why did you edit" reentry_after_edit=0.5 lb=1)"}, {{"reentry_lookback", "18446744073709551615"}}},
    {"ReentryNearestEditWins", kReentry, reentry_transcript(7, 5),
     {R"(plan_reentry@10 "why did you edit" reentry_after_edit=0.5 lb=7)"}, {{"reentry_lookback", "10"}}},
    {"ReentryEditMustBeAnEditTool", kReentry,
     {assistant({tool_use("r", "Read")}), mode("plan"), user("why")}, {}},
    {"ReentryMcpEditTool", kReentry,
     {assistant({tool_use("r", "mcp__fs__Edit")}), mode("plan"), user("why")},
     {R"(plan_reentry@2 "why" reentry_after_edit=0.5 lb=0)"}},
    {"ReentryTwoPlanEventsOneMessage", kReentry,
     {assistant({tool_use("e", "Edit")}), mode("plan"), permission_mode("plan"), user("why")},
     {R"(plan_reentry@3 "why" reentry_after_edit=0.5 lb=0)"}},
    {"ReentryModeMustBePlanExactly", kReentry,
     {assistant({tool_use("e", "Edit")}), mode("Plan"), permission_mode(" plan"), user("why")}, {}},
    {"ReentryOnlyBlankMessagesAfter", kReentry, {assistant({tool_use("e", "Edit")}), mode("plan"), user("  ")}, {}},
    {"ReentryBareInterruptEndsTheSearch", kReentry,
     {assistant({tool_use("e", "Edit")}), mode("plan"), user("[Request interrupted by user]"), user("why")}, {}},
    {"ReentryEachPlanEventFindsItsMessage", kReentry,
     {assistant({tool_use("e", "Edit")}), mode("plan"), user("one", "u2"), assistant({tool_use("f", "Edit")}),
      mode("plan"), user("two", "u5")},
     {R"(plan_reentry@2 "one" reentry_after_edit=0.5 lb=0)", R"(plan_reentry@5 "two" reentry_after_edit=0.5 lb=3)"}},
    {"ReentrySameUuidReportedOnce", kReentry,
     {assistant({tool_use("e", "Edit")}), mode("plan"), user("one", "dup"), mode("plan"), user("two", "dup")},
     {R"(plan_reentry@2 "one" reentry_after_edit=0.5 lb=0)"}},

    // denial
    {"DenialExcludedToolEvenWithFeedback", kDenial,
     {assistant({tool_use("b", "Bash")}), user_blocks({tool_result("b", rejection_with("no"))}), user("later")}, {}},
    {"DenialExcludedMcpTool", kDenial,
     {assistant({tool_use("b", "mcp__sh__Bash")}), user_blocks({tool_result("b", rejection_with("no"))})}, {}},
    {"DenialWithoutFeedbackOrLaterMessage", kDenial,
     {assistant({tool_use("e", "Edit", "/f")}), user_blocks({tool_result("e", kRejection)})}, {}},
    {"DenialTakesFirstUnmatchedLaterMessage", kDenial,
     {assistant({tool_use("e", "Edit", "/f")}), user_blocks({tool_result("e", kRejection)}), assistant({}),
      user("<cmd> status"), user("please stop")},
     {R"(denial@1 "please stop" bare_marker=0.25 {tool=Edit,file_path=/f})"}, {{"user_message", kCmdNoise}}},
    {"DenialAllLaterMessagesStructural", kDenial,
     {assistant({tool_use("e", "Edit", "/f")}), user_blocks({tool_result("e", kRejection)}), user("<cmd> a"),
      user("<cmd> b")},
     {R"(denial@1 "<cmd> a" structural_only=0 {tool=Edit,file_path=/f})"}, {{"user_message", kCmdNoise}}},
    {"DenialSkipsBareInterruptAndBlank", kDenial,
     {assistant({tool_use("e", "Edit")}), user_blocks({tool_result("e", kRejection)}), user("[Request interrupted by user]"),
      user(" "), user_blocks({tool_result("z", "x", false)}), user(" words ")},
     {R"(denial@1 " words " bare_marker=0.25 {tool=Edit,file_path=None})"}},
    {"DenialInterruptPatternIsStructuralByDefault", kDenial,
     {assistant({tool_use("e", "Edit")}), user_blocks({tool_result("e", kRejection)}),
      user("[Request interrupted by user] and more")},
     {R"(denial@1 "[Request interrupted by user] and more" structural_only=0 {tool=Edit,file_path=None})"}},
    {"DenialEmptyFeedbackSearchesOn", kDenial,
     {assistant({tool_use("e", "Edit")}), user_blocks({tool_result("e", rejection_with("  "))}), user("next")},
     {R"(denial@1 "next" bare_marker=0.25 {tool=Edit,file_path=None})"}},
    {"DenialFeedbackSearchIsUnbounded", kDenial,
     {user_blocks({tool_result("e", kRejection)}), assistant({}), user_blocks({tool_result("f", "ok", false)}),
      assistant({}), system_note(), user("far later")},
     {R"(denial@0 "far later" bare_marker=0.25)"}},

    // interrupt
    {"InterruptOnePerEvent", kInterrupt,
     {user_blocks({tool_result("a", kInterrupted, false), tool_result("b", "  " + kInterrupted)}), user("go on")},
     {R"(interrupt@0 "go on" bare_marker=0.25)"}},
    {"InterruptWithoutLaterMessage", kInterrupt, {user_blocks({tool_result("a", kInterrupted)}), user("   ")}, {}},
    {"InterruptMarkerMustLead", kInterrupt, {user_blocks({tool_result("a", "x " + kInterrupted)}), user("go")}, {}},
    {"InterruptTextContentIsNoToolResult", kInterrupt, {user(kInterrupted + " x"), user("go")}, {}},
    {"InterruptAndDenialShareTheSearch", R"(["denial", "interrupt"])",
     {user_blocks({tool_result("a", kRejection)}), user_blocks({tool_result("b", kInterrupted)}), user("<cmd> x"),
      user("words")},
     {R"(denial@0 "words" bare_marker=0.25)", R"(interrupt@1 "words" bare_marker=0.25)"},
     {{"user_message", kCmdNoise}}},
};

// The name lambda makes each row its own test, such as Table/Detectors.Emit/MessageBlankSkipped;
// googletest needs row names that are unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Detectors, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The record is tied to the tool-result event 1, its trigger is assistant event 0 that made the
// tool use, and only its text comes from the answer at event 3.
TEST(Detectors, RecordMetadataStaysWithTheToolResultEvent) {
  MiningSpec spec = spec_for(kDenial);
  MiningContext ctx;
  MiningOutcome out = mine_events(
      lines({assistant({tool_use("e", "Edit")}, "a0"), user_blocks({tool_result("e", kRejection)}, "u1"),
             assistant({}, "a2"), user("answer", "u3")}),
      spec, ctx);
  ASSERT_EQ(out.records.size(), 1u);
  EXPECT_EQ(out.records[0].event_index, 1u);
  EXPECT_EQ(out.records[0].trigger_index, 0u);
  EXPECT_EQ(out.records[0].text, "answer");
}

}  // namespace
}  // namespace lum
