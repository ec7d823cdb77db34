// libFuzzer target: any bytes as a score specification. A specification that reads scores a few fixed
// buckets with a made-up hit test; every score must be the raw score or one the specification names,
// and a second read of the same bytes must give the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "score/bucket_scoring.h"
#include "score/score_spec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<lum::score::Bucket>& buckets() {
  static const std::vector<lum::score::Bucket> b = {
      {},
      {""},
      {"  Continue!!. ", "wtf is this", "great work"},
      {"stop", "\u00a0\u3000", "Ω ΣΑΣ. yes", "x\ny\tz"},
  };
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = lum::score::parse_score_spec(text);
  auto again = lum::score::parse_score_spec(text);
  check(spec.has_value() == again.has_value());
  if (!spec) {
    check(again.error() == spec.error() && !spec.error().text.empty());
    return 0;
  }
  check(again->short_circuits.size() == spec->short_circuits.size() && again->stages.size() == spec->stages.size());

  std::set<std::int64_t> rule_scores, stage_scores;
  for (const auto& r : spec->short_circuits) rule_scores.insert(r.score);
  for (const auto& s : spec->stages) std::visit([&](const auto& st) { stage_scores.insert(st.to_score); }, s);

  auto scored = lum::score::score_short_circuit(*spec, buckets());
  check(scored.has_value());
  const auto& short_circuit = *scored;
  check(short_circuit.size() == buckets().size());
  for (std::size_t i = 0; i < short_circuit.size(); ++i) {
    if (buckets()[i].empty()) check(!short_circuit[i]);
    if (short_circuit[i]) check(rule_scores.count(*short_circuit[i]) == 1);
  }

  const std::vector<std::int64_t> raw = {0, 1, -1, 3, 7};
  auto hit = [](std::string_view t, std::int32_t floor, bool) -> lum::Result<bool> {
    return (t.size() + static_cast<std::uint32_t>(floor)) % 2 == 1;
  };
  auto post = lum::score::score_post_process(*spec, buckets(), raw, hit);
  check(post.has_value() && post->size() == buckets().size());
  for (std::size_t i = 0; i < post->size(); ++i)
    check((*post)[i] == raw[i] || stage_scores.count((*post)[i]) == 1);
  return 0;
}
