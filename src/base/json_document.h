// Whole JSON documents read with simdjson's DOM parser: transcript lines, specifications, envelopes
// and JSON texts found inside transcripts all go through parse_json_document, so integers beyond 64
// bits and the parser's memory are handled the same way everywhere.
//
// One parser per thread, reused: every document the core reads is a JsonDocument, and a JsonDocument
// reads with this thread's parser. Its elements are views into that parser: they stay valid while the
// JsonDocument lives, and no longer. A second JsonDocument made on the same thread while the first
// one lives reads with a parser of its own (allocated for it, released with it), so the first one's
// elements stay valid; documents read one after another reuse the thread's parser and its buffers.
//
// The parser keeps the room of the largest document it has read, several bytes per byte of text. A
// thread does not hold on to the room of an unusually large document (above kKeepParserCapacity): it
// is given back when the document ends, or, for the lines of a transcript, kept for the lines after
// it (a run of long lines reuses it) and given back before the thread reads a text that fits in
// kKeepParserCapacity, or when the task that read them ends (give_back_thread_parser).
//
// Parsing is safe while the process exits: the implementation that simdjson picks for the CPU is
// replaced, when this library is loaded, by one of the same kind that is never destroyed, so a
// thread that makes a parser while the C runtime destroys static objects finds it whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace lum {

// Whether at least simdjson::SIMDJSON_PADDING bytes after the end of a text may be read (they belong
// to the same buffer); such a text is parsed in place, any other through the parser's padded copy.
enum class Padding : bool { None = false, Readable = true };

// Parser room a thread keeps between documents; the buffers of a larger document are given back
// (when: GiveBack).
inline constexpr std::size_t kKeepParserCapacity = std::size_t{1} << 20;

// The JSON reader takes integers only up to 64 bits and fails the whole document on a longer one.
// Documents hold integers beyond that range as floating values: this gives the text with each such
// integer literal written as a floating literal (".0" appended), or nullopt when the text has none.
std::optional<std::string> widen_long_integers(std::string_view json);

// Parses `text` as one JSON document with `parser` and sets `root`. An integer beyond 64 bits is
// read as a floating value (the text is read again with such integers widened). Documents nested
// deeper than the parser's depth limit are refused. Memory the parser cannot get throws
// std::bad_alloc, never an error code: an allocation failure never passes for invalid JSON; the
// parser is then replaced by a new one, without buffers. `root` is a view into `parser`, valid until
// it reads its next document or is replaced; the core reads through JsonDocument, with this
// thread's parser.
simdjson::error_code parse_json_document(simdjson::dom::parser& parser, std::string_view text,
                                         Padding padding, simdjson::dom::element& root);

// When the room of a document above kKeepParserCapacity is given back.
enum class GiveBack : bool {
  AtEnd,            // when the document ends: a specification, an envelope, a text inside a transcript
  BeforeSmallerText // before this thread next reads a text that fits in kKeepParserCapacity: the lines
                    // of a transcript, so that a run of long lines reuses the room
};

// One document read with this thread's parser (see the top of this file for how long its elements
// stay valid and what a second document on the same thread does); it ends on the thread that made
// it. The constructor throws std::bad_alloc as parse_json_document does; the thread's parser is then
// replaced by an empty one.
class JsonDocument {
 public:
  explicit JsonDocument(std::string_view text, Padding padding = Padding::None,
                        GiveBack give_back = GiveBack::AtEnd);
  ~JsonDocument();
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  bool ok() const { return error_ == simdjson::SUCCESS; }
  simdjson::error_code error() const { return error_; }
  // The JSON reader's message for a failed read.
  std::string_view error_message() const { return simdjson::error_message(error_); }
  // The root value; only when ok().
  simdjson::dom::element root() const { return root_; }

 private:
  std::optional<simdjson::dom::parser> own_;  // set when the thread's parser is taken
  simdjson::dom::parser* parser_ = nullptr;
  bool* taken_ = nullptr;  // the thread's flag when parser_ is the thread's parser, given back at the end
  simdjson::dom::element root_;
  simdjson::error_code error_ = simdjson::SUCCESS;
  GiveBack give_back_;
};

// The room this thread's parser holds now, in bytes of document text.
std::size_t thread_parser_capacity();

// Gives back the room of this thread's parser when it is above kKeepParserCapacity and no document
// reads with the parser now. Called where a task that read lines (GiveBack::BeforeSmallerText) ends,
// so that a pool thread does not keep the room of a long line until it next reads a smaller text.
// Returns whether it gave room back (the task read a long line).
bool give_back_thread_parser() noexcept;

}  // namespace lum
