#include "lexicon/download.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

#include "base/decimal.h"

namespace lum::lexicon {

namespace {

constexpr size_t kWriteBuffer = 8192;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string errno_text(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

// The body's bytes on their way to the file: gathered in a fixed buffer, written out when it is full.
struct Sink {
  int fd = -1;
  std::array<char, kWriteBuffer> buffer{};
  size_t used = 0;
  unsigned long long total = 0;
  int write_errno = 0;

  bool write_all(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  bool flush() {
    if (used == 0) return true;
    bool ok = write_all(buffer.data(), used);
    used = 0;
    return ok;
  }

  bool put(const char* p, size_t n) {
    total += n;
    while (n > 0) {
      size_t take = std::min(n, buffer.size() - used);
      std::memcpy(buffer.data() + used, p, take);
      used += take;
      p += take;
      n -= take;
      if (used == buffer.size() && !flush()) return false;
    }
    return true;
  }
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  return sink->put(data, n) ? n : 0;  // anything short of n makes curl stop with a write error
}

// A name beside `dest` that no other process picks: the destination's name, the process id and a
// random suffix.
std::string temp_name(const std::string& dest) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%016llx.part", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(rng()));
  return dest + suffix;
}

// The process id in a temporary name that temp_name made for `dest` ("{name}.{pid}.{16 hex}.part"),
// or 0 when `file` is no such name.
long temp_owner(const std::string& file, const std::string& dest_name) {
  constexpr std::string_view kPart = ".part";
  std::string_view f = file;
  if (f.size() <= dest_name.size() + 1 || f.substr(0, dest_name.size()) != dest_name ||
      f[dest_name.size()] != '.' || f.size() < kPart.size() || f.substr(f.size() - kPart.size()) != kPart)
    return 0;
  std::string_view middle = f.substr(dest_name.size() + 1, f.size() - dest_name.size() - 1 - kPart.size());
  std::size_t dot = middle.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9 || middle.size() - dot - 1 != 16) return 0;
  std::string_view pid = middle.substr(0, dot);  // at most nine digits: fits a long
  if (!all_ascii_digits(pid)) return 0;
  for (char c : middle.substr(dot + 1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
  return static_cast<long>(*parse_unsigned_decimal(pid));
}

// Removes the temporary files beside `dest` of processes that no longer exist (killed during their
// download). Files of this process, of live processes and of unknown names are left alone.
void remove_stale_temp_files(const std::string& dest) {
  std::size_t slash = dest.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
  const std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const long self = static_cast<long>(::getpid());
  while (const dirent* e = ::readdir(d)) {
    long pid = temp_owner(e->d_name, name);
    if (pid <= 0 || pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

bool passing_errno(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == EAGAIN || err == ENOMEM;
}

Error passing_error(int err) { return err == ENOMEM ? Error::out_of_memory() : Error::os(err); }

Result<Ok> download_to_file(const std::string& url, const std::string& dest,
                            const DownloadOptions& options) {
  init_curl_once();
  char error_buffer[CURL_ERROR_SIZE] = {};  // outlives the handle, which may write into it
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return unexpected(Error::out_of_memory());  // the handle's memory is all it needs

  remove_stale_temp_files(dest);
  std::string temp;
  Sink sink;
  for (int attempt = 0; attempt < 16 && sink.fd < 0; ++attempt) {
    temp = temp_name(dest);
    sink.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (sink.fd < 0 && errno != EEXIST) {
      const int err = errno;
      if (passing_errno(err)) return unexpected(passing_error(err));
      return internal_failure(errno_text("Failed to create", temp, err));
    }
  }
  if (sink.fd < 0) return internal_failure(errno_text("Failed to create", temp, EEXIST));

  auto fail = [&](std::string message) -> Result<Ok> {
    if (sink.fd >= 0) ::close(sink.fd);
    ::unlink(temp.c_str());
    return internal_failure(std::move(message));
  };

  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");  // gzip and deflate bodies are decoded
  // A server that stops sending would otherwise hold the caller (and the interpreter lock) forever:
  // give up after a minute without a single byte.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);

  CURLcode rc = curl_easy_perform(curl.get());
  if (rc == CURLE_WRITE_ERROR && sink.write_errno != 0) {
    return fail(errno_text("Failed to write", temp, sink.write_errno));
  }
  if (rc == CURLE_OUT_OF_MEMORY) {
    if (sink.fd >= 0) ::close(sink.fd);
    ::unlink(temp.c_str());
    return unexpected(Error::out_of_memory());
  }
  if (rc != CURLE_OK) {
    return fail("Failed to download: " +
                std::string(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)));
  }
  if (sink.total == 0) return fail("Downloaded file is empty");
  if (!sink.flush()) return fail(errno_text("Failed to write", temp, sink.write_errno));
  int fd = sink.fd;
  sink.fd = -1;
  if (::close(fd) != 0) return fail(errno_text("Failed to write", temp, errno));
  if (::rename(temp.c_str(), dest.c_str()) != 0) {
    return fail(errno_text("Failed to move the download to", dest, errno));
  }
  return Ok{};
}

}  // namespace lum::lexicon
