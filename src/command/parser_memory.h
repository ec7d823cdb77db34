// The memory of the tree-sitter runtime (and of the bash grammar's scanner, built to use the same
// functions): an allocator whose failure the process survives.
//
// The runtime takes every allocation for granted: its default functions end the process when
// malloc fails, and a null result would be written through. It cannot be thrown through either (its
// frames are C), nor left with a long jump (its parser and trees would stay half updated). So an
// allocation here never fails: when the C library has no memory, the request is served from address
// space set aside beforehand, and the calling thread is marked. A parse asks
// `parser_memory_failed()` at the runtime's progress checks and gives up there; the work of the
// thread (its parser, trees and cursors) is then thrown away whole and the line fails as an
// allocation failure, which gives the set-aside memory back.
//
// Two kinds of room are set aside. The reserve, process-wide, is 16 MiB mapped on first use: far
// more than the runtime asks between two progress checks on a line of up to 64 KiB. A longer line
// may ask for more in one request (a doubled array of the parse: up to some 13 bytes per byte of the
// line for the worst shapes seen; the walk keeps its tree cursors short, see collect_commands), so
// before such a line is parsed the thread sets aside a room of its own, 32 bytes of address space
// per byte of the line (`LineRoom`), used by that thread alone until the line ends; a line for which
// the room cannot be had fails at once as an allocation failure. Only a thread that spends all of
// its room and the reserve before its parse gives up ends the process, with the runtime's own kind
// of message.
//
// Each line also has a budget: its runtime memory (the blocks its parse, tree and cursors take, less
// those given back) may pass 64 MiB plus 2 KiB per byte of the line (`kBudgetBaseBytes`,
// `kBudgetBytesPerLineByte`; the most seen is some 1,100 bytes per byte, for a long pipeline of
// one-word commands, and 40 to 250 for ordinary shapes) only by one step of the parse: the
// allocation that passes it marks the thread as above, and the parse gives up at its next progress
// check, as for memory served from set-aside room. So no line grows the process without bound, with
// a limit of memory or without one. What the runtime asks between two progress checks stays within
// the room and the reserve: a few blocks per step, and at the end of a parse one copy of the path down
// its stack (the runtime is built to walk one path there; see third_party/CMakeLists.txt).
//
// The reserve's address space is published first-wins once mapped (base/immortal.h); its lock, over
// the blocks cut from it, follows the process-wide lock rule: held over short work only, taken by a
// fork handler so that a child inherits it free; a child starts with the whole reserve free (its only
// thread holds none of it). A line's room belongs to one thread and needs no lock.
#pragma once

#include <cstddef>

namespace lum::command {

// Sets the reserve aside for the process (once; it is published only when it is mapped, and the
// runtime's functions are this allocator from the moment the library is loaded). Ask it before making
// a parser, which must not be made when it is false: the reserve cannot be had; the next call tries
// again.
bool use_parser_memory();

// The room and the budget of one line that the calling thread is about to parse, for as long as the
// object lives (create it before the parse, and let it go after the line's parser memory is given
// back). `ok()`
// is false when the line needs a room of its own and its address space cannot be had: the line
// must not be parsed then. A room whose blocks are not all back when it ends stays set aside for
// them (and for the thread's next lines that fit in it).
class LineRoom {
 public:
  explicit LineRoom(std::size_t line_bytes);
  ~LineRoom();
  LineRoom(const LineRoom&) = delete;
  LineRoom& operator=(const LineRoom&) = delete;
  bool ok() const { return ok_; }

  // Lines up to this many bytes use the reserve alone; a longer one gets kBytesPerLineByte bytes of
  // address space per byte of the line.
  static constexpr std::size_t kReserveLineBytes = std::size_t(64) << 10;
  static constexpr std::size_t kBytesPerLineByte = 32;
  // The line's budget of runtime memory.
  static constexpr std::size_t kBudgetBaseBytes = std::size_t(64) << 20;
  static constexpr std::size_t kBudgetBytesPerLineByte = 2048;

 private:
  bool ok_;
};

// Whether an allocation of the calling thread had to be served from set-aside memory, or its line
// passed its budget, since the last `clear_parser_memory_failure()`.
bool parser_memory_failed();
void clear_parser_memory_failure();

// Bytes of set-aside memory (the reserve and the line rooms) in use right now, by every thread; 0
// when nothing holds any.
std::size_t parser_reserve_in_use();

}  // namespace lum::command
