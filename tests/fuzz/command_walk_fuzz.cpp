// Fuzz target for the walk over bash syntax trees: any bytes as a command line. Every record's
// texts must lie inside the line, and every prefix must be a non-empty text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "command/prefixes.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto prefixes = lum::command::command_prefixes_worker(line);
  if (!prefixes) std::abort();
  for (const auto& p : *prefixes)
    if (p.empty()) std::abort();

  TSParser* parser = *lum::command::thread_bash_parser();
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree(
      ts_parser_parse_string(parser, nullptr, line.data(), static_cast<std::uint32_t>(size)),
      ts_tree_delete);
  if (!tree) return 0;
  std::vector<lum::command::CommandRecord> records;
  lum::command::collect_commands(ts_tree_root_node(tree.get()), line, records);
  for (const auto& r : records) {
    if (!inside(r.name, line)) std::abort();
    for (auto a : r.args)
      if (!inside(a, line)) std::abort();
  }
  return 0;
}
