// Whole JSON documents read with simdjson's DOM parser: transcript lines, specifications, envelopes
// and JSON texts found inside transcripts all go through parse_json_document, so integers beyond 64
// bits and the parser's memory are handled the same way everywhere.
//
// Elements of a parsed document are views into its parser: they stay valid until that parser reads
// its next document or is replaced.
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

// Parser room a thread keeps between documents; the buffers of a larger document are given back.
inline constexpr std::size_t kKeepParserCapacity = std::size_t{1} << 20;

// The JSON reader takes integers only up to 64 bits and fails the whole document on a longer one.
// Documents hold integers beyond that range as floating values: this gives the text with each such
// integer literal written as a floating literal (".0" appended), or nullopt when the text has none.
std::optional<std::string> widen_long_integers(std::string_view json);

// Parses `text` as one JSON document with `parser` and sets `root`. An integer beyond 64 bits is
// read as a floating value (the text is read again with such integers widened). Documents nested
// deeper than the parser's depth limit are refused. Memory the parser cannot get throws
// std::bad_alloc, never an error code: an allocation failure never passes for invalid JSON; the
// parser is then replaced by a new one, without buffers.
simdjson::error_code parse_json_document(simdjson::dom::parser& parser, std::string_view text,
                                         Padding padding, simdjson::dom::element& root);

// One document read with this thread's reused parser, for the length of a call: a specification,
// an envelope, a JSON text found in a transcript. When the document ends, the thread gives back the
// buffers of an unusually large one. While one JsonDocument of a thread is alive, a second one on
// the same thread reads with a parser of its own, so the first one's elements stay valid. The
// constructor throws std::bad_alloc as parse_json_document does.
class JsonDocument {
 public:
  explicit JsonDocument(std::string_view text);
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
  simdjson::dom::element root_;
  simdjson::error_code error_ = simdjson::SUCCESS;
};

}  // namespace lum
