// Kind lists and the groups pattern of the specification readers.
#include <gtest/gtest.h>

#include "parse/spec.h"

namespace lum {
namespace {

// Parses into the parser's own document, so the element stays usable only while that parser lives
// and until its next parse; value() throws if the JSON fails to parse, which fails the test rather
// than returning an error.
simdjson::dom::element parse(simdjson::dom::parser& p, const std::string& json) {
  return p.parse(json).value();
}

// One row of the kind-list table: the JSON object, then either the kinds expected from member "k"
// in order, or, when error is set, the exact text of the invalid error expected instead.
struct KindCase {
  const char* name;
  const char* json;
  std::vector<EventKind> kinds;
  const char* error;  // nullptr: no error
};

class KindListTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindListTest, Reads) {
  simdjson::dom::parser p;
  // Every row reads the member "k"; per the table, an absent, null or object member and an empty
  // array all give an empty list, not an error.
  auto r = read_kind_list(parse(p, GetParam().json), "k");
  if (GetParam().error) {
    ASSERT_FALSE(r);
    // The error must be the invalid kind carrying exactly the row's text, such as "unknown event
    // kind: User".
    EXPECT_EQ(r.error(), Error::invalid(GetParam().error));
  } else {
    // The streamed text prints the error only when an expected success fails, to show why.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, GetParam().kinds);
  }
}

// The rows fix the rule: only string items are mapped, and case-sensitively, so "User" fails even
// after a valid "user"; numbers and booleans are skipped and repeats kept, so ["assistant", 7,
// "user", "assistant"] gives Assistant, User, Assistant.
INSTANTIATE_TEST_SUITE_P(
    Cases, KindListTest,
    ::testing::Values(
        KindCase{"other_values_skipped_repeats_kept", R"({"k": ["assistant", 7, "user", "assistant"]})",
                 {EventKind::Assistant, EventKind::User, EventKind::Assistant}, nullptr},
        KindCase{"number_and_bool_skipped", R"({"k": [1, "mode", true]})", {EventKind::Mode}, nullptr},
        KindCase{"user_system_other", R"({"k": ["user", "system", "other"]})", {EventKind::User, EventKind::System, EventKind::Other}, nullptr},
        KindCase{"member_absent", R"({})", {}, nullptr}, KindCase{"member_null", R"({"k": null})", {}, nullptr},
        KindCase{"member_an_object", R"({"k": {"a": "user"}})", {}, nullptr}, KindCase{"empty_list", R"({"k": []})", {}, nullptr},
        KindCase{"capitalised_user", R"({"k": ["user", "User"]})", {}, "unknown event kind: User"},
        KindCase{"capitalised_assistant", R"({"k": ["Assistant"]})", {}, "unknown event kind: Assistant"}),
    [](const auto& info) { return std::string(info.param.name); });

// A groups row: a JSON array of [name, fragment] elements, the case flag, and the exact pattern
// text expected from them.
struct GroupCase {
  const char* name;
  const char* groups;
  bool ignore_case;
  const char* pattern;
};

class GroupsTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupsTest, JoinsPieces) {
  simdjson::dom::parser p;
  // get_array().value() throws unless the row's JSON is an array, so every row must hold one.
  auto arr = parse(p, GetParam().groups).get_array().value();
  EXPECT_EQ(groups_pattern_text(arr, GetParam().ignore_case), GetParam().pattern);
  // The same array must also compile, so every pattern in the table, the empty one included, has
  // to be a valid regex.
  EXPECT_TRUE(compile_groups_regex(arr, GetParam().ignore_case));
}

// Each usable fragment is wrapped in (?:...) and joined with "|", with one (?i) in front when
// ignore_case, so "abc" and "x+y" give "(?i)(?:abc)|(?:x+y)"; only the second item of an element
// is taken, so ["a", "q", "extra"] gives "(?:q)".
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupsTest,
    ::testing::Values(GroupCase{"ignore_case", R"([["a", "abc"], ["b", "x+y"]])", true, "(?i)(?:abc)|(?:x+y)"},
                      GroupCase{"case_sensitive", R"([["a", "abc"], ["b", "x+y"]])", false, "(?:abc)|(?:x+y)"},
                      // Elements with one item, a string element, a number as fragment: skipped.
                      GroupCase{"malformed_elements_skipped", R"([["only"], "s", ["n", 5], ["a", "q", "extra"]])", false, "(?:q)"},
                      GroupCase{"empty_case_sensitive", R"([])", false, ""}, GroupCase{"empty_ignore_case", R"([])", true, "(?i)"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no groups the text is "(?i)", an empty pattern that matches at the start of any text, the
// empty one included.
TEST(GroupsRegex, EmptyPatternMatchesEveryText) {
  simdjson::dom::parser p;
  auto re = compile_groups_regex(parse(p, "[]").get_array().value(), true);
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->search(""));
  EXPECT_TRUE(re->search("anything"));
}

// The single (?i) prefix covers both alternatives: "XXY" matches x+y and "ABC" matches abc, while
// "x y" fails because + admits no space.
TEST(GroupsRegex, IgnoreCaseAppliesToEveryAlternative) {
  simdjson::dom::parser p;
  auto re = compile_groups_regex(parse(p, R"([["a", "abc"], ["b", "x+y"]])").get_array().value(), true);
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->search("..XXY.."));
  EXPECT_TRUE(re->search("ABC"));
  EXPECT_FALSE(re->search("x y"));
}

// \w takes "é", so word classes follow Unicode, and with no multiline flag "^" and "$" bound the
// whole text.
TEST(GroupsRegex, UnicodeClassesAndAnchors) {
  simdjson::dom::parser p;
  auto re = compile_groups_regex(parse(p, R"([["w", "^\\w+$"]])").get_array().value(), false);
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->search("été"));
  EXPECT_FALSE(re->search("été\n"));  // "$" only at the very end
  EXPECT_FALSE(re->search("a b"));
}

// "\d(" is unbalanced, so the joined text fails to compile; the error quotes the whole joined
// text, with its quote and tab escaped as quoted_literal does, followed by a non-empty engine
// message.
TEST(GroupsRegex, WholeJoinedTextDecidesAndIsQuotedInTheError) {
  simdjson::dom::parser p;
  auto re = compile_groups_regex(
      parse(p, R"([["a", "\\d("], ["b", "x\"\ty"]])").get_array().value(), true);
  ASSERT_FALSE(re);
  const std::string prefix = R"X(invalid regex "(?i)(?:\\d()|(?:x\"\ty)": )X";
  EXPECT_EQ(re.error().text.substr(0, prefix.size()), prefix) << re.error().text;
  EXPECT_GT(re.error().text.size(), prefix.size());
}

TEST(QuotedLiteral, EscapesControlAndFormatCharacters) {
  // The length 8 keeps all eight characters, and the NUL is appended separately because a NUL
  // inside the literal would end the C string there.
  EXPECT_EQ(quoted_literal(std::string("a\\b\"c\n\r\t", 8) + std::string(1, '\0')),
            R"("a\\b\"c\n\r\t\0")");
  EXPECT_EQ(quoted_literal("\x01 \xc3\xa9 \xe2\x80\x8b"), "\"\\u{1} \xc3\xa9 \\u{200b}\"");
  // Separators other than the plain space do not print as themselves.
  EXPECT_EQ(quoted_literal("a\xc2\xa0" "b\xe3\x80\x80 \xe2\x80\xa8"), "\"a\\u{a0}b\\u{3000} \\u{2028}\"");
}

}  // namespace
}  // namespace lum
