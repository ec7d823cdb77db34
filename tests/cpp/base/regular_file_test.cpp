// The reader of regular files: every byte, to the end; what is no regular file refused without
// being opened; a path swapped between its look-up and its open.
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "open_spy.h"

namespace lum {
namespace {

namespace fs = std::filesystem;
using lum::testing::OpenSpy;
using lum::testing::ScopedOpenSpy;

class ReadWholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lum_regular_file_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const char* name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(ReadWholeFile, ReadsEveryByteWithPaddingAfterThem) {
  std::string content(300000, 'x');
  for (std::size_t i = 0; i < content.size(); i += 97) content[i] = '\n';
  content[5] = '\0';
  const fs::path p = write("t.jsonl", content);
  auto r = read_whole_file(p.string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes(), content);
  EXPECT_GE(r->readable_after(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(r->device, st.st_dev);
  EXPECT_EQ(r->inode, st.st_ino);
  auto e = read_whole_file(write("empty", "").string());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->bytes(), "");
}

TEST_F(ReadWholeFile, ReadsAFileWithoutASizeToTheEnd) {
  // A file of /proc is regular but reports a size of 0; it is read to its end all the same.
  const char* path = "/proc/self/environ";
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct stat st {};
  ASSERT_EQ(::stat(path, &st), 0);
  ASSERT_EQ(st.st_size, 0);
  ASSERT_FALSE(content.empty());
  auto r = read_whole_file(path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes(), content);
}

// A bound socket of the file system at `path`; -1 when it cannot be made.
int bound_socket(const fs::path& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (s < 0 || path.string().size() >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path.c_str());
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

TEST_F(ReadWholeFile, RefusesWhatIsNotARegularFileAtOnceWithoutOpeningIt) {
  // A FIFO without a writer (opening it would wait for one), a pipe whose writer neither writes nor
  // ends, a socket, devices (the terminal, which opens only with a controlling terminal, among
  // them), a directory and a link to a FIFO: each is refused, at once, and nothing but regular
  // files is opened on the way. Each read runs on a thread: one that still waits after a while is
  // ended by its writer, and fails the case instead of hanging the test.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "link-to-fifo");
  const int socket = bound_socket(dir_ / "socket");
  ASSERT_GE(socket, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto open_a_writer = [&] {
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  };
  struct Case {
    const char* name;
    std::string path;
    int error;
    std::function<void()> end_the_wait;
  };
  const Case cases[] = {
      {"FIFO without a writer", fifo.string(), EOPNOTSUPP, open_a_writer},
      {"link to a FIFO", (dir_ / "link-to-fifo").string(), EOPNOTSUPP, open_a_writer},
      {"pipe whose writer never writes", "/dev/fd/" + std::to_string(pipe_fds[0]), EOPNOTSUPP,
       [&] {
         ::close(pipe_fds[1]);
         pipe_fds[1] = -1;
       }},
      {"socket", (dir_ / "socket").string(), EOPNOTSUPP, nullptr},
      {"device", "/dev/null", EOPNOTSUPP, nullptr},
      {"terminal", "/dev/tty", EOPNOTSUPP, nullptr},
      {"directory", dir_.string(), EISDIR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSpy spy;
    std::promise<Result<FileBytes>> read;
    std::future<Result<FileBytes>> result = read.get_future();
    std::thread reader([&] {
      ScopedOpenSpy spying(spy);
      read.set_value(read_whole_file(c.path));
    });
    const bool at_once = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!at_once && c.end_the_wait) c.end_the_wait();
    reader.join();
    EXPECT_TRUE(at_once);
    Result<FileBytes> r = result.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::os(c.error));
    EXPECT_TRUE(spy.kinds.empty()) << "opened a file of kind " << std::oct << spy.kinds.front();
  }
  // The spy sees the reader's opens: a regular file is opened, once.
  OpenSpy spy;
  {
    ScopedOpenSpy spying(spy);
    EXPECT_TRUE(read_whole_file(write("regular", "{}").string()));
  }
  EXPECT_EQ(spy.kinds, std::vector<mode_t>{S_IFREG});
  ::close(socket);
  ::close(pipe_fds[0]);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
}

// Another file takes the path between the reader's look-up of the path and its open: what is read
// is always a regular file, the one the path names when the reader looks again.
TEST_F(ReadWholeFile, APathSwappedBeforeTheOpenIsLookedUpAgain) {
  const fs::path path = dir_ / "t.jsonl";
  const fs::path fifo = dir_ / "fifo", folder = dir_ / "folder", other = dir_ / "other";
  struct Case {
    const char* name;
    std::function<void()> make;  // what is swapped in at the first open
    Result<std::string> expected;
    bool every_open;  // swapped in again before each open
  };
  const Case cases[] = {
      {"another regular file", [&] { write("other", "other bytes"); }, std::string("other bytes"), false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }, os_error(EOPNOTSUPP), false},
      {"a folder", [&] { fs::create_directory(folder); }, os_error(EISDIR), false},
      {"a new file at every open", [&] { write("other", "other bytes"); }, os_error(EAGAIN), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path);
    write("t.jsonl", "first bytes");
    int swaps = 0;
    OpenSpy spy;
    spy.before = [&](const char* opened) {
      if (opened != path.string() || (swaps > 0 && !c.every_open)) return;
      ++swaps;
      for (const fs::path& p : {fifo, folder, other}) fs::remove_all(p);
      c.make();
      fs::remove(path);
      for (const fs::path& p : {fifo, folder, other})
        if (fs::exists(fs::symlink_status(p))) fs::rename(p, path);
    };
    Result<FileBytes> r = [&] {
      ScopedOpenSpy spying(spy);
      return read_whole_file(path.string());
    }();
    EXPECT_GE(swaps, 1);
    ASSERT_EQ(r.has_value(), c.expected.has_value());
    if (r) {
      EXPECT_EQ(r->bytes(), *c.expected);
    } else {
      EXPECT_EQ(r.error(), c.expected.error());
    }
  }
}

TEST_F(ReadWholeFile, OperatingSystemErrors) {
  EXPECT_EQ(read_whole_file((dir_ / "missing").string()).error(), Error::os(ENOENT));
  EXPECT_EQ(read_whole_file((dir_ / "missing" / "x").string()).error(), Error::os(ENOENT));
  EXPECT_EQ(read_whole_file(std::string_view("a\0b", 3)).error(), Error::os(EINVAL));
  const fs::path plain = write("plain", "{}");
  EXPECT_EQ(read_whole_file((plain / "x").string()).error(), Error::os(ENOTDIR));
  if (::geteuid() != 0) {
    const fs::path locked = write("locked", "{}");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(read_whole_file(locked.string()).error(), Error::os(EACCES));
  }
}

}  // namespace
}  // namespace lum
