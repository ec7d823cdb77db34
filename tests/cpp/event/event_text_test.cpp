// The text of an event: borrowed where the event holds it whole, joined otherwise.
#include "event/event_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lum {
namespace {

// Checks that event_text gives each kind of event its text and says whether that text is borrowed
// from the event or built anew. The table test pairs an event built by the two helpers below with
// the wanted text and borrow flag: a plain string or a single text block is borrowed, and other
// blocks are passed over. Two or more text blocks are joined with one space between each, and an
// empty block still adds its space ("a", "", "b" gives "a  b"). The last test compares data
// pointers to show that a borrowed view points into the event's own string, then takes the joined
// text out with str().
UserEvent user_with(UserContent content) {
  UserEvent u;
  u.content = std::move(content);
  return u;
}

AssistantEvent assistant_with(std::vector<ContentBlock> blocks) {
  AssistantEvent a;
  a.blocks = std::move(blocks);
  return a;
}

struct TextCase {
  const char* name;
  Event event;
  std::string want;
  bool borrowed;
};

class EventTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(EventTextTest, ReadsTheTextOfTheEvent) {
  const EventText text = event_text(GetParam().event);
  EXPECT_EQ(text.view(), GetParam().want);
  EXPECT_EQ(text.is_borrowed(), GetParam().borrowed);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EventTextTest,
    ::testing::Values(
        TextCase{"user_text_content", user_with(std::string("hi there")), "hi there", true},
        TextCase{"user_only_text_block", user_with(std::vector<ContentBlock>{ToolResultBlock{"t", "r"}, TextBlock{"a"}}),
                 "a", true},
        TextCase{"user_text_blocks_joined", user_with(std::vector<ContentBlock>{TextBlock{"a"}, TextBlock{""}, TextBlock{"b"}}),
                 "a  b", false},
        TextCase{"user_without_text_blocks", user_with(std::vector<ContentBlock>{ToolResultBlock{"t", "r"}}), "", true},
        TextCase{"assistant_text_blocks_joined",
                 assistant_with({ThinkingBlock{"t"}, TextBlock{"a"}, ToolUseBlock{"i", "n"}, TextBlock{"b"}}), "a b",
                 false},
        TextCase{"assistant_only_text_block", assistant_with({ThinkingBlock{"t"}, TextBlock{"a"}}), "a", true},
        TextCase{"system_has_none", SystemEvent{}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A borrowed text points into the event; a joined one survives being handed over.
TEST(EventText, BorrowedTextIsTheEventsOwnAndJoinedTextIsHandedOver) {
  const Event e = user_with(std::string("whole"));
  const EventText text = event_text(e);
  // The view's data pointer must be the very buffer of the event's string content, not an equal
  // copy; if the content held another alternative, the pointer is compared with null instead.
  EXPECT_EQ(text.view().data(), std::get<UserEvent>(e).content.index() == 0
                                    ? std::get<std::string>(std::get<UserEvent>(e).content).data()
                                    : nullptr);
  // Joining two blocks builds a new string, so str() is called on an rvalue to hand that owned
  // string to the caller.
  EventText joined = blocks_text({TextBlock{"a"}, TextBlock{"b"}});
  EXPECT_EQ(std::move(joined).str(), "a b");
}

}  // namespace
}  // namespace lum
