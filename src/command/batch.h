// The prefixes of a batch of command lines: where the lines are parsed, how the first failure ends
// the batch, and how the caller stops it.
//
// A batch that `parse_on_caller` finds small (a few lines of at most 1 KiB in all, parsed within
// milliseconds) is parsed line after line on the calling thread. Any other batch, one long line too,
// goes to the command pool: a process-wide pool of one thread per available CPU
// ("lumetra-cmd-{i}"), built on first use (in each process, after a fork), never torn down, and
// built again by the next batch when a build failed. Each of its threads keeps its own bash parser.
// The calling thread does no parsing then: it waits for the pool, in slices of 100 ms, and asks its
// `StopCheck` between slices. When the lines of a batch with a long line are done (parsed, failed or
// given up), the pool's task gives the free heap back to the system (`is_long_line`).
//
// The result has one list per line, in input order. The first failure of any line (the first in
// time) ends the batch: lines not started yet are skipped, and it comes back as an Internal error:
// "load bash grammar", "assignment regex", the allocation failure text (that of std::bad_alloc,
// whether the parser or this code ran out of memory), "command pool builds: {why}", the words of any
// other exception, or "command prefixes: unknown failure"; when not even those words find memory,
// the allocation failure text (which needs none). When the check asks to stop, the call fails at
// once with Stopped (no partial result), even when the pool is busy with other batches and has not
// come to this one yet: the batch owns its lines and results (shared with the pool's task), so
// the lines not started are skipped whenever the pool comes to them and the lines being parsed give
// up at their next progress check, with nothing of the caller touched. A check that throws ends the
// call the same way, with the exception's error. In a process forked during the wait (by a signal
// handler that the check ran) the pool's task does not exist: the call fails there with the
// Internal error "command prefixes: the process forked during the batch". Never throws.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop.h"

namespace lum::command {

using BatchPrefixes = std::vector<std::vector<std::string>>;

Result<BatchPrefixes> command_prefixes(std::vector<std::string> lines, const StopCheck& stop);

}  // namespace lum::command
