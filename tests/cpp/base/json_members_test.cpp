// The member readers: the kind rules of numbers, texts and flags, and the texts of array members.
#include "base/json_members.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace lum {
namespace {

// The element points into p's buffers, so p must outlive it, and parsing again on p invalidates
// it. value() throws on invalid text instead of giving a half-read element.
JsonElement parse(simdjson::dom::parser& p, const std::string& json) { return p.parse(json).value(); }

// One member value and what each reader makes of it (nullopt: refused like an absent member).
struct ValueCase {
  const char* name;
  const char* json;
  std::optional<double> number;
  std::optional<std::uint64_t> unsigned_int;
  std::optional<std::int64_t> int64;
  // Checked through require_int, whose refusal of a present value must equal Error::missing for
  // the key, as for an absent member.
  std::optional<std::int64_t> required_int;
  // Also decides flag(): any refused value makes the flag false, as false itself does.
  std::optional<bool> boolean;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class MemberValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(MemberValue, EachReaderTakesOnlyItsKind) {
  const ValueCase& c = GetParam();
  simdjson::dom::parser p;
  // The value becomes the only member "k" of an object; for example, "2.0" becomes {"k": 2.0}.
  JsonElement root = parse(p, std::string(R"({"k": )") + c.json + "}");
  EXPECT_EQ(number_member(root, "k"), c.number);
  EXPECT_EQ(unsigned_member(root, "k"), c.unsigned_int);
  EXPECT_EQ(int64_member(root, "k"), c.int64);
  Result<std::int64_t> required = require_int(root, "k");
  EXPECT_EQ(required ? std::optional<std::int64_t>(*required) : std::nullopt, c.required_int);
  if (!required) EXPECT_EQ(required.error(), Error::missing("k"));
  Result<bool> b = require_bool(root, "k");
  EXPECT_EQ(b ? std::optional<bool>(*b) : std::nullopt, c.boolean);
  // flag never fails: it gives the boolean when require_bool accepts the value, otherwise false.
  EXPECT_EQ(flag(root, "k"), c.boolean.value_or(false));
}

// SignedMax is taken by all three integer readers. UnsignedMax is above kI64Max, so only the
// number and unsigned readers take it. Integral floats such as 2.0 and 1e2 are still refused by
// every integer reader, and a string of digits is refused by all of them.
constexpr std::uint64_t kU64Max = 18446744073709551615u;
constexpr std::int64_t kI64Max = 9223372036854775807;
constexpr std::nullopt_t no = std::nullopt;

//                  name            json                    number          unsigned  int64    int      bool
const ValueCase kValueCases[] = {
    {"Int",          "7",                    7.0,            7u,       7,       7,       no},
    {"NegativeInt",  "-7",                   -7.0,           no,       -7,      -7,      no},
    {"FloatTwo",     "2.0",                  2.0,            no,       no,      no,      no},
    {"Exponent",     "1e2",                  100.0,          no,       no,      no,      no},
    {"SignedMax",    "9223372036854775807",  double(kI64Max), kI64Max, kI64Max, kI64Max, no},
    {"UnsignedMax",  "18446744073709551615", double(kU64Max), kU64Max, no,      no,      no},
    {"DigitsString", "\"7\"",                no,             no,       no,      no,      no},
    {"True",         "true",                 no,             no,       no,      no,      true},
    {"False",        "false",                no,             no,       no,      no,      false},
    {"Null",         "null",                 no,             no,       no,      no,      no},
};

INSTANTIATE_TEST_SUITE_P(Table, MemberValue, ::testing::ValuesIn(kValueCases),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// A member is missing when the key is absent, differs only in case ("K"), or the root is an array
// or a string rather than an object.
TEST(Member, AbsentOrOnANonObjectIsMissing) {
  for (const char* json : {R"({})", R"({"K": 1})", R"([1])", R"("k")"}) {
    simdjson::dom::parser p;
    JsonElement root = parse(p, json);
    EXPECT_FALSE(find_member(root, "k")) << json;
    EXPECT_EQ(require_value(root, "k").error(), Error::missing("k")) << json;
    EXPECT_EQ(require_str(root, "k").error(), Error::missing("k")) << json;
  }
  simdjson::dom::parser p;
  JsonElement root = parse(p, R"({"k": null, "s": 1})");
  EXPECT_TRUE(require_value(root, "k"));  // null is a value
  // A present member that is no string counts as missing for require_str, and optional_str gives
  // nothing for it.
  EXPECT_EQ(require_str(root, "s").error(), Error::missing("s"));
  EXPECT_FALSE(optional_str(root, "s"));
}

// The non-string elements 3 and null are skipped by both readers. The list keeps the four strings
// in array order with repeats; the set keeps each text once.
TEST(StringMembers, SetKeepsStringsOnceListKeepsOrderAndDuplicates) {
  simdjson::dom::parser p;
  JsonElement root = parse(p, R"({"k": ["y", "x", "y", 3, null, "x"]})");
  EXPECT_EQ(read_string_set(root, "k"), (StringSet{"x", "y"}));
  EXPECT_EQ(read_string_list(root, "k"), (std::vector<std::string>{"y", "x", "y", "x"}));
}

TEST(StringMembers, AnythingButAnArrayMemberIsEmpty) {
  // A string, null, an object, an absent key or an array root each give an empty result rather
  // than an error.
  for (const char* json : {R"({"k": "x"})", R"({"k": null})", R"({"k": {"a": "x"}})", R"({})", R"(["x"])"}) {
    simdjson::dom::parser p;
    EXPECT_TRUE(read_string_set(parse(p, json), "k").empty()) << json;
    // Parsing again on p invalidates the element read on the line above, which is no longer used
    // by then.
    EXPECT_TRUE(read_string_list(parse(p, json), "k").empty()) << json;
  }
}

}  // namespace
}  // namespace lum
