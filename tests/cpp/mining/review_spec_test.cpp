// The review member: regex and structured formats, their error texts, and the capture helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_support.h"
#include "mining/review_spec.h"

namespace lum {
namespace {

using testing::ReadCase;

// Tests how a review specification is read from JSON. A table of cases checks which error text the
// reader reports first, or that it reports none where the case gives nullptr. Named tests check
// the compiled regex formats, their group numbers and join text, the structured key lists and the
// surfaces set. read runs parse_review_spec through the shared JSON helper, and read_ok unwraps a
// successful read. The helpers capture_group_text and parse_trimmed_i64 are tested directly, the
// latter over a table of whitespace, sign and range cases.
Result<ReviewSpec> read(const std::string& json) {
  return testing::read_json([](auto root) { return parse_review_spec(root); }, json);
}

ReviewSpec read_ok(const std::string& json) { return testing::value_or_failure(read(json)); }

// Each ReadCase carries its own name, which the lambda at INSTANTIATE_TEST_SUITE_P turns into the
// test name, so the name must be a valid, unique identifier.
class ReviewSpecRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReviewSpecRead, GivesTheFirstErrorText) { testing::expect_read_result(read(GetParam().json), GetParam()); }

// The cases fix the reading order. Within a regex format, 'name' is checked before 'groups', so an
// empty object or a non-object element reports the missing name. Regex formats are read before
// structured ones even when structured_formats comes first in the text. Format members that are
// not arrays give nullptr here.
const ReadCase kErrorCases[] = {
    {"EmptyObject", R"({})", nullptr},
    {"NotAnObject", R"([1])", nullptr},
    {"FormatsNotArrays", R"({"regex_formats": {"name": 1}, "structured_formats": "x"})", nullptr},
    {"NameBeforeGroups", R"({"regex_formats": [{}]})", "conf stage missing string 'name'"},
    {"RegexFormatNotObject", R"({"regex_formats": [7]})", "conf stage missing string 'name'"},
    {"GroupsMissing", R"({"regex_formats": [{"name": "a"}]})", "conf stage missing array 'groups'"},
    {"GroupsString", R"({"regex_formats": [{"name": "a", "groups": "x"}]})", "conf stage missing array 'groups'"},
    {"StructuredWithoutName", R"({"structured_formats": [{"file_keys": ["f"]}]})", "conf stage missing string 'name'"},
    {"StructuredNameOnly", R"({"structured_formats": [{"name": "s"}]})", nullptr},
    // A bad second regex format wins over a bad structured format.
    {"RegexFormatsFirst",
     R"({"structured_formats": [{}], "regex_formats": [{"name": "a", "groups": []}, {"name": "b"}]})",
     "conf stage missing array 'groups'"},
};

INSTANTIATE_TEST_SUITE_P(Table, ReviewSpecRead, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReviewSpecRead, BadPatternIsQuotedWithTheEngineMessage) {
  // The JSON "(\\d+" decodes to (\d+, a group that is never closed. With multiline the reader
  // prefixes (?m) and wraps the groups in (?:...), so the pattern the engine sees starts
  // (?m)(?:(\d+).
  auto r = read(R"({"regex_formats": [{"name": "a", "multiline": true, "groups": [["g", "(\\d+"]]}]})");
  ASSERT_FALSE(r);
  const std::string prefix = R"X(invalid review regex "(?m)(?:(\\d+)": )X";
  EXPECT_EQ(r.error().text.substr(0, prefix.size()), prefix) << r.error().text;
  EXPECT_GT(r.error().text.size(), prefix.size());
}

TEST(ReviewSpecRead, FlagsAndGroupNumbersFollowTheWholePattern) {
  ReviewSpec s = read_ok(R"X({"regex_formats": [{"name": "loc", "multiline": true, "ignore_case": true,
    "groups": [["g", "(\\w+):(\\d+)"], ["h", "x"]], "file_group": 1, "line_start_group": 2,
    "line_end_group": 18446744073709551615, "comment_groups": [3, "4", -1, 5, 1.0], "join": ""}]})X");
  ASSERT_EQ(s.regex_formats.size(), 1u);
  const RegexFormat& f = s.regex_formats[0];
  EXPECT_EQ(f.name, "loc");
  EXPECT_EQ(f.file_group, 1u);
  EXPECT_EQ(f.line_start_group, 2u);
  EXPECT_EQ(f.line_end_group, 18446744073709551615u);
  EXPECT_EQ(f.comment_groups, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(f.join, "");
  // The two group entries are joined as alternatives, roughly (\w+):(\d+)|x, so the names g and h
  // add no captures and only the two inner parentheses count.
  ASSERT_EQ(f.pattern.capture_count(), 2u);

  const std::string text = "first\nMAIN:42 rest";
  // The vector holds group 0 plus one slot for each of the two captures. The match is found on the
  // second line of the text.
  std::vector<std::optional<RegexMatch>> groups(3);
  ASSERT_TRUE(f.pattern.search_groups(text, 0, groups.data(), groups.size()));
  EXPECT_EQ(capture_group_text(text, groups, 1), "MAIN");
  EXPECT_EQ(capture_group_text(text, groups, 2), "42");
  EXPECT_EQ(capture_group_text(text, groups, 0), "MAIN:42");
  EXPECT_EQ(capture_group_text(text, groups, 3), std::nullopt);  // beyond the pattern's groups
  EXPECT_EQ(capture_group_text(text, groups, std::nullopt), std::nullopt);

  // The second alternative leaves both groups out of the match.
  ASSERT_TRUE(f.pattern.search_groups("-X-", 0, groups.data(), groups.size()));
  // The second alternative x matches "X" only because ignore_case is set; group 0 is then "X".
  EXPECT_EQ(capture_group_text("-X-", groups, 0), "X");
  EXPECT_EQ(capture_group_text("-X-", groups, 1), std::nullopt);
}

TEST(ReviewSpecRead, UnusableGroupNumbersAndJoinFallBack) {
  // Format a shows that negative, fractional and string group numbers all become empty, and that a
  // non-string join falls back to " ". Format b shows the same " " when join is absent, and that a
  // comment_groups object is ignored.
  ReviewSpec s = read_ok(R"({"regex_formats": [
    {"name": "a", "groups": [], "file_group": -1, "line_start_group": 1.0, "line_end_group": "1", "join": 7},
    {"name": "b", "groups": [], "comment_groups": {"0": 1}}]})");
  ASSERT_EQ(s.regex_formats.size(), 2u);
  for (const RegexFormat& f : s.regex_formats) {
    EXPECT_FALSE(f.file_group);
    EXPECT_FALSE(f.line_start_group);
    EXPECT_FALSE(f.line_end_group);
    EXPECT_TRUE(f.comment_groups.empty());
    EXPECT_EQ(f.join, " ");
  }
  // An empty groups array compiles to a pattern that matches the empty text.
  EXPECT_TRUE(s.regex_formats[0].pattern.search(""));
}

TEST(ReviewSpecRead, StructuredKeyListsAndSurfaces) {
  ReviewSpec s = read_ok(R"({"structured_formats": [{"name": "j", "file_keys": ["path", 3, "path", "file"],
    "line_keys": "line", "comment_keys": ["body"], "fix_keys": [], "finding_keys": ["findings", null]}],
    "surfaces": ["typed", "surfaced", "typed", 1]})");
  ASSERT_EQ(s.structured_formats.size(), 1u);
  const StructuredFormat& f = s.structured_formats[0];
  EXPECT_EQ(f.name, "j");
  EXPECT_EQ(f.file_keys, (std::vector<std::string>{"path", "path", "file"}));
  EXPECT_TRUE(f.line_keys.empty());
  EXPECT_EQ(f.comment_keys, std::vector<std::string>{"body"});
  EXPECT_TRUE(f.fix_keys.empty());
  EXPECT_EQ(f.finding_keys, std::vector<std::string>{"findings"});
  EXPECT_EQ(s.surfaces, (StringSet{"typed", "surfaced"}));
}

struct IntCase {
  const char* name;
  const char* text;
  // An empty value means the text must be rejected.
  std::optional<std::int64_t> value;
};

class TrimmedInteger : public ::testing::TestWithParam<IntCase> {};

TEST_P(TrimmedInteger, Reads) { EXPECT_EQ(parse_trimmed_i64(GetParam().text), GetParam().value); }

// Unicode spaces such as U+3000 and U+00A0 are trimmed like ASCII ones. At most one sign is
// allowed, the accepted range is exactly int64, and digits other than ASCII (U+FF11) are rejected.
const IntCase kIntCases[] = {
    {"Spaces", "  42 ", 42},
    {"UnicodeSpaces", "\u3000\t7\u00a0\n", 7},
    {"PlusSign", "+7", 7},
    {"MinusZero", "-0", 0},
    {"Negative", "-15", -15},
    {"Largest", "9223372036854775807", INT64_MAX},
    {"Smallest", "-9223372036854775808", INT64_MIN},
    {"Empty", "", std::nullopt},
    {"Blank", "   ", std::nullopt},
    {"LoneMinus", "-", std::nullopt},
    {"InnerSpace", "4 2", std::nullopt},
    {"TrailingLetter", "12a", std::nullopt},
    {"TwoSigns", "+-1", std::nullopt},
    {"AboveLargest", "9223372036854775808", std::nullopt},
    {"BelowSmallest", "-9223372036854775809", std::nullopt},
    {"FullwidthDigit", "\uff11", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, TrimmedInteger, ::testing::ValuesIn(kIntCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lum
