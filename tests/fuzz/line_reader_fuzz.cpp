// libFuzzer target: a whole transcript text through the line reader, read twice (lines parsed in place
// where the buffer allows, and every line through a padded copy) with identical results required; the
// kept texts then go through the protocol-text recognisers and the timestamp parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "event/event_text.h"
#include "event/reader.h"
#include "event/timestamp.h"
#include "describe_event.h"
#include "protocol/protocol.h"
#include "base/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void recognise(std::string_view text) {
  auto m = lum::interrupt_marker(text);
  bool bare = lum::is_bare_interrupt(text);
  check(!bare || m.has_value());
  if (m) check(m->data() >= text.data() && m->data() + m->size() <= text.data() + text.size());
  (void)lum::rejection_feedback(text);
  std::string_view t = lum::trim_ws(text);
  check(lum::is_blank(text) == t.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = lum::parse_transcript(text);
  auto copied = lum::read_transcript(text, [](std::string_view line, lum::Padding, std::vector<lum::Event>& ev) {
    return lum::parse_line_into(line, ev, lum::Padding::None);
  });
  check(bool(fast) == bool(copied));
  if (!fast) {
    check(fast.error() == copied.error());
  } else {
    check(fast->size() == copied->size());
    for (std::size_t i = 0; i < fast->size(); ++i) {
      const lum::Event& e = (*fast)[i];
      check(lum::testing::describe_event(e) == lum::testing::describe_event((*copied)[i]));
      if (const auto* u = std::get_if<lum::UserEvent>(&e)) {
        if (u->content.index() == 0) {
          recognise(std::get<0>(u->content));
        } else {
          const auto& blocks = std::get<1>(u->content);
          recognise(lum::join_text_blocks(blocks));
          for (const auto& b : blocks)
            if (const auto* r = std::get_if<lum::ToolResultBlock>(&b)) recognise(r->content);
        }
      }
    }
  }
  recognise(text);
  (void)lum::parse_timestamp(text);
  return 0;
}
