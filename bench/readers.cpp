// Reading the real transcripts into records, against a plain simdjson DOM parse of the same lines.
// Prints MB/s of each way and its cost relative to the plain parse (best of several rounds).
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "event/reader.h"

namespace {

// This thread's CPU time: other work on a shared machine skews it less than the wall clock does.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<std::string> load(const std::filesystem::path& dir) {
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream f(entry.path(), std::ios::binary);
    texts.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  return texts;
}

// Splits like the readers do and hands each line with its padding to f.
template <class F>
void each_line(const std::string& text, F&& f) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
    const char* line_end = nl ? nl : end;
    f(std::string_view(p, std::size_t(line_end - p)), std::size_t(end - line_end) >= simdjson::SIMDJSON_PADDING);
    if (!nl) break;
    p = nl + 1;
  }
}

std::size_t sink = 0;

// Plain DOM parse of every line: in place where the buffer allows, like the readers.
void bare_parse(const std::vector<std::string>& texts) {
  static simdjson::dom::parser parser;
  for (const auto& t : texts) {
    each_line(t, [](std::string_view line, bool padded) {
      if (line.empty()) return;
      simdjson::dom::element e;
      if (parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), !padded).get(e) ==
              simdjson::SUCCESS &&
          e.is_object())
        ++sink;
    });
  }
}

// Plain DOM parse of every line through the parser's padded copy.
void bare_parse_copied(const std::vector<std::string>& texts) {
  static simdjson::dom::parser parser;
  for (const auto& t : texts) {
    each_line(t, [](std::string_view line, bool) {
      if (line.empty()) return;
      simdjson::dom::element e;
      if (parser.parse(line.data(), line.size(), true).get(e) == simdjson::SUCCESS && e.is_object()) ++sink;
    });
  }
}

void records(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    auto r = lum::parse_transcript(t);
    if (!r) {
      std::fprintf(stderr, "read failed: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    sink += r->size();
  }
}

void records_copied(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    auto r = lum::read_transcript(t, [](std::string_view line, lum::Padding, std::vector<lum::Event>& ev) {
      return lum::parse_line_into(line, ev, lum::Padding::None);
    });
    if (!r) std::exit(1);
    sink += r->size();
  }
}

using Way = void (*)(const std::vector<std::string>&);

// Runs the ways in turn, round after round, so that a change of machine load touches them alike, and
// keeps each way's best time.
std::vector<double> best_seconds(const std::vector<Way>& ways, const std::vector<std::string>& texts,
                                 int rounds) {
  std::vector<double> best(ways.size(), 1e30);
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t w = 0; w < ways.size(); ++w) {
      double t0 = cpu_seconds();
      ways[w](texts);
      best[w] = std::min(best[w], cpu_seconds() - t0);
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? argv[1] : LUMETRA_SOURCE_DIR "/../shared/data/transcripts";
  if (!std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "no transcripts at %s\n", dir.c_str());
    return 1;
  }
  auto texts = load(dir);
  double bytes = 0;
  for (const auto& t : texts) bytes += double(t.size());
  const int rounds = 60;
  if (argc > 2 && std::string_view(argv[2]) == "--profile-records") {  // a long run for a profiler
    for (int i = 0; i < 300; ++i) records(texts);
    return 0;
  }

  const char* names[] = {"plain DOM parse (baseline)", "plain DOM parse, every line copied",
                         "records (parse_transcript)", "records, every line copied"};
  std::vector<Way> ways = {bare_parse, bare_parse_copied, records, records_copied};
  for (Way w : ways) w(texts);  // warm the parsers' buffers
  auto best = best_seconds(ways, texts, rounds);
  std::printf("%zu files, %.1f MB, best of %d rounds, thread CPU time\n", texts.size(), bytes / 1e6, rounds);
  std::printf("%-40s %10s %8s\n", "way", "MB/s", "ratio");
  for (std::size_t i = 0; i < ways.size(); ++i)
    std::printf("%-40s %10.0f %8.2f\n", names[i], bytes / 1e6 / best[i], best[i] / best[0]);
  return sink == 0;
}
