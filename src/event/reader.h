// Readers of transcript entries and lines.
//
// The entry reader turns one parsed JSON entry object into an Event; the line reader parses one line
// of a JSON Lines transcript and appends its Event; read_transcript cuts a whole transcript text into
// lines and runs a per-line reader over them, and read_transcript_in_pieces does the same over
// line-aligned pieces of the text read side by side. Every reader returns its result or an Error
// (MissingField for a required member that is absent or of another kind, Invalid otherwise); the
// first error (in line order) ends the read. Members are read with base/json_members.h.
//
// The readers work on simdjson DOM elements. A line's elements live in its JsonDocument (read with
// this thread's parser, base/json_document.h) and stay valid only while it lives; records copy what
// they keep.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/json_document.h"
#include "base/json_members.h"
#include "base/error.h"
#include "event/records.h"

namespace lum {

// ---- Entry reader -----------------------------------------------------------------------------------

// One entry object to one Event. The caller has checked that `entry` is an object.
Result<Event> parse_event(JsonElement entry);
// parse_event building the Event in place at the end of `events`; on an error nothing is appended.
Result<Ok> parse_event_into(JsonElement entry, std::vector<Event>& events);
Result<EntryMeta> parse_entry_meta(JsonElement entry);
// The message's "usage": absent when missing or not an object; an object is read with parse_usage.
Result<std::optional<Usage>> read_optional_usage(JsonElement message);
// Also for values that are not objects (they fail with MissingField("input_tokens")).
Result<Usage> parse_usage(JsonElement usage);

// ---- Message content --------------------------------------------------------------------------------

// A JSON string gives the text form; an array gives the text and tool_result blocks it holds.
Result<UserContent> parse_user_content(JsonElement content, bool is_async);
// Every block of an array, strict about the keys of text, thinking, tool_use and fallback blocks.
Result<std::vector<ContentBlock>> parse_assistant_content(JsonElement content);

// The per-element steps: each reads from `pos` on and leaves `pos` after the element it used.
// read_user_block passes over the elements it does not keep; nullopt is the end of the array.
Result<std::optional<ContentBlock>> read_user_block(JsonArrayIter& pos, JsonArrayIter end,
                                                    bool is_async);
Result<std::optional<ContentBlock>> read_content_block(JsonArrayIter& pos, JsonArrayIter end);
// The next usable question of a "questions" array; nullopt at the end. Never fails.
std::optional<Question> read_question(JsonArrayIter& pos, JsonArrayIter end);

// ---- Line reader ------------------------------------------------------------------------------------

// Lines of this many bytes or more are refused by the JSON reader and skipped.
inline constexpr std::uint64_t kMaxLineBytes = std::uint64_t{1} << 32;

// The line's JSON object, read as the document `doc` (made here, with this thread's parser; the
// element is valid while `doc` lives), or nullopt when the line is blank (ASCII blank bytes only), too
// long, not one valid JSON document, or not an object. Throws std::bad_alloc when the parser cannot
// get its memory.
std::optional<JsonElement> read_json_object(std::string_view line, Padding padding,
                                            std::optional<JsonDocument>& doc);

// Parses one line and appends its Event; blank, invalid and non-object lines append nothing. An
// object that is not a valid entry is an error. Out of memory throws std::bad_alloc.
Result<Ok> parse_line_into(std::string_view line, std::vector<Event>& events,
                           Padding padding = Padding::None);

// Starting room of the event list of a whole text of `len` bytes.
constexpr std::size_t initial_event_capacity(std::size_t len) { return len / 1400 + 1; }

// Cuts a whole transcript text into lines at every line feed (the piece after the last line feed only
// when it is not empty) and hands each line, without its line feed, to
//   per_line(std::string_view line, Padding padding, std::vector<Event>& events) -> Result<Ok>.
// The first error ends the read and is returned; the events read so far are released.
// `readable_after`: bytes after the end of `text` that belong to its buffer and may be read.
template <class LineFn>
Result<std::vector<Event>> read_transcript(std::string_view text, LineFn&& per_line,
                                           std::size_t readable_after = 0) {
  std::vector<Event> events;
  events.reserve(initial_event_capacity(text.size()));
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
    const char* line_end = nl ? nl : end;
    std::size_t after = std::size_t(end - line_end) + readable_after;
    Padding padding = after >= simdjson::SIMDJSON_PADDING ? Padding::Readable : Padding::None;
    LUM_TRY(per_line(std::string_view(p, std::size_t(line_end - p)), padding, events));
    if (!nl) break;
    p = nl + 1;
  }
  return events;
}

// Cuts `text` into at most `pieces` parts of about equal size, each ending just after a line feed
// (the last one at the end of the text), so that no line is split. Empty parts are left out; an
// empty text gives no part.
std::vector<std::string_view> split_at_line_ends(std::string_view text, std::size_t pieces);

// read_transcript over the parts of split_at_line_ends(text, pieces), read side by side and joined
// in line order: the same events as read_transcript of the whole text, or the same error (that of
// the first failing line). `for_each(n, fn)` runs fn(i) once for every i in [0, n), in any order and
// on any threads, and returns once all have run; `per_line` is called from those threads at once.
// Parts after a part that failed may be left unread. An exception thrown while reading a part is
// thrown here, after every part is done, as the first failure in line order.
template <class LineFn, class ForEach>
Result<std::vector<Event>> read_transcript_in_pieces(std::string_view text, LineFn&& per_line,
                                                     std::size_t readable_after, std::size_t pieces,
                                                     ForEach&& for_each) {
  std::vector<std::string_view> parts = split_at_line_ends(text, pieces);
  if (parts.size() <= 1) return read_transcript(text, per_line, readable_after);
  const char* const end = text.data() + text.size();
  std::vector<std::optional<Result<std::vector<Event>>>> results(parts.size());
  std::vector<std::exception_ptr> thrown(parts.size());  // rethrown here, once every part is done
  std::atomic<std::size_t> first_failed{parts.size()};
  for_each(parts.size(), [&](std::size_t i) {
    if (i > first_failed.load(std::memory_order_relaxed)) return;  // not wanted: an earlier part failed
    std::string_view part = parts[i];
    std::size_t after = std::size_t(end - (part.data() + part.size())) + readable_after;
    try {
      results[i].emplace(read_transcript(part, per_line, after));
      if (*results[i]) return;
    } catch (...) {
      thrown[i] = std::current_exception();
    }
    std::size_t seen = first_failed.load(std::memory_order_relaxed);
    while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  });
  // Every part up to the first failed one has been read (parts are skipped only after a failure).
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    LUM_TRY(*results[i]);
    total += (*results[i])->size();
  }
  std::vector<Event> events = std::move(*results[0]).value();
  events.reserve(total);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::vector<Event>& more = **results[i];
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    std::vector<Event>().swap(more);
  }
  return events;
}

// read_transcript with parse_line_into as the per-line reader.
Result<std::vector<Event>> parse_transcript(std::string_view text, std::size_t readable_after = 0);

}  // namespace lum
