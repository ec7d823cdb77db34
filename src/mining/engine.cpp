/*
 * Turns raw transcript bytes into signal records. mine_events parses the transcript into the
 * context and returns early when the spec enables no known detector. Otherwise it builds the
 * shared per-event views once and runs the enabled detectors in a fixed order through one
 * MiningRun that appends to the outcome's records. A stop check, carried by the call's search
 * budget, is asked between detectors. A parse failure, a review-comment error or a stop request
 * ends the call with the records built so far.
 */
#include "mining/engine.h"

#include <utility>

#include "base/text.h"
#include "event/event_text.h"
#include "event/reader.h"
#include "protocol/protocol.h"

namespace lum {
namespace {

// Names of the form "mcp__{server}__{tool}" begin with this prefix.
constexpr std::string_view kMcpPrefix = "mcp__";

struct NamedDetector {
  std::string_view name;
  void (*run)(MiningRun&);
};

// Detectors run in this order, then review_comment, then ask_user_question; this order fixes the
// order of the output records.
constexpr NamedDetector kBeforeReview[] = {
    {"transcript_message", detect_transcript_message},
    {"exit_plan_rejection", detect_exit_plan_rejection},
    {"plan_reentry", detect_plan_reentry},
    {"denial", detect_denial},
    {"interrupt", detect_interrupt},
};
constexpr std::string_view kReviewComment = "review_comment";
constexpr std::string_view kAskUserQuestion = "ask_user_question";

// True when at least one enabled name is a detector the engine knows; unknown names alone lead to
// no view building.
bool any_known_detector(const StringSet& detectors) {
  if (contains(detectors, kReviewComment) || contains(detectors, kAskUserQuestion)) return true;
  for (const NamedDetector& d : kBeforeReview)
    if (contains(detectors, d.name)) return true;
  return false;
}

}  // namespace

const ToolUseBlock* MiningContext::tool_use_for(std::string_view id) const {
  if (tool_uses.empty()) return nullptr;
  auto it = tool_uses.find(id);
  return it == tool_uses.end() ? nullptr : it->second;
}

void build_views(MiningContext& ctx, const MiningSpec& spec) {
  const std::size_t n = ctx.events.size();
  // Each view is resized to exactly n entries and reset, so a context reused for another
  // transcript keeps nothing of the previous one.
  ctx.texts.assign(n, std::string());
  ctx.triggers.assign(n, std::nullopt);
  ctx.text_facts.assign(n, 0);
  ctx.tool_uses.clear();
  std::optional<std::uint64_t> last_assistant;
  for (std::size_t i = 0; i < n; ++i) {
    // The trigger is the latest assistant event strictly before i, set before i's own kind is
    // checked: events [A, U, A, U] give triggers [none, 0, 0, 2].
    ctx.triggers[i] = last_assistant;
    const Event& e = ctx.events[i];
    if (const auto* user = std::get_if<UserEvent>(&e)) {
      ctx.texts[i] = content_text(user->content).str();
      const std::string& t = ctx.texts[i];
      if (!is_blank(t)) {
        // The bare-interrupt bit is set only on non-blank texts, so a blank text's facts stay 0.
        ctx.text_facts[i] = MiningContext::kNonBlank;
        if (is_bare_interrupt(t)) ctx.text_facts[i] |= MiningContext::kBareInterrupt;
      }
    } else if (kind_of(e) == EventKind::Assistant) {
      last_assistant = i;
    }
    // Blocks of every event kind are indexed; a later block with the same id overwrites the
    // earlier one, so the index keeps the last.
    if (const std::vector<ContentBlock>* blocks = blocks_of(e)) {
      for (const ContentBlock& b : *blocks)
        if (const auto* use = std::get_if<ToolUseBlock>(&b)) ctx.tool_uses[use->id] = use;
    }
  }
  const Regex* structural = first_structural_pattern(spec.user_message);
  // Falling back to the interrupt pattern keeps ctx.structural non-null for every detector.
  ctx.structural = structural ? structural : &*INTERRUPT_RE;
}

bool tool_in_set(std::string_view name, const StringSet& set) {
  if (set.empty()) return false;
  if (contains(set, name)) return true;
  // For "mcp__files__Edit", rest is "files__Edit", its first "__" is at 5, and "Edit" is looked
  // up; a name without a second "__" matches only in full.
  if (!name.starts_with(kMcpPrefix)) return false;
  std::string_view rest = name.substr(kMcpPrefix.size());
  std::size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return false;
  return contains(set, rest.substr(sep + 2));
}

void MiningRun::emit(const char* kind, const char* detector, std::uint64_t event_index, std::string text,
                     std::optional<std::uint64_t> trigger, Signal signal, std::optional<std::uint64_t> lower_bound,
                     Evidence evidence) {
  out.push_back(MinedSignal{kind, detector, event_index, std::move(text), trigger, std::move(signal), lower_bound,
                            std::move(evidence)});
}

MiningOutcome mine_events(std::string_view raw, const MiningSpec& spec, MiningContext& ctx, const StopCheck& stop) {
  MiningOutcome outcome;
  auto events = parse_transcript(raw);
  // An unreadable transcript ends the call with its error before any view or detector, leaving
  // records empty.
  if (!events) {
    outcome.stop = std::move(events).error();
    return outcome;
  }
  ctx.events = std::move(*events);
  // The shared views are read only by detectors: without one, the events are all there is to build.
  if (!any_known_detector(spec.detectors)) return outcome;
  // Every search of the call draws from one budget, which also carries the stop check.
  SearchBudget searches(stop);
  SearchBudgetScope scope(searches);
  build_views(ctx, spec);

  MiningRun run{spec, ctx, outcome.records, searches};
  // Records Stopped as the outcome's reason exactly when the stop check answers true.
  auto stopped = [&] {
    if (!run.stop_requested()) return false;
    outcome.stop = Error::stopped();
    return true;
  };
  for (const NamedDetector& d : kBeforeReview) {
    if (stopped()) return outcome;
    if (contains(spec.detectors, d.name)) d.run(run);
  }
  if (stopped()) return outcome;
  if (contains(spec.detectors, kReviewComment)) {
    // A stop request during the review detector outranks its error; on error the earlier
    // detectors' records are kept.
    auto reviewed = detect_review_comment(run);
    if (stopped()) return outcome;
    if (!reviewed) {
      outcome.stop = std::move(reviewed).error();
      return outcome;
    }
  }
  if (contains(spec.detectors, kAskUserQuestion)) detect_ask_user_question(run);
  // A stop asked during ask_user_question is still reported as Stopped, with its records kept.
  stopped();
  return outcome;
}

}  // namespace lum
