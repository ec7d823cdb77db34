// Exit leaves UDPipe's static objects whole: a thread that still parses while the process exits (a
// daemon thread of the interpreter inside a lexicon step) parses as before.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "lexicon/lemmatizer.h"
#include "test_support.h"

namespace lum::lexicon {
namespace {

using namespace std::chrono_literals;
using testing::small_model;

// Set in the exiting child: exit pauses at its very end. This object is made before the static
// objects of the libraries linked after this file (UDPipe's among them), so its destructor runs after
// theirs would have: a thread still parsing meanwhile runs against whatever exit left of them.
std::atomic<bool> g_pause_at_exit{false};
struct PauseAtExit {
  ~PauseAtExit() {
    if (g_pause_at_exit) std::this_thread::sleep_for(300ms);
  }
} g_pause_at_exit_object;

std::string lemmas(const Result<std::vector<ParsedWord>>& words) {
  if (!words) return "error: " + words.error().text;
  std::string out;
  for (const ParsedWord& w : *words) out += w.lemma + " ";
  return out;
}

TEST(Exit, AThreadThatParsesWhileTheProcessExitsFindsUDPipesStaticsWhole) {
  auto path = small_model();
  if (!path) GTEST_SKIP() << "the shared UDPipe test models are not available";
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    alarm(20);
    auto loaded = Lemmatizer::load(path->string());
    if (!loaded) _exit(2);
    const Lemmatizer* model = loaded->release();  // lives on through exit, as the slot's model does
    // Addresses: the tokenizer reads its static character map to find them.
    const std::string text = "He hated the tests at https://example.com/tests. Mail me at a.b@example.com now!";
    const std::string expected = lemmas(model->parse(text));
    std::atomic<bool> parsing{false};
    std::thread([&, model] {
      for (;;) {
        if (lemmas(model->parse(text)) != expected) _exit(3);  // a torn-down static read
        parsing = true;
      }
    }).detach();
    while (!parsing) std::this_thread::sleep_for(1ms);
    // Memory that exit frees is overwritten, so that a static object destroyed under the thread shows.
    mallopt(M_PERTURB, 0x5a);
    g_pause_at_exit = true;
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the thread parsed differently during exit";
}

}  // namespace
}  // namespace lum::lexicon
