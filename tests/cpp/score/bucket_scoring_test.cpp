// The bucket scorers: rule order, the raw-score cut, each stage's condition, stages in sequence, and
// which texts the lexicon hit test is asked about.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "score/bucket_scoring.h"
#include "score/score_spec.h"
#include "spec_support.h"

namespace lum::score {
namespace {

// Splices one stage's JSON, unchanged, into a stages array, so the text must be a complete JSON
// object.
ScoreSpec one_stage(const std::string& stage) { return read(R"({"stages": [)" + stage + "]}"); }

// A hit test that hits the texts it is given and records every question asked.
struct FakeHits {
  std::set<std::string> hits;
  // One entry per call, in call order, so a test can check which texts were asked about and which
  // were skipped.
  std::vector<std::tuple<std::string, std::int32_t, bool>> asked;

  HitTest test() {
    // The returned HitTest captures this, so the FakeHits must outlive every use of it.
    return [this](std::string_view text, std::int32_t floor, bool want_negative) -> Result<bool> {
      asked.emplace_back(std::string(text), floor, want_negative);
      return hits.count(std::string(text)) == 1;
    };
  }
};

std::vector<std::int64_t> post(const ScoreSpec& spec, const std::vector<Bucket>& buckets,
                               const std::vector<std::int64_t>& raw, FakeHits& hits) {
  auto out = score_post_process(spec, buckets, raw, hits.test());
  // The streamed text is evaluated only when the assertion fails, so error() is read only from a
  // failed result. The empty vector returned then also makes the caller's comparison fail.
  EXPECT_TRUE(out) << out.error().text;
  return out ? *out : std::vector<std::int64_t>{};
}

using Scores = std::vector<std::optional<std::int64_t>>;

TEST(ShortCircuit, EarlierRuleWinsWhateverTheOrderOfTexts) {
  ScoreSpec spec = read(R"({"stages": [
    {"kind": "FrustrationShortCircuit", "groups": [["a", "second text"]], "score": 1},
    {"kind": "FrustrationShortCircuit", "groups": [["b", "first"]], "score": 2}]})");
  // Rule 1's pattern is in the first bucket's second text and rule 2's is in its first text, yet
  // the bucket gets 1. So each rule is tried against all texts before the next rule is tried.
  EXPECT_EQ(score_short_circuit(spec, {{"the first", "the second text"}, {"first only"}, {"neither"}}).value(),
            (Scores{1, 2, std::nullopt}));
}

TEST(ShortCircuit, EmptyPatternMatchesEveryTextButNotAnEmptyBucket) {
  // Neither the one-element group nor the bare string supplies a pattern. The empty pattern that
  // remains matches every text, "" included, but a bucket with no texts gets nothing.
  ScoreSpec spec = read(R"({"stages": [{"kind": "FrustrationShortCircuit", "groups": [["a"], "x"], "score": 7}]})");
  EXPECT_EQ(score_short_circuit(spec, {{""}, {}, {"anything"}}).value(), (Scores{7, std::nullopt, 7}));
}

TEST(ShortCircuit, UnanchoredSearchAndStagesUnused) {
  ScoreSpec spec = read(R"({"stages": [
    {"kind": "ResumeClamp", "phrases": ["x"], "to_score": 9},
    {"kind": "FrustrationShortCircuit", "groups": [["a", "wtf"]], "ignore_case": true, "score": -3}]})");
  // The ResumeClamp stage is not a short circuit, so "x" gets no score. "wtf" is found inside a
  // longer text, and ignore_case lets it match "WTF".
  EXPECT_EQ(score_short_circuit(spec, {{"x"}, {"so... WTF?!"}}).value(), (Scores{std::nullopt, -3}));
  EXPECT_EQ(score_short_circuit(read(R"({"stages": []})"), {{"a"}, {}}).value(), (Scores{std::nullopt, std::nullopt}));
}

struct CutCase {
  const char* name;
  std::size_t buckets;
  std::vector<std::int64_t> raw;
  std::vector<std::int64_t> want;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class PostProcessCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(PostProcessCut, OneResultPerBucketWithARawScore) {
  // A short circuit goes to the spec's short_circuits, not its stages, so no post-processing stage
  // runs and only the cut shows.
  ScoreSpec spec = read(R"({"stages": [{"kind": "FrustrationShortCircuit", "groups": [], "score": 1}]})");
  FakeHits hits;
  EXPECT_EQ(post(spec, std::vector<Bucket>(GetParam().buckets, Bucket{"text"}), GetParam().raw, hits),
            GetParam().want);
}

// The result has as many entries as the shorter list. Three buckets with two raw scores give two
// results, and two buckets with three raw scores keep the first two.
INSTANTIATE_TEST_SUITE_P(Table, PostProcessCut,
                         ::testing::Values(CutCase{"MoreBuckets", 3, {5, -6}, {5, -6}},
                                           CutCase{"MoreRawScores", 2, {5, -6, 7}, {5, -6}},
                                           CutCase{"NoBuckets", 0, {1}, {}},
                                           CutCase{"NoRawScores", 2, {}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Acts only on a score of exactly 3. Short texts (at most two words) are asked about in order,
// with floor 2 and want_negative false, and the first one that misses moves the score to 2.
const char* kPositiveClamp =
    R"({"kind": "PositiveClamp", "from_score": 3, "to_score": 2, "max_words": 2, "positive_floor": 2})";

struct StageCase {
  const char* name;
  const char* stage;
  std::int64_t raw;
  Bucket bucket;
  std::set<std::string> hits;
  std::int64_t want;
  std::vector<std::tuple<std::string, std::int32_t, bool>> asked;
};
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class Stage : public ::testing::TestWithParam<StageCase> {};

TEST_P(Stage, MovesTheScoreAndAsksOnlyWhatItNeeds) {
  const StageCase& c = GetParam();
  FakeHits hits{c.hits, {}};
  EXPECT_EQ(post(one_stage(c.stage), {c.bucket}, {c.raw}, hits), std::vector<std::int64_t>{c.want});
  EXPECT_EQ(hits.asked, c.asked);
}

// Acts only on a score of 2. Texts that match a trigger and no hostile pattern are asked about
// with floor 3 and want_negative true, and the first one that misses demotes the score to 1.
const char* kDemote = R"({"kind": "MildIrritationDemote", "trigger_groups": [["t", "meh"], ["u", "hmm"]],
  "hostile_groups": [["h", "idiot"]], "from_score": 2, "to_score": 1, "hostile_floor": 3})";
const char* kResume = R"({"kind": "ResumeClamp", "phrases": ["continue", "go on", "\u00e9coute", "i\u0307",
  "Continue"], "strip_trailing": ".!", "to_score": 0})";

// In DemoteHitKeepsLooking, "meh, garbage" hits, "x" matches no trigger and "hmm ok" misses, so
// "meh again" is never asked about. In ClampLongTextsPassedOver, the no-break and ideographic
// spaces split words, making three words per text.
INSTANTIATE_TEST_SUITE_P(
    Table, Stage,
    ::testing::Values(
        // PositiveClamp
        StageCase{"ClampOtherScoreAsksNothing", kPositiveClamp, 4, {"ok"}, {}, 4, {}},
        StageCase{"ClampEmptyBucket", kPositiveClamp, 3, {}, {}, 3, {}},
        StageCase{"ClampFirstTextWithoutHit", kPositiveClamp, 3, {"great job", "fine", "x"}, {"great job"}, 2,
                  {{"great job", 2, false}, {"fine", 2, false}}},
        StageCase{"ClampEveryShortTextHits", kPositiveClamp, 3, {"great", "good work"}, {"great", "good work"}, 3,
                  {{"great", 2, false}, {"good work", 2, false}}},
        StageCase{"ClampLongTextsPassedOver", kPositiveClamp, 3, {"one two three", " a\u00a0b\u3000c "}, {}, 3, {}},
        StageCase{"ClampWordsAreWhiteSpaceRuns", kPositiveClamp, 3, {"one two three", "\tone\n two  "}, {}, 2,
                  {{"\tone\n two  ", 2, false}}},
        StageCase{"ClampZeroWordsAdmitsBlankText",
                  R"({"kind": "PositiveClamp", "from_score": 3, "to_score": 2, "max_words": 0, "positive_floor": 1})",
                  3, {"word", " \u2028 "}, {}, 2, {{" \u2028 ", 1, false}}},
        StageCase{"ClampNegativeMaxWordsAdmitsAll",
                  R"({"kind": "PositiveClamp", "from_score": 3, "to_score": 2, "max_words": -1, "positive_floor": 2})",
                  3, {"a b c d e f g"}, {}, 2, {{"a b c d e f g", 2, false}}},
        // MildIrritationDemote
        StageCase{"DemoteOtherScoreAsksNothing", kDemote, 3, {"meh"}, {}, 3, {}},
        StageCase{"DemoteTriggerWithoutHit", kDemote, 2, {"meh, fine"}, {}, 1, {{"meh, fine", 3, true}}},
        StageCase{"DemoteHostileTextsAskNothing", kDemote, 2, {"no trigger", "meh, idiot", "hmm idiot"}, {}, 2, {}},
        StageCase{"DemoteHitKeepsLooking", kDemote, 2, {"meh, garbage", "x", "hmm ok", "meh again"},
                  {"meh, garbage"}, 1, {{"meh, garbage", 3, true}, {"hmm ok", 3, true}}},
        StageCase{"DemoteEveryCandidateHits", kDemote, 2, {"meh, garbage"}, {"meh, garbage"}, 2,
                  {{"meh, garbage", 3, true}}},
        StageCase{"DemoteIsCaseSensitiveByDefault", kDemote, 2, {"MEH"}, {}, 2, {}},
        // ResumeClamp: trimmed, stripped one character at a time, trimmed again, lowered
        StageCase{"ResumeStripsAndLowers", kResume, 5, {"no", "  Continue!!. "}, {}, 0, {}},
        StageCase{"ResumeAnyScore", kResume, -8, {"GO ON"}, {}, 0, {}},
        StageCase{"ResumeSpaceLeftByStripIsTrimmed", kResume, 5, {"go on !"}, {}, 0, {}},
        StageCase{"ResumeStripsOnlyAtTheEnd", kResume, 5, {"!continue", "continue?", "cont.inue"}, {}, 5, {}},
        StageCase{"ResumeFullUnicodeLowercase", kResume, 5, {"\u00c9COUTE"}, {}, 0, {}},
        StageCase{"ResumeOneCharacterMayLowerToTwo", kResume, 5, {"\u0130"}, {}, 0, {}},
        StageCase{"ResumeCapitalPhraseNeverMatches",
                  R"({"kind": "ResumeClamp", "phrases": ["Continue"], "to_score": 0})", 5, {"Continue"}, {}, 5, {}},
        StageCase{"ResumeNoPhrasesChangesNothing", R"({"kind": "ResumeClamp", "strip_trailing": "x", "to_score": 0})",
                  5, {"", "x"}, {}, 5, {}},
        StageCase{"ResumeInnerWhiteSpaceKept", kResume, 5, {"go  on"}, {}, 5, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The third text has five words, more than the clamp's two, so its 3 is not lowered, and the
// demotion, which wants a 2, leaves it alone too.
TEST(PostProcess, EachStageSeesTheScoreLeftBefore) {
  ScoreSpec spec = read(std::string(R"({"stages": [)") + kPositiveClamp + "," + kDemote + "]}");
  FakeHits hits;
  // 3 -> 2 by the clamp, then 2 -> 1 by the demotion; a bucket at 2 is demoted, then not clamped.
  EXPECT_EQ(post(spec, {{"meh"}, {"meh"}, {"long text with meh in it"}}, {3, 2, 3}, hits),
            (std::vector<std::int64_t>{1, 1, 3}));
}

TEST(PostProcess, NoStagesGiveTheRawScores) {
  FakeHits hits;
  EXPECT_EQ(post(read(R"({"stages": []})"), {{"a"}, {}}, {INT64_MIN, INT64_MAX}, hits),
            (std::vector<std::int64_t>{INT64_MIN, INT64_MAX}));
}

TEST(PostProcess, AFailedHitTestEndsTheScoring) {
  ScoreSpec spec = one_stage(kPositiveClamp);
  int calls = 0;
  HitTest failing = [&](std::string_view, std::int32_t, bool) -> Result<bool> {
    ++calls;
    // The error comes back unchanged, and a single call shows that the second bucket is never
    // asked about.
    return internal_failure("lexicon model mutex poisoned: test");
  };
  auto out = score_post_process(spec, {{"a"}, {"b"}}, {3, 3}, failing);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), Error::internal("lexicon model mutex poisoned: test"));
  EXPECT_EQ(calls, 1);
}

// Both scorers stop when their caller asks, and fail with the stop instead of a partial result.
TEST(Scoring, StopsWhenItsCallerAsks) {
  ScoreSpec spec = read(R"({"stages": [{"kind": "FrustrationShortCircuit", "groups": [["g", "x"]], "score": 1},
                                       {"kind": "ResumeClamp", "phrases": ["go"], "to_score": 0}]})");
  // Every bucket matches both the short circuit and the resume phrase, so both scorers have work
  // for all 50 buckets.
  const std::vector<Bucket> buckets(50, Bucket{"x", "go"});
  int asked = 0;
  // Answers false five times, then true from the sixth call on. The counter is reset before the
  // second scorer so both get the same allowance.
  auto stop_soon = [&] { return ++asked > 5; };
  auto short_circuit = score_short_circuit(spec, buckets, stop_soon);
  ASSERT_FALSE(short_circuit);
  EXPECT_EQ(short_circuit.error(), Error::stopped());
  FakeHits hits;
  asked = 0;
  auto post = score_post_process(spec, buckets, std::vector<std::int64_t>(50, 3), hits.test(), stop_soon);
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error(), Error::stopped());
  EXPECT_EQ(score_short_circuit(spec, buckets, [] { return false; }).value().size(), 50u);
}

}  // namespace
}  // namespace lum::score
