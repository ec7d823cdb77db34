/* Read before the bash grammar's sources: its scanner's calloc and free go to the tree-sitter
 * runtime's allocator, as its arrays do (TREE_SITTER_REUSE_ALLOCATOR), so that every allocation of a
 * parse has the same failure handling (src/command/parser_memory.h). */
#ifndef LUMETRA_GRAMMAR_ALLOC_H_
#define LUMETRA_GRAMMAR_ALLOC_H_

#include <stdlib.h>

extern void *(*ts_current_calloc)(size_t count, size_t size);
extern void (*ts_current_free)(void *ptr);

#define calloc(count, size) ts_current_calloc(count, size)
#define free(ptr) ts_current_free(ptr)

#endif
