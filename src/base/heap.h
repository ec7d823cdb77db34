// The C library's heap: memory the process has freed but the allocator still holds.
//
// The allocator keeps freed blocks for later requests and gives pages back to the system only at the
// top of a heap: after a piece of work that made and freed hundreds of megabytes in small blocks (the
// syntax tree of a long command line), the process would stay at that peak for as long as it lives,
// though it holds nothing. give_back_free_heap returns the pages of every free block of every arena
// to the system. It walks the whole heap under the allocator's locks (about a millisecond per hundred
// megabytes of heap), so it is called where such a piece of work ends, never per small request.
#pragma once

namespace lum {

void give_back_free_heap() noexcept;

}  // namespace lum
