// The UDPipe lemmatiser: loading, parsing, the poisoned lock, the cache directory and the one-time
// build of the model slot (load, delete and fetch again).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "../address_limit.h"
#include "lexicon/lemmatizer.h"
#include "test_support.h"

namespace lum::lexicon {
namespace {

using namespace testing;

// Sets or unsets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv& set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
    return *this;
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string passwd_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

struct CacheDirCase {
  const char* name;
  std::optional<std::string> xdg, home;
  std::string expected;  // "<passwd>" stands for the password database's home directory
};

class UserCacheDirTest : public ::testing::TestWithParam<CacheDirCase> {};

TEST_P(UserCacheDirTest, FollowsTheVariablesInOrder) {
  ScopedEnv env;
  env.set("XDG_CACHE_HOME", GetParam().xdg).set("HOME", GetParam().home);
  std::string expected = GetParam().expected;
  if (expected.rfind("<passwd>", 0) == 0) {
    if (passwd_home().empty()) GTEST_SKIP() << "no home directory in the password database";
    expected = passwd_home() + expected.substr(8);
  }
  EXPECT_EQ(user_cache_dir().value_or("<none>"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, UserCacheDirTest,
    ::testing::Values(CacheDirCase{"AbsoluteXdg", "/x/cache", "/h", "/x/cache"},
                      CacheDirCase{"RelativeXdg", "x/cache", "/h", "/h/.cache"},
                      CacheDirCase{"EmptyXdg", "", "/h", "/h/.cache"},
                      CacheDirCase{"NoXdg", std::nullopt, "/h", "/h/.cache"},
                      CacheDirCase{"RelativeHomeIsTaken", std::nullopt, "h", "h/.cache"},
                      CacheDirCase{"EmptyHome", std::nullopt, "", "<passwd>/.cache"},
                      CacheDirCase{"NoHome", std::nullopt, std::nullopt, "<passwd>/.cache"}),
    [](const auto& info) { return std::string(info.param.name); });

class WithSmallModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = small_model();
    if (!p) GTEST_SKIP() << "the shared UDPipe test models are not available";
    model_path_ = *p;
  }
  fs::path model_path_;
};

TEST_F(WithSmallModel, ParseGivesEveryWordButTheRoots) {
  auto loaded = Lemmatizer::load(model_path_.string());
  ASSERT_TRUE(loaded) << loaded.error().text;
  auto words = (*loaded)->parse("He hated the tests. The build stopped.");
  ASSERT_TRUE(words) << words.error().text;
  std::vector<std::string> forms, lemmas;
  for (const auto& w : *words) {
    forms.push_back(w.form);
    lemmas.push_back(w.lemma);
  }
  EXPECT_EQ(forms, (std::vector<std::string>{"He", "hated", "the", "tests", ".", "The", "build", "stopped", "."}));
  for (const char* lemma : {"hate", "test", "stop"}) {
    EXPECT_NE(std::find(lemmas.begin(), lemmas.end(), lemma), lemmas.end()) << lemma;
  }
  EXPECT_EQ((*words)[0].id, 1);
  EXPECT_EQ((*words)[0].sentence, 0);
  EXPECT_EQ((*words)[5].id, 1);
  EXPECT_EQ((*words)[5].sentence, 1);

  auto empty = (*loaded)->parse("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto with_nul = (*loaded)->parse(std::string_view("good\0bad", 8));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error(), Error::internal("Invalid text (contains null byte)"));
}

TEST_F(WithSmallModel, FilesThatAreNoModelFailToLoad) {
  TempDir dir;
  const std::string full = read_file(model_path_);
  const std::vector<std::pair<const char*, std::string>> files = {
      {"empty", ""},
      {"text", "this is not a model\n"},
      {"high-first-byte", std::string("\xff\xfe garbage", 10)},
      {"truncated", full.substr(0, full.size() / 3)},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const fs::path p = dir.path() / name;
    write_file(p, bytes);
    auto r = Lemmatizer::load(p.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::internal("Failed to load model from: " + p.string()));
  }
  EXPECT_EQ(Lemmatizer::load((dir.path() / "absent").string()).error(),
            Error::internal("Failed to load model from: " + (dir.path() / "absent").string()));
  EXPECT_EQ(Lemmatizer::load(std::string("a\0b", 3)).error(),
            Error::internal("Invalid path (contains null byte)"));
}

TEST_F(WithSmallModel, FailureWhileHoldingTheLockPoisonsIt) {
  auto loaded = Lemmatizer::load(model_path_.string());
  ASSERT_TRUE(loaded);
  LemmatizerModel model(std::move(*loaded));
  auto ok = has_lexicon_hit(model, "This is garbage", 3, true);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);

  auto failed = model.with_model([](const Lemmatizer&) -> bool { throw std::runtime_error("parse blew up"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Error::internal("parse blew up"));

  auto poisoned = has_lexicon_hit(model, "This is garbage", 3, true);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().text.rfind("lexicon model mutex poisoned: ", 0), 0u) << poisoned.error().text;
}

// The parse asks its stop check before each sentence; a stopped hit test fails with the stop, leaves
// the lock as it was, and the next one answers.
TEST_F(WithSmallModel, StopsBetweenSentencesWhenItsCallerAsks) {
  auto loaded = Lemmatizer::load(model_path_.string());
  ASSERT_TRUE(loaded);
  int asked = 0;
  auto stopped = (*loaded)->parse("One. Two. Three. Four.", [&] { return ++asked > 2; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), Error::stopped());
  EXPECT_EQ(asked, 3);

  LemmatizerModel model(std::move(*loaded));
  auto hit = has_lexicon_hit(model, "Fine. This is garbage.", 3, true, [] { return true; });
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error(), Error::stopped());
  auto next = has_lexicon_hit(model, "Fine. This is garbage.", 3, true);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_TRUE(*next);

  // A stop check that asks for a hit test itself (as a signal handler may) gets an error, not a wait
  // on the lock that its thread holds; the outer test goes on.
  std::optional<Result<bool>> inner;
  auto outer = has_lexicon_hit(model, "Fine. This is garbage.", 3, true, [&] {
    if (!inner) inner = has_lexicon_hit(model, "garbage", 3, true);
    return false;
  });
  ASSERT_TRUE(inner && !*inner);
  EXPECT_EQ(inner->error(), Error::internal(kHitTestReentered));
  ASSERT_TRUE(outer) << outer.error().text;
  EXPECT_TRUE(*outer);
}

// The stop check runs with the model's lock let go: code that it runs may use the model from another
// thread (a signal handler that hands the interpreter lock to a thread which asks a hit test).
TEST_F(WithSmallModel, StopCheckIsAskedWithTheModelsLockLetGo) {
  auto loaded = Lemmatizer::load(model_path_.string());
  ASSERT_TRUE(loaded);
  LemmatizerModel model(std::move(*loaded));
  const int code = run_in_child([&] {
    std::optional<Result<bool>> other;
    auto outer = has_lexicon_hit(model, "Fine. This is garbage.", 3, true, [&] {
      if (!other) std::thread([&] { other = has_lexicon_hit(model, "I love it", 3, false); }).join();
      return false;
    });
    return outer && *outer && other && *other && **other ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << "1: a wrong answer, 142: the other thread waited for the lock for ever";
}

// A use that finds the lock taken waits for it, and runs, through the caller's Detach; a use that
// finds it free runs at once.
TEST_F(WithSmallModel, AUseThatMustWaitForTheLockWaitsThroughDetach) {
  auto loaded = Lemmatizer::load(model_path_.string());
  ASSERT_TRUE(loaded);
  LemmatizerModel model(std::move(*loaded));
  int detached = 0;
  const Detach detach = [&](const std::function<void()>& step) {
    ++detached;
    step();
  };
  ASSERT_EQ(model.with_model([](const Lemmatizer&) { return 1; }, detach).value(), 1);
  EXPECT_EQ(detached, 0);

  std::promise<void> holding, go;
  std::thread holder([&] {
    (void)model.with_model([&](const Lemmatizer&) {
      holding.set_value();
      go.get_future().wait();
      return 0;
    });
  });
  holding.get_future().wait();
  const Detach release_then_wait = [&](const std::function<void()>& step) {
    ++detached;
    go.set_value();
    step();
  };
  EXPECT_EQ(model.with_model([](const Lemmatizer&) { return 2; }, release_then_wait).value(), 2);
  holder.join();
  EXPECT_EQ(detached, 1);
}

// The real model's head up to its first compressed block, whose header then announces a block of
// 3.75 GiB, with the checksum that makes the reader believe it; then its compression properties and
// a few bytes.
std::string with_a_block_larger_than_the_file(const std::string& model) {
  std::string damaged = model.substr(0, 25);
  const std::uint32_t uncompressed = 16, compressed = 0xF0000000u;
  const std::uint32_t check = uncompressed * 19991u + compressed * 199999991u + 1234567890u;
  for (std::uint32_t v : {uncompressed, compressed, check})
    for (int i = 0; i < 4; ++i) damaged.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return damaged + model.substr(37, 5) + "tail";
}

// The real model whose first compressed block announces that it unpacks to almost 4 GiB (the
// compressed length kept, the checksum made to fit): more than its bytes can unpack to.
std::string with_a_block_that_unpacks_to_more_than_it_can(const std::string& model) {
  std::uint32_t compressed = 0;
  for (int i = 0; i < 4; ++i) compressed |= std::uint32_t(static_cast<unsigned char>(model[29 + i])) << (8 * i);
  const std::uint32_t uncompressed = 0xFFFFFF00u;
  const std::uint32_t check = uncompressed * 19991u + compressed * 199999991u + 1234567890u;
  std::string damaged = model.substr(0, 25);
  for (std::uint32_t v : {uncompressed, compressed, check})
    for (int i = 0; i < 4; ++i) damaged.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return damaged + model.substr(37);
}

// A file is judged by its bytes alone: a block that announces more bytes than the file holds is
// refused, with room or without; a real model without room is out of memory, and never refused. Run
// in children under an address-space limit.
TEST_F(WithSmallModel, FileIsJudgedByItsBytesNeverByAFailedAllocation) {
#if defined(LUM_UNDER_ASAN)
  GTEST_SKIP() << "an address-space limit does not mix with the sanitizer's shadow memory";
#else
  const std::string model = read_file(model_path_);
  const std::string damaged = with_a_block_larger_than_the_file(model);
  const std::string unpacks_too_much = with_a_block_that_unpacks_to_more_than_it_can(model);
  struct Case {
    const char* name;
    const std::string& bytes;
    std::size_t room;
    Error::Kind expected;
  };
  for (const Case& c : {Case{"damaged-with-room", damaged, std::size_t{256} << 20, Error::Kind::Invalid},
                        Case{"damaged-without-room", damaged, std::size_t{8} << 20, Error::Kind::Invalid},
                        Case{"unpacks-too-much-with-room", unpacks_too_much, std::size_t{256} << 20,
                             Error::Kind::Invalid},
                        Case{"unpacks-too-much-without-room", unpacks_too_much, std::size_t{8} << 20,
                             Error::Kind::Invalid},
                        Case{"model-without-room", model, std::size_t{8} << 20, Error::Kind::OutOfMemory}}) {
    SCOPED_TRACE(c.name);
    const int code = run_in_child([&] {
      ::malloc_trim(0);  // the room the earlier tests of this process freed is no room of the case's
      if (!lum::testing::limit_address_space(c.room)) return 3;
      auto r = Lemmatizer::from_bytes(c.bytes);
      if (r) return 4;
      return r.error().kind == c.expected ? 0 : 1;
    });
    if (code == 3) GTEST_SKIP() << "cannot limit the address space";
    EXPECT_EQ(code, 0) << "1: the other kind of error, 4: it loaded";
  }
  for (const fs::path& real : {model_path_, model_path_.parent_path() / "english-ewt-full.udpipe"}) {
    if (!fs::exists(real)) continue;
    auto loaded = Lemmatizer::from_bytes(read_file(real));
    EXPECT_TRUE(loaded) << real << ": " << loaded.error().text;
  }
#endif
}

// The slot's build against a private cache folder and a local server standing in for the published
// model's address.
class BuildSlotTest : public WithSmallModel {
 protected:
  void SetUp() override {
    WithSmallModel::SetUp();
    if (IsSkipped()) return;
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not available";
    fs::copy_file(model_path_, served_.path() / "model.udpipe");
    write_file(served_.path() / "garbage.udpipe", "not a model");
    ASSERT_TRUE(server_.start(served_.path()));
    env_.set("XDG_CACHE_HOME", cache_.path().string());
    model_dir_ = cache_.path() / "lumetra" / "udpipe";
    model_file_ = model_dir_ / kModelFileName;
  }

  ModelSource source(const std::string& route) const { return ModelSource{server_.http_url(route), {}}; }

  void place(const std::string& bytes) {
    fs::create_directories(model_dir_);
    write_file(model_file_, bytes);
  }

  TempDir served_, cache_;
  FixtureServer server_;
  ScopedEnv env_;
  fs::path model_dir_, model_file_;
};

TEST_F(BuildSlotTest, CachedModelIsLoadedWithoutDownload) {
  const std::string bytes = read_file(model_path_);
  place(bytes);
  // The route does not exist: a download would fail and give no model.
  auto slot = build_lemmatizer_model(source("/missing"));
  ASSERT_TRUE(slot && *slot != nullptr);
  EXPECT_EQ(read_file(model_file_), bytes);
}

TEST_F(BuildSlotTest, MissingFoldersAreCreatedAndTheModelFetched) {
  auto slot = build_lemmatizer_model(source("/redirect/model.udpipe"));
  ASSERT_TRUE(slot && *slot != nullptr);
  EXPECT_EQ(read_file(model_file_), read_file(model_path_));
  EXPECT_EQ(names_in(model_dir_), std::vector<std::string>{kModelFileName});
  auto hit = has_lexicon_hit(**slot, "Great work", 2, false);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(*hit);
}

TEST_F(BuildSlotTest, FileThatDoesNotLoadIsReplaced) {
  for (const std::string& bytes : {std::string(), std::string("not a model"),
                                   read_file(model_path_).substr(0, 100'000),
                                   with_a_block_larger_than_the_file(read_file(model_path_))}) {
    place(bytes);
    auto slot = build_lemmatizer_model(source("/file/model.udpipe"));
    ASSERT_TRUE(slot && *slot != nullptr);
    EXPECT_EQ(read_file(model_file_), read_file(model_path_));
  }
}

TEST_F(BuildSlotTest, FailedDownloadLeavesNoFile) {
  place("not a model");
  for (const char* route : {"/missing", "/empty", "/drop"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(build_lemmatizer_model(source(route)).value(), nullptr);
    EXPECT_TRUE(names_in(model_dir_).empty());
  }
}

TEST_F(BuildSlotTest, DownloadedFileThatDoesNotLoadStaysForTheNextProcess) {
  EXPECT_EQ(build_lemmatizer_model(source("/file/garbage.udpipe")).value(), nullptr);
  EXPECT_EQ(read_file(model_file_), "not a model");
}

// A first use without room (of memory, of file descriptors) fails with that error and leaves the
// cached file as it is; the next build with room loads it. The route of the download does not exist:
// a file deleted by mistake would not come back.
TEST_F(BuildSlotTest, FirstUseWithoutRoomKeepsTheFileAndTheNextOneLoadsIt) {
  const std::string bytes = read_file(model_path_);
  place(bytes);
  // (An address-space limit does not mix with the sanitizer's shadow memory: that case is left out.)
  const auto without_memory = [] { return lum::testing::limit_address_space(std::size_t{8} << 20); };
  const auto without_descriptors = [] {
    rlimit limits{};
    int highest = 2;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(e.path().filename()));
    }
    if (getrlimit(RLIMIT_NOFILE, &limits) != 0) return false;
    limits.rlim_cur = rlim_t(highest + 1);
    if (setrlimit(RLIMIT_NOFILE, &limits) != 0) return false;
    while (::open("/dev/null", O_RDONLY) >= 0) {  // every free descriptor below the limit
    }
    return true;
  };
  struct Case {
    const char* name;
    bool (*limit)();
    Error expected;
  };
  std::vector<Case> cases = {Case{"descriptors", +without_descriptors, Error::os(EMFILE)}};
#if !defined(LUM_UNDER_ASAN)
  cases.push_back(Case{"memory", +without_memory, Error::out_of_memory()});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int code = run_in_child([&] {
      rlimit memory{}, descriptors{};
      getrlimit(RLIMIT_AS, &memory);
      getrlimit(RLIMIT_NOFILE, &descriptors);
      if (!c.limit()) return 3;
      auto failed = build_lemmatizer_model(source("/missing"));
      setrlimit(RLIMIT_AS, &memory);
      setrlimit(RLIMIT_NOFILE, &descriptors);
      if (failed || !(failed.error() == c.expected)) return 1;
      if (read_file(model_file_) != bytes) return 2;
      auto next = build_lemmatizer_model(source("/missing"));
      return next && *next != nullptr ? 0 : 4;
    });
    EXPECT_NE(code, 3) << "cannot set the limit";
    EXPECT_EQ(code, 0) << "1: not that error, 2: the file changed, 4: the next build found no model";
    EXPECT_EQ(read_file(model_file_), bytes);
  }
}

// Memory that comes and goes while the first use loads a good cached model: another thread maps
// and unmaps a block that takes nearly all the room under an address-space limit, so that the load
// meets a failed allocation at one moment and finds plenty of room at the next. Each run loads the
// model or fails with OutOfMemory, and the file is kept in every one: the route of the download does
// not exist, so a file deleted by mistake would not come back. Each run in a child of its own.
TEST_F(BuildSlotTest, GoodFileIsKeptWhileMemoryComesAndGoes) {
#if defined(LUM_UNDER_ASAN)
  GTEST_SKIP() << "an address-space limit does not mix with the sanitizer's shadow memory";
#else
  const std::string bytes = read_file(model_path_);
  place(bytes);
  constexpr std::size_t kRoom = std::size_t{256} << 20, kBlock = std::size_t{240} << 20;
  constexpr int kRuns = 12;
  int out_of_memory = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const int code = run_in_child([&] {
      std::atomic<bool> done{false};
      std::thread hog([&] {
        while (!done.load()) {
          void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          if (p != MAP_FAILED) ::munmap(p, kBlock);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      rlimit before{};
      ::malloc_trim(0);  // the room the earlier tests of this process freed is no room of the run's
      if (!lum::testing::limit_address_space(kRoom, &before)) return 3;
      auto built = build_lemmatizer_model(source("/missing"));
      done.store(true);
      hog.join();
      setrlimit(RLIMIT_AS, &before);
      if (read_file(model_file_) != bytes) return 2;
      if (built) return *built != nullptr ? 0 : 1;
      return built.error() == Error::out_of_memory() ? 10 : 1;
    });
    ASSERT_NE(code, 3) << "cannot limit the address space";
    ASSERT_TRUE(code == 0 || code == 10) << code << " (1: no model and no error, 2: the file changed)";
    if (code == 10) ++out_of_memory;
  }
  EXPECT_GT(out_of_memory, 0) << "no run met a failed allocation: the race was not run";
  EXPECT_EQ(read_file(model_file_), bytes);
#endif
}

// A FIFO or a folder at the path is no model: the build neither blocks on it nor deletes it nor
// fetches a model over it (the route serves one).
TEST_F(BuildSlotTest, PathThatIsNoRegularFileGivesNoModelAtOnce) {
  for (const char* kind : {"fifo", "folder"}) {
    SCOPED_TRACE(kind);
    fs::create_directories(model_dir_);
    fs::remove_all(model_file_);
    const bool fifo = std::string(kind) == "fifo";
    ASSERT_EQ(fifo ? ::mkfifo(model_file_.c_str(), 0600) : ::mkdir(model_file_.c_str(), 0700), 0);
    const int code = run_in_child([&] {
      auto built = build_lemmatizer_model(source("/file/model.udpipe"));
      return built && *built == nullptr ? 0 : 1;
    }, 20);
    EXPECT_EQ(code, 0) << "1: not the absent model, 142: the build blocked";
    EXPECT_EQ(names_in(model_dir_), std::vector<std::string>{kModelFileName});
    struct stat st {};
    ASSERT_EQ(::lstat(model_file_.c_str(), &st), 0);
    EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
  }
}

TEST_F(BuildSlotTest, CacheFolderThatCannotBeMadeGivesNoModel) {
  write_file(cache_.path() / "plain-file", "x");
  ScopedEnv env;
  env.set("XDG_CACHE_HOME", (cache_.path() / "plain-file" / "cache").string());
  EXPECT_EQ(build_lemmatizer_model(source("/file/model.udpipe")).value(), nullptr);
  EXPECT_FALSE(fs::exists(model_dir_));
}

}  // namespace
}  // namespace lum::lexicon
