// The working side of a streaming parse: the items that travel from the pool to the receiver, the
// permits that bound a stream's work, the per-file task and the producer that hands a stream's
// files to the pool.
//
// Flow control: a stream owns `cap` permits. The producer takes one before it hands a file to the
// pool; the permit travels with the file's result and returns when the result leaves the channel
// (taken by the receiver, or released because the stream was dropped), or at once when the file
// yields no result. Since at most `cap` results exist per stream and the result channel has `cap`
// slots, a task's send always finds room: no pool thread ever waits on a stream's consumer, so one
// stalled stream cannot hold the pool's threads from other streams.
//
// A large file is still one task and one item, but its lines are read in line-aligned pieces side by
// side: the task offers the pieces to the pool and reads whichever are not taken yet itself, so it
// waits only on pieces that other threads are reading, never on a queued task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event/records.h"
#include "parse/channel.h"
#include "parse/prefilter.h"

namespace lum {

// The permits of one stream: a counting semaphore of `cap` tokens.
class PermitPool {
 public:
  explicit PermitPool(std::size_t cap) : free_(cap) {}
  void acquire() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard l(m_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t free_;
};

// One taken permit; gives it back when released or destroyed.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      pool_ = std::move(o.pool_);
    }
    return *this;
  }
  ~Permit() { release(); }
  void release() {
    if (pool_) std::exchange(pool_, nullptr)->release();
  }

 private:
  std::shared_ptr<PermitPool> pool_;
};

struct InputPair {
  std::string path;
  double weight = 0;
};

// The result of one file read and parsed completely.
struct StreamItem {
  std::string path;
  double weight = 0;
  std::vector<Event> events;  // surviving entries, in line order
  Permit permit;              // held until the item leaves the result channel
  // Whether a line of the file was long (it grew a reading thread's parser past the room kept): the
  // task that releases the item then gives the free heap back, which keeps the pages of its events
  // otherwise.
  bool long_lines = false;
};

using ResultChannel = Channel<StreamItem>;

// What a stream's producer thread owns.
struct ProducerState {
  ResultChannel::Sender results;
  std::shared_ptr<PermitPool> permits;
  std::vector<InputPair> pairs;
  std::shared_ptr<const StreamFilter> filter;  // null: no filter
};

// Runs fn(i) for every i in [0, n) on pool threads and the calling thread, and returns once all have
// run. The calling thread takes part, so this never waits on a task that is still queued.
using ParallelFor = std::function<void(std::size_t n, const std::function<void(std::size_t)>& fn)>;

// A file is read in pieces of about this many bytes when it holds at least two of them (a hand-off
// to another thread costs microseconds, a piece some milliseconds), in at most kMaxPieces.
inline constexpr std::size_t kPieceBytes = std::size_t{2} << 20;
inline constexpr std::size_t kMaxPieces = 64;

// Reads one file whole and parses it line by line through the filter: the events, or nullopt when
// the file cannot be read or holds an entry that cannot be built. With `pieces`, a large file's
// lines are parsed in pieces side by side; the result is the same. Each task that read lines gives
// back its thread's parser room and then the free heap when one of its lines was long, and sets
// `*long_lines` then (when given).
std::optional<std::vector<Event>> read_transcript_file(const std::string& path, const StreamFilter* filter,
                                                       const ParallelFor* pieces = nullptr,
                                                       bool* long_lines = nullptr);

// The per-file task: parse, then send the item (or release it when the stream is gone). The permit
// returns when the item leaves the channel, or here when there is no item. Running out of memory
// costs the file its item; nothing is thrown.
void stream_parse_worker(ResultChannel::Sender& results, const StreamFilter* filter, InputPair pair,
                         Permit permit, const ParallelFor* pieces = nullptr);

// Runs a task on some pool thread.
using Submit = std::function<void(std::function<void()>)>;

// The producer's body: for each pair in order, take a permit (waiting here, on the producer thread),
// hand the file to the pool, then wait until every task has finished. `pieces`, when given, reads
// the pieces of large files. A file whose task finds no memory yields no result; std::bad_alloc
// comes out only when not even the waiting can be set up, before any file is handed out.
void run_stream_pipeline(ProducerState state, const Submit& submit, ParallelFor pieces = {});

}  // namespace lum
