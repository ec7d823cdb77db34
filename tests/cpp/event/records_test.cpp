// The parts that several kinds of event share: their content blocks.
#include "event/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lum {
namespace {

// An assistant event's blocks (an empty list too) and a user event's block content; nothing for a
// user event's text and for every other kind.
TEST(Records, BlocksOfAnEvent) {
  UserEvent blocks_user;
  blocks_user.content = std::vector<ContentBlock>{ToolResultBlock{"t", "r"}};
  UserEvent text_user;
  text_user.content = std::string("hi");
  AssistantEvent assistant;
  assistant.blocks = {TextBlock{"a"}, ToolUseBlock{"i", "n"}};
  SystemEvent system;
  system.content = "text";
  constexpr int kNone = -1;
  const struct {
    const char* name;
    Event event;
    int blocks;  // the list's length, or kNone
  } cases[] = {
      {"user with blocks", blocks_user, 1},
      {"user with text", text_user, kNone},
      {"assistant", assistant, 2},
      {"assistant without blocks", AssistantEvent{}, 0},
      {"system", system, kNone},
      {"mode", ModeEvent{"s", "plan", false}, kNone},
      {"other", OtherEvent{"x", {}}, kNone},
  };
  for (const auto& c : cases) {
    const std::vector<ContentBlock>* blocks = blocks_of(c.event);
    EXPECT_EQ(blocks ? int(blocks->size()) : kNone, c.blocks) << c.name;
  }
}

}  // namespace
}  // namespace lum
