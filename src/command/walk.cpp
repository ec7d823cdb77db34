// The walk over a bash syntax tree that collects its simple commands.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/immortal.h"
#include "command/parser_memory.h"
#include "command/prefixes.h"

extern "C" const TSLanguage* tree_sitter_bash(void);

namespace lum::command {

namespace {

// What the walk does with a node, by its kind name.
enum class Kind : std::uint8_t {
  Other,
  Program,
  List,
  Pipeline,
  Command,
  CommandName,
  Argument,  // word, number, expansion, concatenation, simple_expansion
  Quoted,    // string, raw_string: arguments that lose their quotes
  RedirectedStatement,
  FileRedirect,
};

// Separator bits, for both kind names and node texts.
constexpr std::uint8_t kSemicolon = 1, kAndAnd = 2, kOrOr = 4, kPipe = 8, kAmp = 16;

std::uint8_t separator_bits(std::string_view s) {
  if (s == ";") return kSemicolon;
  if (s == "&&") return kAndAnd;
  if (s == "||") return kOrOr;
  if (s == "|") return kPipe;
  if (s == "&") return kAmp;
  return 0;
}

std::uint8_t table_bits(SeparatorTable t) {
  switch (t) {
    case SeparatorTable::Program: return kSemicolon;
    case SeparatorTable::List: return kSemicolon | kAndAnd | kOrOr | kPipe | kAmp;
    case SeparatorTable::Pipeline: return kPipe;
  }
  return 0;
}

Kind kind_of_name(std::string_view s) {
  if (s == "program") return Kind::Program;
  if (s == "list") return Kind::List;
  if (s == "pipeline") return Kind::Pipeline;
  if (s == "command") return Kind::Command;
  if (s == "command_name") return Kind::CommandName;
  if (s == "word" || s == "number" || s == "expansion" || s == "concatenation" ||
      s == "simple_expansion")
    return Kind::Argument;
  if (s == "string" || s == "raw_string") return Kind::Quoted;
  if (s == "redirected_statement") return Kind::RedirectedStatement;
  if (s == "file_redirect") return Kind::FileRedirect;
  return Kind::Other;
}

// Kind and separator bits of every symbol of the bash grammar, computed once from the symbol
// names, so that the walk compares small integers instead of names.
struct SymbolTable {
  std::vector<Kind> kinds;
  std::vector<std::uint8_t> separators;

  SymbolTable() {
    const TSLanguage* lang = tree_sitter_bash();
    std::uint32_t n = ts_language_symbol_count(lang);
    kinds.resize(n, Kind::Other);
    separators.resize(n, 0);
    for (std::uint32_t s = 0; s < n; ++s) {
      const char* name = ts_language_symbol_name(lang, static_cast<TSSymbol>(s));
      if (!name) continue;
      kinds[s] = kind_of_name(name);
      separators[s] = separator_bits(name);
    }
  }
};

// Built on first use and never destroyed (publish_first): pool threads may still be walking a tree
// while the process runs its exit handlers (a daemon Python thread inside command_prefixes when the
// interpreter ends).
const SymbolTable& symbols() {
  static constinit std::atomic<const SymbolTable*> published{nullptr};
  if (const SymbolTable* table = published.load(std::memory_order_acquire)) return *table;
  return *publish_first(published, std::make_unique<const SymbolTable>());
}

struct NodeInfo {
  Kind kind;
  std::uint8_t separator;  // separator bits of the kind name
};

NodeInfo info_of(TSNode node) {
  const SymbolTable& t = symbols();
  TSSymbol s = ts_node_symbol(node);
  if (s < t.kinds.size()) return {t.kinds[s], t.separators[s]};
  // Symbols outside the table (the error symbol and any other built-in) go by their name.
  const char* name = ts_node_type(node);
  if (!name) return {Kind::Other, 0};
  return {kind_of_name(name), separator_bits(name)};
}

std::string_view raw_text(TSNode node, std::string_view text) {
  std::uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  if (start > end || end > text.size()) return {};
  return text.substr(start, end - start);
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  while (p < e) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    unsigned min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, c &= 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(e - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

std::string_view checked_text(TSNode node, std::string_view text) {
  std::string_view s = raw_text(node, text);
  return valid_utf8(s) ? s : std::string_view{};
}

std::string_view unquoted(std::string_view s) {
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\''))
    return s.substr(1, s.size() - 2);
  return s;
}

// Whether a child is left out when the children of a node with separator bits `table` are walked:
// its kind name or else its text is one of the separators.
bool is_separator(TSNode child, std::uint8_t kind_bits, std::uint8_t table, std::string_view text) {
  if (kind_bits & table) return true;
  std::string_view s = raw_text(child, text);
  return s.size() <= 2 && (separator_bits(s) & table);
}

// How the children of a node being walked are filtered.
struct Frame {
  std::uint8_t separators;  // separator bits to leave out
  bool skip_file_redirects;
};

// A tree cursor that is deleted however the walk ends.
struct Cursor {
  TSTreeCursor c;
  explicit Cursor(TSNode node) : c(ts_tree_cursor_new(node)) {}
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor() { ts_tree_cursor_delete(&c); }
};

// The record of a "command" node; the cursor stands on it and is back on it afterwards.
CommandRecord read_command(TSTreeCursor* cursor, std::string_view text) {
  CommandRecord rec;
  if (!ts_tree_cursor_goto_first_child(cursor)) return rec;
  do {
    TSNode child = ts_tree_cursor_current_node(cursor);
    Kind k = info_of(child).kind;
    if (k == Kind::CommandName) {
      rec.name = checked_text(child, text);
    } else if (k == Kind::Argument || k == Kind::Quoted) {
      std::string_view s = checked_text(child, text);
      if (k == Kind::Quoted) s = unquoted(s);
      if (rec.name.empty())
        rec.name = s;
      else
        rec.args.push_back(s);
    }
  } while (ts_tree_cursor_goto_next_sibling(cursor));
  ts_tree_cursor_goto_parent(cursor);
  return rec;
}

}  // namespace

std::string_view node_text(TSNode node, std::string_view text) {
  std::string_view s = checked_text(node, text);
  Kind k = info_of(node).kind;
  return k == Kind::Quoted ? unquoted(s) : s;
}

void collect_commands(TSNode node, std::string_view text, std::vector<CommandRecord>& out) {
  if (ts_node_is_null(node)) return;
  // A tree cursor keeps an array of every node from its start down to where it stands, grown by
  // the runtime's allocator: down a tree nested a million deep that is one request of tens of
  // megabytes. So the walk goes down with a chain of cursors, each at most kCursorDepth levels
  // deep, starting where the one before it stands; their list grows here, where running out of
  // memory is an exception.
  constexpr std::size_t kCursorDepth = 1024;
  struct Cursors {
    std::vector<TSTreeCursor> chain;
    std::vector<std::size_t> starts;  // the number of frames when each cursor began
    ~Cursors() {
      for (TSTreeCursor& c : chain) ts_tree_cursor_delete(&c);
    }
    void push(TSNode at, std::size_t frames) {
      starts.push_back(frames);
      chain.emplace_back();  // an empty cursor, which deleting leaves alone, until it is made
      chain.back() = ts_tree_cursor_new(at);
    }
    void pop() {
      ts_tree_cursor_delete(&chain.back());
      chain.pop_back();
      starts.pop_back();
    }
  } cursors;
  cursors.push(node, 0);
  // One frame per node whose children are being walked, from `node` down to the cursor's parent.
  std::vector<Frame> frames;
  for (;;) {
    if (parser_memory_failed()) return;
    TSTreeCursor* cursor = &cursors.chain.back();
    TSNode current = ts_tree_cursor_current_node(cursor);
    NodeInfo info = info_of(current);
    bool skipped = false;
    if (!frames.empty()) {
      const Frame& parent = frames.back();
      skipped = (parent.separators && is_separator(current, info.separator, parent.separators, text)) ||
                (parent.skip_file_redirects && info.kind == Kind::FileRedirect);
    }
    bool descend = false;
    Frame frame{0, false};
    if (!skipped) {
      switch (info.kind) {
        case Kind::Command:
          out.push_back(read_command(cursor, text));
          break;
        case Kind::Program:
          descend = true, frame.separators = table_bits(SeparatorTable::Program);
          break;
        case Kind::List:
          descend = true, frame.separators = table_bits(SeparatorTable::List);
          break;
        case Kind::Pipeline:
          descend = true, frame.separators = table_bits(SeparatorTable::Pipeline);
          break;
        case Kind::RedirectedStatement:
          descend = true, frame.skip_file_redirects = true;
          break;
        default:
          descend = true;
          break;
      }
    }
    if (descend) {
      if (frames.size() - cursors.starts.back() >= kCursorDepth) {
        cursors.push(current, frames.size());
        cursor = &cursors.chain.back();
      }
      if (ts_tree_cursor_goto_first_child(cursor)) {
        frames.push_back(frame);
        continue;
      }
      if (cursors.starts.back() == frames.size() && cursors.chain.size() > 1) cursors.pop();
    }
    // Next node: a following sibling, or that of the nearest ancestor below `node` that has one.
    for (;;) {
      if (frames.empty()) return;
      if (cursors.starts.back() == frames.size() && cursors.chain.size() > 1) {
        cursors.pop();  // back at its start, where the cursor before it stands
        continue;
      }
      cursor = &cursors.chain.back();
      if (ts_tree_cursor_goto_next_sibling(cursor)) break;
      ts_tree_cursor_goto_parent(cursor);
      frames.pop_back();
    }
  }
}

void walk_children_except(TSNode node, std::string_view text, SeparatorTable table,
                          std::vector<CommandRecord>& out) {
  std::uint8_t bits = table_bits(table);
  Cursor walk(node);
  TSTreeCursor& cursor = walk.c;
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (!is_separator(child, info_of(child).separator, bits, text))
        collect_commands(child, text, out);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
}

}  // namespace lum::command
