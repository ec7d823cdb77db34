// The mining specification: which detectors run, the tool-name sets, the two confidence stage lists
// and the review formats. Read whole, with every pattern compiled, before a transcript is looked at;
// read-only while the detectors run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/string_set.h"
#include "mining/confidence.h"
#include "mining/review_spec.h"

namespace lum {

struct MiningSpec {
  StringSet detectors;
  std::uint64_t reentry_lookback = 0;
  StringSet edit_tools;
  StringSet plan_tools;
  StringSet denial_excluded_tools;
  StringSet subagent_tools;
  StageList user_message;
  StageList calibrated;
  ReviewSpec review;
};

// The specification text, or the first error in key order (Invalid, with its text).
Result<MiningSpec> read_mining_spec(std::string_view spec_json);

}  // namespace lum
