#include "score/score_spec.h"

#include <initializer_list>
#include <utility>

#include "base/json_document.h"
#include "base/json_members.h"

namespace lum::score {

namespace {

using simdjson::dom::array;
using simdjson::dom::element;

// Floors are signed 32-bit values; a wider one keeps its low 32 bits.
std::int32_t low_32_bits(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The pattern of the groups array under `key`, with the stage's ignore_case.
Result<Regex> read_stage_pattern(element stage, std::string_view key, bool ignore_case) {
  LUM_TRY_BIND(groups, read_stage_array(stage, key));
  return compile_groups_regex(groups, ignore_case);
}

struct IntField {
  std::string_view key;
  std::int64_t* out;
};

// Reads the int fields in the order given; the first missing one is the error.
Result<Ok> read_ints(element stage, std::initializer_list<IntField> fields) {
  for (const IntField& f : fields) {
    LUM_TRY_BIND(v, read_stage_int(stage, f.key));
    *f.out = v;
  }
  return Ok{};
}

Result<Ok> read_short_circuit(element stage, ScoreSpec& spec) {
  LUM_TRY_BIND(pattern, read_stage_pattern(stage, "groups", flag(stage, "ignore_case")));
  LUM_TRY_BIND(score, read_stage_int(stage, "score"));
  spec.short_circuits.push_back(ShortCircuitRule{std::move(pattern), score});
  return Ok{};
}

Result<ScoreStage> read_positive_clamp(element stage) {
  PositiveClamp c;
  std::int64_t max_words = 0, floor = 0;
  LUM_TRY(read_ints(stage, {{"from_score", &c.from_score},
                            {"to_score", &c.to_score},
                            {"max_words", &max_words},
                            {"positive_floor", &floor}}));
  c.max_words = static_cast<std::uint64_t>(max_words);
  c.positive_floor = low_32_bits(floor);
  return ScoreStage(c);
}

Result<ScoreStage> read_mild_irritation_demote(element stage) {
  // The trigger pattern is compiled before the hostile groups are looked at.
  const bool ignore_case = flag(stage, "ignore_case");
  LUM_TRY_BIND(trigger, read_stage_pattern(stage, "trigger_groups", ignore_case));
  LUM_TRY_BIND(hostile, read_stage_pattern(stage, "hostile_groups", ignore_case));
  std::int64_t from = 0, to = 0, floor = 0;
  LUM_TRY(read_ints(stage, {{"from_score", &from}, {"to_score", &to}, {"hostile_floor", &floor}}));
  return ScoreStage(MildIrritationDemote{std::move(trigger), std::move(hostile), from, to, low_32_bits(floor)});
}

Result<ScoreStage> read_resume_clamp(element stage) {
  ResumeClamp c;
  c.phrases = read_string_set(stage, "phrases");
  if (auto strip = optional_str(stage, "strip_trailing")) c.strip_trailing = *strip;
  LUM_TRY_BIND(to, read_stage_int(stage, "to_score"));
  c.to_score = to;
  return ScoreStage(std::move(c));
}

// A stage of one of the three score-stage kinds, or the unknown-kind error.
Result<ScoreStage> read_score_stage(std::string_view kind, element stage) {
  if (kind == "PositiveClamp") return read_positive_clamp(stage);
  if (kind == "MildIrritationDemote") return read_mild_irritation_demote(stage);
  if (kind == "ResumeClamp") return read_resume_clamp(stage);
  return invalid("unknown score stage kind: " + std::string(kind));
}

// One element of "stages", appended to the rule list or the stage list by its kind.
Result<Ok> read_stage(element stage, ScoreSpec& spec) {
  std::optional<std::string_view> kind = optional_str(stage, "kind");
  if (!kind) return invalid("score stage missing 'kind'");
  if (*kind == "FrustrationShortCircuit") return read_short_circuit(stage, spec);
  LUM_TRY_BIND(read, read_score_stage(*kind, stage));
  spec.stages.push_back(std::move(read));
  return Ok{};
}

}  // namespace

Result<array> read_stage_array(element stage, std::string_view key) {
  if (auto out = array_member(stage, key)) return *out;
  return invalid("score stage missing array '" + std::string(key) + "'");
}

Result<std::int64_t> read_stage_int(element stage, std::string_view key) {
  if (auto v = int64_member(stage, key)) return *v;
  return invalid("score stage missing int '" + std::string(key) + "'");
}

Result<ScoreSpec> parse_score_spec(std::string_view spec_json) {
  JsonDocument parsed(spec_json);
  if (!parsed.ok()) return invalid("invalid score spec json: " + std::string(parsed.error_message()));
  std::optional<array> stages = array_member(parsed.root(), "stages");
  if (!stages) return invalid("score spec missing 'stages' array");
  ScoreSpec spec;
  for (element stage : *stages) LUM_TRY(read_stage(stage, spec));
  return spec;
}

}  // namespace lum::score
