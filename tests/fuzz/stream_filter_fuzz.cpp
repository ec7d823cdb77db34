// libFuzzer target: the bytes before the first NUL as a stream filter specification, the bytes after it
// (if any) as one more transcript line. For a specification that reads, the filtered line reader keeps
// exactly the events of the plain reader that the filter does not drop, on fixed entries of every kind
// and on the fuzzed line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "parse/prefilter.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const char* const kLines[] = {
    R"({"type":"user","uuid":"u1","sessionId":"s","timestamp":"2026-01-01T00:00:00Z","entrypoint":"cli",)"
    R"("isMeta":true,"message":{"role":"user","content":"Thanks! [Request interrupted by user]"}})",
    R"({"type":"user","uuid":"u2","sessionId":"s","timestamp":"2026-01-01T00:00:00Z","message":{"role":"user",)"
    R"("content":[{"type":"text","text":"x xx\u00a0y"},{"type":"tool_result","tool_use_id":"t","content":"z"}]}})",
    R"({"type":"assistant","uuid":"a1","sessionId":"s","timestamp":"2026-01-01T00:00:00Z","isSidechain":true,)"
    R"("message":{"model":"m1","content":[{"type":"text","text":"DONE. \u03a3"},)"
    R"({"type":"tool_use","id":"t","name":"Bash","input":{}}]}})",
    R"({"type":"system","uuid":"s1","sessionId":"s","timestamp":"2026-01-01T00:00:00Z","subtype":"info",)"
    R"("content":"hello"})",
    R"({"type":"permission-mode","sessionId":"s","permissionMode":"plan"})",
    R"({"type":"progress","data":{}})",
};

void compare(std::string_view line, const lum::StreamFilter& filter) {
  std::vector<lum::Event> plain, filtered;
  auto p = lum::parse_line_filtered(line, plain, nullptr);
  auto f = lum::parse_line_filtered(line, filtered, &filter);
  check(bool(p) == bool(f));
  if (!p) {
    check(p.error() == f.error());
    return;
  }
  std::size_t kept = 0;
  for (const lum::Event& e : plain) kept += lum::filter_drops(filter, e) ? 0 : 1;
  check(filtered.size() == kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view spec = input.substr(0, nul);
  auto filter = lum::read_stream_filter(spec);
  if (!filter) {
    check(!filter.error().text.empty());
    return 0;
  }
  for (const char* line : kLines) compare(line, *filter);
  if (nul != std::string_view::npos) compare(input.substr(nul + 1), *filter);
  return 0;
}
