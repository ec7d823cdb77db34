/*
 * Reads a confidence specification from JSON into an ordered list of stage variants, and applies
 * that list to a text to give a Signal's confidence and reasons. parse_confidence_spec reads the
 * "stages" array and dispatches each element on its "kind" to a reader, which fails on the first
 * missing or ill-typed field. evaluate_confidence first lets a matching NoiseIfStructural stage
 * decide alone. Otherwise it runs the other stages in list order: Base sets the band, and each
 * other stage applies a clamped delta when its condition holds.
 */
#include "mining/confidence.h"

#include <utility>

#include "base/text.h"
#include "base/json_members.h"
#include "parse/spec.h"

namespace lum {
namespace {

Unexpected<Error> missing_int(std::string_view key) {
  return invalid("conf stage missing int '" + std::string(key) + "'");
}

// A JSON integer from 0 to 2^64 - 1; floats (2.0 too) and negative integers are refused.
Result<std::uint64_t> read_conf_count(simdjson::dom::element object, std::string_view key) {
  if (auto v = unsigned_member(object, key)) return *v;
  return missing_int(key);
}

// A JSON integer literal in the signed 64-bit range.
Result<std::int64_t> read_conf_signed(simdjson::dom::element object, std::string_view key) {
  if (auto v = int64_member(object, key)) return *v;
  return missing_int(key);
}

Result<Regex> read_groups_pattern(simdjson::dom::element object, bool ignore_case) {
  // The groups array is read and compiled in one step, so a stage whose groups fail to compile
  // fails to parse.
  LUM_TRY_BIND(groups, read_conf_groups(object));
  return compile_groups_regex(groups, ignore_case);
}

Result<ConfStage> read_base(simdjson::dom::element v) {
  LUM_TRY_BIND(band, read_conf_float(v, "band"));
  LUM_TRY_BIND(reason, read_conf_string(v, "reason"));
  return ConfStage(BaseStage{band, std::move(reason)});
}

Result<ConfStage> read_bump_if_substantive(simdjson::dom::element v, bool ignore_case) {
  LUM_TRY_BIND(groups, read_groups_pattern(v, ignore_case));
  LUM_TRY_BIND(delta, read_conf_float(v, "delta"));
  LUM_TRY_BIND(min_words, read_conf_count(v, "min_words"));
  LUM_TRY_BIND(reason, read_conf_string(v, "reason"));
  return ConfStage(BumpIfSubstantive{std::move(groups), delta, min_words, std::move(reason)});
}

Result<ConfStage> read_demote_if_hedged(simdjson::dom::element v, bool ignore_case) {
  LUM_TRY_BIND(groups, read_groups_pattern(v, ignore_case));
  LUM_TRY_BIND(delta, read_conf_float(v, "delta"));
  LUM_TRY_BIND(reason, read_conf_string(v, "reason"));
  return ConfStage(DemoteIfHedged{std::move(groups), delta, std::move(reason)});
}

Result<ConfStage> read_demote_if_short(simdjson::dom::element v) {
  LUM_TRY_BIND(max_words, read_conf_count(v, "max_words"));
  LUM_TRY_BIND(delta, read_conf_float(v, "delta"));
  LUM_TRY_BIND(reason, read_conf_string(v, "reason"));
  return ConfStage(DemoteIfShort{max_words, delta, std::move(reason)});
}

Result<ConfStage> read_bump_if_proximate(simdjson::dom::element v) {
  LUM_TRY_BIND(within, read_conf_signed(v, "within"));
  LUM_TRY_BIND(delta, read_conf_float(v, "delta"));
  LUM_TRY_BIND(reason, read_conf_string(v, "reason"));
  return ConfStage(BumpIfProximate{within, delta, std::move(reason)});
}

Result<ConfStage> read_noise_if_structural(simdjson::dom::element v, bool ignore_case) {
  LUM_TRY_BIND(groups, read_groups_pattern(v, ignore_case));
  LUM_TRY_BIND(band, read_conf_float(v, "band"));
  LUM_TRY_BIND(reason, read_conf_string(v, "reason"));
  return ConfStage(NoiseIfStructural{std::move(groups), band, std::move(reason)});
}

bool matches(const Regex& re, std::string_view text) { return re.search(text).has_value(); }

}  // namespace

Result<std::string> read_conf_string(simdjson::dom::element object, std::string_view key) {
  if (auto s = optional_str(object, key)) return std::string(*s);
  return invalid("conf stage missing string '" + std::string(key) + "'");
}

Result<simdjson::dom::array> read_conf_groups(simdjson::dom::element object) {
  if (auto groups = array_member(object, "groups")) return *groups;
  return invalid("conf stage missing array 'groups'");
}

Result<double> read_conf_float(simdjson::dom::element object, std::string_view key) {
  if (auto n = number_member(object, key)) return *n;
  return invalid("conf stage missing float '" + std::string(key) + "'");
}

Result<ConfStage> parse_conf_stage(simdjson::dom::element value) {
  // ignore_case is read for every kind but passed only to the readers that compile patterns.
  const bool ignore_case = flag(value, "ignore_case");
  auto kind = optional_str(value, "kind");
  // A missing or non-string kind fails before any other field is read.
  if (!kind) return invalid("conf stage missing 'kind'");
  if (*kind == "Base") return read_base(value);
  if (*kind == "BumpIfSubstantive") return read_bump_if_substantive(value, ignore_case);
  if (*kind == "DemoteIfHedged") return read_demote_if_hedged(value, ignore_case);
  if (*kind == "DemoteIfShort") return read_demote_if_short(value);
  if (*kind == "BumpIfProximate") return read_bump_if_proximate(value);
  if (*kind == "NoiseIfStructural") return read_noise_if_structural(value, ignore_case);
  return invalid("unknown conf stage kind: " + std::string(*kind));
}

Result<StageList> parse_confidence_spec(simdjson::dom::element value) {
  std::optional<simdjson::dom::array> stages = array_member(value, "stages");
  if (!stages) return invalid("confidence spec missing 'stages' array");
  StageList out;
  out.reserve(stages->size());
  for (simdjson::dom::element e : *stages) {
    // The first stage that fails aborts the whole spec with that stage's error.
    LUM_TRY_BIND(stage, parse_conf_stage(e));
    // Spec order is kept and matters: a later Base overwrites the confidence reached by the deltas
    // before it.
    out.push_back(std::move(stage));
  }
  return out;
}

void apply_delta(Signal& signal, double delta, std::string_view reason) {
  // Clamped to [0, 1], so 0.9 + 0.2 gives 1. The reason is recorded whether or not the clamp
  // changed anything.
  double c = signal.confidence + delta;
  if (0 > c) c = 0;
  if (1 < c) c = 1;
  signal.confidence = c;
  signal.reasons.emplace_back(reason);
}

Signal evaluate_confidence(const StageList& stages, std::string_view text, std::uint64_t index,
                           std::optional<std::uint64_t> trigger, Signal start) {
  // A structural match anywhere in the list decides alone.
  for (const ConfStage& stage : stages) {
    // The first matching structural stage in list order wins. It returns its band with its single
    // reason and drops the start's reasons, carrying over only durable.
    if (const auto* noise = std::get_if<NoiseIfStructural>(&stage); noise && matches(noise->groups, text))
      return Signal{{noise->reason}, noise->band, start.durable};
  }
  // Each word count is taken at most once, and only when a stage needs it.
  std::optional<std::uint64_t> words;
  auto count = [&] {
    if (!words) words = word_count(text);
    return *words;
  };
  Signal s = std::move(start);
  for (const ConfStage& stage : stages) {
    std::visit(
        [&](const auto& st) {
          using T = std::decay_t<decltype(st)>;
          if constexpr (std::is_same_v<T, BaseStage>) {
            // Base overwrites the confidence without clamping and appends its reason, so earlier
            // deltas lose their effect but keep their reasons.
            s.confidence = st.band;
            s.reasons.push_back(st.reason);
          } else if constexpr (std::is_same_v<T, BumpIfSubstantive>) {
            // Needs strictly more than min_words words and no pattern match: with min_words 5, six
            // words qualify and five do not.
            if (count() > st.min_words && !matches(st.groups, text)) apply_delta(s, st.delta, st.reason);
          } else if constexpr (std::is_same_v<T, DemoteIfHedged>) {
            if (matches(st.groups, text)) apply_delta(s, st.delta, st.reason);
          } else if constexpr (std::is_same_v<T, DemoteIfShort>) {
            // Inclusive: with max_words 3, a three-word text is demoted.
            if (count() <= st.max_words) apply_delta(s, st.delta, st.reason);
          } else if constexpr (std::is_same_v<T, BumpIfProximate>) {
            // Without a trigger this stage never applies. With index 10 and trigger 7 the distance
            // is 3, so a within of 3 applies the delta.
            if (trigger && static_cast<std::int64_t>(index - *trigger) <= st.within)
              apply_delta(s, st.delta, st.reason);
          }
          // NoiseIfStructural acts only in the pass above.
        },
        stage);
  }
  return s;
}

Signal signal_from_reason(const StageList& stages, std::string_view text, std::string_view reason) {
  // Starts at 0.5 with the given reason and no trigger, so BumpIfProximate stages never fire here.
  return evaluate_confidence(stages, text, 0, std::nullopt, Signal{{std::string(reason)}, 0.5, true});
}

// Uses no stages: always 0.25 with the one reason, marked durable.
Signal fixed_low_signal(std::string_view reason) { return Signal{{std::string(reason)}, 0.25, true}; }

const Regex* first_structural_pattern(const StageList& stages) {
  // Returns the first structural stage in list order, the one evaluate_confidence tries first;
  // null when there is none. The pointer points into `stages`.
  for (const ConfStage& stage : stages)
    if (const auto* noise = std::get_if<NoiseIfStructural>(&stage)) return &noise->groups;
  return nullptr;
}

}  // namespace lum
