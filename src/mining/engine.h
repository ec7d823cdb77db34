// The mining engine: one transcript (JSON Lines bytes) and a read specification in, the signal
// records of the enabled detectors out, detector by detector in a fixed order.
//
// The engine runs on the calling thread and keeps nothing between calls. The context's views (texts,
// tool-use index, structural pattern) are built once per call and read-only while detectors run; the
// index refers to blocks inside `events` and copies nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/stop.h"
#include "base/string_set.h"
#include "base/error.h"
#include "event/records.h"
#include "mining/mining_spec.h"
#include "mining/signal_record.h"
#include "protocol/regex.h"

namespace lum {

// Tool-use id -> the last tool_use block carrying it.
using ToolUseIndex = std::unordered_map<std::string_view, const ToolUseBlock*, StringHash, std::equal_to<>>;

struct MiningContext {
  std::vector<Event> events;
  std::vector<std::string> texts;  // one per event: the user text, empty for other kinds
  ToolUseIndex tool_uses;
  const Regex* structural = nullptr;  // never null once the context is built
  // For the detectors' own speed: per-event facts computed at most once (filled by the engine).
  std::vector<std::optional<std::uint64_t>> triggers;  // event_trigger of each event
  enum TextFact : std::uint8_t { kNonBlank = 1, kBareInterrupt = 2 };
  std::vector<std::uint8_t> text_facts;  // TextFact bits of each user event's text; 0 for other kinds

  const ToolUseBlock* tool_use_for(std::string_view id) const;
  std::optional<std::uint64_t> event_trigger(std::uint64_t i) const { return triggers[i]; }
  // A user event whose text is not blank.
  bool non_blank_user(std::uint64_t i) const { return text_facts[i] & kNonBlank; }
  // ... and is the interrupt marker with nothing else but whitespace.
  bool bare_interrupt(std::uint64_t i) const { return text_facts[i] & kBareInterrupt; }
};

// The answers of next_user_feedback, built backwards from the end of the transcript on demand: each
// event's text is tested against the structural pattern at most once per call.
struct FeedbackIndex {
  static constexpr std::uint64_t kNone = UINT64_MAX;
  std::vector<std::uint64_t> next_candidate;  // first later non-blank user text, not a bare marker
  std::vector<std::uint64_t> next_unmatched;  // ... that the structural pattern does not match
  std::uint64_t covered = kNone;              // answers held for events >= covered; kNone: none built
};

// What a detector appends to and reads; one per call.
struct MiningRun {
  const MiningSpec& spec;
  const MiningContext& ctx;
  std::vector<MinedSignal>& out;
  SearchBudget& searches;  // the call's, with the caller's stop check
  FeedbackIndex feedback{};

  // Asked by the detectors before each event: true once the caller wants the call to stop, after
  // which a detector returns at once (its searches give up too) and the engine runs no other.
  bool stop_requested() { return searches.stop_requested(); }

  void emit(const char* kind, const char* detector, std::uint64_t event_index, std::string text,
            std::optional<std::uint64_t> trigger, Signal signal, std::optional<std::uint64_t> lower_bound,
            Evidence evidence);
};

// The words of the first later user message that can answer event i (see the denial and interrupt
// detectors): an owned copy of the text with its signal.
struct FeedbackCandidate {
  std::string text;
  Signal signal;
};
std::optional<FeedbackCandidate> next_user_feedback(MiningRun& run, std::uint64_t i);

// Whether the tool name, or the tool part of an "mcp__{server}__{tool}" name, is in the set.
bool tool_in_set(std::string_view name, const StringSet& set);

// The records built before the engine stopped, and why it stopped: nothing (it ran to the end), the
// error of an entry that could not be read (no detector ran; `records` is empty), a detector's
// Invalid error (raised after the records before it are built), or Stopped when the caller asked it
// to stop (its stop check answered true; the records are partial).
struct MiningOutcome {
  std::vector<MinedSignal> records;
  std::optional<Error> stop;
};

// Reads `raw` into `ctx` (events, texts, index, structural pattern) and runs the detectors that
// `spec` enables. Records own their texts; `ctx` keeps the events whose metadata (session id, uuid,
// timestamp, version) the records' event indices refer to, so the caller keeps it while it turns
// records into Python objects. `stop` is asked between events and between the searches of the
// call's patterns, which all draw from one search budget (protocol/regex.h).
MiningOutcome mine_events(std::string_view raw, const MiningSpec& spec, MiningContext& ctx,
                          const StopCheck& stop = {});

// Fills the views of `ctx` over its events: texts, triggers, text facts, the tool-use index and the
// structural pattern (the first of spec's user_message stages; the interrupt pattern without one).
void build_views(MiningContext& ctx, const MiningSpec& spec);

// The detectors, in the engine's order.
void detect_transcript_message(MiningRun& run);
void detect_exit_plan_rejection(MiningRun& run);
void detect_plan_reentry(MiningRun& run);
void detect_denial(MiningRun& run);
void detect_interrupt(MiningRun& run);
// Its error is Invalid: a line value of a structured finding that is not a line number.
Result<Ok> detect_review_comment(MiningRun& run);
void detect_ask_user_question(MiningRun& run);

}  // namespace lum
