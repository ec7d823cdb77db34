/*
 * Reads the mining specification JSON into a MiningSpec. The document is parsed once, then the
 * root's members are read in a fixed order, so the first failing key in that order decides the
 * error returned. The keys reentry_lookback, provenance, user_message, calibrated and review must
 * be present. The two stage lists and the review block go to their own parsers, whose errors are
 * returned unchanged.
 */
#include "mining/mining_spec.h"

#include <utility>

#include "base/json_document.h"
#include "base/json_members.h"
#include "parse/spec.h"

namespace lum {
namespace {

// Every missing-key error has this one message shape, built by invalid.
Unexpected<Error> missing(std::string_view key) {
  return invalid("mining spec missing '" + std::string(key) + "'");
}

// The member when the root object has it, whatever its value (null included).
Result<simdjson::dom::element> required(simdjson::dom::element root, std::string_view key) {
  // A null or wrongly typed value is left for the parser that reads the member to reject.
  if (auto m = find_member(root, key)) return *m;
  return missing(key);
}

}  // namespace

Result<MiningSpec> read_mining_spec(std::string_view spec_json) {
  JsonDocument doc(spec_json);
  if (!doc.ok()) return invalid("invalid mining spec json: " + std::string(doc.error_message()));
  const simdjson::dom::element root = doc.root();

  MiningSpec spec;
  spec.detectors = read_string_set(root, "detectors");

  // Whenever unsigned_member yields none, whether the key is absent or its value is not read as
  // unsigned, the error is the missing-key message.
  std::optional<std::uint64_t> lookback_value = unsigned_member(root, "reentry_lookback");
  if (!lookback_value) return missing("reentry_lookback");
  spec.reentry_lookback = *lookback_value;

  spec.edit_tools = read_string_set(root, "edit_tools");
  spec.plan_tools = read_string_set(root, "plan_tools");
  spec.denial_excluded_tools = read_string_set(root, "denial_excluded_tools");

  // subagent_tools is read from under provenance, not the root, and provenance must exist even
  // though only this one set is taken from it.
  LUM_TRY_BIND(provenance, required(root, "provenance"));
  spec.subagent_tools = read_string_set(provenance, "subagent_tools");

  LUM_TRY_BIND(user_message, required(root, "user_message"));
  LUM_TRY_BIND(user_stages, parse_confidence_spec(user_message));
  spec.user_message = std::move(user_stages);

  LUM_TRY_BIND(calibrated, required(root, "calibrated"));
  LUM_TRY_BIND(calibrated_stages, parse_confidence_spec(calibrated));
  spec.calibrated = std::move(calibrated_stages);

  LUM_TRY_BIND(review, required(root, "review"));
  LUM_TRY_BIND(review_spec, parse_review_spec(review));
  spec.review = std::move(review_spec);
  return spec;
}

}  // namespace lum
