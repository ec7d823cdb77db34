// Confidence of mined signals: the Signal record, the six confidence stage kinds, the reader of a
// confidence specification ({"stages": [...]}) and the evaluation of a stage list over a text.
//
// A stage list is read once per mining call; its compiled patterns are shared read-only by every
// evaluation of that call. Readers return the first error (Invalid, with its text); evaluation never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "protocol/regex.h"

namespace lum {

struct Signal {
  std::vector<std::string> reasons;
  double confidence = 0.0;
  bool durable = true;
};

struct BaseStage {
  double band = 0.0;
  std::string reason;
};
struct BumpIfSubstantive {
  Regex groups;
  double delta = 0.0;
  std::uint64_t min_words = 0;
  std::string reason;
};
struct DemoteIfHedged {
  Regex groups;
  double delta = 0.0;
  std::string reason;
};
struct DemoteIfShort {
  std::uint64_t max_words = 0;
  double delta = 0.0;
  std::string reason;
};
struct BumpIfProximate {
  std::int64_t within = 0;
  double delta = 0.0;
  std::string reason;
};
struct NoiseIfStructural {
  Regex groups;
  double band = 0.0;
  std::string reason;
};

// The alternative's index is the kind's code, in the order Base .. NoiseIfStructural.
using ConfStage =
    std::variant<BaseStage, BumpIfSubstantive, DemoteIfHedged, DemoteIfShort, BumpIfProximate, NoiseIfStructural>;
using StageList = std::vector<ConfStage>;

// The ordered stages of {"stages": [...]}, or "confidence spec missing 'stages' array" or the first
// stage's error text.
Result<StageList> parse_confidence_spec(simdjson::dom::element value);
// One element of a stages array.
Result<ConfStage> parse_conf_stage(simdjson::dom::element value);
// Field readers, shared with the review-format reader.
Result<std::string> read_conf_string(simdjson::dom::element object, std::string_view key);
Result<simdjson::dom::array> read_conf_groups(simdjson::dom::element object);
Result<double> read_conf_float(simdjson::dom::element object, std::string_view key);

// The stages over `text` for the event at `index` whose trigger event is `trigger`; consumes `start`.
Signal evaluate_confidence(const StageList& stages, std::string_view text, std::uint64_t index,
                           std::optional<std::uint64_t> trigger, Signal start);
// evaluate_confidence from reasons [reason], confidence 0.5, durable, index 0 and no trigger.
Signal signal_from_reason(const StageList& stages, std::string_view text, std::string_view reason);
// Reasons [reason], confidence 0.25, durable; no stage applied.
Signal fixed_low_signal(std::string_view reason);
// Confidence + delta clamped to [0, 1], then the reason appended.
void apply_delta(Signal& signal, double delta, std::string_view reason);

// The compiled pattern of the first NoiseIfStructural stage, or nullptr.
const Regex* first_structural_pattern(const StageList& stages);

}  // namespace lum
