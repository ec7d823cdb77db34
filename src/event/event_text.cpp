/*
 * Builds the text of user and assistant events. It borrows the event's own string when a single
 * piece holds the whole text, and otherwise joins the text blocks with single spaces. event_text
 * picks content_text or blocks_text, which calls join_text_blocks only once it meets a second text
 * block.
 */
#include "event/event_text.h"

namespace lum {

std::string join_text_blocks(const std::vector<ContentBlock>& blocks) {
  std::string out;
  bool first = true;
  for (const ContentBlock& b : blocks) {
    if (const auto* t = std::get_if<TextBlock>(&b)) {
      // The space goes only between text blocks, so the texts "a" and "b" with a non-text block
      // between them give "a b".
      if (!first) out.push_back(' ');
      out.append(t->text);
      first = false;
    }
  }
  return out;
}

EventText blocks_text(const std::vector<ContentBlock>& blocks) {
  const TextBlock* only = nullptr;
  for (const ContentBlock& b : blocks) {
    if (const auto* t = std::get_if<TextBlock>(&b)) {
      // Once a second text block appears, the join starts again from the whole list, so the first
      // block's text is included.
      if (only) return EventText::joined(join_text_blocks(blocks));
      only = t;
    }
  }
  return EventText::borrowed(only ? std::string_view(only->text) : std::string_view());
}

EventText content_text(const UserContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return EventText::borrowed(*text);
  return blocks_text(std::get<std::vector<ContentBlock>>(content));
}

EventText event_text(const Event& e) {
  if (const auto* u = std::get_if<UserEvent>(&e)) return content_text(u->content);
  if (const auto* a = std::get_if<AssistantEvent>(&e)) return blocks_text(a->blocks);
  return {};
}

}  // namespace lum
