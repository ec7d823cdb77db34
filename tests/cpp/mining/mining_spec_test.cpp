// The mining specification: keys in their fixed order, the first error text, and what is read.
#include <gtest/gtest.h>

#include <string>

#include "mining/mining_spec.h"

namespace lum {
namespace {

// A valid specification with one key replaced ("KEY": VALUE) or removed (VALUE empty).
std::string spec_with(const std::string& key, const std::string& value) {
  // Members in a fixed order that the output keeps; a key not in this list leaves the
  // specification unchanged, and spec_with("review", "") gives the object ending with the
  // calibrated member.
  const std::pair<const char*, const char*> members[] = {
      {"detectors", R"(["denial"])"},       {"reentry_lookback", "3"},
      {"edit_tools", R"(["Edit"])"},        {"plan_tools", R"(["ExitPlanMode"])"},
      {"denial_excluded_tools", "[]"},       {"provenance", R"({"subagent_tools": ["Task"]})"},
      {"user_message", R"({"stages": []})"}, {"calibrated", R"({"stages": []})"},
      {"review", "{}"},
  };
  std::string out = "{";
  for (const auto& [k, v] : members) {
    std::string val = k == key ? value : v;
    // An empty value drops the member rather than writing an empty JSON value.
    if (val.empty()) continue;
    // Only "{" has been written before the first member, so the separator goes before every later
    // one.
    if (out.size() > 1) out += ", ";
    out += "\"" + std::string(k) + "\": " + val;
  }
  return out + "}";
}

struct ErrorCase {
  const char* name;
  // A std::string rather than a pointer, because rows build it at run time with spec_with and
  // concatenation.
  std::string json;
  const char* error;
};

class MiningSpecRead : public ::testing::TestWithParam<ErrorCase> {};

// Only the first error is compared, as Error::invalid of the row's text; the JSON is printed if
// the read succeeds.
TEST_P(MiningSpecRead, GivesTheFirstErrorText) {
  auto r = read_mining_spec(GetParam().json);
  ASSERT_FALSE(r) << GetParam().json;
  EXPECT_EQ(r.error(), Error::invalid(GetParam().error));
}

// Every wrong lookback gives this "missing" text rather than a type or range message: negative,
// 1.5, 2.0, a string, null, and 18446744073709551616, one past the value ReadsEveryMember accepts.
// Non-object roots give it too, since the lookback is the first member checked.
constexpr const char* kLookback = "mining spec missing 'reentry_lookback'";
// A stage of unknown kind, showing that a stage error inside user_message or calibrated is
// reported with its own text.
constexpr const char* kBadStage = R"({"stages": [{"kind": "Nope"}]})";

// Rows follow the order in which the reader reports: lookback, provenance, user_message,
// calibrated, review. BadStageBeforeMissingCalibrated shows that user_message's stages are read,
// and fail, before the missing calibrated member is noticed; ReviewBadFormat shows that a regex
// format without groups fails with a conf stage message.
INSTANTIATE_TEST_SUITE_P(
    Table, MiningSpecRead,
    ::testing::Values(
        ErrorCase{"EmptyObject", "{}", kLookback},
        ErrorCase{"Array", R"([{"reentry_lookback": 1}])", kLookback},
        ErrorCase{"Number", "5", kLookback},
        ErrorCase{"LookbackNegative", spec_with("reentry_lookback", "-1"), kLookback},
        ErrorCase{"LookbackFraction", spec_with("reentry_lookback", "1.5"), kLookback},
        ErrorCase{"LookbackWholeFloat", spec_with("reentry_lookback", "2.0"), kLookback},
        ErrorCase{"LookbackString", spec_with("reentry_lookback", R"("3")"), kLookback},
        ErrorCase{"LookbackNull", spec_with("reentry_lookback", "null"), kLookback},
        ErrorCase{"LookbackBeyond64Bits", spec_with("reentry_lookback", "18446744073709551616"), kLookback},
        // Reentry first: a spec with every key wrong reports it.
        ErrorCase{"LookbackBeforeProvenance", R"({"reentry_lookback": -1, "user_message": 1})", kLookback},
        ErrorCase{"ProvenanceMissing", spec_with("provenance", ""), "mining spec missing 'provenance'"},
        ErrorCase{"UserMessageMissing", spec_with("user_message", ""), "mining spec missing 'user_message'"},
        ErrorCase{"UserMessageNotSpec", spec_with("user_message", "[]"), "confidence spec missing 'stages' array"},
        ErrorCase{"BadStageBeforeMissingCalibrated",
                  R"({"reentry_lookback": 0, "provenance": {}, "user_message": )" + std::string(kBadStage) + "}",
                  "unknown conf stage kind: Nope"},
        ErrorCase{"CalibratedMissing", spec_with("calibrated", ""), "mining spec missing 'calibrated'"},
        ErrorCase{"CalibratedBadStage", spec_with("calibrated", kBadStage), "unknown conf stage kind: Nope"},
        ErrorCase{"ReviewMissing", spec_with("review", ""), "mining spec missing 'review'"},
        ErrorCase{"ReviewBadFormat", spec_with("review", R"({"regex_formats": [{"name": "a"}]})"),
                  "conf stage missing array 'groups'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Truncated text fails in parsing; only the prefix is fixed, and it must be followed by some
// parser message.
TEST(MiningSpecRead, TextThatIsNotJson) {
  auto r = read_mining_spec("{\"reentry_lookback\": ");
  ASSERT_FALSE(r);
  const std::string prefix = "invalid mining spec json: ";
  EXPECT_EQ(r.error().text.substr(0, prefix.size()), prefix);
  EXPECT_GT(r.error().text.size(), prefix.size());
}

// Provenance may be null, and the absent detectors and review formats read as empty sets.
TEST(MiningSpecRead, SmallestValidSpecification) {
  auto r = read_mining_spec(
      R"({"reentry_lookback": 0, "provenance": null, "user_message": {"stages": []},
          "calibrated": {"stages": []}, "review": {}})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->detectors.empty());
  EXPECT_EQ(r->reentry_lookback, 0u);
  EXPECT_TRUE(r->subagent_tools.empty());
  EXPECT_TRUE(r->user_message.empty());
  EXPECT_TRUE(r->review.regex_formats.empty());
}

// Array members keep only strings and drop duplicates, so 5 and the second "denial" vanish; the
// lookback reaches 18446744073709551615, and a string where an array belongs reads as an empty set
// rather than an error.
TEST(MiningSpecRead, ReadsEveryMember) {
  auto r = read_mining_spec(
      R"({"detectors": ["denial", "interrupt", 5, "denial"], "reentry_lookback": 18446744073709551615,
          "edit_tools": ["Edit", "Write"], "plan_tools": ["ExitPlanMode"], "denial_excluded_tools": "Bash",
          "provenance": {"subagent_tools": ["Task"]},
          "user_message": {"stages": [{"kind": "Base", "band": 0.5, "reason": "b"}]},
          "calibrated": {"stages": []}, "review": {"surfaces": ["typed"]}})");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->detectors, (StringSet{"denial", "interrupt"}));
  EXPECT_EQ(r->reentry_lookback, 18446744073709551615u);
  EXPECT_EQ(r->edit_tools, (StringSet{"Edit", "Write"}));
  EXPECT_EQ(r->plan_tools, StringSet{"ExitPlanMode"});
  EXPECT_TRUE(r->denial_excluded_tools.empty());  // a string, not an array
  EXPECT_EQ(r->subagent_tools, StringSet{"Task"});
  EXPECT_EQ(r->user_message.size(), 1u);
  EXPECT_EQ(r->review.surfaces, StringSet{"typed"});
}

// A string for detectors is not an error either; it reads as no detectors.
TEST(MiningSpecRead, DetectorsAsStringIsEmpty) {
  auto r = read_mining_spec(spec_with("detectors", R"("denial")"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->detectors.empty());
}

}  // namespace
}  // namespace lum
