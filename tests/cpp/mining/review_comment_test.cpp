// The review_comment detector over hand-built events: which texts are scanned under which provenance,
// the order of the records, their evidence and signal, and the error that ends the call.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "mining/engine.h"
#include "transcript_support.h"

namespace lum {
namespace {

// ---- Events --------------------------------------------------------------------------------------

EntryMeta meta(bool sidechain = false) {
  // Every event shares uuid "u" and session "s", so only the sidechain flag varies; a sidechain
  // event's tool results are reported as vantor even for Bash.
  EntryMeta m;
  m.uuid = "u";
  m.sessionId = "s";
  m.isSidechain = sidechain;
  return m;
}

Event user_text(std::string text) { return UserEvent{meta(), std::move(text)}; }

Event user_blocks(std::vector<ContentBlock> blocks, bool sidechain = false) {
  return UserEvent{meta(sidechain), std::move(blocks)};
}

ContentBlock text_block(std::string text) { return TextBlock{std::move(text)}; }

// The third argument marks a failed call.
ContentBlock tool_result(std::string id, std::string content, bool is_error = false) {
  return ToolResultBlock{std::move(id), std::move(content), is_error, false};
}

// An assistant event calling the tools given as (id, name) pairs.
Event assistant(std::vector<std::pair<std::string, std::string>> uses = {}) {
  // Only id and name are set on each tool use. An empty list still gives an assistant event, and
  // that event serves as the trigger of later typed messages, as in "3/2" for typed_and_surfaced.
  AssistantEvent a;
  a.meta = meta();
  for (auto& [id, name] : uses) {
    ToolUseBlock use;
    use.id = std::move(id);
    use.name = std::move(name);
    a.blocks.emplace_back(std::move(use));
  }
  return a;
}

using testing::context_of;

// ---- Specification -------------------------------------------------------------------------------

// "file:line[-line]: comment" remarks, one per line.
constexpr const char* kRemarkFormat =
    R"({"name": "remark", "multiline": true, "groups": [["r", "^([^:\\s]+):(\\d+)(?:-(\\d+))?: (.*)$"]],
        "file_group": 1, "line_start_group": 2, "line_end_group": 3, "comment_groups": [4]})";
constexpr const char* kTodoFormat = R"j({"name": "todo", "groups": [["t", "TODO (\\w+)"]], "comment_groups": [1]})j";
constexpr const char* kFindingsFormat =
    R"({"name": "json", "finding_keys": ["findings"], "comment_keys": ["comment"], "line_keys": ["line"],
        "file_keys": ["file"], "fix_keys": ["fix"]})";

// Builds a whole specification that runs only review_comment, with Task as the sole subagent tool;
// surfaces, formats and calibrated stages are spliced in as raw JSON. A read failure is reported
// with the JSON and gives a default MiningSpec, so the test still reaches its own checks.
MiningSpec spec_of(const std::string& surfaces, const std::string& regex_formats,
                   const std::string& structured_formats = "[]", const std::string& calibrated = "[]") {
  std::string json = R"({"detectors": ["review_comment"], "reentry_lookback": 0,
      "provenance": {"subagent_tools": ["Task"]},
      "user_message": {"stages": []}, "calibrated": {"stages": )" +
                     calibrated + R"(}, "review": {"surfaces": )" + surfaces + R"(, "regex_formats": )" +
                     regex_formats + R"(, "structured_formats": )" + structured_formats + "}}";
  auto spec = read_mining_spec(json);
  EXPECT_TRUE(spec) << json << "\n -> " << (spec ? "" : spec.error().text);
  return spec ? std::move(spec).value() : MiningSpec{};
}

// ---- Records -------------------------------------------------------------------------------------

std::string show_value(const EvidenceValue& v) {
  // None for an absent value, integers bare, strings in angle brackets; "?" covers any other
  // alternative.
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&v)) return "<" + *s + ">";
  return "?";
}

// One record as "event/trigger text | evidence key=value ...".
std::string show(const MinedSignal& r) {
  // "-" stands for a record without a trigger; the text is bracketed so that empty or space-edged
  // text stays visible.
  std::string out = std::to_string(r.event_index) + "/" +
                    (r.trigger_index ? std::to_string(*r.trigger_index) : std::string("-")) + " <" + r.text + "> |";
  // Evidence prints in stored order, which the rows show as format, file, line_start, line_end,
  // provenance.
  for (const auto& [key, value] : r.evidence) out += std::string(" ") + key + "=" + show_value(value);
  return out;
}

// records holds the show() lines, error stays empty on success, and raw keeps the records for
// field checks.
struct Outcome {
  std::vector<std::string> records;
  std::string error;
  std::vector<MinedSignal> raw;
};

// Calls the detector directly rather than through mine_events, so records pushed before an error
// remain in raw; each call gets a fresh SearchBudget.
Outcome detect(const MiningSpec& spec, const MiningContext& ctx) {
  Outcome out;
  SearchBudget searches;
  MiningRun run{spec, ctx, out.raw, searches};
  auto r = detect_review_comment(run);
  if (!r) out.error = r.error().text;
  for (const MinedSignal& s : out.raw) out.records.push_back(show(s));
  return out;
}

// ---- Sources and provenance ----------------------------------------------------------------------

struct SourceCase {
  const char* name;
  std::string surfaces;
  // A function rather than a vector, so each test builds its own events when it runs.
  std::vector<Event> (*events)();
  std::vector<std::string> records;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class ReviewSources : public ::testing::TestWithParam<SourceCase> {};

TEST_P(ReviewSources, ScansTheSurfacesOfTheSpecification) {
  const SourceCase& c = GetParam();
  // Every row scans with kRemarkFormat alone, so only the surfaces and the events differ.
  MiningSpec spec = spec_of(c.surfaces, std::string("[") + kRemarkFormat + "]");
  Outcome out = detect(spec, context_of(c.events()));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.records, c.records);
}

// A typed remark after an assistant event, with a tool result of an ordinary tool.
std::vector<Event> typed_and_surfaced() {
  // Event 3 holds two typed remarks and a Bash result. The typed records take trigger 2, the
  // latest assistant event before them, and the result's record has none. A single line such as
  // "3" leaves line_end None.
  std::vector<Event> e;
  e.push_back(user_text("start"));
  e.push_back(assistant({{"t1", "Bash"}}));
  e.push_back(assistant());
  e.push_back(user_blocks({text_block("a.py:3: typed one\nb.py:4-5: typed two"), tool_result("t1", "c.py:6: tool")}));
  return e;
}

std::vector<Event> tool_results_of_every_kind() {
  // t1 and t4 call Bash and are surfaced; t2 and t3 call Task under two names and are vantor
  // through spec_of's subagent tools; event 2 repeats t1 inside a sidechain, which also makes it
  // vantor.
  std::vector<Event> e;
  e.push_back(assistant({{"t1", "Bash"}, {"t2", "Task"}, {"t3", "mcp__agents__Task"}, {"t4", "Bash"}}));
  e.push_back(user_blocks({tool_result("t1", "a.py:1: surfaced"), tool_result("t2", "b.py:2: task"),
                           tool_result("unknown", "x.py:9: unknown id"), tool_result("t3", "c.py:3: mcp task"),
                           tool_result("t4", "d.py:4: failed", true)}));
  e.push_back(user_blocks({tool_result("t1", "e.py:5: in a sidechain")}, /*sidechain=*/true));
  return e;
}

std::vector<Event> blank_and_plain() {
  // Event 2's remark takes trigger 0, the only assistant event; event 3's whitespace text block
  // adds no typed record beside its tool result.
  std::vector<Event> e;
  e.push_back(assistant({{"t1", "Bash"}}));
  e.push_back(user_text("   \n\t"));
  e.push_back(user_text("f.py:1: plain text"));
  e.push_back(user_blocks({text_block("  "), tool_result("t1", "g.py:2: result")}));
  return e;
}

// Records follow block order within an event, not the order in which surfaces are listed
// (EveryProvenanceInBlockOrder); surface names must match exactly, so "Typed" and "tool" select
// nothing.
const SourceCase kSourceCases[] = {
    {"NoSurfaces", "[]", typed_and_surfaced, {}},
    {"TypedOnly",
     R"(["typed"])",
     typed_and_surfaced,
     {"3/2 <typed one> | format=<remark> file=<a.py> line_start=3 line_end=None provenance=<typed>",
      "3/2 <typed two> | format=<remark> file=<b.py> line_start=4 line_end=5 provenance=<typed>"}},
    {"TypedThenToolResults",
     R"(["typed", "surfaced"])",
     typed_and_surfaced,
     {"3/2 <typed one> | format=<remark> file=<a.py> line_start=3 line_end=None provenance=<typed>",
      "3/2 <typed two> | format=<remark> file=<b.py> line_start=4 line_end=5 provenance=<typed>",
      "3/- <tool> | format=<remark> file=<c.py> line_start=6 line_end=None provenance=<surfaced>"}},
    // Unknown tool-use ids are passed over; failed tool calls are scanned like any other.
    {"SurfacedOnly",
     R"(["surfaced"])",
     tool_results_of_every_kind,
     {"1/- <surfaced> | format=<remark> file=<a.py> line_start=1 line_end=None provenance=<surfaced>",
      "1/- <failed> | format=<remark> file=<d.py> line_start=4 line_end=None provenance=<surfaced>"}},
    {"VantorOnly",
     R"(["vantor"])",
     tool_results_of_every_kind,
     {"1/- <task> | format=<remark> file=<b.py> line_start=2 line_end=None provenance=<vantor>",
      "1/- <mcp task> | format=<remark> file=<c.py> line_start=3 line_end=None provenance=<vantor>",
      "2/- <in a sidechain> | format=<remark> file=<e.py> line_start=5 line_end=None provenance=<vantor>"}},
    {"EveryProvenanceInBlockOrder",
     R"(["surfaced", "vantor", "typed"])",
     tool_results_of_every_kind,
     {"1/- <surfaced> | format=<remark> file=<a.py> line_start=1 line_end=None provenance=<surfaced>",
      "1/- <task> | format=<remark> file=<b.py> line_start=2 line_end=None provenance=<vantor>",
      "1/- <mcp task> | format=<remark> file=<c.py> line_start=3 line_end=None provenance=<vantor>",
      "1/- <failed> | format=<remark> file=<d.py> line_start=4 line_end=None provenance=<surfaced>",
      "2/- <in a sidechain> | format=<remark> file=<e.py> line_start=5 line_end=None provenance=<vantor>"}},
    // A blank message has no typed source; a plain-text message has no tool results.
    {"BlankAndPlainMessages",
     R"(["typed", "surfaced"])",
     blank_and_plain,
     {"2/0 <plain text> | format=<remark> file=<f.py> line_start=1 line_end=None provenance=<typed>",
      "3/- <result> | format=<remark> file=<g.py> line_start=2 line_end=None provenance=<surfaced>"}},
    {"UnknownSurfaceNamesScanNothing", R"(["Typed", "tool"])", typed_and_surfaced, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, ReviewSources, ::testing::ValuesIn(kSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReviewComment, NoFormatsNoRecords) {
  // With all three surfaces but no format, nothing can match.
  MiningSpec spec = spec_of(R"(["typed", "surfaced", "vantor"])", "[]");
  EXPECT_EQ(detect(spec, context_of(typed_and_surfaced())).records, std::vector<std::string>{});
}

TEST(ReviewComment, EveryFormatAndSourceGivesItsOwnRecord) {
  // The same remark typed twice in one event and matched by two formats: nothing is merged.
  MiningSpec spec = spec_of(R"(["typed"])", std::string("[") + kRemarkFormat + ", " + kTodoFormat + "]");
  std::vector<Event> events;
  events.push_back(user_text("a.py:1: TODO rename\na.py:1: TODO rename"));
  EXPECT_EQ(detect(spec, context_of(std::move(events))).records,
            (std::vector<std::string>{
                "0/- <TODO rename> | format=<remark> file=<a.py> line_start=1 line_end=None provenance=<typed>",
                "0/- <TODO rename> | format=<remark> file=<a.py> line_start=1 line_end=None provenance=<typed>",
                "0/- <rename> | format=<todo> file=None line_start=None line_end=None provenance=<typed>",
                "0/- <rename> | format=<todo> file=None line_start=None line_end=None provenance=<typed>"}));
}

// ---- Structured findings -------------------------------------------------------------------------

std::vector<Event> tool_result_events(std::string content) {
  std::vector<Event> e;
  e.push_back(assistant({{"t1", "Review"}}));
  e.push_back(user_text("first"));
  e.push_back(user_blocks({tool_result("t1", std::move(content))}));
  return e;
}

struct StructuredCase {
  const char* name;
  std::string content;
  std::vector<std::string> records;
  const char* error;
};

void PrintTo(const StructuredCase& c, std::ostream* os) { *os << c.name; }

class ReviewStructured : public ::testing::TestWithParam<StructuredCase> {};

TEST_P(ReviewStructured, ReadsJsonToolResults) {
  const StructuredCase& c = GetParam();
  MiningSpec spec = spec_of(R"(["surfaced", "typed"])", std::string("[") + kTodoFormat + "]",
                            std::string("[") + kFindingsFormat + "]");
  Outcome out = detect(spec, context_of(tool_result_events(c.content)));
  EXPECT_EQ(out.error, c.error);
  EXPECT_EQ(out.records, c.records);
}

// Invalid JSON or a scalar root gives neither records nor an error. A bad line value ends the call
// with an error, and BadLineEndsTheCall shows that even the valid first finding of that result is
// not emitted. 18446744073709551615 fits an unsigned but not a signed 64-bit line.
const StructuredCase kStructuredCases[] = {
    {"OneFinding",
     R"({"findings": [{"comment": "x", "line": 3}]})",
     {"2/- <x> | format=<json> file=None line_start=3 line_end=3 provenance=<surfaced>"},
     ""},
    {"FileRangeAndFix",
     R"j(  [{"comment": "use a set", "fix": "set()", "file": "m.py", "line": "4-6"}, {"note": "no comment"}])j",
     {"2/- <use a set set()> | format=<json> file=<m.py> line_start=4 line_end=6 provenance=<surfaced>"},
     ""},
    // The regex records of a source come before its structured ones.
    {"RegexBeforeStructured",
     R"({"findings": [{"comment": "TODO one"}], "note": "TODO two"})",
     {"2/- <one> | format=<todo> file=None line_start=None line_end=None provenance=<surfaced>",
      "2/- <two> | format=<todo> file=None line_start=None line_end=None provenance=<surfaced>",
      "2/- <TODO one> | format=<json> file=None line_start=None line_end=None provenance=<surfaced>"},
     ""},
    {"NotJson", R"({"findings": [{"comment": "x"}] and more)", {}, ""},
    {"ScalarRoot", R"("findings")", {}, ""},
    {"BadLineEndsTheCall", R"({"findings": [{"comment": "ok", "line": 1}, {"comment": "x", "line": "abc-1"}]})", {},
     "invalid line abc: invalid digit found in string"},
    {"LineBeyondTheSignedRange", R"([{"comment": "x", "line": 18446744073709551615}])", {},
     "line value out of i64 range"},
};

INSTANTIATE_TEST_SUITE_P(Table, ReviewStructured, ::testing::ValuesIn(kStructuredCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReviewComment, ErrorComesAfterTheRecordsOfEarlierEvents) {
  MiningSpec spec = spec_of(R"(["typed", "surfaced"])", std::string("[") + kTodoFormat + "]",
                            std::string("[") + kFindingsFormat + "]");
  std::vector<Event> events = tool_result_events(R"([{"comment": "x", "line": "-1"}])");
  events[1] = user_text("TODO earlier");
  Outcome out = detect(spec, context_of(std::move(events)));
  EXPECT_EQ(out.error, "invalid line : cannot parse integer from empty string");
  // The engine drops these when it turns the error into the call's failure.
  EXPECT_EQ(out.records.size(), 1u);
}

TEST(ReviewComment, WithoutStructuredFormatsJsonIsNotRead) {
  // Without structured formats, the JSON is only regex-scanned, so "abc-1" is never parsed as a
  // line and no error arises.
  MiningSpec spec = spec_of(R"(["surfaced"])", std::string("[") + kTodoFormat + "]");
  Outcome out = detect(spec, context_of(tool_result_events(R"([{"comment": "x", "line": "abc-1"}])")));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.records, std::vector<std::string>{});
}

// ---- Signals -------------------------------------------------------------------------------------

TEST(ReviewComment, SignalComesFromTheCalibratedStagesOverTheComment) {
  // Short comments are demoted; the empty comment counts as an empty text (no words).
  MiningSpec spec = spec_of(R"(["typed"])", std::string("[") + kRemarkFormat + "]", "[]",
                            R"([{"kind": "DemoteIfShort", "max_words": 1, "delta": -0.25, "reason": "short"},
                                {"kind": "BumpIfProximate", "within": 100, "delta": 0.5, "reason": "near"}])");
  // Assistant event 0 is the trigger of both remarks. "two words" is not short for max_words 1 and
  // keeps 0.5 from format_match; the empty comment of "b.py:2: " has zero words, so DemoteIfShort
  // takes it to 0.5 - 0.25 = 0.25.
  std::vector<Event> events;
  events.push_back(assistant());
  events.push_back(user_text("a.py:1: two words\nb.py:2: "));
  Outcome out = detect(spec, context_of(std::move(events)));
  ASSERT_EQ(out.raw.size(), 2u);
  // No trigger reaches the stages: the proximity bump never fires.
  EXPECT_EQ(out.raw[0].signal.reasons, (std::vector<std::string>{"format_match"}));
  EXPECT_DOUBLE_EQ(out.raw[0].signal.confidence, 0.5);
  EXPECT_EQ(out.raw[1].text, "");
  EXPECT_EQ(out.raw[1].signal.reasons, (std::vector<std::string>{"format_match", "short"}));
  EXPECT_DOUBLE_EQ(out.raw[1].signal.confidence, 0.25);
  EXPECT_TRUE(out.raw[1].signal.durable);
  for (const MinedSignal& r : out.raw) {
    EXPECT_STREQ(r.kind, "review_comment");
    EXPECT_STREQ(r.detector, "review_comment");
    EXPECT_FALSE(r.lower_bound);
    EXPECT_EQ(r.trigger_index, std::optional<std::uint64_t>(0));
  }
}

}  // namespace
}  // namespace lum
