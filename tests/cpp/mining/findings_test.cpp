// Review findings: the fields a regex match gives, the items and line values of JSON documents, the
// display texts of JSON values, and the order and failure of the collections.
#include "mining/findings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/json_document.h"

namespace lum {
namespace {

std::string show(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : "-"; }

// One finding as one readable line: file, lines and comment; "-" for a field that is none.
std::string show(const Finding& f) {
  // The file is printed in angle brackets, so leading and trailing spaces show in the expected
  // strings.
  return "file:" + (f.file ? "<" + *f.file + ">" : std::string("-")) + " lines:" + show(f.line_start) + ".." +
         show(f.line_end) + " comment:<" + f.comment + ">";
}

std::vector<std::string> show(const std::vector<NamedFinding>& findings) {
  std::vector<std::string> out;
  // Each entry pairs a format name with its finding; the name leads the printed line.
  for (const auto& [name, f] : findings) out.push_back(name + " " + show(f));
  return out;
}

RegexFormat regex_format(std::string name, const std::string& pattern, std::optional<std::uint64_t> file_group,
                         std::optional<std::uint64_t> line_start_group, std::optional<std::uint64_t> line_end_group,
                         std::vector<std::uint64_t> comment_groups, std::string join = " ") {
  // A pattern that does not compile is recorded as a test failure, with the compiler's error text
  // in the message.
  auto re = Regex::compile(pattern);
  EXPECT_TRUE(re) << pattern << ": " << (re ? "" : re.error().text);
  // Group numbers follow the RegexFormat member order: file, line start, line end, then the
  // comment groups and their join text.
  return RegexFormat{std::move(name), std::move(re).value(), file_group, line_start_group, line_end_group,
                     std::move(comment_groups), std::move(join)};
}

// ---------------------------------------------------------------------------------------------------
// Regex findings

// path:line[-line]: comment, with the comment split in two groups around an optional " | ".
const char* const kRemark = R"(([^:\n]*):([^:\-\n]*)(?:-([^:\n]*))?:([^|\n]*)(?:\|([^\n]*))?)";

struct CaptureCase {
  const char* name;
  std::string text;
  std::vector<std::string> findings;
};

// Lets gtest print a case by its name instead of dumping the whole struct when a case fails.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

class RegexCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(RegexCapture, ReadsTheFieldsOfEachMatch) {
  const CaptureCase& c = GetParam();
  std::vector<RegexFormat> formats;
  // Group 1 is the file, 2 the start line, 3 the end line, and 4 and 5 the two comment pieces,
  // joined with " / ".
  formats.push_back(regex_format("remark", kRemark, 1, 2, 3, {4, 5}, " / "));
  EXPECT_EQ(show(collect_regex_findings(formats, c.text)), c.findings);
}

// Line groups are trimmed and may carry a plus sign; "1--3" gives end -3 because group 2 stops at
// the first dash. Letters, hex, empty text or a value too large for 64 bits leave that line unset
// but keep the finding, and start and end are read on their own. The file group is not trimmed.
const CaptureCase kCaptureCases[] = {
    {"LineWithSpaces", "a.py: 42 : fix", {"remark file:<a.py> lines:42..- comment:<fix>"}},
    {"LineWithPlusSign", "a.py:+42: fix", {"remark file:<a.py> lines:42..- comment:<fix>"}},
    {"RangeWithNegativeEnd", "a.py:1--3: fix", {"remark file:<a.py> lines:1..-3 comment:<fix>"}},
    {"LineWithLetter", "a.py:4a: fix", {"remark file:<a.py> lines:-..- comment:<fix>"}},
    {"LineInHex", "a.py:0x10: fix", {"remark file:<a.py> lines:-..- comment:<fix>"}},
    {"EmptyLine", "a.py:: fix", {"remark file:<a.py> lines:-..- comment:<fix>"}},
    {"TwentyDigitLine", "a.py:99999999999999999999: fix", {"remark file:<a.py> lines:-..- comment:<fix>"}},
    {"ReadableStartUnreadableEnd", "a.py:7-x: fix", {"remark file:<a.py> lines:7..- comment:<fix>"}},
    {"FileKeepsItsSpaces", "  a b.py :1: fix", {"remark file:<  a b.py > lines:1..- comment:<fix>"}},
    // Pieces are trimmed; empty ones are left out, the rest joined with the format's join text.
    {"PiecesJoined", "a.py:1: fix |  this ", {"remark file:<a.py> lines:1..- comment:<fix / this>"}},
    {"BlankPieceLeftOut", "a.py:1:  | this", {"remark file:<a.py> lines:1..- comment:<this>"}},
    {"UnsetPieceLeftOut", "a.py:1: fix", {"remark file:<a.py> lines:1..- comment:<fix>"}},
    {"NoPieceLeftGivesEmptyComment", "a.py:1: \t|", {"remark file:<a.py> lines:1..- comment:<>"}},
    {"EveryMatchInOrder",
     "a.py:1: one\nb.py:2-3: two\nno remark here\n",
     {"remark file:<a.py> lines:1..- comment:<one>", "remark file:<b.py> lines:2..3 comment:<two>"}},
    {"NoMatch", "nothing to see", {}},
};

INSTANTIATE_TEST_SUITE_P(Table, RegexCapture, ::testing::ValuesIn(kCaptureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegexFindings, EmptyCommentGroupsGiveAnEmptyCommentPerMatch) {
  std::vector<RegexFormat> formats;
  // Group 0 is the whole match, so each run of digits becomes a start line; no comment groups
  // gives an empty comment, and no file group leaves the file unset.
  formats.push_back(regex_format("digits", R"(\d+)", std::nullopt, 0, std::nullopt, {}));
  EXPECT_EQ(show(collect_regex_findings(formats, "1 and 22")),
            (std::vector<std::string>{"digits file:- lines:1..- comment:<>", "digits file:- lines:22..- comment:<>"}));
}

TEST(RegexFindings, GroupNumbersBeyondThePatternLeaveFieldsUnset) {
  std::vector<RegexFormat> formats;
  // The pattern has one group, so groups 2, 3 and 99 leave file and lines unset. Group 7 is
  // skipped, while groups 0 and 1 both give "word", joined by the default space.
  formats.push_back(regex_format("one", R"((\w+))", 2, 3, 99, {7, 0, 1}));
  EXPECT_EQ(show(collect_regex_findings(formats, "word")),
            (std::vector<std::string>{"one file:- lines:-..- comment:<word word>"}));
}

TEST(RegexFindings, EmptyPatternMatchesAtEveryCharacterBoundary) {
  std::vector<RegexFormat> formats;
  formats.push_back(regex_format("empty", "", std::nullopt, std::nullopt, std::nullopt, {0}));
  // Three characters, one of them two bytes long: four findings.
  EXPECT_EQ(collect_regex_findings(formats, "a\xC3\xA9" "b").size(), 4u);
}

TEST(RegexFindings, FormatsInOrderEachWithAllItsMatches) {
  std::vector<RegexFormat> formats;
  // Matches don't overlap: "ab cd" then "ef gh" give cd and gh.
  formats.push_back(regex_format("second-word", R"(\w+ (\w+))", std::nullopt, std::nullopt, std::nullopt, {1}));
  formats.push_back(regex_format("never", "zzz", std::nullopt, std::nullopt, std::nullopt, {0}));
  formats.push_back(regex_format("word", R"(\w+)", std::nullopt, std::nullopt, std::nullopt, {0}));
  // All matches of the first format come first, then the next format's; a format with no match
  // adds nothing.
  EXPECT_EQ(show(collect_regex_findings(formats, "ab cd ef gh")),
            (std::vector<std::string>{
                "second-word file:- lines:-..- comment:<cd>", "second-word file:- lines:-..- comment:<gh>",
                "word file:- lines:-..- comment:<ab>", "word file:- lines:-..- comment:<cd>",
                "word file:- lines:-..- comment:<ef>", "word file:- lines:-..- comment:<gh>"}));
}

TEST(RegexFindings, BlankMiddlePieceLeavesNoDoubleJoin) {
  std::vector<RegexFormat> formats;
  // The middle group captures only spaces, so it trims to nothing and is left out, leaving one " /
  // " between fix and this.
  formats.push_back(regex_format("three", R"((\w+)\|( *)\|(\w+))", std::nullopt, std::nullopt, std::nullopt, {1, 2, 3},
                                 " / "));
  EXPECT_EQ(show(collect_regex_findings(formats, "fix|  |this")),
            (std::vector<std::string>{"three file:- lines:-..- comment:<fix / this>"}));
}

TEST(RegexFindings, GroupListedTwiceGivesItsTextTwice) {
  std::vector<RegexFormat> formats;
  // Group 1 is listed twice, so its text appears twice with the join text between.
  formats.push_back(regex_format("twice", R"((\w+))", std::nullopt, std::nullopt, std::nullopt, {1, 1}, "+"));
  EXPECT_EQ(show(collect_regex_findings(formats, "ab")),
            (std::vector<std::string>{"twice file:- lines:-..- comment:<ab+ab>"}));
}

// ---------------------------------------------------------------------------------------------------
// JSON value texts

struct ValueTextCase {
  const char* name;
  std::string json;
  std::string text;
};

// Lets gtest print a case by its name instead of dumping the whole struct when a case fails.
void PrintTo(const ValueTextCase& c, std::ostream* os) { *os << c.name; }

class JsonValueText : public ::testing::TestWithParam<ValueTextCase> {};

TEST_P(JsonValueText, WritesTheDisplayText) {
  const ValueTextCase& c = GetParam();
  JsonDocument doc(c.json);
  ASSERT_TRUE(doc.ok()) << c.json;
  // The root value is passed straight to json_value_text; a document that fails to parse stops the
  // case before that.
  EXPECT_EQ(json_value_text(doc.root()), c.text);
}

// A top-level string is its decoded text without quotes, and a top-level boolean is capitalized.
// Numbers are written in full decimal with no exponent, integral floats drop ".0", and floats use
// their shortest round-trip digits. Arrays and objects become compact JSON in document order, with
// booleans lower case and strings escaped again.
const ValueTextCase kValueTextCases[] = {
    {"StringUnchanged", R"("a \"b\"\n\u00e9")", "a \"b\"\n\xC3\xA9"},
    {"EmptyString", R"("")", ""},
    {"True", "true", "True"},
    {"False", "false", "False"},
    {"Integer", "42", "42"},
    {"NegativeInteger", "-7", "-7"},
    {"SignedMinimum", "-9223372036854775808", "-9223372036854775808"},
    {"SignedMaximum", "9223372036854775807", "9223372036854775807"},
    {"UnsignedMaximum", "18446744073709551615", "18446744073709551615"},
    {"FloatWithFraction", "2.5", "2.5"},
    {"IntegralFloat", "2.0", "2"},
    {"LargeFloatWithoutExponent", "1e21", "1000000000000000000000"},
    {"SmallFloatWithoutExponent", "1e-7", "0.0000001"},
    {"NegativeZero", "-0.0", "-0"},
    {"ShortestRoundTrip", "0.1", "0.1"},
    {"ShortestRoundTripOfASum", "0.30000000000000004", "0.30000000000000004"},
    // An integer beyond 64 bits is read as a floating value.
    {"IntegerBeyond64Bits", "100000000000000000000", "100000000000000000000"},
    {"ArrayCompact", R"([ 1 , "a" , [ true , null ] , 2.5 ])", R"([1,"a",[true,null],2.5])"},
    {"NestedObjectInDocumentOrder", R"({ "k" : [1, 2], "o" : { "z" : 1, "a" : "x\ny" } })",
     R"({"k":[1,2],"o":{"z":1,"a":"x\ny"}})"},
    {"EmptyContainers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
};

INSTANTIATE_TEST_SUITE_P(Table, JsonValueText, ::testing::ValuesIn(kValueTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonValueText, LargestFloatHasAllItsDigits) {
  JsonDocument doc("1.7976931348623157e308");
  ASSERT_TRUE(doc.ok());
  std::string text = json_value_text(doc.root());
  // The largest double written in full is 309 digits: its 17 significant digits followed by 292
  // zeros.
  EXPECT_EQ(text.size(), 309u);
  EXPECT_EQ(text.substr(0, 17), "17976931348623157");
}

TEST(JsonValueText, SmallestFloatHasAllItsZeros) {
  JsonDocument doc("-5e-324");
  ASSERT_TRUE(doc.ok());
  // 5e-324 puts the 5 at the 324th decimal place, after "0." and 323 zeros.
  EXPECT_EQ(json_value_text(doc.root()), "-0." + std::string(323, '0') + "5");
}

// ---------------------------------------------------------------------------------------------------
// Key lists

struct KeysCase {
  const char* name;
  std::string json;
  std::vector<std::string> keys;
  // A null value field means the lookup is expected to give nothing.
  const char* value;  // compact JSON of the result, or nullptr for none
};

void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.name; }

class FirstOfKeys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(FirstOfKeys, TakesTheFirstPresentKey) {
  const KeysCase& c = GetParam();
  JsonDocument doc(c.json);
  ASSERT_TRUE(doc.ok()) << c.json;
  auto v = first_of_keys(doc.root(), c.keys);
  if (!c.value) {
    // Gtest evaluates the streamed message only when the check fails, so *v is read only when a
    // value is present.
    EXPECT_FALSE(v) << simdjson::minify(*v);
  } else {
    ASSERT_TRUE(v);
    EXPECT_EQ(simdjson::minify(*v), c.value);
  }
}

// Keys are tried in list order, not member order. Null counts as absent while false and 0 count as
// present. A root that is not an object, an empty key list, or a key that differs by case gives
// nothing.
const KeysCase kKeysCases[] = {
    {"FirstKeyPresent", R"({"a":1,"b":2})", {"a", "b"}, "1"},
    {"ListOrderNotMemberOrder", R"({"a":1,"b":2})", {"b", "a"}, "2"},
    {"NullCountsAsAbsent", R"({"a":null,"b":2})", {"a", "b"}, "2"},
    {"FalseAndZeroArePresent", R"({"a":false,"b":2})", {"a", "b"}, "false"},
    {"NoKeyPresent", R"({"a":1})", {"x", "y"}, nullptr},
    {"OnlyNulls", R"({"a":null})", {"a"}, nullptr},
    {"EmptyList", R"({"a":1})", {}, nullptr},
    {"NotAnObject", R"([{"a":1}])", {"a"}, nullptr},
    {"KeysAreCaseSensitive", R"({"A":1})", {"a"}, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, FirstOfKeys, ::testing::ValuesIn(kKeysCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// Items

StructuredFormat structured_format(std::vector<std::string> comment_keys = {"comment"},
                                   std::vector<std::string> line_keys = {"line"},
                                   std::vector<std::string> finding_keys = {"findings"},
                                   std::vector<std::string> file_keys = {"file"},
                                   std::vector<std::string> fix_keys = {"fix"}, std::string name = "json") {
  // StructuredFormat takes name, file, line, comment, fix and finding keys in that order, which
  // differs from this helper's parameter order.
  return StructuredFormat{std::move(name),         std::move(file_keys), std::move(line_keys),
                          std::move(comment_keys), std::move(fix_keys),  std::move(finding_keys)};
}

struct ItemsCase {
  const char* name;
  std::string json;
  // Each item is compared as compact JSON, so spaces in the input do not matter.
  std::vector<std::string> items;  // compact JSON of each item
};

void PrintTo(const ItemsCase& c, std::ostream* os) { *os << c.name; }

class StructuredItems : public ::testing::TestWithParam<ItemsCase> {};

TEST_P(StructuredItems, FindsTheCandidateItems) {
  const ItemsCase& c = GetParam();
  JsonDocument doc(c.json);
  ASSERT_TRUE(doc.ok()) << c.json;
  std::vector<std::string> items;
  // The finding keys are "findings" then "issues"; the comment and line keys do not change which
  // items are found.
  for (auto item : structured_items(doc.root(), structured_format({"comment"}, {"line"}, {"findings", "issues"}))) {
    items.push_back(simdjson::minify(item));
  }
  EXPECT_EQ(items, c.items);
}

// A root array gives its elements. In an object, the first finding key that is present and not
// null decides, and if its value is no array the later keys are not tried. A "result" object is
// followed, but a result that is an array or null is not. Members whose name starts with
// "confirmed" and hold an array are used in document order. A scalar root gives nothing.
const ItemsCase kItemsCases[] = {
    {"RootArrayElements", R"([1, "s", {"c":"A"}])", {"1", R"("s")", R"({"c":"A"})"}},
    {"FindingKeyArray", R"({"findings":["A","B"],"confirmed":["C"]})", {R"("A")", R"("B")"}},
    {"SecondFindingKeyWhenFirstAbsent", R"({"issues":["A"]})", {R"("A")"}},
    {"SecondFindingKeyWhenFirstNull", R"({"findings":null,"issues":["A"]})", {R"("A")"}},
    // The first present finding key decides; a later key is not tried when it holds no array.
    {"FirstFindingKeyNotAnArray", R"({"findings":"none","issues":["A"],"confirmed":["C"]})", {R"("C")"}},
    {"NestedResults", R"({"result":{"result":{"findings":["A","B"]}}})", {R"("A")", R"("B")"}},
    {"FindingKeyBeforeResult", R"({"findings":["A"],"result":{"findings":["B"]}})", {R"("A")"}},
    {"ResultArrayNotFollowed", R"({"result":["A"]})", {}},
    {"ResultNullNotFollowed", R"({"result":null,"confirmed":["C"]})", {R"("C")"}},
    {"ConfirmedMembersInDocumentOrder",
     R"({"findings":"x","confirmed_minor":["B"],"other":["C"],"confirmed":["A"],"confirmedX":"not an array"})",
     {R"("B")", R"("A")"}},
    {"ConfirmedInsideResult", R"({"result":{"confirmed":[1]},"confirmed":[2]})", {"1"}},
    {"ConfirmedIsCaseSensitive", R"({"Confirmed":["A"]})", {}},
    {"RootString", R"("text")", {}},
    {"RootNumber", "12", {}},
    {"RootNull", "null", {}},
};

INSTANTIATE_TEST_SUITE_P(Table, StructuredItems, ::testing::ValuesIn(kItemsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// Structured findings

struct ItemCase {
  const char* name;
  // One JSON item; a text that fails to parse makes read_item return "not JSON".
  std::string item;      // one item object
  std::string expected;  // show() of the finding, "none", or "error: " and the text
};

void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.name; }

std::string read_item(const std::string& json, const StructuredFormat& format) {
  JsonDocument doc(json);
  if (!doc.ok()) return "not JSON";
  auto r = read_structured_finding(doc.root(), format);
  if (!r) return "error: " + r.error().text;
  // Three outcomes: an error with its text, no finding ("none"), or the finding shown as one line.
  return *r ? show(**r) : "none";
}

class StructuredFinding : public ::testing::TestWithParam<ItemCase> {};

TEST_P(StructuredFinding, ReadsTheItem) {
  const ItemCase& c = GetParam();
  // Comment keys are tried as "comment" then "note"; the line key is "line".
  EXPECT_EQ(read_item(c.item, structured_format({"comment", "note"})), c.expected);
}

// A line text is split at its first dash and each piece trimmed, so "-5" leaves an empty start and
// fails, while "5--3" gives 5..-3. Text with no dash gives start and end equal if it parses; "+7",
// "7.5" and "L10" leave the line unset. The error message quotes the piece before it was trimmed.
// Integers outside the signed 64-bit range fail, floats and other JSON types leave the line unset,
// and a null line moves on to the next line key.
const ItemCase kLineCases[] = {
    {"Range", R"({"comment":"c","line":"10-20"})", "file:- lines:10..20 comment:<c>"},
    {"RangeWithSpaces", R"({"comment":"c","line":"10 - 20"})", "file:- lines:10..20 comment:<c>"},
    {"RangeToNegative", R"({"comment":"c","line":"5--3"})", "file:- lines:5..-3 comment:<c>"},
    {"SingleLine", R"({"comment":"c","line":"12"})", "file:- lines:12..12 comment:<c>"},
    {"SingleLineWithSpaces", R"({"comment":"c","line":" 12 "})", "file:- lines:12..12 comment:<c>"},
    {"SingleLineWithPlus", R"({"comment":"c","line":"+7"})", "file:- lines:-..- comment:<c>"},
    {"SingleLineWithFraction", R"({"comment":"c","line":"7.5"})", "file:- lines:-..- comment:<c>"},
    {"SingleLineWithLetter", R"({"comment":"c","line":"L10"})", "file:- lines:-..- comment:<c>"},
    {"EmptyString", R"({"comment":"c","line":""})", "file:- lines:-..- comment:<c>"},
    {"Spaces", R"({"comment":"c","line":"   "})", "file:- lines:-..- comment:<c>"},
    {"FloatNumber", R"({"comment":"c","line":7.5})", "file:- lines:-..- comment:<c>"},
    {"Boolean", R"({"comment":"c","line":true})", "file:- lines:-..- comment:<c>"},
    {"Array", R"({"comment":"c","line":[1,2]})", "file:- lines:-..- comment:<c>"},
    {"Object", R"({"comment":"c","line":{"start":1}})", "file:- lines:-..- comment:<c>"},
    {"NegativeNumber", R"({"comment":"c","line":-4})", "file:- lines:-4..-4 comment:<c>"},
    {"SignedMaximum", R"({"comment":"c","line":9223372036854775807})",
     "file:- lines:9223372036854775807..9223372036854775807 comment:<c>"},
    {"NumberBeyond64BitsIsAFloat", R"({"comment":"c","line":100000000000000000000})",
     "file:- lines:-..- comment:<c>"},
    {"NullLineSkipsToTheNextKey", R"({"comment":"c","line":null})", "file:- lines:-..- comment:<c>"},
    {"NumberAboveSignedMaximum", R"({"comment":"c","line":18446744073709551615})",
     "error: line value out of i64 range"},
    {"JustANegativeNumberText", R"({"comment":"c","line":"-5"})",
     "error: invalid line : cannot parse integer from empty string"},
    {"StartNotADigit", R"({"comment":"c","line":"abc-1"})", "error: invalid line abc: invalid digit found in string"},
    {"EndNotADigit", R"({"comment":"c","line":"3-x"})", "error: invalid line x: invalid digit found in string"},
    {"StartQuotedUntrimmed", R"({"comment":"c","line":" a -1"})", "error: invalid line  a : invalid digit found in string"},
    {"EndLoneSign", R"({"comment":"c","line":"3-+"})", "error: invalid line +: invalid digit found in string"},
    {"EndBlank", R"({"comment":"c","line":"3- "})", "error: invalid line  : cannot parse integer from empty string"},
    {"SingleLineTooLarge", R"({"comment":"c","line":" 99999999999999999999"})",
     "error: invalid line  99999999999999999999: number too large to fit in target type"},
    {"RangeStartTooLarge", R"({"comment":"c","line":"9223372036854775808-1"})",
     "error: invalid line 9223372036854775808: number too large to fit in target type"},
    {"RangeEndTooSmall", R"({"comment":"c","line":"1--9223372036854775809"})",
     "error: invalid line -9223372036854775809: number too small to fit in target type"},
    {"RangeEndSignedMinimum", R"({"comment":"c","line":"1--9223372036854775808"})",
     "file:- lines:1..-9223372036854775808 comment:<c>"},
};

INSTANTIATE_TEST_SUITE_P(Lines, StructuredFinding, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An item that is not an object, or has no comment key, is no finding. A null comment moves on to
// "note", and a fix is joined after the comment with a space. A comment or file that is not a
// string is written as its display text, and the file is not trimmed. A bad line fails the whole
// item.
const ItemCase kItemFieldCases[] = {
    {"NotAnObject", R"(["comment"])", "none"},
    {"NoCommentKey", R"({"text":"c","line":3})", "none"},
    {"NullCommentFallsThroughToNote", R"({"comment":null,"note":"x"})", "file:- lines:-..- comment:<x>"},
    {"CommentWithFix", R"({"comment":"a","fix":"b"})", "file:- lines:-..- comment:<a b>"},
    {"NullFixIsAbsent", R"({"comment":"a","fix":null})", "file:- lines:-..- comment:<a>"},
    {"CommentTrue", R"({"comment":true})", "file:- lines:-..- comment:<True>"},
    {"CommentObject", R"({"comment":{"k": [1, 2]}})", R"(file:- lines:-..- comment:<{"k":[1,2]}>)"},
    {"EmptyComment", R"({"comment":""})", "file:- lines:-..- comment:<>"},
    {"FileNumber", R"({"comment":"c","file":12})", "file:<12> lines:-..- comment:<c>"},
    {"FileTextUntouched", R"({"comment":"c","file":" a.py "})", "file:< a.py > lines:-..- comment:<c>"},
    // A malformed line fails even when the item has nothing else wrong.
    {"LineErrorBeforeOtherFields", R"({"comment":"c","file":"f","line":"x-1"})",
     "error: invalid line x: invalid digit found in string"},
};

INSTANTIATE_TEST_SUITE_P(Fields, StructuredFinding, ::testing::ValuesIn(kItemFieldCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StructuredFinding, EmptyCommentKeysGiveNoFinding) {
  // With no comment keys, nothing can give a comment, so even an item with "comment" is no
  // finding.
  EXPECT_EQ(read_item(R"({"comment":"c","line":3})", structured_format({})), "none");
}

std::vector<std::string> collect(const std::string& json, const std::vector<StructuredFormat>& formats,
                                 std::string* error = nullptr) {
  JsonDocument doc(json);
  EXPECT_TRUE(doc.ok()) << json;
  auto r = collect_structured_findings(doc.root(), formats);
  if (!r) {
    // The error text is handed back only when the caller asks for it; the result then holds just
    // "error".
    if (error) *error = r.error().text;
    return {"error"};
  }
  return show(*r);
}

TEST(StructuredFindings, FormatByFormatSkippingItemsThatAreNoFinding) {
  std::vector<StructuredFormat> formats = {
      structured_format({"comment"}, {"line"}, {"findings"}, {"file"}, {"fix"}, "first"),
      structured_format({"note"}, {}, {"findings"}, {}, {}, "second"),
  };
  // Each format reads every item before the next format starts. The bare 7 and items without that
  // format's comment key are skipped, and the item with both comment and note gives one finding
  // per format.
  EXPECT_EQ(collect(R"({"findings":[{"comment":"a","line":1,"file":"f.py"},7,{"note":"n"},{"comment":"b","note":"m"}]})",
                    formats),
            (std::vector<std::string>{"first file:<f.py> lines:1..1 comment:<a>", "first file:- lines:-..- comment:<b>",
                                      "second file:- lines:-..- comment:<n>", "second file:- lines:-..- comment:<m>"}));
}

TEST(StructuredFindings, AnErrorDropsEveryFindingCollectedBeforeIt) {
  std::vector<StructuredFormat> formats = {
      structured_format({"comment"}, {}, {}, {}, {}, "no-lines"),
      structured_format({"comment"}, {"line"}, {}, {}, {}, "lines"),
  };
  std::string error;
  // The first format reads all three items; the second fails on "1-", whose end is empty, so the
  // earlier findings are dropped.
  EXPECT_EQ(collect(R"([{"comment":"a","line":"1"},{"comment":"b","line":"1-"},{"comment":"c"}])", formats, &error),
            std::vector<std::string>{"error"});
  EXPECT_EQ(error, "invalid line : cannot parse integer from empty string");
}

TEST(StructuredFindings, NoFormatsNoFindings) {
  // With no formats there is nothing to read, so the result is empty rather than an error.
  EXPECT_EQ(collect(R"([{"comment":"a"}])", {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace lum
