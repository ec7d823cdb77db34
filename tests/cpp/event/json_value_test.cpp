// The owned JSON value: copies of parsed values, member order, lookups, walks, copies and moves.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "event/json_value.h"

namespace lum {
namespace {

// Checks JsonValue, an owned copy of a parsed JSON document, against the text of its input. parse
// gives an optional value, and to_json writes it back, with members kept in document order and
// repeated keys kept. walk rebuilds a compact text only through the JsonRef views (type, getters,
// size, for_each_element, for_each_member), so view reads are checked apart from to_json. Further
// tests cover rejected text, find and find_string on objects, the null default, copies and moves,
// many values alive at once, and deep and wide documents. parsed records a failed parse against
// the input text and returns a null value so the test goes on.
JsonValue parsed(const std::string& text) {
  std::optional<JsonValue> v = JsonValue::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : JsonValue();
}

// Compact text of a walk through the public views, written independently of to_json.
std::string walk(JsonRef r) {
  // Each kind becomes a tag letter followed by its contents, and a container gives its size and
  // ends each child with a semicolon, so [true,false] walks to A2[T;F;].
  switch (r.type()) {
    case JsonType::Null: return "N";
    case JsonType::True: return "T";
    case JsonType::False: return "F";
    case JsonType::Int64: return "i" + std::to_string(r.get_int64());
    case JsonType::Uint64: return "u" + std::to_string(r.get_uint64());
    // std::to_string prints a double with six decimals, which is why the table expects d1.500000
    // rather than the input's spelling.
    case JsonType::Double: return "d" + std::to_string(r.get_double());
    case JsonType::String: return "s<" + std::string(r.get_string()) + ">";
    case JsonType::Array: {
      std::string out = "A" + std::to_string(r.size()) + "[";
      r.for_each_element([&](JsonRef c) { out += walk(c) + ";"; });
      return out + "]";
    }
    case JsonType::Object: {
      std::string out = "O" + std::to_string(r.size()) + "{";
      r.for_each_member([&](std::string_view k, JsonRef v) { out += std::string(k) + "=" + walk(v) + ";"; });
      return out + "}";
    }
  }
  // Reached only if type() returns a value outside the enumerators listed in the switch.
  return "?";
}

// input is the text handed to parse, json the wanted to_json output and walked the wanted result
// of walk on the root.
struct Case {
  const char* name;
  std::string input;
  std::string json;  // to_json
  std::string walked;
};

TEST(JsonValue, CopiesEveryKindInDocumentOrder) {
  // "2e0" comes back as "2.0", so to_json writes doubles in its own form; 18446744073709551615
  // does not fit Int64 and reads as Uint64, while the signed minimum stays Int64; the NUL case
  // passes the length 11 because a literal read up to its first NUL would be cut at "A1[s<a".
  const Case cases[] = {
      {"null", "null", "null", "N"},
      {"booleans", "[true,false]", "[true,false]", "A2[T;F;]"},
      {"signed", "-9223372036854775808", "-9223372036854775808", "i-9223372036854775808"},
      {"unsigned beyond signed", "18446744073709551615", "18446744073709551615", "u18446744073709551615"},
      {"double", "[1.5,2e0]", "[1.5,2.0]", "A2[d1.500000;d2.000000;]"},
      {"empty string", R"("")", R"("")", "s<>"},
      {"escapes", R"("a\"b\\c\n\u0001é")", R"("a\"b\\c\n\u0001é")", "s<a\"b\\c\n\x01é>"},
      {"empty containers", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})", "O2{a=A0[];b=O0{};}"},
      {"members keep their order", R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})", "O3{z=i1;a=i2;m=i3;}"},
      {"repeated key kept twice", R"({"k":1,"k":2})", R"({"k":1,"k":2})", "O2{k=i1;k=i2;}"},
      {"nesting then siblings", R"([[1,[2,{"x":[3]}]],{"y":"s"},4])", R"([[1,[2,{"x":[3]}]],{"y":"s"},4])",
       "A3[A2[i1;A2[i2;O1{x=A1[i3;];};];];O1{y=s<s>;};i4;]"},
      {"long strings", R"({"kkkkkkkkkkkkkkkkkkkkkkkkk":"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"})",
       R"({"kkkkkkkkkkkkkkkkkkkkkkkkk":"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"})",
       "O1{kkkkkkkkkkkkkkkkkkkkkkkkk=s<vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv>;}"},
      {"string with NUL", R"(["a\u0000b"])", R"(["a\u0000b"])", std::string("A1[s<a\0b>;]", 11)},
  };
  // Both checks run on each case and tag a failure with the case name, so one bad case does not
  // hide the rest.
  for (const Case& c : cases) {
    JsonValue v = parsed(c.input);
    EXPECT_EQ(v.to_json(), c.json) << c.name;
    EXPECT_EQ(walk(v.root()), c.walked) << c.name;
  }
}

// Each text must be refused: empty input, an unclosed object, a trailing comma, two documents, a
// partial literal and a string holding the byte 0xFF, which is never valid UTF-8.
TEST(JsonValue, RefusesTextThatIsNotOneDocument) {
  for (const char* text : {"", "{", "[1,]", "{} {}", "tru", "\"\xFF\""}) {
    EXPECT_FALSE(JsonValue::parse(text).has_value()) << text;
  }
}

// find returns the first member when a key repeats (k gives 1) and matches keys case by case; on
// an array or a string it finds nothing, and find_string gives a value only when the member is
// itself a string, so null and object members give none.
TEST(JsonValue, FindsTheFirstMemberOfAKeyOnObjectsOnly) {
  JsonValue v = parsed(R"({"a":{"b":[1,2]},"s":"text","k":1,"k":2,"n":null})");
  JsonRef r = v.root();
  ASSERT_TRUE(r.find("k").has_value());
  EXPECT_EQ(r.find("k")->get_int64(), 1);
  EXPECT_EQ(walk(*r.find("a")), "O1{b=A2[i1;i2;];}");
  EXPECT_EQ(r.find("a")->find("b")->size(), 2u);
  EXPECT_FALSE(r.find("missing").has_value());
  EXPECT_FALSE(r.find("K").has_value());
  EXPECT_EQ(r.find_string("s"), std::optional<std::string_view>("text"));
  EXPECT_FALSE(r.find_string("n").has_value());
  EXPECT_FALSE(r.find_string("a").has_value());
  EXPECT_FALSE(r.find("a")->find("b")->find("0").has_value());  // an array has no members
  EXPECT_FALSE(r.find("s")->find("text").has_value());
  EXPECT_EQ(r.find("s")->size(), 0u);
}

// A default-constructed value is null, with size 0, no members and the text "null".
TEST(JsonValue, DefaultIsNull) {
  JsonValue v;
  EXPECT_TRUE(v.root().is_null());
  EXPECT_EQ(v.root().size(), 0u);
  EXPECT_FALSE(v.root().find("a").has_value());
  EXPECT_EQ(v.to_json(), "null");
}

// Copy construction, copy assignment over another value and self-assignment must each leave the
// full text intact; the long string member is there so a string too long to fit inline is copied
// too.
TEST(JsonValue, CopiesAndMovesOwnTheirValue) {
  const std::string text = R"({"a":["x",{"b":1.25}],"c":"a text longer than a short string"})";
  JsonValue original = parsed(text);
  JsonValue copy(original);
  EXPECT_EQ(copy.to_json(), text);
  JsonValue assigned = parsed("[1]");
  assigned = copy;
  EXPECT_EQ(assigned.to_json(), text);
  const JsonValue& same = assigned;
  assigned = same;  // self-assignment keeps the value
  EXPECT_EQ(assigned.to_json(), text);

  JsonValue moved(std::move(original));
  EXPECT_EQ(moved.to_json(), text);
  // The move leaves the source readable and null, which the test relies on.
  EXPECT_TRUE(original.root().is_null());  // NOLINT(bugprone-use-after-move): a moved-from value is null
  JsonValue target = parsed("2");
  target = std::move(moved);
  EXPECT_EQ(target.to_json(), text);

  // Values built later on the same thread leave earlier ones untouched.
  std::vector<JsonValue> many;
  // Fifty values whose strings grow from 0 to 49 characters are built one after another, then all
  // checked, so a later parse must not reuse storage an earlier value still reads.
  for (int i = 0; i < 50; ++i) many.push_back(parsed("{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(i, 'x') + "\"}"));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(many[i].to_json(), "{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(i, 'x') + "\"}");
}

// Five hundred nested arrays must parse and round-trip unchanged.
TEST(JsonValue, DeepAndWideValues) {
  std::string deep;
  for (int i = 0; i < 500; ++i) deep += "[";
  deep += "7";
  for (int i = 0; i < 500; ++i) deep += "]";
  EXPECT_EQ(parsed(deep).to_json(), deep);

  std::string wide = "{";
  // The ternary puts a comma before every key except the first; each member k<i> holds a
  // one-element array [i].
  for (int i = 0; i < 5000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  wide += "}";
  JsonValue v = parsed(wide);
  EXPECT_EQ(v.to_json(), wide);
  EXPECT_EQ(v.root().size(), 5000u);
  // first_child of the last member's array yields its single element, 4999.
  EXPECT_EQ(v.root().find("k4999")->first_child().get_int64(), 4999);
}

}  // namespace
}  // namespace lum
