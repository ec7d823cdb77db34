// From simple commands to prefixes, the per-thread bash parser and the per-line step.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "base/decimal.h"
#include "base/fork_exclusion.h"
#include "base/immortal.h"
#include "base/thread_state.h"
#include "command/parser_memory.h"
#include "command/prefixes.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace lum::command {

namespace {

// Words that are peeled off the front of a command.
constexpr std::array<std::string_view, 10> kWrapperCommands = {
    "env", "sudo", "time", "nice", "doas", "exec", "nohup", "xargs", "timeout", "command"};

// Tools whose prefix takes the next word that is not an option.
constexpr std::array<std::string_view, 18> kSubcommandTools = {
    "gh",  "uv",   "jj",   "go",   "git",   "uvx",    "npx",    "npm",     "pip",
    "aws", "pnpm", "yarn", "brew", "cargo", "docker", "gcloud", "kubectl", "terraform"};

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Bash grammar versions this build can read.
constexpr std::uint32_t kMinLanguageVersion = 13;
constexpr std::uint32_t kMaxLanguageVersion = 15;

// Limits for the assignment pattern; far above what "^\w+=" needs on any word.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

struct AssignmentRegex {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
};

// The pattern, compiled; null when it cannot be (for want of memory).
AssignmentRegex* build_assignment_regex() {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The Unicode word class spelled out: PCRE2's \w (letters, numbers, "_") leaves out combining marks,
  // connector punctuation other than "_" and the joiners, and takes in numbers such as "²".
  static constexpr char kPattern[] = "^[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]+=";
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (!code) return nullptr;
  // Without JIT the interpreter is used. The compile and the free below run through excluding_fork
  // (base/fork_exclusion.h).
  excluding_fork([&] { pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); });
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  auto* re = context ? new (std::nothrow) AssignmentRegex{code, context} : nullptr;
  if (!re) {
    pcre2_match_context_free(context);
    excluding_fork([&] { pcre2_code_free(code); });
    return nullptr;
  }
  pcre2_set_match_limit(context, kMatchLimit);
  pcre2_set_depth_limit(context, kDepthLimit);
  return re;
}

struct FreeAssignmentRegex {
  void operator()(AssignmentRegex* re) const {
    pcre2_match_context_free(re->context);
    excluding_fork([&] { pcre2_code_free(re->code); });
    delete re;
  }
};

// Built on first use and kept for the process (publish_first: never destroyed, so that a pool thread
// may still use it while the process exits, and no lock); shared read-only by every thread. A build
// that fails is tried again by the next line. Null when it cannot be built.
const AssignmentRegex* assignment_regex() {
  static constinit std::atomic<AssignmentRegex*> published{nullptr};
  if (AssignmentRegex* re = published.load(std::memory_order_acquire)) return re;
  return publish_first(published, std::unique_ptr<AssignmentRegex, FreeAssignmentRegex>(build_assignment_regex()));
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// The calling thread's bash parser; deleted when the thread exits.
struct ThreadParser {
  TSParser* parser = nullptr;
  ~ThreadParser() { drop_thread_bash_parser(); }
  void drop_thread_bash_parser() {
    if (parser) ts_parser_delete(parser);
    parser = nullptr;
  }
};

thread_local ThreadParser t_parser;
// The match data of the assignment test; made on first use.
thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> t_assignment_data;
[[maybe_unused]] const bool t_command_primed = register_thread_primer([]() noexcept {
  touch_thread_local(t_parser);
  touch_thread_local(t_assignment_data);
});

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// The whole line is one buffer; the runtime reads it from any offset.
struct StringInput {
  const char* data;
  std::uint32_t length;
};

const char* read_string(void* payload, std::uint32_t byte, TSPoint, std::uint32_t* bytes_read) {
  const auto* s = static_cast<const StringInput*>(payload);
  if (byte >= s->length) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = s->length - byte;
  return s->data + byte;
}

// Asked by the runtime every hundred parse steps; the payload is the line's cancel flag or null.
bool give_up_parse(TSParseState* state) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(state->payload);
  return parser_memory_failed() || (cancel && cancel->load(std::memory_order_relaxed));
}

// A word that is dropped after a wrapper: an option, a number or an assignment.
bool peeled_after_wrapper(std::string_view w) {
  return (!w.empty() && w.front() == '-') || all_ascii_digits(w) || is_assignment(w);
}

}  // namespace

Result<Ok> init_assignment_regex() {
  if (!assignment_regex()) return internal_failure("assignment regex");
  return Ok{};
}

bool is_assignment(std::string_view word) {
  // "^\w+=" needs an "=" after at least one character; most words have none.
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const AssignmentRegex* re = assignment_regex();
  if (!re) return false;
  auto& data = t_assignment_data;
  if (!data) data.reset(pcre2_match_data_create_from_pattern(re->code, nullptr));
  if (!data) return false;
  int rc = pcre2_match(re->code, reinterpret_cast<PCRE2_SPTR>(word.data()), word.size(), 0, 0,
                       data.get(), re->context);
  return rc > 0;
}

std::optional<std::string> command_prefix(const CommandRecord& record) {
  if (record.name.empty()) return std::nullopt;
  const std::size_t count = 1 + record.args.size();
  auto word = [&](std::size_t i) { return i == 0 ? record.name : record.args[i - 1]; };
  std::size_t i = 0;
  for (;;) {
    std::string_view head = word(i);
    if (head.empty()) return std::nullopt;
    if (in_table(kWrapperCommands, head)) {
      ++i;
      while (i < count && peeled_after_wrapper(word(i))) ++i;
      if (i >= count) return std::nullopt;
      continue;
    }
    if (in_table(kSubcommandTools, head)) {
      for (std::size_t k = i + 1; k < count; ++k) {
        std::string_view w = word(k);
        if (!w.empty() && w.front() == '-') continue;
        if (w.empty()) break;
        std::string prefix;
        prefix.reserve(head.size() + 1 + w.size());
        prefix.append(head).append(1, ' ').append(w);
        return prefix;
      }
    }
    return std::string(head);
  }
}

Result<TSParser*> thread_bash_parser() {
  if (t_parser.parser) return t_parser.parser;
  if (!use_parser_memory()) return internal_failure(allocation_failure_text());
  const TSLanguage* lang = tree_sitter_bash();
  std::uint32_t version = lang ? ts_language_abi_version(lang) : 0;
  if (version < kMinLanguageVersion || version > kMaxLanguageVersion)
    return internal_failure("load bash grammar");
  clear_parser_memory_failure();
  TSParser* parser = ts_parser_new();
  if (!parser) return internal_failure("load bash grammar");
  if (!ts_parser_set_language(parser, lang)) {
    ts_parser_delete(parser);
    return internal_failure("load bash grammar");
  }
  if (parser_memory_failed()) {
    ts_parser_delete(parser);
    clear_parser_memory_failure();
    return internal_failure(allocation_failure_text());
  }
  t_parser.parser = parser;
  return parser;
}

Result<std::vector<std::string>> command_prefixes_worker(std::string_view line, const std::atomic<bool>* cancel) {
  LUM_TRY(init_assignment_regex());
  LUM_TRY_BIND(parser, thread_bash_parser());
  std::vector<std::string> prefixes;
  // Byte offsets of the runtime are 32-bit: a longer line cannot be parsed into a tree.
  if (line.size() > std::numeric_limits<std::uint32_t>::max()) return prefixes;
  // Whatever ends the line (an exception included), a parser that took memory from the reserve
  // is not used again: its buffers may hold reserve blocks, and the reserve comes back whole only
  // when they are freed.
  clear_parser_memory_failure();
  // A long line gets room of its own for the runtime's memory; it lives until the parser that may
  // hold its blocks is dropped (below).
  LineRoom room(line.size());
  if (!room.ok()) return internal_failure(allocation_failure_text());
  struct DropAfterFailure {
    ~DropAfterFailure() {
      if (!parser_memory_failed()) return;
      t_parser.drop_thread_bash_parser();
      clear_parser_memory_failure();
    }
  } drop_after_failure;
  std::vector<CommandRecord> records;
  {
    StringInput text{line.data(), static_cast<std::uint32_t>(line.size())};
    TSInput input{&text, &read_string, TSInputEncodingUTF8, nullptr};
    TSParseOptions options{const_cast<std::atomic<bool>*>(cancel), &give_up_parse};
    std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_with_options(parser, nullptr, input, options));
    if (!tree) {
      // Given up: the parser would resume this line on its next parse unless it starts afresh.
      if (!parser_memory_failed()) ts_parser_reset(parser);
    } else if (!(cancel && cancel->load(std::memory_order_relaxed))) {
      collect_commands(ts_tree_root_node(tree.get()), line, records);
    }
  }
  if (parser_memory_failed()) return internal_failure(allocation_failure_text());
  prefixes.reserve(records.size());
  for (const CommandRecord& r : records)
    if (auto p = command_prefix(r)) prefixes.push_back(std::move(*p));
  return prefixes;
}

bool is_long_line(std::string_view line) { return line.size() > LineRoom::kReserveLineBytes; }

bool parse_on_caller(const std::vector<std::string>& lines) {
  constexpr std::size_t kMaxLines = 4;
  constexpr std::size_t kMaxBytes = 1024;
  if (lines.size() > kMaxLines) return false;
  std::size_t bytes = 0;
  for (const std::string& line : lines) bytes += line.size();
  return bytes <= kMaxBytes;
}

}  // namespace lum::command
