// The text of an event, read one way by the stream filters, the activity probe and the conversions:
// a user event's text content, or the texts of its text blocks joined with one space; the joined
// text blocks of an assistant event; nothing for every other kind.
//
// The text is borrowed where the event already holds it whole (a text content, or the only text
// block of a list; a list without text blocks gives the empty text) and joined into a string of its
// own otherwise, so that the common case copies nothing. A borrowed text is valid while the event
// lives.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/records.h"

namespace lum {

class EventText {
 public:
  EventText() = default;
  static EventText borrowed(std::string_view text) {
    EventText t;
    t.borrowed_ = text;
    return t;
  }
  static EventText joined(std::string text) {
    EventText t;
    t.joined_ = std::move(text);
    t.owns_ = true;
    return t;
  }

  // Valid while this object (and, for a borrowed text, the event) lives.
  std::string_view view() const& { return owns_ ? std::string_view(joined_) : borrowed_; }
  std::string_view view() const&& = delete;
  // Whether the text is the event's own (nothing was joined).
  bool is_borrowed() const { return !owns_; }
  // The text as a string: the joined one handed over, or a copy of the borrowed one.
  std::string str() && { return owns_ ? std::move(joined_) : std::string(borrowed_); }

 private:
  std::string_view borrowed_;
  std::string joined_;
  bool owns_ = false;
};

// The texts of the text blocks joined with one space; other blocks contribute nothing.
std::string join_text_blocks(const std::vector<ContentBlock>& blocks);

// The joined text blocks; borrowed when there is at most one text block.
EventText blocks_text(const std::vector<ContentBlock>& blocks);
// The text form itself, or the joined text blocks.
EventText content_text(const UserContent& content);
// The user or assistant event's text; the empty text for every other kind.
EventText event_text(const Event& e);

}  // namespace lum
