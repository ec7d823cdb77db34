// The detectors of user messages, plan rejections and re-entries, tool denials and interrupts, with
// the search for the user's next words that denials and interrupts share.
//
// Every per-event test runs at most once per call: the text facts and triggers come from the
// context, the next-feedback answers from FeedbackIndex, and plan_reentry's edit search from a table
// of the nearest earlier edit, so a detector's cost is linear in the transcript.
#include <unordered_set>
#include <utility>

#include "mining/engine.h"
#include "protocol/protocol.h"

namespace lum {
namespace {

constexpr std::string_view kToolRejection =
    "The user doesn't want to proceed with this tool use. The tool use was rejected";
constexpr std::string_view kPlanMode = "plan";

const std::vector<ContentBlock>* user_blocks(const Event& e) {
  return kind_of(e) == EventKind::User ? blocks_of(e) : nullptr;
}

// A tool_result block with the error flag whose content begins with the tool-rejection text.
bool is_rejection_result(const ContentBlock& block) {
  const auto* result = std::get_if<ToolResultBlock>(&block);
  return result && result->is_error && std::string_view(result->content).starts_with(kToolRejection);
}

// Calls visit(i, result, use) for every rejection result of every user event, in transcript order;
// `use` is the tool use the result answers, nullptr when the transcript holds none with its id.
// Stops early when the run is asked to stop.
template <class Visit>
void for_each_rejection(MiningRun& run, Visit&& visit) {
  const MiningContext& ctx = run.ctx;
  for (std::uint64_t i = 0; i < ctx.events.size(); ++i) {
    if (run.stop_requested()) return;
    const std::vector<ContentBlock>* blocks = user_blocks(ctx.events[i]);
    if (!blocks) continue;
    for (const ContentBlock& block : *blocks) {
      if (!is_rejection_result(block)) continue;
      const ToolResultBlock& result = std::get<ToolResultBlock>(block);
      visit(i, result, ctx.tool_use_for(result.tool_use_id));
    }
  }
}

bool holds_tool_use_in(const std::vector<ContentBlock>& blocks, const StringSet& tools) {
  for (const ContentBlock& b : blocks)
    if (const auto* use = std::get_if<ToolUseBlock>(&b); use && tool_in_set(use->name, tools)) return true;
  return false;
}

// For every event, the nearest event at or before it that holds an edit tool use; kNone when none.
std::vector<std::uint64_t> nearest_edits(const MiningContext& ctx, const StringSet& edit_tools) {
  std::vector<std::uint64_t> nearest(ctx.events.size(), FeedbackIndex::kNone);
  std::uint64_t last = FeedbackIndex::kNone;
  for (std::size_t i = 0; i < ctx.events.size(); ++i) {
    const std::vector<ContentBlock>* blocks = blocks_of(ctx.events[i]);
    if (blocks && holds_tool_use_in(*blocks, edit_tools)) last = i;
    nearest[i] = last;
  }
  return nearest;
}

// Extends the tables down to event i: each step tests one more event's text.
void cover(FeedbackIndex& f, const MiningContext& ctx, std::uint64_t i) {
  const std::uint64_t n = ctx.events.size();
  if (f.covered == FeedbackIndex::kNone) {
    f.next_candidate.assign(n, FeedbackIndex::kNone);
    f.next_unmatched.assign(n, FeedbackIndex::kNone);
    f.covered = n;
  }
  while (f.covered > i) {
    const std::uint64_t k = --f.covered;
    const std::uint64_t j = k + 1;
    if (j >= n) continue;  // the last event has nothing after it
    const bool candidate = ctx.non_blank_user(j) && !ctx.bare_interrupt(j);
    f.next_candidate[k] = candidate ? j : f.next_candidate[j];
    f.next_unmatched[k] = candidate && !ctx.structural->search(ctx.texts[j]) ? j : f.next_unmatched[j];
  }
}

}  // namespace

std::optional<FeedbackCandidate> next_user_feedback(MiningRun& run, std::uint64_t i) {
  FeedbackIndex& f = run.feedback;
  cover(f, run.ctx, i);
  if (std::uint64_t j = f.next_unmatched[i]; j != FeedbackIndex::kNone)
    return FeedbackCandidate{run.ctx.texts[j], fixed_low_signal("bare_marker")};
  if (std::uint64_t j = f.next_candidate[i]; j != FeedbackIndex::kNone)
    return FeedbackCandidate{run.ctx.texts[j], Signal{{"structural_only"}, 0.0, true}};
  return std::nullopt;
}

void detect_transcript_message(MiningRun& run) {
  const MiningContext& ctx = run.ctx;
  for (std::uint64_t i = 0; i < ctx.events.size(); ++i) {
    if (run.stop_requested()) return;
    if (!ctx.non_blank_user(i) || ctx.bare_interrupt(i)) continue;
    const std::optional<std::uint64_t> trigger = ctx.event_trigger(i);
    Signal signal = evaluate_confidence(run.spec.user_message, ctx.texts[i], i, trigger, Signal{{}, 0.0, true});
    run.emit("transcript_message", "transcript_message", i, ctx.texts[i], trigger, std::move(signal), std::nullopt,
             {});
  }
}

void detect_exit_plan_rejection(MiningRun& run) {
  const MiningContext& ctx = run.ctx;
  if (ctx.tool_uses.empty()) return;  // no tool use can be named
  for_each_rejection(run, [&](std::uint64_t i, const ToolResultBlock& result, const ToolUseBlock* use) {
    if (!use || !tool_in_set(use->name, run.spec.plan_tools)) return;
    std::optional<std::string> feedback = rejection_feedback(result.content);
    if (!feedback) return;
    Signal signal = signal_from_reason(run.spec.calibrated, *feedback, "embedded_text");
    run.emit("plan_review", "exit_plan_rejection", i, std::move(*feedback), ctx.event_trigger(i), std::move(signal),
             std::nullopt, {});
  });
}

void detect_plan_reentry(MiningRun& run) {
  const MiningContext& ctx = run.ctx;
  const std::uint64_t lookback = run.spec.reentry_lookback;
  const std::uint64_t n = ctx.events.size();
  if (lookback == 0 || run.spec.edit_tools.empty()) return;  // no window, or nothing counts as an edit
  std::vector<std::uint64_t> nearest_edit;                    // built at the first window searched
  std::unordered_set<std::string_view, StringHash, std::equal_to<>> reported;
  // The first non-blank user event after the plan-mode event k. Plan-mode events come in ascending
  // order and none lies between an earlier k and its answer, so the answer only moves forward.
  std::uint64_t j = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (run.stop_requested()) return;
    const auto* mode = std::get_if<ModeEvent>(&ctx.events[k]);
    if (!mode || mode->mode != kPlanMode) continue;
    if (j <= k) {
      j = k + 1;
      while (j < n && !ctx.non_blank_user(j)) ++j;
    }
    if (j >= n) break;  // no later plan-mode event has a message after it either
    const std::string& uuid = std::get<UserEvent>(ctx.events[j]).meta.uuid;
    if (reported.contains(std::string_view(uuid)) || ctx.bare_interrupt(j)) continue;
    if (nearest_edit.empty()) nearest_edit = nearest_edits(ctx, run.spec.edit_tools);
    const std::uint64_t lowest = lookback >= j ? 0 : j - lookback;
    const std::uint64_t m = nearest_edit[j - 1];
    if (m == FeedbackIndex::kNone || m < lowest) continue;
    reported.insert(uuid);
    Signal signal = signal_from_reason(run.spec.calibrated, ctx.texts[j], "reentry_after_edit");
    run.emit("plan_review", "plan_reentry", j, ctx.texts[j], ctx.event_trigger(j), std::move(signal), m, {});
  }
}

void detect_denial(MiningRun& run) {
  const MiningContext& ctx = run.ctx;
  for_each_rejection(run, [&](std::uint64_t i, const ToolResultBlock& result, const ToolUseBlock* use) {
    if (use && tool_in_set(use->name, run.spec.denial_excluded_tools)) return;
    std::string text;
    Signal signal;
    std::optional<std::string> feedback = rejection_feedback(result.content);
    if (feedback && !feedback->empty()) {
      signal = signal_from_reason(run.spec.calibrated, *feedback, "embedded_text");
      text = std::move(*feedback);
    } else {
      std::optional<FeedbackCandidate> next = next_user_feedback(run, i);
      if (!next) return;
      text = std::move(next->text);
      signal = std::move(next->signal);
    }
    Evidence evidence;
    if (use) {
      evidence.emplace_back("tool", use->name);
      evidence.emplace_back("file_path", use->file_path ? EvidenceValue(*use->file_path) : EvidenceValue());
    }
    run.emit("interrupt_rejection", "denial", i, std::move(text), ctx.event_trigger(i), std::move(signal),
             std::nullopt, std::move(evidence));
  });
}

void detect_interrupt(MiningRun& run) {
  const MiningContext& ctx = run.ctx;
  for (std::uint64_t i = 0; i < ctx.events.size(); ++i) {
    if (run.stop_requested()) return;
    const std::vector<ContentBlock>* blocks = user_blocks(ctx.events[i]);
    if (!blocks) continue;
    bool interrupted = false;
    for (const ContentBlock& block : *blocks) {
      const auto* result = std::get_if<ToolResultBlock>(&block);
      if (result && interrupt_marker(result->content)) {
        interrupted = true;
        break;
      }
    }
    if (!interrupted) continue;
    std::optional<FeedbackCandidate> next = next_user_feedback(run, i);
    if (!next) continue;
    run.emit("interrupt_rejection", "interrupt", i, std::move(next->text), ctx.event_trigger(i),
             std::move(next->signal), std::nullopt, {});
  }
}

}  // namespace lum
