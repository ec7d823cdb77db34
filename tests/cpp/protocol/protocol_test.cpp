/*
 * Checks the protocol text helpers. interrupt_marker finds the bracketed interrupt marker only at
 * the start of a text, after any Unicode whitespace, matching case-insensitively with Unicode
 * folding, and returns a view into the given text. is_bare_interrupt holds only when nothing but
 * whitespace follows that marker. The shared INTERRUPT_RE is searched from eight threads at once.
 * rejection_feedback returns the trimmed words after "the user said:" and a newline.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/protocol.h"

namespace lum {
namespace {

TEST(InterruptMarker, FindsTheMarkerAtTheStart) {
  // An unclosed marker runs to the end of the text, newline and later brackets included. "[Request
  // interrupted by" alone is too short, and any word before the marker or a missing "[" gives no
  // match.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  [Request interrupted by user]", "[Request interrupted by user]"},
      {"[request INTERRUPTED by USER for tool use] ok", "[request INTERRUPTED by USER for tool use]"},
      {"x [Request interrupted by user]", std::nullopt},
      {"\xC2\xA0[Request interrupted by user]", "[Request interrupted by user]"},
      {"\xE3\x80\x80\n\t[Request interrupted by user] more", "[Request interrupted by user]"},
      {"[Request interrupted by user", "[Request interrupted by user"},
      {"[REQUEST interrupted by user", "[REQUEST interrupted by user"},
      {"[Request interrupted by user\nsee [1]", "[Request interrupted by user\nsee [1]"},
      {"[Request interrupted by", std::nullopt},
      {"Request interrupted by user]", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Unicode case folding: the long s (U+017F, two bytes) matches "s".
      {"[Reque\xC5\xBF" "t interrupted by u\xC5\xBF" "er]", "[Reque\xC5\xBF" "t interrupted by u\xC5\xBF" "er]"},
      // A long text, invalid UTF-8 far after the marker included.
      {"[Request interrupted by user]" + std::string(100000, 'x') + "\xFF]", "[Request interrupted by user]"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto m = interrupt_marker(text);
    ASSERT_EQ(m.has_value(), want.has_value());
    if (m) {
      EXPECT_EQ(*m, *want);
      // A view into the given text.
      EXPECT_GE(m->data(), text.data());
      EXPECT_LE(m->data() + m->size(), text.data() + text.size());
    }
  }
}

TEST(InterruptMarker, IsBareOnlyWithNothingButWhitespaceAfterIt) {
  // U+2028 counts as whitespace after the marker, and so does a newline, while any word after the
  // marker, such as "please stop" or " x", makes the text not bare.
  const std::pair<const char*, bool> cases[] = {
      {"[Request interrupted by user]\n  ", true},
      {"  [Request interrupted by user for tool use]", true},
      {"[Request interrupted by user]\xE2\x80\xA8", true},
      {"[Request interrupted by user", true},
      {"[Request interrupted by user] please stop", false},
      {"[Request interrupted by user\nsee [1] x", false},
      {"please stop", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_bare_interrupt(text), want);
  }
}

TEST(InterruptRegex, MatchesFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    // Each thread owns one slot of hits. It adds 1 for the leading-space text and takes 1 away if
    // the text with "no" before the marker matches, so a count of 2000 means the first always
    // matched and the second never did.
    threads.emplace_back([&hits, t] {
      for (int i = 0; i < 2000; ++i) {
        if (INTERRUPT_RE->search(" [request interrupted by user]")) ++hits[t];
        if (INTERRUPT_RE->search("no [Request interrupted by user]")) --hits[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 2000);
}

TEST(RejectionFeedback, ExtractsTheUsersWords) {
  // A newline after "said:" is required: without it there is no result, while with it an
  // all-whitespace rest, no-break space included, gives "". The rest is trimmed, the "Note:"
  // paragraph after a blank line is left out, and the first occurrence wins, so a repeated phrase
  // stays inside the words.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"The user doesn't want to proceed. To tell you how to proceed, the user said:\nuse tabs\n\n"
       "Note: The user's next message may contain a correction",
       "use tabs"},
      {"To tell you how to proceed, the user said:\n", ""},
      {"To tell you how to proceed, the user said:\n \xC2\xA0 ", ""},
      {"To tell you how to proceed, the user said: use tabs", std::nullopt},
      {"To tell you how to proceed, the user said:\n  two\nlines  ", "two\nlines"},
      {"x To tell you how to proceed, the user said:\na To tell you how to proceed, the user said:\nb",
       "a To tell you how to proceed, the user said:\nb"},
      {"no rejection here", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rejection_feedback(text), want);
  }
}

}  // namespace
}  // namespace lum
