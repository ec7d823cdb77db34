// Line reader and the whole-text split rule, plus the real transcripts.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "event/reader.h"
#include "describe_event.h"

namespace lum {
namespace {

// Tests the per-line reader parse_line_into, the whole-text readers parse_transcript and
// read_transcript, the splitter split_at_line_ends and the parallel read_transcript_in_pieces,
// ending with the real transcript files of the source tree. A line that is blank, is not JSON, is
// not one object or passes the parser's limits is skipped without an error, while an object
// without "type" fails and ends the read at that line. The whole-text read cuts at line feeds and
// hands a trailing CR on to the line reader. The pieces reader must give the same events in the
// same order, or the same first error, as the whole read, even when its threads start in reverse.
const std::string kUser =
    R"({"type":"user","uuid":"u1","sessionId":"s","timestamp":"2025-01-02T03:04:05Z","message":{"content":"hi"}})";
const std::string kMode = R"({"type":"mode","sessionId":"s","mode":"plan"})";

// Maps events to their kind names so the order of appended events can be compared with a literal
// list.
std::vector<std::string> kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event_kind_name(kind_of(e)));
  return out;
}

TEST(LineReader, SkipsBlankInvalidAndNonObjectLines) {
  // Every one of these lines must return success and append nothing: parse failures, non-object
  // documents and lines past the parser's limits are skipped, not reported.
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
    // The error text is printed only when the reader wrongly reports a failure.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(events.empty());
  }
}

// Lines and other documents read with the same thread's parser: each one's elements stay valid
// while it lives, whichever is read while the other lives.
TEST(LineReader, ALineAndADocumentOnOneThreadLeaveEachOtherValid) {
  // type_of reads the "type" member through element indexing, and value() assumes it exists and is
  // a string.
  auto type_of = [](JsonElement e) { return std::string(e["type"].get_string().value()); };
  JsonDocument outer(R"({"type":"outer"})");
  ASSERT_TRUE(outer.ok());
  std::optional<JsonDocument> line;
  // The returned element points into the document kept in `line`, so `line` must outlive every use
  // of `obj` below.
  auto obj = read_json_object(kMode, Padding::None, line);
  ASSERT_TRUE(obj);
  {
    JsonDocument inner(R"({"type":"inner"})");
    ASSERT_TRUE(inner.ok());
    std::optional<JsonDocument> next_line;
    ASSERT_TRUE(read_json_object(kUser, Padding::None, next_line));
    EXPECT_EQ(type_of(inner.root()), "inner");
  }
  EXPECT_EQ(type_of(*obj), "mode");
  EXPECT_EQ(type_of(outer.root()), "outer");
}

TEST(LineReader, AppendsObjectsAndReportsEntryErrors) {
  std::vector<Event> events;
  ASSERT_TRUE(parse_line_into(kMode, events));
  // The leading space and tab and the trailing CR are JSON whitespace, so the line parses; kinds
  // shows events appended in call order, mode then user.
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

  // A missing type is an error, and the two earlier events remain, so a failing line appends
  // nothing.
  auto r = parse_line_into("{}", events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::missing("type"));
  EXPECT_EQ(events.size(), 2u);
}

TEST(LineReader, RefusesLinesOfFourGibibytesOrMore) {
  // A lazily backed mapping: only the first page is ever touched, since the line is refused unread.
  const std::size_t size = std::size_t{1} << 32;
  // MAP_NORESERVE lets 2^32 bytes of address space be mapped without committing memory; the test
  // is skipped where even that is refused.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
  std::memcpy(p, "{}", 2);
  std::vector<Event> events;
  auto r = parse_line_into(std::string_view(static_cast<const char*>(p), size), events);
  // The mapping is released before the assertions, since a failing ASSERT returns and would
  // otherwise leave it mapped.
  munmap(p, size);
  // A line of 2^32 bytes gives success and no events, even though its first two bytes are a valid
  // object.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(events.empty());
}

// Whole texts and the kinds they must give; CRLF lines read because the trailing CR is whitespace
// to the line parser, and a last line without a line feed is still read.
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

// The callback records each line before parsing it; the read stops at "{}", so the third line is
// never handed over.
TEST(WholeText, FirstErrorEndsTheRead) {
  std::vector<std::string> seen;
  auto r = read_transcript(kMode + "\n{}\n" + kMode + "\n",
                           [&](std::string_view line, Padding padding, std::vector<Event>& events) {
                             seen.emplace_back(line);
                             return parse_line_into(line, events, padding);
                           });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::missing("type"));
  EXPECT_EQ(seen, (std::vector<std::string>{kMode, "{}"}));
}

TEST(WholeText, HandsEveryLineToThePerLineReader) {
  std::vector<std::string> seen;
  // Every line is handed over, empty ones included, with its CR kept ("b\r"); no empty line
  // follows "c" because the text does not end with a line feed.
  auto r = read_transcript("a\n\nb\r\n\nc", [&](std::string_view line, Padding, std::vector<Event>&) {
    seen.emplace_back(line);
    return Result<Ok>(Ok{});
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b\r", "", "c"}));
}

// pieces is the number of parts asked for; parts are the expected texts, which together make up
// the whole input.
struct SplitCase {
  const char* name;
  std::string text;
  std::size_t pieces;
  std::vector<std::string> parts;
};

class SplitAtLineEnds : public ::testing::TestWithParam<SplitCase> {};

// A part ends only just after a line feed, so long lines or few lines give fewer parts:
// "abcdefgh\nx\n" is 11 bytes, its first line feed sits at offset 8, so four pieces become
// "abcdefgh\n" and "x\n", and empty text gives no part.
TEST_P(SplitAtLineEnds, CutsOnlyAfterLineFeeds) {
  std::vector<std::string> parts;
  for (std::string_view p : split_at_line_ends(GetParam().text, GetParam().pieces)) parts.emplace_back(p);
  EXPECT_EQ(parts, GetParam().parts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitAtLineEnds,
    ::testing::Values(SplitCase{"EmptyText", "", 3, {}},
                      SplitCase{"OnePiece", "a\nb\n", 1, {"a\nb\n"}},
                      SplitCase{"ThreeEqualLines", "a\nb\nc\n", 3, {"a\n", "b\n", "c\n"}},
                      SplitCase{"NoLineFeed", "abcdef", 3, {"abcdef"}},
                      SplitCase{"LastLineWithoutLineFeed", "ab\ncd", 2, {"ab\n", "cd"}},
                      SplitCase{"LongLineSwallowsCuts", "abcdefgh\nx\n", 4, {"abcdefgh\n", "x\n"}},
                      SplitCase{"MorePiecesThanLines", "a\nb\n", 16, {"a\n", "b\n"}},
                      SplitCase{"EmptyLinesStayWhole", "\n\n\n\n", 2, {"\n\n", "\n\n"}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// Runs the parts on threads of their own, started last part first, so that a join that followed
// the order of completion would show.
void on_threads_backwards(std::size_t n, const std::function<void(std::size_t)>& fn) {
  std::vector<std::thread> threads;
  // i runs from n-1 down to 0, so threads start with the last part; fn is captured by reference,
  // which holds because every thread is joined before the function returns.
  for (std::size_t i = n; i-- > 0;) threads.emplace_back([&fn, i] { fn(i); });
  for (auto& t : threads) t.join();
}

// The uuid and content carry i, so events from different lines describe differently.
std::string user_line(int i) {
  return R"({"type":"user","uuid":"u)" + std::to_string(i) +
         R"(","sessionId":"s","timestamp":"2025-01-02T03:04:05Z","message":{"content":"line )" +
         std::to_string(i) + R"("}})";
}

// A transcript of `lines` entries of several kinds, with blank, invalid and CRLF lines between.
std::string mixed_text(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    // The cycle of five gives a user line, a CRLF mode line, a progress entry of unknown kind, a
    // filler line and another user line; the filler is blank for odd i and "not json" for even i,
    // so i=3 is blank and i=8 is "not json".
    switch (i % 5) {
      case 0: text += user_line(i) + "\n"; break;
      case 1: text += kMode + "\r\n"; break;
      case 2: text += R"({"type":"progress","n":)" + std::to_string(i) + "}\n"; break;
      case 3: text += (i % 2 ? "\n" : "not json\n"); break;
      default: text += user_line(i) + "\n"; break;
    }
  }
  return text;
}

struct PiecesCase {
  const char* name;
  std::string text;
  std::size_t pieces;
};

class InPieces : public ::testing::TestWithParam<PiecesCase> {};

// The same events in the same order, or the same error, as reading the whole text.
TEST_P(InPieces, ReadsLikeTheWholeText) {
  const PiecesCase& c = GetParam();
  // Both reads use the same line reader, which passes on whatever padding the caller chooses for
  // each line.
  auto per_line = [](std::string_view line, Padding padding, std::vector<Event>& events) {
    return parse_line_into(line, events, padding);
  };
  auto whole = read_transcript(c.text, per_line);
  auto pieces = read_transcript_in_pieces(c.text, per_line, 0, c.pieces, on_threads_backwards);
  // Both reads must succeed or both fail; on failure the errors must be equal.
  ASSERT_EQ(whole.has_value(), pieces.has_value());
  if (!whole) {
    EXPECT_EQ(pieces.error(), whole.error());
    return;
  }
  std::vector<std::string> a, b;
  // Events are compared through their description text, in order, so a piece joined out of place
  // would show.
  for (const Event& e : *whole) a.push_back(testing::describe_event(e));
  for (const Event& e : *pieces) b.push_back(testing::describe_event(e));
  EXPECT_EQ(b, a);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InPieces,
    ::testing::Values(
        PiecesCase{"TwoPieces", mixed_text(200), 2},
        PiecesCase{"SevenPieces", mixed_text(200), 7},
        PiecesCase{"MorePiecesThanLines", mixed_text(9), 64},
        PiecesCase{"LastLineWithoutLineFeed", mixed_text(100) + kMode, 5},
        PiecesCase{"EmptyText", "", 4},
        // Two bad entries in different pieces: the error is that of the first, as for the whole text.
        PiecesCase{"FirstFailingLineDecides",
                   mixed_text(100) + "{}\n" + mixed_text(100) + R"({"type":"user","uuid":"z"})" + "\n" +
                       mixed_text(100),
                   6},
        PiecesCase{"FailureInTheLastPiece", mixed_text(300) + R"({"type":"user"})" + "\n", 4}),
    [](const ::testing::TestParamInfo<PiecesCase>& info) { return std::string(info.param.name); });

// A reader that throws on the line "boom" fails like the whole read: the throw when it comes first
// in line order, else the error before it.
TEST(InPiecesFailures, FirstFailureInLineOrderWinsOverAThrow) {
  // The reader throws for the line "boom" and parses every other line normally.
  auto per_line = [](std::string_view line, Padding padding, std::vector<Event>& events) {
    if (line == "boom") throw std::runtime_error("boom");
    return parse_line_into(line, events, padding);
  };
  // "boom" comes before "{}", so both the whole read and the eight-piece read must let the
  // exception escape.
  std::string throw_first = mixed_text(100) + "boom\n" + mixed_text(100) + "{}\n" + mixed_text(100);
  EXPECT_THROW(read_transcript(throw_first, per_line), std::runtime_error);
  EXPECT_THROW(read_transcript_in_pieces(throw_first, per_line, 0, 8, on_threads_backwards), std::runtime_error);

  // Here "{}" comes first, so the pieces read must report the missing-type error even though a
  // later piece throws.
  std::string error_first = mixed_text(100) + "{}\n" + mixed_text(100) + "boom\n" + mixed_text(100);
  auto whole = read_transcript(error_first, per_line);
  auto pieces = read_transcript_in_pieces(error_first, per_line, 0, 8, on_threads_backwards);
  ASSERT_FALSE(whole);
  ASSERT_FALSE(pieces);
  EXPECT_EQ(pieces.error(), whole.error());
}

TEST(WholeText, SizesTheEventListFromTheLength) {
  // The starting capacity grows with the text length: 0 and 2799 bytes give 1 and 2, and the step
  // to 3 lies exactly at 2800.
  EXPECT_EQ(initial_event_capacity(0), 1u);
  EXPECT_EQ(initial_event_capacity(2799), 2u);
  EXPECT_EQ(initial_event_capacity(2800), 3u);
  // A text of 2799 spaces is one blank line with no events, yet the list keeps at least capacity
  // 2, so it is reserved before any line is read.
  auto r = parse_transcript(std::string(2799, ' '));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_GE(r->capacity(), 2u);
}

// Lines parsed in place (followed by readable bytes of the same buffer) read exactly like lines parsed
// through a padded copy, whatever follows them.
TEST(WholeText, InPlaceParsingMatchesCopiedParsing) {
  // The tail of quotes and open brackets follows each line in the same buffer, so a parse reading
  // past the line's end would change its outcome.
  const std::string tail_garbage = std::string(100, '"') + "{[";
  const std::string lines[] = {kUser, kMode, R"({"type":"x","n":12345678901234567890})", "[1",
                               R"({"type":"mode","sessionId":"s","mode":"m"} )", "true", "123", "\"abc"};
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    std::string buffer = line + "\n" + tail_garbage;
    std::vector<Event> in_place, copied;
    // The view covers only the line's bytes; Padding::Readable states that more bytes of the
    // buffer follow, while the copied case uses Padding::None.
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
  // A three-million-character mode value makes each long line far larger than the short ones.
  const std::string long_mode = std::string(3'000'000, 'x');
  const std::string long_line = R"({"type":"mode","sessionId":"s","mode":")" + long_mode + R"("})";
  std::string text;
  // Each round is short, long, long, short; two rounds give 8 events, with the long mode at
  // positions 1 and 2 of each group of four.
  for (int i = 0; i < 2; ++i) text += kMode + "\n" + long_line + "\n" + long_line + "\n" + kMode + "\n";
  auto r = parse_transcript(text);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 8u);
  for (std::size_t i = 0; i < r->size(); ++i)
    EXPECT_EQ(std::get<ModeEvent>((*r)[i]).mode, i % 4 == 1 || i % 4 == 2 ? long_mode : "plan");
}

// Counts the JSON-object lines of a text independently of the readers: a plain parse of each line.
std::size_t count_object_lines(const std::string& text) {
  // A plain simdjson DOM parser serves as a reference apart from the readers; getline drops the
  // line feed but keeps any CR, which the parser treats as whitespace.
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
  // The path is a string-literal macro joined with the literal that follows it.
  const std::filesystem::path dir = LUMETRA_SOURCE_DIR "/tests/data/transcripts";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no transcripts at " << dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Only files ending in .jsonl are read; other entries in the directory are passed over.
    if (entry.path().extension() != ".jsonl") continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream f(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto r = parse_transcript(text);
    ASSERT_TRUE(r) << r.error().text;
    // Equal counts show that no object line of a real transcript is dropped or read twice.
    EXPECT_EQ(r->size(), count_object_lines(text));
    EXPECT_GT(r->size(), 0u);
    ++files;
  }
  // The directory must hold at least one transcript, so an empty directory fails instead of
  // passing with nothing checked.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace lum
