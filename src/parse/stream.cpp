#include "parse/stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lum {

namespace {

// The whole file, followed by SIMDJSON_PADDING spare bytes so that lines are parsed in place.
bool read_whole_file(const std::string& path, std::string& out, std::size_t& len) {
  if (path.find('\0') != std::string::npos) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::size_t cap = st.st_size > 0 ? std::size_t(st.st_size) : 0;
  out.resize(cap + simdjson::SIMDJSON_PADDING);
  len = 0;
  for (;;) {
    if (len == cap) {  // the file may have grown since fstat
      cap = cap * 2 + 4096;
      out.resize(cap + simdjson::SIMDJSON_PADDING);
    }
    ssize_t n = ::read(fd, out.data() + len, cap - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    len += std::size_t(n);
  }
  ::close(fd);
  return true;
}

}  // namespace

std::optional<std::vector<Event>> read_transcript_file(const std::string& path, const StreamFilter* filter) {
  std::string buf;
  std::size_t len = 0;
  if (!read_whole_file(path, buf, len)) return std::nullopt;
  auto events = read_transcript(
      std::string_view(buf.data(), len),
      [filter](std::string_view line, Padding padding, std::vector<Event>& out) {
        return parse_line_filtered(line, out, filter, padding);
      },
      simdjson::SIMDJSON_PADDING);
  if (!events) return std::nullopt;
  return std::move(events).value();
}

void stream_parse_worker(ResultChannel::Sender& results, const StreamFilter* filter, InputPair pair,
                         Permit permit) {
  auto events = read_transcript_file(pair.path, filter);
  if (!events) return;  // no result; the permit returns here
  StreamItem item{std::move(pair.path), pair.weight, std::move(*events), std::move(permit)};
  // Never waits: results in circulation never exceed the channel's slots. A failed send (the
  // stream was dropped) hands the item back and it is released with its permit.
  results.send(std::move(item));
}

void run_stream_pipeline(ProducerState state, const Submit& submit) {
  struct Pending {
    std::mutex m;
    std::condition_variable cv;
    std::size_t running = 0;
  };
  auto pending = std::make_shared<Pending>();
  for (InputPair& pair : state.pairs) {
    state.permits->acquire();
    Permit permit(state.permits);
    {
      std::lock_guard l(pending->m);
      ++pending->running;
    }
    // The task owns its clone of the sending end, the filter reference and the permit.
    auto task = [results = state.results, filter = state.filter, pair = std::move(pair),
                 permit = std::make_shared<Permit>(std::move(permit)), pending]() mutable {
      stream_parse_worker(results, filter.get(), std::move(pair), std::move(*permit));
      results.reset();
      filter.reset();
      std::lock_guard l(pending->m);
      if (--pending->running == 0) pending->cv.notify_all();
    };
    submit(std::move(task));
  }
  std::vector<InputPair>().swap(state.pairs);
  std::unique_lock l(pending->m);
  pending->cv.wait(l, [&] { return pending->running == 0; });
}

}  // namespace lum
