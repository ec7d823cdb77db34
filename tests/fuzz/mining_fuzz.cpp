// libFuzzer target: a mining specification and a transcript, both from the input, through
// read_mining_spec and the engine.
//
// Input: the specification text, a 0x01 byte, then the transcript. Without the separator, or when the
// specification does not read, the whole rest is mined under a fixed specification that enables
// every detector. Beyond "no crash, hang or leak", the records must name user events, triggers and
// lower bounds must lie before their event, and the two answers that the engine precomputes (the
// user's next words, the plan re-entry window) must equal a plain rescan of the events.
//
// An input that begins with a 0x02 byte instead drives a generated answered-questions result for the
// ask_user_question detector (answered_questions.h): read over a hand-built context, then as
// transcript lines through the engine, alone and with every detector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "answered_questions.h"
#include "base/text.h"
#include "mining/engine.h"
#include "mining/mining_spec.h"
#include "mining/review_spec.h"
#include "protocol/protocol.h"

namespace {

using namespace lum;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kFixedSpec = R"({
  "detectors": ["transcript_message", "exit_plan_rejection", "plan_reentry", "denial", "interrupt",
                "review_comment", "ask_user_question"],
  "reentry_lookback": 4, "edit_tools": ["Edit", "Write"], "plan_tools": ["ExitPlanMode"],
  "denial_excluded_tools": ["Bash"], "provenance": {"subagent_tools": ["Task"]},
  "user_message": {"stages": [{"kind": "Base", "band": 0.5, "reason": "b"},
    {"kind": "DemoteIfShort", "max_words": 2, "delta": -0.2, "reason": "s"},
    {"kind": "BumpIfProximate", "within": 2, "delta": 0.1, "reason": "p"},
    {"kind": "NoiseIfStructural", "groups": [["c", "^<cmd>"]], "band": 0, "reason": "n"}]},
  "calibrated": {"stages": [{"kind": "DemoteIfHedged", "groups": [["h", "maybe"]], "delta": -0.25, "reason": "h"}]},
  "review": {}})";

bool candidate(const MiningContext& ctx, std::size_t j) {
  return std::holds_alternative<UserEvent>(ctx.events[j]) && !is_blank(ctx.texts[j]) &&
         !is_bare_interrupt(ctx.texts[j]);
}

// The two passes of the user's-next-words search, written as plain rescans.
std::optional<FeedbackCandidate> rescan_feedback(const MiningContext& ctx, std::size_t i) {
  for (std::size_t j = i + 1; j < ctx.events.size(); ++j)
    if (candidate(ctx, j) && !ctx.structural->search(ctx.texts[j]))
      return FeedbackCandidate{ctx.texts[j], fixed_low_signal("bare_marker")};
  for (std::size_t j = i + 1; j < ctx.events.size(); ++j)
    if (candidate(ctx, j)) return FeedbackCandidate{ctx.texts[j], Signal{{"structural_only"}, 0.0, true}};
  return std::nullopt;
}

bool holds_edit(const Event& e, const StringSet& edit_tools) {
  const std::vector<ContentBlock>* blocks = nullptr;
  if (const auto* a = std::get_if<AssistantEvent>(&e)) blocks = &a->blocks;
  if (const auto* u = std::get_if<UserEvent>(&e)) blocks = std::get_if<std::vector<ContentBlock>>(&u->content);
  if (!blocks) return false;
  for (const ContentBlock& b : *blocks)
    if (const auto* use = std::get_if<ToolUseBlock>(&b); use && tool_in_set(use->name, edit_tools)) return true;
  return false;
}

// plan_reentry's (event, lower bound) pairs, written as plain rescans.
std::vector<std::pair<std::uint64_t, std::uint64_t>> rescan_reentries(const MiningContext& ctx,
                                                                      const MiningSpec& spec) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::unordered_set<std::string> reported;
  const std::uint64_t n = ctx.events.size(), lookback = spec.reentry_lookback;
  for (std::uint64_t k = 0; k < n; ++k) {
    const auto* mode = std::get_if<ModeEvent>(&ctx.events[k]);
    if (!mode || mode->mode != "plan") continue;
    std::uint64_t j = k + 1;
    while (j < n && !(std::holds_alternative<UserEvent>(ctx.events[j]) && !is_blank(ctx.texts[j]))) ++j;
    if (j >= n) continue;
    const std::string& uuid = std::get<UserEvent>(ctx.events[j]).meta.uuid;
    if (reported.count(uuid) || is_bare_interrupt(ctx.texts[j]) || lookback == 0) continue;
    const std::uint64_t lowest = lookback >= j ? 0 : j - lookback;
    for (std::uint64_t m = j; m-- > lowest;) {
      if (holds_edit(ctx.events[m], spec.edit_tools)) {
        reported.insert(uuid);
        out.emplace_back(j, m);
        break;
      }
    }
  }
  return out;
}

void mine_and_check(std::string_view transcript, const MiningSpec& spec) {
  MiningContext ctx;
  MiningOutcome outcome = mine_events(transcript, spec, ctx);
  if (std::holds_alternative<ParseError>(outcome.stop)) {
    check(outcome.records.empty());
    return;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reentries;
  for (const MinedSignal& r : outcome.records) {
    check(r.event_index < ctx.events.size());
    check(std::holds_alternative<UserEvent>(ctx.events[r.event_index]));
    if (r.trigger_index) check(*r.trigger_index < r.event_index);
    if (r.lower_bound) check(*r.lower_bound < r.event_index);
    check(r.signal.durable);
    if (std::string_view(r.detector) == "plan_reentry") reentries.emplace_back(r.event_index, *r.lower_bound);
  }
  if (ctx.texts.size() != ctx.events.size()) return;  // no known detector: the views were not built
  if (contains(spec.detectors, "plan_reentry")) check(reentries == rescan_reentries(ctx, spec));
  std::vector<MinedSignal> scratch;
  MiningRun run{spec, ctx, scratch};
  for (std::uint64_t i = ctx.events.size(); i-- > 0;) {
    auto fast = next_user_feedback(run, i);
    auto slow = rescan_feedback(ctx, i);
    check(fast.has_value() == slow.has_value());
    if (fast) check(fast->text == slow->text && fast->signal.reasons == slow->signal.reasons);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MiningSpec fixed = [] {
    auto s = read_mining_spec(kFixedSpec);
    check(bool(s));
    return std::move(*s);
  }();
  if (size > 0 && data[0] == 0x02) {
    FuzzedDataProvider in(data + 1, size - 1);
    const lum::fuzz::AnsweredRun run = lum::fuzz::run_answered_questions(in);
    lum::fuzz::check_engine_agrees(run);
    mine_and_check(run.transcript, fixed);
    return 0;
  }
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t sep = input.find('\x01');
  if (sep == std::string_view::npos) {
    mine_and_check(input, fixed);
    return 0;
  }
  std::string_view transcript = input.substr(sep + 1);
  auto spec = read_mining_spec(input.substr(0, sep));
  mine_and_check(transcript, spec ? *spec : fixed);
  (void)parse_trimmed_i64(input.substr(0, sep));
  return 0;
}
