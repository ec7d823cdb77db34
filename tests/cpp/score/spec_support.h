// Score specifications for the scoring tests: the read of a text that must succeed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "score/score_spec.h"

namespace lum::score {

// The specification the text reads to; a failed read is reported and gives the empty specification.
inline ScoreSpec read(const std::string& json) {
  auto spec = parse_score_spec(json);
  EXPECT_TRUE(spec) << json << " -> " << spec.error().text;
  return spec ? std::move(spec).value() : ScoreSpec{};
}

}  // namespace lum::score
