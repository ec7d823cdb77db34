// The two bucket scorers over a read score specification. A bucket is a list of texts; raw score i
// belongs to bucket i. Both are pure functions of their inputs apart from the lexicon hit test, which
// the caller hands in and which is asked only where a stage needs it: for texts short enough for a
// `PositiveClamp`, and for texts that passed both patterns of a `MildIrritationDemote`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop.h"
#include "score/score_spec.h"

namespace lum::score {

using Bucket = std::vector<std::string>;

// Does a word of `text` have a polarity of at least `floor` (at most -floor when `want_negative`)?
// The error is Internal (a failure of the lexicon: a poisoned lock), OutOfMemory or Os (its model could
// not be looked for now), or Stopped; any error ends the scoring.
using HitTest = std::function<Result<bool>(std::string_view text, std::int32_t floor, bool want_negative)>;

// Both scorers ask `stop` before each bucket and each text, and their searches draw from one search
// budget per call (protocol/regex.h), which asks it too; a scoring that stopped fails with Stopped.

// Per bucket, the score of the first rule (in specification order) whose pattern matches some text
// of the bucket anywhere; nullopt when none does. The stages are not used. Fails only with Stopped.
Result<std::vector<std::optional<std::int64_t>>> score_short_circuit(
    const ScoreSpec& spec, const std::vector<Bucket>& buckets, const StopCheck& stop = {});

// Every stage in order over each raw score and its bucket, each stage seeing the score left by the
// one before; one result per bucket that has a raw score. The rules are not used.
Result<std::vector<std::int64_t>> score_post_process(const ScoreSpec& spec, const std::vector<Bucket>& buckets,
                                                     const std::vector<std::int64_t>& raw, const HitTest& has_hit,
                                                     const StopCheck& stop = {});

}  // namespace lum::score
