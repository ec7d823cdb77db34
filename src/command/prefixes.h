// Command prefixes of shell command lines: each line is parsed with the tree-sitter bash grammar,
// its simple commands are collected, and each command is reduced to its prefix ("git status",
// "npm run", "make"): wrapper commands such as `sudo` or `env` are peeled off and, for tools that
// take a subcommand, the subcommand is added.
#pragma once

#include <tree_sitter/api.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lum::command {

// One simple command of the syntax tree. The texts are views into the command line.
struct CommandRecord {
  std::string_view name;               // empty when the command has no name
  std::vector<std::string_view> args;  // in source order
};

// The kinds of node whose children are walked with separators left out.
enum class SeparatorTable { Program, List, Pipeline };

// The node's source bytes; the empty text when they are not valid UTF-8. A "string" or
// "raw_string" node of at least two bytes that begins and ends with the same quote (double or
// single) loses its first and last byte.
std::string_view node_text(TSNode node, std::string_view text);

// Appends the simple commands found below `node` (the node itself included) to `out`, in source
// order. The walk keeps its own stack, so the depth of the tree does not matter, and goes down with
// a chain of tree cursors of at most 1024 levels each, so that no single allocation of the runtime
// grows with the depth (the chain's own lists throw std::bad_alloc when memory runs out). It stops
// early once the runtime's memory has run out on this thread (see parser_memory.h): the line fails
// then.
void collect_commands(TSNode node, std::string_view text, std::vector<CommandRecord>& out);

// Runs collect_commands on each child of `node` that is not a separator of `table`.
void walk_children_except(TSNode node, std::string_view text, SeparatorTable table,
                          std::vector<CommandRecord>& out);

// The prefix of one command, or nothing.
std::optional<std::string> command_prefix(const CommandRecord& record);

// The bash grammar's parser of the calling thread, created on the thread's first use and deleted
// when the thread exits (or after a line that ran out of memory). Error (Internal): "load bash
// grammar" when the grammar cannot be used, the allocation failure text when there is no memory for
// a parser.
Result<TSParser*> thread_bash_parser();

// Builds the process-wide assignment pattern on first use (kept for the process; tried again by the
// next call when it could not be built). Error: "assignment regex".
Result<Ok> init_assignment_regex();

// Whether `word` begins with one or more word characters (Unicode) followed by "=".
bool is_assignment(std::string_view word);

// Whether a line is long: longer than the reserve serves alone (LineRoom::kReserveLineBytes). The
// parse of a long line makes and frees many megabytes of small blocks (tens of bytes per byte of the
// line at its peak), and so do its prefixes: a batch with a long line gives the heap they leave free
// back to the system (base/heap.h) once its lines are done, and its caller once it has the prefixes
// converted, so that a process does not stay at its peak. Once per batch, not per line: the walk of
// the heap holds the allocator's locks, which a thread per line would make the other threads of the
// pool wait for.
bool is_long_line(std::string_view line);

// The prefixes of one command line, in source order (duplicates kept). The error is Internal ("load
// bash grammar", "assignment regex", or the allocation failure text when the parser ran out of
// memory, or when a line longer than 64 KiB cannot have its room of address space set aside before
// its parse (see parser_memory.h): the thread's parser is then deleted, and the next line gets a new
// one). When `cancel` is given and becomes true, the parse gives up at its next progress check (a
// parse that is done skips its walk) and the line's result is empty: the one who set the flag
// discards it.
Result<std::vector<std::string>> command_prefixes_worker(std::string_view line,
                                                         const std::atomic<bool>* cancel = nullptr);

// Whether a batch is parsed line after line on the calling thread rather than on the pool: a few
// lines of at most 1 KiB in all. Handing work to a pool thread and back costs about as much as
// parsing two or three short lines (tens of microseconds against some 15 per line of 80 bytes), so a
// few short ones lose on the pool. Any longer batch, a single long line too, goes to the pool, where
// the caller waits and can be stopped: the parse of a line of 1 KiB takes at most some milliseconds
// whatever its shape, while that of a long line can take seconds (the grammar's error recovery is
// quadratic in a run of separators).
bool parse_on_caller(const std::vector<std::string>& lines);

}  // namespace lum::command
