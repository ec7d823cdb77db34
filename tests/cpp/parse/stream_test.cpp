// Channels, permits, per-file tasks and the producer, without Python.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <thread>

#include "parse/pool_size.h"
#include "parse/stream.h"

namespace lum {
namespace {

namespace fs = std::filesystem;

// Only digits with an optional leading "+" count. Spaces, "-", decimals, underscores, empty text,
// or a number past the 64-bit range fall back to the default, as does an unset variable. Values
// above 65535 are capped to it. "0" gives the CPU count, 8.
TEST(PoolSize, EnvironmentRule) {
  struct Case {
    const char* env;
    std::size_t expected;
  } cases[] = {
      {"4", 4},       {"+4", 4},     {" 4", 16},   {"4 ", 16},   {"-1", 16}, {"abc", 16}, {"", 16},
      {"+", 16},      {"4.0", 16},   {"1_0", 16},  {"0", 8},     {"100000", 65535},
      {"18446744073709551615", 65535}, {"18446744073709551616", 16}, {nullptr, 16},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_pool_size(c.env, 8), c.expected) << (c.env ? c.env : "unset");
  // The default is twice the CPU count within bounds: 40 CPUs give 32 rather than 80, and 1 CPU
  // gives 2.
  EXPECT_EQ(parse_pool_size(nullptr, 40), 32u);
  EXPECT_EQ(parse_pool_size(nullptr, 1), 2u);
}

TEST(PoolSize, AvailableCpusWithinAffinity) {
  std::size_t c = available_cpus();
  EXPECT_GE(c, 1u);
  // When hardware_concurrency returns 0 (unknown), the upper bound collapses to c itself and so
  // checks nothing.
  EXPECT_LE(c, std::size_t(std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : c));
}

// Capacity 2 takes both values without blocking, and an empty result from send means the value was
// stored. After the only sender is reset, buffered values still come out first, and only then does
// try_recv report Ended and recv return nullopt.
TEST(Channel, EndsAfterBufferedValuesWhenSendersAreGone) {
  auto [tx, rx] = Channel<int>::make(2);
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  Channel<int>::TryStatus st;
  EXPECT_EQ(rx.try_recv(&st), 2);
  EXPECT_EQ(rx.try_recv(&st), std::nullopt);
  EXPECT_EQ(st, Channel<int>::TryStatus::Ended);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, DroppedReceiverReleasesValuesAndFailsSends) {
  auto counter = std::make_shared<int>(0);
  auto [tx, rx] = Channel<std::shared_ptr<int>>::make(3);
  EXPECT_FALSE(tx.send(counter));
  // A use count of 2 shows the channel holds its own copy of the pointer until it is received or
  // dropped.
  EXPECT_EQ(counter.use_count(), 2);
  rx.reset();
  EXPECT_EQ(counter.use_count(), 1);
  // With no receiver, send hands the value back in its result instead of storing it.
  auto back = tx.send(counter);
  ASSERT_TRUE(back);
}

// The single slot is full, so the thread's send blocks. The sleep gives it time to block before
// the receiver goes, and that must wake it with a failed send, or join would wait forever.
TEST(Channel, BlockedSendWakesWhenReceiverGoes) {
  auto [tx, rx] = Channel<int>::make(1);
  ASSERT_FALSE(tx.send(1));
  std::atomic<bool> failed{false};
  std::thread t([&, s = std::move(tx)]() mutable { failed = s.send(2).has_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rx.reset();
  t.join();
  EXPECT_TRUE(failed);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name make the directory unique per process and test, so parallel runs and
    // tests do not share files; TearDown removes it.
    dir_ = fs::temp_directory_path() / ("lum_stream_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    // Binary mode keeps "\r\n" and NUL bytes as written; the temporary stream is flushed and
    // closed at the end of the statement, before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  fs::path dir_;
};

const char* kOther = R"({"type":"progress","n":1})";

// An LF ends a line, and a last line without one still counts. A CR before the LF and blank lines
// give no event, and an empty file gives no events. A line "{}", a missing path, a directory or a
// NUL byte fail the whole file.
TEST_F(Files, SplitRule) {
  auto a = read_transcript_file(write("a", std::string(kOther) + "\n" + kOther), nullptr);  // no final LF
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 2u);
  auto b = read_transcript_file(write("b", std::string(kOther) + "\r\n\n\n"), nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 1u);
  auto c = read_transcript_file(write("c", ""), nullptr);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->empty());
  EXPECT_FALSE(read_transcript_file(write("d", std::string(kOther) + "\n{}\n" + kOther), nullptr));
  EXPECT_FALSE(read_transcript_file((dir_ / "missing").string(), nullptr));
  EXPECT_FALSE(read_transcript_file(dir_.string(), nullptr));
  EXPECT_FALSE(read_transcript_file(write("e", kOther) + std::string(1, '\0') + "x", nullptr));
}

// A file of several pieces gives the same events through the pieces reader as read whole, and a
// bad entry anywhere in it still loses the file.
TEST_F(Files, LargeFileInPiecesReadsLikeTheWholeFile) {
  // Lines of some 230 bytes are added until the text passes three times kPieceBytes; the offered
  // count of 3 below shows the reader split it into exactly three pieces.
  std::string text;
  for (int i = 0; text.size() < 3 * kPieceBytes; ++i)
    text += R"({"type":"progress","n":)" + std::to_string(i) + R"(,"pad":")" + std::string(200, 'x') + "\"}\n";
  std::atomic<std::size_t> offered{0};
  ParallelFor pieces = [&](std::size_t n, const std::function<void(std::size_t)>& fn) {
    offered += n;
    std::vector<std::thread> threads;
    // Pieces start in reverse order on separate threads, so the events must be placed by piece
    // index, not by finish order, for each "n" to equal its position.
    for (std::size_t i = n; i-- > 0;) threads.emplace_back([&fn, i] { fn(i); });
    for (auto& t : threads) t.join();
  };
  std::string path = write("big", text);
  auto whole = read_transcript_file(path, nullptr);
  auto in_pieces = read_transcript_file(path, nullptr, &pieces);
  ASSERT_TRUE(whole && in_pieces);
  EXPECT_EQ(offered.load(), 3u);
  ASSERT_EQ(in_pieces->size(), whole->size());
  for (std::size_t i = 0; i < whole->size(); ++i)
    ASSERT_EQ(std::get<OtherEvent>((*in_pieces)[i]).raw.root().find("n")->get_int64(), std::int64_t(i));

  std::string bad = text;
  // "{}" goes right after the first newline past the middle, so it sits as a line of its own
  // inside a middle piece.
  bad.insert(bad.size() / 2 + bad.substr(bad.size() / 2).find('\n') + 1, "{}\n");
  EXPECT_FALSE(read_transcript_file(write("bad", bad), nullptr, &pieces));
}

// A pool thread gives back the parser room of a file's long lines when its task ends, whether it read
// the file whole or one of its pieces; what it read is the same.
TEST_F(Files, AThreadKeepsNoLongLinesRoomAfterItsTask) {
  auto long_line = [](int n, std::size_t bytes) {
    return R"({"type":"progress","n":)" + std::to_string(n) + R"(,"pad":")" + std::string(bytes, 'x') + "\"}\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::size_t events;
  } cases[] = {
      {"one long line", long_line(0, 3 * kKeepParserCapacity), 1},
      {"pieces of long lines", [&] {
         std::string t;
         // Four lines, each nearly a piece long, so the file is read in several pieces.
         for (int i = 0; i < 4; ++i) t += long_line(i, kPieceBytes - kKeepParserCapacity / 2);
         return t;
       }(), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<std::size_t> capacities;  // of each thread, once its task or piece ended
    std::vector<std::thread> threads;
    // Runs on the thread whose task or piece has just ended, so it records the capacity that
    // thread keeps afterwards.
    auto record = [&] {
      std::lock_guard l(m);
      capacities.push_back(thread_parser_capacity());
    };
    ParallelFor pieces = [&](std::size_t n, const std::function<void(std::size_t)>& fn) {
      std::vector<std::thread> helpers;
      for (std::size_t i = 0; i < n; ++i) helpers.emplace_back([&, i] { fn(i); record(); });
      for (auto& t : helpers) t.join();
    };
    auto [tx, rx] = ResultChannel::make(1);
    ProducerState state{std::move(tx), std::make_shared<PermitPool>(1), {{write("f", c.text), 1.0}}, nullptr};
    run_stream_pipeline(
        std::move(state), [&](std::function<void()> f) { threads.emplace_back([&, f = std::move(f)] { f(); record(); }); },
        pieces);
    for (auto& t : threads) t.join();
    auto item = rx.recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->events.size(), c.events);
    // A file of several pieces records its task and at least two pieces; a single line records at
    // least its task.
    ASSERT_GE(capacities.size(), c.events > 1 ? 3u : 1u);  // the file's task, and its pieces
    for (std::size_t cap : capacities) EXPECT_LE(cap, kKeepParserCapacity);
  }
}

// Runs tasks on plain threads, like a pool of unbounded size.
struct ThreadSubmit {
  std::vector<std::thread>* threads;
  void operator()(std::function<void()> f) const { threads->emplace_back(std::move(f)); }
};

// Twelve readable files plus a missing one with weight 99; only weights 0 to 11 arrive, so the
// missing file yields no item.
TEST_F(Files, EveryPairOnceAndNoTaskWaitsOnTheConsumer) {
  std::vector<InputPair> pairs;
  for (int i = 0; i < 12; ++i) pairs.push_back({write("f" + std::to_string(i), kOther), double(i)});
  pairs.push_back({(dir_ / "missing").string(), 99});
  // Two slots and two permits: with no reader, two files are taken, and after 100 ms the producer
  // must still be waiting for a permit.
  auto [tx, rx] = ResultChannel::make(2);
  ProducerState state{std::move(tx), std::make_shared<PermitPool>(2), pairs, nullptr};
  std::vector<std::thread> threads;
  std::atomic<bool> producer_done{false};
  std::thread producer([&, s = std::move(state)]() mutable {
    run_stream_pipeline(std::move(s), ThreadSubmit{&threads});
    producer_done = true;
  });
  // Nobody reads yet: the producer stops handing out files once the two permits are out, and the
  // tasks that were started finish (their sends find room).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(producer_done);
  std::vector<double> weights;
  // The loop ends once the producer and every task have dropped their senders, so recv returns
  // nullopt.
  while (auto item = rx.recv()) {
    // Each permit is released explicitly as soon as its item is taken, which lets the producer
    // hand out the next file.
    item->permit.release();
    weights.push_back(item->weight);
  }
  producer.join();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(producer_done);
  std::sort(weights.begin(), weights.end());
  std::vector<double> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(i);
  EXPECT_EQ(weights, expected);
}

// The receiver is dropped while the first item is still held; the producer must still submit all
// eight files and return instead of waiting on a channel nobody reads.
TEST_F(Files, DroppedStreamStillReadsEveryFileAndTheProducerEnds) {
  std::vector<InputPair> pairs;
  for (int i = 0; i < 8; ++i) pairs.push_back({write("f" + std::to_string(i), kOther), double(i)});
  auto [tx, rx] = ResultChannel::make(1);
  std::vector<std::thread> threads;
  std::atomic<int> submitted{0};
  std::thread producer([&, s = ProducerState{std::move(tx), std::make_shared<PermitPool>(1), pairs, nullptr}]() mutable {
    run_stream_pipeline(std::move(s), [&](std::function<void()> f) {
      ++submitted;
      threads.emplace_back(std::move(f));
    });
  });
  auto first = rx.recv();
  ASSERT_TRUE(first);
  rx.reset();  // drop the stream with the first item still held
  first.reset();
  producer.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(submitted, 8);
}

}  // namespace
}  // namespace lum
