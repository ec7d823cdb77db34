/*
 * Applies a ScoreSpec to buckets of texts in two independent passes. score_short_circuit gives
 * each bucket the score of the first matching rule, and score_post_process runs each raw score
 * through every stage in turn via apply_stage. Each call's searches draw from one search budget.
 * The budget is checked after each bucket, and a requested stop discards every result of the call.
 * An error from the caller's hit test ends the call at once.
 */
#include "score/bucket_scoring.h"

#include <algorithm>

#include "base/text.h"
#include "parse/prefilter.h"

namespace lum::score {

namespace {

bool matches(const Regex& pattern, std::string_view text) { return pattern.search(text).has_value(); }

// The score is unchanged unless it equals from_score. Texts longer than max_words are skipped, and
// the first remaining text with no positive hit gives to_score. Example: from 2, to 1, max_words
// 3, bucket {"thanks a lot friend", "ok"}: the four-word text is skipped, and "ok" without a hit
// turns 2 into 1.
Result<std::int64_t> apply(const PositiveClamp& c, std::int64_t s, const Bucket& bucket,
                           const HitTest& has_hit) {
  if (s != c.from_score) return s;
  for (const std::string& text : bucket) {
    if (word_count(text) > c.max_words) continue;
    LUM_TRY_BIND(hit, has_hit(text, c.positive_floor, false));
    if (!hit) return c.to_score;
  }
  return s;
}

// Works like the positive clamp, but a text is tested only when it matches trigger and misses
// hostile, and the hit test looks for a negative word.
Result<std::int64_t> apply(const MildIrritationDemote& d, std::int64_t s, const Bucket& bucket,
                           const HitTest& has_hit) {
  if (s != d.from_score) return s;
  for (const std::string& text : bucket) {
    if (!matches(d.trigger, text) || matches(d.hostile, text)) continue;
    LUM_TRY_BIND(hit, has_hit(text, d.hostile_floor, true));
    if (!hit) return d.to_score;
  }
  return s;
}

// Unlike the other stages, this ignores the incoming score and asks no hit test. An empty phrase
// set returns before any text is normalised.
std::int64_t apply(const ResumeClamp& r, std::int64_t s, const Bucket& bucket) {
  if (r.phrases.empty()) return s;
  for (const std::string& text : bucket)
    if (contains(r.phrases, normalise_phrase(text, r.strip_trailing))) return r.to_score;
  return s;
}

// One stage applied to score `s` of `bucket`.
Result<std::int64_t> apply_stage(const ScoreStage& stage, std::int64_t s, const Bucket& bucket,
                                 const HitTest& has_hit) {
  // The case numbers follow the alternative order of ScoreStage, so reordering that variant would
  // send stages to the wrong apply.
  switch (stage.index()) {
    case 0: return apply(std::get<PositiveClamp>(stage), s, bucket, has_hit);
    case 1: return apply(std::get<MildIrritationDemote>(stage), s, bucket, has_hit);
    default: return apply(std::get<ResumeClamp>(stage), s, bucket);
  }
}

}  // namespace

Result<std::vector<std::optional<std::int64_t>>> score_short_circuit(
    const ScoreSpec& spec, const std::vector<Bucket>& buckets, const StopCheck& stop) {
  SearchBudget searches(stop);
  SearchBudgetScope scope(searches);
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(buckets.size());
  for (const Bucket& bucket : buckets) {
    std::optional<std::int64_t> score;
    for (const ShortCircuitRule& rule : spec.short_circuits) {
      // Rules are tried in specification order, and the first whose pattern matches any text wins.
      if (std::any_of(bucket.begin(), bucket.end(), [&](const std::string& t) { return matches(rule.pattern, t); })) {
        score = rule.score;
        break;
      }
    }
    // A search that stopped counts as no match: nothing of this call is kept.
    if (searches.stop_requested()) return stopped_by_caller();
    out.push_back(score);
  }
  return out;
}

Result<std::vector<std::int64_t>> score_post_process(const ScoreSpec& spec, const std::vector<Bucket>& buckets,
                                                     const std::vector<std::int64_t>& raw, const HitTest& has_hit,
                                                     const StopCheck& stop) {
  SearchBudget searches(stop);
  SearchBudgetScope scope(searches);
  // Buckets and raw scores pair by index, and the tail of the longer list is ignored: 3 buckets
  // with 2 raw scores yield 2 results.
  const std::size_t n = std::min(buckets.size(), raw.size());
  std::vector<std::int64_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t s = raw[i];
    for (const ScoreStage& stage : spec.stages) {
      // An error from any stage returns at once, discarding the scores already computed.
      LUM_TRY_BIND(next, apply_stage(stage, s, buckets[i], has_hit));
      s = next;
    }
    // A search that stopped counts as no match: nothing of this call is kept.
    if (searches.stop_requested()) return stopped_by_caller();
    out.push_back(s);
  }
  return out;
}

}  // namespace lum::score
