#include "parse/stream.h"

#include <algorithm>
#include <new>

#include "base/json_document.h"
#include "base/regular_file.h"

namespace lum {

std::optional<std::vector<Event>> read_transcript_file(const std::string& path, const StreamFilter* filter,
                                                       const ParallelFor* pieces) {
  auto file = read_whole_file(path);
  if (!file) return std::nullopt;
  auto per_line = [filter](std::string_view line, Padding padding, std::vector<Event>& out) {
    return parse_line_filtered(line, out, filter, padding);
  };
  std::size_t count = std::min(file->size / kPieceBytes, kMaxPieces);
  // Each piece is a task of its own: the thread that read it gives back the room of its long lines.
  auto each_piece = [pieces](std::size_t n, const std::function<void(std::size_t)>& fn) {
    (*pieces)(n, [&fn](std::size_t i) {
      fn(i);
      give_back_thread_parser();
    });
  };
  auto events = pieces && *pieces && count >= 2
                    ? read_transcript_in_pieces(file->bytes(), per_line, file->readable_after(), count, each_piece)
                    : read_transcript(file->bytes(), per_line, file->readable_after());
  if (!events) return std::nullopt;
  return std::move(events).value();
}

void stream_parse_worker(ResultChannel::Sender& results, const StreamFilter* filter, InputPair pair,
                         Permit permit, const ParallelFor* pieces) {
  std::optional<std::vector<Event>> events;
  try {
    events = read_transcript_file(pair.path, filter, pieces);
  } catch (const std::bad_alloc&) {
    // Out of memory (a file larger than memory, a line whose parse cannot get its room): like any
    // other read error, the file yields no result, and the pool thread goes on.
  }
  give_back_thread_parser();  // a long line's room is not kept once the file's task ends
  if (!events) return;  // no result; the permit returns here
  StreamItem item{std::move(pair.path), pair.weight, std::move(*events), std::move(permit)};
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
