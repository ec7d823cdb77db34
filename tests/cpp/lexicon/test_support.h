// Helpers of the lexicon tests: temporary folders, the local fixture server, a self-made certificate.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace lum::lexicon::testing {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lum-lexicon-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The small English test model (tests/data/udpipe), when it is there.
inline std::optional<fs::path> small_model() {
  fs::path p = fs::path(LUMETRA_SOURCE_DIR) / "tests" / "data" / "udpipe" / "english-ewt-small.udpipe";
  if (!fs::exists(p)) return std::nullopt;
  return p;
}

inline bool have_program(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs `body` (returning an exit code) in a forked child that the alarm signal ends after `seconds`,
// so that a step that would block for ever fails instead. The child's exit code, or 128 + the number of
// the signal that ended it.
template <class F>
int run_in_child(F&& body, unsigned seconds = 30) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Makes a self-signed certificate for 127.0.0.1 with the openssl command; false when that fails.
inline bool make_certificate(const fs::path& cert, const fs::path& key) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                    "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                    key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// tests/cpp/lexicon/fixture_server.py in a child process; it ends when this object closes its input.
class FixtureServer {
 public:
  // Serves the files of `root`; with a certificate and key also over HTTPS.
  bool start(const fs::path& root, const fs::path& cert = {}, const fs::path& key = {}) {
    int in_pipe[2], out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::string script = std::string(LUMETRA_SOURCE_DIR) + "/tests/cpp/lexicon/fixture_server.py";
    std::vector<std::string> args = {"python3", script, root.string()};
    if (!cert.empty()) {
      args.push_back(cert.string());
      args.push_back(key.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    input_ = in_pipe[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out_pipe[0]);
      return false;
    }
    // The first line holds the two ports; wait for it at most 30 seconds.
    std::string line;
    pollfd pfd{out_pipe[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&pfd, 1, 30000) > 0) {
      char buf[64];
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out_pipe[0]);
    return std::sscanf(line.c_str(), "%d %d", &http_port_, &https_port_) == 2 && http_port_ > 0;
  }

  ~FixtureServer() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  std::string http_url(const std::string& route) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + route;
  }
  std::string https_url(const std::string& route) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + route;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

}  // namespace lum::lexicon::testing
