// Line reader and the whole-text split rule, plus the real transcripts.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "event/reader.h"
#include "describe_event.h"

namespace lum {
namespace {

const std::string kUser =
    R"({"type":"user","uuid":"u1","sessionId":"s","timestamp":"2025-01-02T03:04:05Z","message":{"content":"hi"}})";
const std::string kMode = R"({"type":"mode","sessionId":"s","mode":"plan"})";

std::vector<std::string> kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event_kind_name(kind_of(e)));
  return out;
}

TEST(LineReader, SkipsBlankInvalidAndNonObjectLines) {
  const std::pair<const char*, std::string> skipped[] = {
      {"empty", ""},
      {"ASCII blank bytes", " \t\f\r\n  "},
      {"array", "[1,2]"},
      {"null", "null"},
      {"number", "12"},
      {"string", R"("text")"},
      {"unterminated object", R"({"type":"user")"},
      {"object then text", R"({"type":"mode"} x)"},
      {"two objects", "{}{}"},
      {"vertical tab is not JSON whitespace", "\v{}"},
      {"no-break space is not JSON whitespace", "\xC2\xA0{}"},
      {"number out of double range", R"({"type":"mode","sessionId":"s","mode":"m","n":1e400})"},
      {"invalid UTF-8", "{\"type\":\"\xFF\"}"},
      {"control character in a string", "{\"type\":\"a\x01\"}"},
      {"too deep", std::string(2000, '[') + std::string(2000, ']')},
  };
  for (const auto& [name, line] : skipped) {
    SCOPED_TRACE(name);
    std::vector<Event> events;
    auto r = parse_line_into(line, events);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(events.empty());
  }
}

TEST(LineReader, AppendsObjectsAndReportsEntryErrors) {
  std::vector<Event> events;
  ASSERT_TRUE(parse_line_into(kMode, events));
  ASSERT_TRUE(parse_line_into(" \t" + kUser + "\r", events));  // JSON whitespace around the value
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"mode", "user"}));

  // Integers beyond 64 bits are floating values, not a reason to skip the line.
  for (const char* n : {"18446744073709551616", "-9223372036854775809", "[1, 123456789012345678901234567890]"}) {
    SCOPED_TRACE(n);
    std::vector<Event> more;
    ASSERT_TRUE(parse_line_into(std::string(R"({"type":"x","n":)") + n + R"(,"s":"99999999999999999999"})", more));
    ASSERT_EQ(more.size(), 1u);
    const auto& raw = std::get<OtherEvent>(more[0]).raw;
    EXPECT_EQ(raw.root().find_string("s"), std::optional<std::string_view>("99999999999999999999"));
    EXPECT_NE(raw.root().find("n")->type(), JsonType::Uint64);
  }

  auto r = parse_line_into("{}", events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ParseError::missing("type"));
  EXPECT_EQ(events.size(), 2u);
}

TEST(LineReader, RefusesLinesOfFourGibibytesOrMore) {
  // A lazily backed mapping: only the first page is ever touched, since the line is refused unread.
  const std::size_t size = std::size_t{1} << 32;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
  std::memcpy(p, "{}", 2);
  std::vector<Event> events;
  auto r = parse_line_into(std::string_view(static_cast<const char*>(p), size), events);
  munmap(p, size);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(events.empty());
}

TEST(WholeText, SplitsAtLineFeeds) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> kinds;
  } cases[] = {
      {"empty text", "", {}},
      {"two empty lines", "\n\n", {}},
      {"last line without a line feed", kMode + "\n" + kUser, {"mode", "user"}},
      {"CRLF lines", kMode + "\r\n" + kUser + "\r\n", {"mode", "user"}},
      {"blank, invalid and non-object lines between", "\n \t\n[1]\n" + kMode + "\nnot json\n" + kMode + "\n\n",
       {"mode", "mode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_transcript(c.text);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(kinds(*r), c.kinds);
  }
}

TEST(WholeText, FirstErrorEndsTheRead) {
  std::vector<std::string> seen;
  auto r = read_transcript(kMode + "\n{}\n" + kMode + "\n",
                           [&](std::string_view line, Padding padding, std::vector<Event>& events) {
                             seen.emplace_back(line);
                             return parse_line_into(line, events, padding);
                           });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ParseError::missing("type"));
  EXPECT_EQ(seen, (std::vector<std::string>{kMode, "{}"}));
}

TEST(WholeText, HandsEveryLineToThePerLineReader) {
  std::vector<std::string> seen;
  auto r = read_transcript("a\n\nb\r\n\nc", [&](std::string_view line, Padding, std::vector<Event>&) {
    seen.emplace_back(line);
    return ParseResult<Ok>(Ok{});
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b\r", "", "c"}));
}

TEST(WholeText, SizesTheEventListFromTheLength) {
  EXPECT_EQ(initial_event_capacity(0), 1u);
  EXPECT_EQ(initial_event_capacity(2799), 2u);
  EXPECT_EQ(initial_event_capacity(2800), 3u);
  auto r = parse_transcript(std::string(2799, ' '));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_GE(r->capacity(), 2u);
}

// Lines parsed in place (followed by readable bytes of the same buffer) read exactly like lines parsed
// through a padded copy, whatever follows them.
TEST(WholeText, InPlaceParsingMatchesCopiedParsing) {
  const std::string tail_garbage = std::string(100, '"') + "{[";
  const std::string lines[] = {kUser, kMode, R"({"type":"x","n":12345678901234567890})", "[1",
                               R"({"type":"mode","sessionId":"s","mode":"m"} )", "true", "123", "\"abc"};
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    std::string buffer = line + "\n" + tail_garbage;
    std::vector<Event> in_place, copied;
    auto a = parse_line_into(std::string_view(buffer.data(), line.size()), in_place, Padding::Readable);
    auto b = parse_line_into(line, copied, Padding::None);
    ASSERT_EQ(bool(a), bool(b));
    ASSERT_EQ(in_place.size(), copied.size());
    for (std::size_t i = 0; i < in_place.size(); ++i)
      EXPECT_EQ(testing::describe_event(in_place[i]), testing::describe_event(copied[i]));
  }
}

// Lines longer than the parser's kept room, between short ones: every line reads, whichever parser
// state it meets.
TEST(WholeText, ReadsLongLinesBetweenShortOnes) {
  const std::string long_mode = std::string(3'000'000, 'x');
  const std::string long_line = R"({"type":"mode","sessionId":"s","mode":")" + long_mode + R"("})";
  std::string text;
  for (int i = 0; i < 2; ++i) text += kMode + "\n" + long_line + "\n" + long_line + "\n" + kMode + "\n";
  auto r = parse_transcript(text);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 8u);
  for (std::size_t i = 0; i < r->size(); ++i)
    EXPECT_EQ(std::get<ModeEvent>((*r)[i]).mode, i % 4 == 1 || i % 4 == 2 ? long_mode : "plan");
}

// Counts the JSON-object lines of a text independently of the readers: a plain parse of each line.
std::size_t count_object_lines(const std::string& text) {
  simdjson::dom::parser parser;
  std::size_t n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    simdjson::dom::element e;
    if (parser.parse(line).get(e) == simdjson::SUCCESS && e.is_object()) ++n;
  }
  return n;
}

TEST(RealTranscripts, EveryFileReadsAndKeepsEveryObjectLine) {
  const std::filesystem::path dir = LUMETRA_SOURCE_DIR "/../shared/data/transcripts";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no transcripts at " << dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".jsonl") continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream f(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto r = parse_transcript(text);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->size(), count_object_lines(text));
    EXPECT_GT(r->size(), 0u);
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace lum
