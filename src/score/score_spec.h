// The score specification: the frustration short-circuit rules and the ordered score stages that the
// two bucket scorers apply. Read afresh for every call from its JSON text; the first error ends the
// read, nothing built before it survives, and it is Invalid: its text is what the caller raises as
// ValueError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "base/string_set.h"
#include "parse/spec.h"
#include "protocol/regex.h"

namespace lum::score {

// A "FrustrationShortCircuit" entry: the bucket gets `score` when `pattern` matches one of its texts.
struct ShortCircuitRule {
  Regex pattern;
  std::int64_t score = 0;
};

// A score at `from_score` becomes `to_score` when a text of at most `max_words` words has no positive
// word of strength `positive_floor`.
struct PositiveClamp {
  std::int64_t from_score = 0;
  std::int64_t to_score = 0;
  std::uint64_t max_words = 0;  // a negative value in the specification admits every text
  std::int32_t positive_floor = 0;
};

// A score at `from_score` becomes `to_score` when a text matches `trigger`, does not match `hostile`
// and has no negative word of strength `hostile_floor`.
struct MildIrritationDemote {
  Regex trigger;
  Regex hostile;
  std::int64_t from_score = 0;
  std::int64_t to_score = 0;
  std::int32_t hostile_floor = 0;
};

// Any score becomes `to_score` when a normalised text is one of `phrases`.
struct ResumeClamp {
  StringSet phrases;
  std::string strip_trailing;
  std::int64_t to_score = 0;
};

// The kinds in the order of their codes.
using ScoreStage = std::variant<PositiveClamp, MildIrritationDemote, ResumeClamp>;

// Both lists keep the order of their entries in the specification's "stages" array.
struct ScoreSpec {
  std::vector<ShortCircuitRule> short_circuits;
  std::vector<ScoreStage> stages;
};

// The whole specification text. Errors: "invalid score spec json: {}", "score spec missing 'stages'
// array", "score stage missing 'kind'", "unknown score stage kind: {}", the two errors below, and
// the compile error of a groups pattern.
Result<ScoreSpec> parse_score_spec(std::string_view spec_json);

// The member under `key` when it is an array; else "score stage missing array '{key}'".
Result<simdjson::dom::array> read_stage_array(simdjson::dom::element stage, std::string_view key);

// The member under `key` when it is a JSON integer that fits 64 signed bits (a fraction, an exponent
// or a larger value does not); else "score stage missing int '{key}'".
Result<std::int64_t> read_stage_int(simdjson::dom::element stage, std::string_view key);

}  // namespace lum::score
