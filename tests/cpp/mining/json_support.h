// Parsed JSON values for the mining tests, read as the specification reader reads them (integers
// beyond 64 bits as floating values); each value keeps its own parser alive.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <simdjson.h>

#include "base/json_document.h"

namespace lum::testing {

class Json {
 public:
  explicit Json(const std::string& text) : parser_(std::make_unique<simdjson::dom::parser>()) {
    if (parse_json_document(*parser_, text, Padding::None, root_) != simdjson::SUCCESS)
      throw std::invalid_argument("test JSON does not parse: " + text);
  }
  simdjson::dom::element root() const { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::dom::element root_;
};

}  // namespace lum::testing
