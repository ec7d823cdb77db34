#include "parse/stream.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "base/heap.h"
#include "base/json_document.h"
#include "base/regular_file.h"

namespace lum {

namespace {

// Where a task that read lines ends: the room of the thread's parser, when a long line grew it, and
// then, once for the task, the free heap, which keeps that room's pages (and those of the long lines'
// other buffers) otherwise. Returns whether the task had a long line.
bool give_back_room_of_long_lines() noexcept {
  if (!give_back_thread_parser()) return false;
  give_back_free_heap();
  return true;
}

}  // namespace

std::optional<std::vector<Event>> read_transcript_file(const std::string& path, const StreamFilter* filter,
                                                       const ParallelFor* pieces, bool* long_lines) {
  auto file = read_whole_file(path);
  if (!file) return std::nullopt;
  auto per_line = [filter](std::string_view line, Padding padding, std::vector<Event>& out) {
    return parse_line_filtered(line, out, filter, padding);
  };
  std::size_t count = std::min(file->size / kPieceBytes, kMaxPieces);
  // Each piece is a task of its own: the thread that read it gives back the room of its long lines.
  std::atomic<bool> long_pieces{false};
  auto each_piece = [pieces, &long_pieces](std::size_t n, const std::function<void(std::size_t)>& fn) {
    (*pieces)(n, [&fn, &long_pieces](std::size_t i) {
      fn(i);
      if (give_back_room_of_long_lines()) long_pieces.store(true, std::memory_order_relaxed);
    });
  };
  auto events = pieces && *pieces && count >= 2
                    ? read_transcript_in_pieces(file->bytes(), per_line, file->readable_after(), count, each_piece)
                    : read_transcript(file->bytes(), per_line, file->readable_after());
  if (long_lines && long_pieces.load(std::memory_order_relaxed)) *long_lines = true;
  if (!events) return std::nullopt;
  return std::move(events).value();
}

void stream_parse_worker(ResultChannel::Sender& results, const StreamFilter* filter, InputPair pair,
                         Permit permit, const ParallelFor* pieces) {
  std::optional<std::vector<Event>> events;
  bool long_lines = false;
  try {
    events = read_transcript_file(pair.path, filter, pieces, &long_lines);
  } catch (const std::bad_alloc&) {
    // Out of memory (a file larger than memory, a line whose parse cannot get its room): like any
    // other read error, the file yields no result, and the pool thread goes on.
  }
  // A long line's room is not kept once the file's task ends.
  if (give_back_room_of_long_lines()) long_lines = true;
  if (!events) return;  // no result; the permit returns here
  StreamItem item{std::move(pair.path), pair.weight, std::move(*events), std::move(permit), long_lines};
  // Never waits: results in circulation never exceed the channel's slots. A failed send (the
  // stream was dropped) hands the item back and it is released with its permit; so is an item for
  // which the channel finds no room in memory.
  try {
    results.send(std::move(item));
  } catch (const std::bad_alloc&) {
  }
}

void run_stream_pipeline(ProducerState state, const Submit& submit, ParallelFor pieces) {
  struct Pending {
    std::mutex m;
    std::condition_variable cv;
    std::size_t running = 0;
  };
  auto pending = std::make_shared<Pending>();
  auto for_pieces = std::make_shared<const ParallelFor>(std::move(pieces));
  for (InputPair& pair : state.pairs) {
    state.permits->acquire();
    Permit permit(state.permits);
    // The task owns its clone of the sending end, the filter reference and the permit. A file whose
    // task finds no room in memory yields no result, as one that cannot be read.
    try {
      auto task = [results = state.results, filter = state.filter, pair = std::move(pair),
                   permit = std::make_shared<Permit>(std::move(permit)), pending, for_pieces]() mutable {
        stream_parse_worker(results, filter.get(), std::move(pair), std::move(*permit), for_pieces.get());
        results.reset();
        filter.reset();
        std::lock_guard l(pending->m);
        if (--pending->running == 0) pending->cv.notify_all();
      };
      {
        std::lock_guard l(pending->m);
        ++pending->running;
      }
      try {
        submit(std::move(task));
      } catch (...) {
        std::lock_guard l(pending->m);
        --pending->running;
        throw;
      }
    } catch (const std::bad_alloc&) {
    }
  }
  std::vector<InputPair>().swap(state.pairs);
  std::unique_lock l(pending->m);
  pending->cv.wait(l, [&] { return pending->running == 0; });
}

}  // namespace lum
