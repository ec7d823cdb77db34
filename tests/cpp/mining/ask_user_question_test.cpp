// The ask_user_question detector: which tool results are read, how needles are found and segments cut,
// how an answer is taken apart and turned into picked options, and the signals and evidence it emits.
#include "mining/ask_user_question.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "transcript_support.h"

namespace lum {
namespace {

// ---- Building a transcript by hand ------------------------------------------------------------------

Question question(std::string text, std::vector<std::string> options, std::optional<std::string> header = "H",
                  bool multi = false) {
  // Fields go in the order text, header, options, multi-select. The header defaults to "H", so
  // evidence shows header='H'; passing std::nullopt makes it render as header=None.
  return Question{std::move(text), std::move(header), std::move(options), multi};
}

// Three labels, so the number rule maps "1" to "3" onto A to C, while "0" and "4" fall outside.
const std::vector<std::string> kABC = {"A", "B", "C"};

std::string answered(std::string_view body) {
  // Wraps a body in the exact head and tail. answered_body is expected to hand back this same
  // body, and every detector case builds its result text through here.
  return std::string(kAnsweredHead) + std::string(body) + std::string(kAnsweredTail);
}

EntryMeta meta(int n) {
  EntryMeta m;
  // Only the uuid differs between events. The session stays "s-1" throughout.
  m.uuid = "u-" + std::to_string(n);
  m.sessionId = "s-1";
  return m;
}

Event assistant_asking(std::string id, std::optional<std::vector<Question>> questions,
                       std::string name = "AskUserQuestion") {
  // Builds an assistant event holding one tool use. The name defaults to the ask tool's exact
  // name. A std::nullopt question list tests the case where the tool use carries no list at all.
  AssistantEvent a;
  a.meta = meta(0);
  ToolUseBlock use;
  use.id = std::move(id);
  use.name = std::move(name);
  use.questions = std::move(questions);
  a.blocks.emplace_back(std::move(use));
  return a;
}

Event user_results(std::vector<ToolResultBlock> results) {
  // Content is set as a vector of blocks rather than a plain string. The last detector test relies
  // on that difference, because there a string-content user event must yield nothing.
  UserEvent u;
  u.meta = meta(1);
  std::vector<ContentBlock> blocks;
  for (ToolResultBlock& r : results) blocks.emplace_back(std::move(r));
  u.content = std::move(blocks);
  return u;
}

ToolResultBlock result(std::string id, std::string content, bool is_error = false) {
  ToolResultBlock r;
  r.tool_use_id = std::move(id);
  r.content = std::move(content);
  r.is_error = is_error;
  return r;
}

using testing::context_of;

// ---- Rendering results for comparison -----------------------------------------------------------------

std::string render(const EvidenceValue& v) {
  // Renders each EvidenceValue alternative in a Python-like form: None, lowercase true/false,
  // quoted strings and bracketed lists. The expected strings in DetectTest are written in this
  // form.
  struct {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      // The separator is chosen by checking whether anything follows the "[". For {"B", "C"} this
      // gives "['B', 'C']", and for an empty list it gives "[]".
      for (const std::string& s : list) out += (out.size() > 1 ? ", '" : "'") + s + "'";
      return out + "]";
    }
  } visit;
  return std::visit(visit, v);
}

std::string render(const Evidence& evidence) {
  std::string out;
  // Pairs come out in the evidence's own iteration order, joined by single spaces. The expected
  // strings therefore also pin down key order, including notes and preview coming after
  // recommended_pick.
  for (const auto& [key, value] : evidence) out += (out.empty() ? "" : " ") + std::string(key) + "=" + render(value);
  return out;
}

std::string render(const Signal& s) {
  std::ostringstream out;
  // Uses default ostream formatting, so 0.25 prints as "0.25" and 0.75 as "0.75". The reasons
  // follow, each after a space.
  out << s.confidence;
  for (const std::string& r : s.reasons) out << " " << r;
  return out.str();
}

// An absent view prints as none, while an empty one prints as ''. This lets comparisons tell "no
// notes" apart from "empty notes".
std::string render(const std::optional<std::string_view>& v) { return v ? "'" + std::string(*v) + "'" : "none"; }

// Goes through the list alternative, so picked labels print exactly as picked_labels does in
// evidence.
std::string render(const std::vector<std::string>& labels) { return render(EvidenceValue(labels)); }

// The records of a run of the detector over `events`.
std::vector<MinedSignal> detect(std::vector<Event> events, StageList calibrated = {}) {
  // The context is built from the events in the order given, so event_index values are positions
  // in this vector.
  MiningContext ctx = context_of(std::move(events));
  MiningSpec spec;
  // Only this detector is enabled. The calibrated list defaults to empty, and with no stages
  // free-form answers keep their starting 0.5 freeform_answer signal.
  spec.detectors.insert("ask_user_question");
  spec.calibrated = std::move(calibrated);
  std::vector<MinedSignal> out;
  SearchBudget searches;
  MiningRun run{spec, ctx, out, searches};
  // Records are appended to out, which starts empty, so out holds only this run's records.
  detect_ask_user_question(run);
  return out;
}

// One asking assistant event and one user event holding the result.
std::vector<MinedSignal> detect_one(std::vector<Question> questions, std::string content) {
  std::vector<Event> events;
  // The asking event is index 0 and the result event is index 1. This is why every DetectTest
  // record expects event_index 1 and trigger_index 0.
  events.push_back(assistant_asking("t1", std::move(questions)));
  events.push_back(user_results({result("t1", std::move(content))}));
  return detect(std::move(events));
}

// Table cases print as their names.
template <class Case>
  requires requires(const Case& c) { c.name; }
// The requires-clause matches any case type with a name member. gtest then prints a failing
// parameter by its name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// ---- The answered form of a text -------------------------------------------------------------------------

struct BodyCase {
  std::string name;
  std::string content;
  // std::nullopt means the text is not in the answered form. An empty view means it is in that
  // form with nothing between head and tail.
  std::optional<std::string_view> body;
};

class AnsweredBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(AnsweredBodyTest, TakesTheTextBetweenHeadAndTail) {
  // Compares rendered forms, so a nullopt result never equals an expected "" and vice versa.
  EXPECT_EQ(render(answered_body(GetParam().content)), render(GetParam().body));
}

// Only the exact head followed by the exact tail qualifies. A missing head (even when the length
// is padded out with spaces), a missing tail, other wording, an empty text, or a head and tail
// that would overlap all give std::nullopt.
INSTANTIATE_TEST_SUITE_P(
    Forms, AnsweredBodyTest,
    ::testing::Values(
        BodyCase{"HeadAndTailOnly", answered(""), ""},
        BodyCase{"OneByteBody", answered("x"), "x"},
        // 84 bytes: the head with the tail's first byte cut, so head and tail would overlap.
        BodyCase{"EightyFourBytes", std::string(kAnsweredHead) + std::string(kAnsweredTail.substr(1)), std::nullopt},
        BodyCase{"HeadMissing", "Your answers: \"Q\"=\"A\"" + std::string(kAnsweredTail) + std::string(40, ' '), std::nullopt},
        BodyCase{"TailMissing", std::string(kAnsweredHead) + "\"Q\"=\"A\". You can now continue with the user's answers in mind.",
                 std::nullopt},
        BodyCase{"RealToolWording",
                 "User has answered your questions: \"Q\"=\"A\". You can now continue with the user's answers in mind.",
                 std::nullopt},
        BodyCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// ---- Which tool results are answered-questions results -----------------------------------------------

struct ResultCase {
  std::string name;
  // The name given to the asking tool use. It is compared with the exact ask tool name.
  std::string tool_name;
  std::optional<std::vector<Question>> questions;
  // The id the result block refers to. "t2" points at no tool use at all.
  std::string looked_up_id;
  bool is_error;
  // Whether answered_result should return a value.
  bool accepted;
};

class AnsweredResultTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(AnsweredResultTest, AcceptsOnlyTheAskToolWithQuestions) {
  const ResultCase& c = GetParam();
  std::vector<Event> events;
  events.push_back(assistant_asking("t1", c.questions, c.tool_name));
  MiningContext ctx = context_of(std::move(events));
  // The result body is answered "\"Q\"=\"A\"", so an accepted block must hand back "\"Q\"=\"A\""
  // as its body.
  const ToolResultBlock block = result(c.looked_up_id, answered("\"Q\"=\"A\""), c.is_error);
  std::optional<AnsweredResult> r = answered_result(block, ctx);
  ASSERT_EQ(r.has_value(), c.accepted);
  if (r) {
    EXPECT_EQ(r->body, "\"Q\"=\"A\"");
    // questions is reached through ->, so it refers to the asking tool use's list rather than
    // holding a separate list built here.
    EXPECT_EQ(r->questions->front().question, "Q");
  }
}

// One question with options A to C, shared by the result cases.
const std::vector<Question> kOneQ = {question("Q", kABC)};

// Acceptance needs the exact name AskUserQuestion (no prefixed or re-cased forms), no error flag,
// a known id and a non-empty question list. Failing any one of these gives std::nullopt.
INSTANTIATE_TEST_SUITE_P(
    Blocks, AnsweredResultTest,
    ::testing::Values(ResultCase{"AskTool", "AskUserQuestion", kOneQ, "t1", false, true},
                      ResultCase{"ErrorFlag", "AskUserQuestion", kOneQ, "t1", true, false},
                      ResultCase{"McpFormOfTheName", "mcp__server__AskUserQuestion", kOneQ, "t1", false, false},
                      ResultCase{"NameInOtherCase", "askUserQuestion", kOneQ, "t1", false, false},
                      ResultCase{"OtherTool", "Bash", kOneQ, "t1", false, false},
                      ResultCase{"UnknownId", "AskUserQuestion", kOneQ, "t2", false, false},
                      ResultCase{"NoQuestionList", "AskUserQuestion", std::nullopt, "t1", false, false},
                      ResultCase{"EmptyQuestionList", "AskUserQuestion", std::vector<Question>{}, "t1", false, false}),
    [](const auto& info) { return info.param.name; });

TEST(AnsweredResult, EmptyToolUseIndexFindsNothing) {
  // With no events there is no tool use to look up, so nothing is found.
  MiningContext ctx = context_of({});
  EXPECT_FALSE(answered_result(result("t1", answered("\"Q\"=\"A\"")), ctx));
}

// Both tool uses carry id "t1", and the result is rejected. The later, Bash-named tool use is
// therefore the one the lookup resolves to.
TEST(AnsweredResult, LaterToolUseWithTheSameIdCounts) {
  std::vector<Event> events;
  events.push_back(assistant_asking("t1", kOneQ));
  events.push_back(assistant_asking("t1", kOneQ, "Bash"));
  MiningContext ctx = context_of(std::move(events));
  EXPECT_FALSE(answered_result(result("t1", answered("\"Q\"=\"A\"")), ctx));
}

// ---- Locating the needles ------------------------------------------------------------------------------

TEST(BuildNeedle, QuotesTheQuestionUnescaped) {
  // The needle starts with leftover text, and the expected value shows it is overwritten rather
  // than appended to.
  std::string needle = "left over";
  build_needle("Say \"hi\"?", needle);
  // The needle is a quote, the question text as is, then a quote and "=". Inner quotes stay
  // unescaped, so "Say \"hi\"?" becomes "\"Say \"hi\"?\"=".
  EXPECT_EQ(needle, "\"Say \"hi\"?\"=");
}

struct LocateCase {
  std::string name;
  std::vector<std::string> questions;
  std::string body;
  // "question@start-end" per located question, in order.
  std::vector<std::string> located;
};

class LocateQuestionsTest : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateQuestionsTest, FindsNeedlesInOneForwardPass) {
  const LocateCase& c = GetParam();
  std::vector<Question> questions;
  for (const std::string& q : c.questions) questions.push_back(question(q, kABC));
  // The sentinel entry must be gone afterwards: located is cleared before filling, and an empty
  // expectation means an empty vector.
  std::vector<LocatedQuestion> located = {{nullptr, 99, 99}};  // replaced, not appended to
  locate_questions(c.body, questions, located);
  std::vector<std::string> got;
  for (const LocatedQuestion& l : located)
    got.push_back(l.question->question + "@" + std::to_string(l.start) + "-" + std::to_string(l.end));
  EXPECT_EQ(got, c.located);
}

// A needle counts only at offset 0 or right after ", ". Each search starts from the previous
// match's end, and a question not found leaves that starting point unchanged. In
// InsideAnAnswerSkipped the needle at 8 follows "x ", so it is passed over; the one at 17 follows
// ", " and counts.
INSTANTIATE_TEST_SUITE_P(
    Bodies, LocateQuestionsTest,
    ::testing::Values(
        LocateCase{"TwoInOrder", {"Q1", "Q2"}, R"("Q1"="A", "Q2"="B")", {"Q1@0-5", "Q2@10-15"}},
        // Q1's needle stands only before Q2's, which was found first: Q1 is left out.
        LocateCase{"OnlyBeforeThePreviousOne", {"Q2", "Q1"}, R"("Q1"="A", "Q2"="B")", {"Q2@10-15"}},
        LocateCase{"MissingQuestionKeepsTheStart", {"Q1", "Qx", "Q2"}, R"("Q1"="A", "Q2"="B")",
                   {"Q1@0-5", "Q2@10-15"}},
        // The first "Q2"= stands inside Q1's answer (not after ", "): skipped, the later one counts.
        LocateCase{"InsideAnAnswerSkipped", {"Q1", "Q2"}, R"("Q1"="x "Q2"=y", "Q2"="B")", {"Q1@0-5", "Q2@17-22"}},
        LocateCase{"MatchAtOffsetOneRefused", {"Q"}, R"( "Q"="A")", {}},
        LocateCase{"AfterCommaWithoutSpaceRefused", {"Q1", "Q2"}, R"("Q1"="A",,"Q2"="B")", {"Q1@0-5"}},
        LocateCase{"AfterASeparatorAnywhere", {"Q"}, R"(x, "Q"="A")", {"Q@3-7"}},
        LocateCase{"EmptyBody", {"Q"}, "", {}}),
    [](const auto& info) { return info.param.name; });

// ---- Cutting and splitting segments ----------------------------------------------------------------

TEST(CutSegment, DropsTheSeparatorBeforeTheNextNeedleOnly) {
  // The body ends with ", " and no question follows it. This checks which separator is dropped.
  const std::string body = R"("Q1"="A", "Q2"="B", )";
  std::vector<Question> qs = {question("Q1", kABC), question("Q2", kABC)};
  std::vector<LocatedQuestion> located;
  locate_questions(body, qs, located);
  ASSERT_EQ(located.size(), 2u);
  // Segment 0 runs from Q1's end (5) to Q2's start (10) with the ", " in front of Q2's needle
  // removed, which leaves "\"A\"".
  EXPECT_EQ(cut_segment(body, located, 0), "\"A\"");
  // The last segment runs to the end of the body untouched, so its trailing ", " stays.
  EXPECT_EQ(cut_segment(body, located, 1), "\"B\", ");
}

TEST(CutSegment, SegmentsAreSlicesOfTheBody) {
  const std::string body = R"("Q1"="A", "Q2"="B")";
  std::vector<Question> qs = {question("Q1", kABC), question("Q2", kABC)};
  std::vector<LocatedQuestion> located;
  locate_questions(body, qs, located);
  std::string_view segment = cut_segment(body, located, 1);
  // The segment starts at Q2's end (15) inside body's own buffer. It is a view, so body must
  // outlive it.
  EXPECT_EQ(segment.data(), body.data() + 15);
  std::optional<AnswerRecord> r = split_segment(qs[1], segment);
  ASSERT_TRUE(r && r->answer);
  // The answer view starts one byte later (16), just past the opening quote, and still points into
  // body.
  EXPECT_EQ(r->answer->data(), body.data() + 16);
}

struct SplitCase {
  std::string name;
  std::string segment;
  // Whether split_segment returns a record at all.
  bool record;
  std::optional<std::string_view> answer, preview, notes;
};

class SplitSegmentTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSegmentTest, TakesAnswerPreviewAndNotesApart) {
  const SplitCase& c = GetParam();
  const Question q = question("Q", kABC);
  std::optional<AnswerRecord> r = split_segment(q, c.segment);
  ASSERT_EQ(r.has_value(), c.record);
  if (!r) return;
  // The record points at the Question passed in rather than holding a copy.
  EXPECT_EQ(r->question, &q);
  EXPECT_EQ(render(r->answer), render(c.answer));
  EXPECT_EQ(render(r->preview), render(c.preview));
  EXPECT_EQ(render(r->notes), render(c.notes));
}

constexpr std::nullopt_t kNone = std::nullopt;

// A record needs the segment to begin with a quote or with "(no option selected)". The answer
// drops the first quote and a final quote if one is there. Notes take everything after the first "
// notes: " marker. A preview sits after "selected preview:\n" and ends before a notes marker.
// Marker splitting happens before the quotes are stripped, which is why a marker inside the quotes
// still cuts the answer ("A notes: B\"" gives answer "A" and notes "B\""). Any other text after
// "(no option selected)" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Segments, SplitSegmentTest,
    ::testing::Values(
        SplitCase{"Quoted", R"("A")", true, "A", kNone, kNone},
        SplitCase{"QuotedWithoutClosingQuote", R"("A)", true, "A", kNone, kNone},
        SplitCase{"LoneQuote", "\"", true, "", kNone, kNone},
        SplitCase{"TwoQuotes", "\"\"", true, "", kNone, kNone},
        SplitCase{"InnerQuotesKept", R"("say "x"")", true, "say \"x\"", kNone, kNone},
        SplitCase{"Notes", R"("A" notes: be quick)", true, "A", kNone, "be quick"},
        SplitCase{"EmptyNotes", R"("A" notes: )", true, "A", kNone, ""},
        SplitCase{"Preview", "\"A\" selected preview:\nline 1\nline 2", true, "A", "line 1\nline 2", kNone},
        SplitCase{"PreviewAndNotes", "\"A\" selected preview:\ncode notes: tidy", true, "A", "code", "tidy"},
        SplitCase{"FirstNotesMarkerCounts", R"("A" notes: x notes: y)", true, "A", kNone, "x notes: y"},
        SplitCase{"NotesMarkerInsideTheQuotes", R"("A notes: B")", true, "A", kNone, "B\""},
        SplitCase{"NoOptionSelected", "(no option selected)", true, kNone, kNone, kNone},
        SplitCase{"NoOptionSelectedWithNotes", "(no option selected) notes: do it later", true, kNone, kNone,
                  "do it later"},
        SplitCase{"NoOptionSelectedTailIgnored", "(no option selected) and more", true, kNone, kNone, kNone},
        SplitCase{"NoOptionSelectedWithPreview", "(no option selected) selected preview:\np", true, kNone, "p",
                  kNone},
        SplitCase{"Unquoted", "A", false, kNone, kNone, kNone},
        SplitCase{"UnquotedWithNotes", "A notes: n", false, kNone, kNone, kNone},
        SplitCase{"EmptySegment", "", false, kNone, kNone, kNone},
        SplitCase{"EmptyAnswerPartBeforeNotes", " notes: n", false, kNone, kNone, kNone},
        SplitCase{"LeadingSpaceBeforeQuote", R"( "A")", false, kNone, kNone, kNone}),
    [](const auto& info) { return info.param.name; });

// ---- Picking options ---------------------------------------------------------------------------------------

struct PickCase {
  std::string name;
  std::vector<std::string> options;
  std::string answer;
  std::vector<std::string> labels;
  // Whether the answer is taken as a clean option pick. Labels can be found without this being
  // set.
  bool option_pick;
};

class PickOptionsTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickOptionsTest, LabelRuleThenNumberRule) {
  const PickCase& c = GetParam();
  // The answer is matched against the option labels; c.options supplies them in option order.
  OptionPicks picks = pick_options(c.answer, c.options);
  EXPECT_EQ(render(picks.labels), render(c.labels));
  EXPECT_EQ(picks.option_pick, c.option_pick);
}

// The answer must split fully into ", "-separated labels, used once each and in option order;
// otherwise there are no picks. The match is case-sensitive, and labels may contain ", ". A piece
// that equals a label is taken on its own first, so with {"x", "x, y"} the answer "x, y" leaves
// "y" unmatched. The label rule runs before the number rule, so with {"3", "1"} the answer "1"
// picks label "1", not option 1.
INSTANTIATE_TEST_SUITE_P(
    LabelRule, PickOptionsTest,
    ::testing::Values(PickCase{"OneLabel", kABC, "A", {"A"}, true},
                      PickCase{"TwoLabelsInOrder", kABC, "B, C", {"B", "C"}, true},
                      PickCase{"AllLabels", kABC, "A, B, C", {"A", "B", "C"}, true},
                      PickCase{"LabelHoldingSeparator", {"x, y", "z"}, "x, y", {"x, y"}, true},
                      PickCase{"LabelHoldingSeparatorThenAnother", {"x, y", "z"}, "x, y, z", {"x, y", "z"}, true},
                      // The piece x equals a label, so it is picked alone; y is then left over.
                      PickCase{"PieceEqualToALabelTakenFirst", {"x", "x, y"}, "x, y", {}, false},
                      PickCase{"OutOfOptionOrder", {"A", "B"}, "B, A", {}, false},
                      PickCase{"SameLabelTwice", kABC, "A, A", {}, false},
                      PickCase{"LeftOverText", kABC, "A, maybe", {}, false},
                      PickCase{"TrailingSeparator", kABC, "A, ", {}, false},
                      PickCase{"TrailingSeparatorToEmptyLabel", {"A", ""}, "A, ", {"A", ""}, true},
                      PickCase{"CaseDiffers", kABC, "a", {}, false},
                      PickCase{"EmptyAnswer", kABC, "", {}, false},
                      PickCase{"FreeText", kABC, "Other text entirely free", {}, false},
                      PickCase{"LabelThatLooksLikeANumber", {"3", "1"}, "1", {"1"}, true}),
    [](const auto& info) { return info.param.name; });

// A whole-answer number from 1 to the option count picks that option by position (1-based) with
// option_pick set, and a leading zero is allowed. A number followed by ".", ")", "," or a space
// still picks, but without the flag. A letter or colon after it, a sign, zero, a number past the
// count, or no options give nothing. No 20-digit value picks anything, including 2^64+1 and
// 2^64+2, which would wrap to 1 and 2 in 64-bit arithmetic.
INSTANTIATE_TEST_SUITE_P(
    NumberRule, PickOptionsTest,
    ::testing::Values(PickCase{"WholeAnswer", kABC, "2", {"B"}, true},
                      PickCase{"Period", kABC, "2. Use the cache", {"B"}, false},
                      PickCase{"BareNumberWithPeriod", kABC, "2.", {"B"}, false},
                      PickCase{"Parenthesis", kABC, "2)", {"B"}, false},
                      PickCase{"Comma", kABC, "2,", {"B"}, false},
                      PickCase{"SpaceAndMore", kABC, "2 more", {"B"}, false},
                      PickCase{"Last", kABC, "3", {"C"}, true},
                      PickCase{"LeadingZero", kABC, "02", {"B"}, true},
                      PickCase{"LetterAfter", kABC, "2x", {}, false},
                      PickCase{"Colon", kABC, "2: yes", {}, false},
                      PickCase{"Zero", kABC, "0", {}, false},
                      PickCase{"BeyondTheOptions", kABC, "4", {}, false},
                      PickCase{"TwentyDigitsInRange", kABC, "10000000000000000000", {}, false},
                      PickCase{"TwentyDigitsOverflowing", kABC, "18446744073709551617", {}, false},
                      PickCase{"TwentyDigitsOverflowingToTwo", kABC, "18446744073709551618", {}, false},
                      PickCase{"NoDigits", kABC, "two", {}, false},
                      PickCase{"SignedNumber", kABC, "+2", {}, false},
                      PickCase{"NoOptions", {}, "1", {}, false}),
    [](const auto& info) { return info.param.name; });

TEST(RecommendedPick, AnyPickedLabelHoldingTheMark) {
  // The mark "(Recommended)" in any picked label is enough. The match is case-sensitive, and an
  // empty pick list is false.
  EXPECT_TRUE(recommended_pick({"A", "B (Recommended)"}));
  EXPECT_FALSE(recommended_pick({"A", "B (recommended)"}));
  EXPECT_FALSE(recommended_pick({}));
}

// ---- The detector's records ----------------------------------------------------------------------------

struct Expect {
  std::string text;
  // For example "0.25 option_pick": the confidence printed with default stream formatting, then
  // each reason.
  std::string signal;    // confidence, then reasons
  // Keys appear in the evidence's order. notes and preview only show up when present.
  std::string evidence;  // rendered in key order
};

struct DetectCase {
  std::string name;
  std::vector<Question> questions;
  std::string body;
  // One entry per expected record, in emission order.
  std::vector<Expect> records;
};

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, EmitsOneRecordPerAnsweredQuestion) {
  const DetectCase& c = GetParam();
  std::vector<MinedSignal> out = detect_one(c.questions, answered(c.body));
  ASSERT_EQ(out.size(), c.records.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_STREQ(out[k].kind, "question_answer");
    EXPECT_STREQ(out[k].detector, "ask_user_question");
    // Index 1 is the user event holding the result.
    EXPECT_EQ(out[k].event_index, 1u);
    // Index 0 is the asking assistant event.
    EXPECT_EQ(out[k].trigger_index, std::optional<std::uint64_t>(0));
    // This detector never sets lower_bound in these cases.
    EXPECT_EQ(out[k].lower_bound, std::nullopt);
    EXPECT_EQ(out[k].text, c.records[k].text);
    EXPECT_EQ(render(out[k].signal), c.records[k].signal);
    EXPECT_EQ(render(out[k].evidence), c.records[k].evidence);
  }
}

// Two questions sharing options A to C, used where the order in which needles are found matters.
const std::vector<Question> kQ1Q2 = {question("Q1", kABC), question("Q2", kABC)};

// A clean option pick scores 0.25 option_pick; everything else scores 0.5 freeform_answer. The
// record's text is the answer, or the notes when notes exist. Non-empty notes make even a clean
// pick free-form, while empty notes leave text "" with the pick kept. A number with trailing text
// lists its label but is still free-form. "(no option selected)" with no notes emits nothing. An
// unquoted answer loses only its own record.
INSTANTIATE_TEST_SUITE_P(
    Results, DetectTest,
    ::testing::Values(
        DetectCase{"TwoQuestions",
                   kQ1Q2,
                   R"("Q1"="A", "Q2"="B, C")",
                   {{"A", "0.25 option_pick",
                     "question='Q1' header='H' multi_select=false option_pick=true picked_labels=['A'] "
                     "recommended_pick=false"},
                    {"B, C", "0.25 option_pick",
                     "question='Q2' header='H' multi_select=false option_pick=true picked_labels=['B', 'C'] "
                     "recommended_pick=false"}}},
        DetectCase{"EmptyBody", kQ1Q2, "", {}},
        DetectCase{"OutOfOrderPicksAreFreeForm",
                   {question("Q", {"A", "B"})},
                   R"("Q"="B, A")",
                   {{"B, A", "0.5 freeform_answer",
                     "question='Q' header='H' multi_select=false option_pick=false picked_labels=[] "
                     "recommended_pick=false"}}},
        DetectCase{"FreeText",
                   {question("Q", kABC)},
                   R"("Q"="Other text entirely free")",
                   {{"Other text entirely free", "0.5 freeform_answer",
                     "question='Q' header='H' multi_select=false option_pick=false picked_labels=[] "
                     "recommended_pick=false"}}},
        DetectCase{"NumberWithTextPicksWithoutTheFlag",
                   {question("Q", kABC)},
                   R"("Q"="2. Use the cache")",
                   {{"2. Use the cache", "0.5 freeform_answer",
                     "question='Q' header='H' multi_select=false option_pick=false picked_labels=['B'] "
                     "recommended_pick=false"}}},
        DetectCase{"EmptyNotesAfterAPick",
                   {question("Q", kABC)},
                   R"("Q"="A" notes: )",
                   {{"", "0.25 option_pick",
                     "question='Q' header='H' multi_select=false option_pick=true picked_labels=['A'] "
                     "recommended_pick=false notes=''"}}},
        DetectCase{"NotesAfterAPickAreFreeForm",
                   {question("Q", kABC)},
                   R"("Q"="A" notes: but only on Fridays)",
                   {{"but only on Fridays", "0.5 freeform_answer",
                     "question='Q' header='H' multi_select=false option_pick=true picked_labels=['A'] "
                     "recommended_pick=false notes='but only on Fridays'"}}},
        DetectCase{"NoOptionSelectedWithNotes",
                   {question("Q", kABC)},
                   R"("Q"=(no option selected) notes: neither)",
                   {{"neither", "0.5 freeform_answer",
                     "question='Q' header='H' multi_select=false option_pick=false picked_labels=[] "
                     "recommended_pick=false notes='neither'"}}},
        DetectCase{"NoOptionSelectedAlone", {question("Q", kABC)}, R"("Q"=(no option selected))", {}},
        DetectCase{"PreviewKept",
                   {question("Q", kABC)},
                   "\"Q\"=\"A\" selected preview:\nfn main() {}",
                   {{"A", "0.25 option_pick",
                     "question='Q' header='H' multi_select=false option_pick=true picked_labels=['A'] "
                     "recommended_pick=false preview='fn main() {}'"}}},
        DetectCase{"UnquotedAnswerLeavesTheOthers",
                   kQ1Q2,
                   R"("Q1"=A, "Q2"="C")",
                   {{"C", "0.25 option_pick",
                     "question='Q2' header='H' multi_select=false option_pick=true picked_labels=['C'] "
                     "recommended_pick=false"}}},
        DetectCase{"NeedleInsideAnAnswerSkipped",
                   kQ1Q2,
                   R"("Q1"="A "Q2"=B", "Q2"="C")",
                   {{"A \"Q2\"=B", "0.5 freeform_answer",
                     "question='Q1' header='H' multi_select=false option_pick=false picked_labels=[] "
                     "recommended_pick=false"},
                    {"C", "0.25 option_pick",
                     "question='Q2' header='H' multi_select=false option_pick=true picked_labels=['C'] "
                     "recommended_pick=false"}}},
        DetectCase{"QuestionBeforeThePreviousFoundLeftOut",
                   {question("Q2", kABC), question("Q1", kABC)},
                   R"("Q1"="A", "Q2"="B")",
                   {{"B", "0.25 option_pick",
                     "question='Q2' header='H' multi_select=false option_pick=true picked_labels=['B'] "
                     "recommended_pick=false"}}},
        DetectCase{"RecommendedPick",
                   {question("Q", {"A", "B (Recommended)"}, std::nullopt, true)},
                   R"x("Q"="B (Recommended)")x",
                   {{"B (Recommended)", "0.25 option_pick",
                     "question='Q' header=None multi_select=true option_pick=true picked_labels=['B (Recommended)'] "
                     "recommended_pick=true"}}},
        DetectCase{"RecommendedNotPicked",
                   {question("Q", {"A", "B (Recommended)"}, std::nullopt)},
                   R"("Q"="something else")",
                   {{"something else", "0.5 freeform_answer",
                     "question='Q' header=None multi_select=false option_pick=false picked_labels=[] "
                     "recommended_pick=false"}}}),
    [](const auto& info) { return info.param.name; });

TEST(DetectAskUserQuestion, FreeFormAnswersGoThroughTheCalibratedStages) {
  StageList calibrated;
  // One Base stage that sets 0.75 and adds the reason "calibrated".
  calibrated.push_back(BaseStage{0.75, "calibrated"});
  std::vector<Event> events;
  events.push_back(assistant_asking("t1", kQ1Q2));
  events.push_back(user_results({result("t1", answered(R"("Q1"="A", "Q2"="later")"))}));
  std::vector<MinedSignal> out = detect(std::move(events), std::move(calibrated));
  ASSERT_EQ(out.size(), 2u);
  // The option pick keeps its fixed 0.25 and is not run through the stages.
  EXPECT_EQ(render(out[0].signal), "0.25 option_pick");
  // The free-form answer starts from freeform_answer, and the Base stage then sets 0.75 and
  // appends its reason.
  EXPECT_EQ(render(out[1].signal), "0.75 freeform_answer calibrated");
  EXPECT_TRUE(out[1].signal.durable);
}

TEST(DetectAskUserQuestion, ResultsInEventThenBlockOrderWithTheirTriggers) {
  std::vector<Event> events;
  // This result comes before its tool use. It still yields record A, but with no trigger.
  events.push_back(user_results({result("t1", answered(R"("Q"="A")"))}));  // before its tool use
  events.push_back(assistant_asking("t1", std::vector<Question>{question("Q", kABC)}));
  events.push_back(assistant_asking("t2", std::vector<Question>{question("R", kABC)}));
  SystemEvent sys;
  sys.meta = meta(3);
  events.push_back(std::move(sys));
  // t2 answers R with B. t9 matches no tool use, so it emits nothing. t1 matches question Q from
  // the first asking event and answers C.
  events.push_back(user_results({result("t2", answered(R"("R"="B")")), result("t9", answered(R"("Q"="A")")),
                                 result("t1", answered(R"("Q"="C")"))}));
  std::vector<MinedSignal> out = detect(std::move(events));
  std::vector<std::string> got;
  for (const MinedSignal& s : out)
    got.push_back(std::to_string(s.event_index) + ":" + s.text + "@" +
                  (s.trigger_index ? std::to_string(*s.trigger_index) : "none"));
  // Records follow event order, then block order. Both results in event 4 get trigger 2, the
  // nearest earlier assistant event. The system event at 3 does not count, and t1's own tool use
  // at 1 is not the trigger.
  EXPECT_EQ(got, (std::vector<std::string>{"0:A@none", "4:B@2", "4:C@2"}));
}

TEST(DetectAskUserQuestion, TextContentAndOtherEventsGiveNothing) {
  std::vector<Event> events;
  events.push_back(assistant_asking("t1", std::vector<Question>{question("Q", kABC)}));
  UserEvent text_user;
  text_user.meta = meta(1);
  // The content is a plain string rather than tool-result blocks, so even an answered text here is
  // not read.
  text_user.content = answered(R"("Q"="A")");
  events.push_back(std::move(text_user));
  // The error flag alone rules this result out, even though its id and body are valid.
  events.push_back(user_results({result("t1", answered(R"("Q"="A")"), /*is_error=*/true)}));
  EXPECT_TRUE(detect(std::move(events)).empty());
}

}  // namespace
}  // namespace lum
