// The memory of the tree-sitter runtime (and of the bash grammar's scanner, built to use the same
// functions): an allocator whose failure the process survives.
//
// The runtime takes every allocation for granted: its default functions end the process when
// malloc fails, and a null result would be written through. It cannot be thrown through either (its
// frames are C), nor left with a long jump (its parser and trees would stay half updated). So an
// allocation here never fails: when the C library has no memory, the request is served from a
// process-wide reserve set aside on first use, and the calling thread is marked. A parse asks
// `parser_memory_failed()` at the runtime's progress checks and gives up there; the work of the
// thread (its parser, trees and cursors) is then thrown away whole and the line fails as an
// allocation failure, which gives the reserve back. The reserve is large enough for what the runtime
// asks between two progress checks; only a thread that spends all of it before its parse gives up
// ends the process, with the runtime's own kind of message.
#pragma once

#include <cstddef>

namespace lum::command {

// Installs the allocator for the process once (before the first parser exists) and sets the reserve
// aside. False when the reserve cannot be had; the next call tries again.
bool use_parser_memory();

// Whether an allocation of the calling thread had to be served from the reserve since the last
// `clear_parser_memory_failure()`.
bool parser_memory_failed();
void clear_parser_memory_failure();

// Bytes of the reserve in use right now (by every thread); 0 when nothing holds reserve memory.
std::size_t parser_reserve_in_use();

}  // namespace lum::command
