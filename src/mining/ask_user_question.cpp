// The ask_user_question detector: one "question_answer" signal per answered question of every
// answered-questions tool result, in event order, then block order, then the order in which the
// questions stand in the result.
#include "mining/ask_user_question.h"

#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>
#include <variant>

#include "mining/confidence.h"

namespace lum {

std::optional<std::string_view> answered_body(std::string_view content) {
  // Checking the combined length first means head and tail cannot overlap, so the subtraction
  // below cannot underflow. A text of exactly 35 + 50 = 85 bytes gives an empty body.
  if (content.size() < kAnsweredHead.size() + kAnsweredTail.size()) return std::nullopt;
  if (!content.starts_with(kAnsweredHead) || !content.ends_with(kAnsweredTail)) return std::nullopt;
  return content.substr(kAnsweredHead.size(), content.size() - kAnsweredHead.size() - kAnsweredTail.size());
}

std::optional<AnsweredResult> answered_result(const ToolResultBlock& block, const MiningContext& ctx) {
  // The checks on the block itself come before the context lookup of its tool use.
  if (block.is_error) return std::nullopt;
  std::optional<std::string_view> body = answered_body(block.content);
  if (!body) return std::nullopt;
  const ToolUseBlock* use = ctx.tool_use_for(block.tool_use_id);
  if (use == nullptr || use->name != "AskUserQuestion") return std::nullopt;
  // An absent or empty question list gives none, which is what keeps AnsweredResult's question
  // list non-empty.
  if (!use->questions || use->questions->empty()) return std::nullopt;
  return AnsweredResult{*body, &*use->questions};
}

void build_needle(std::string_view question, std::string& needle) {
  needle.clear();
  // Room for the two quotes and the '=' added around the question.
  needle.reserve(question.size() + 3);
  needle += '"';
  needle += question;
  needle += "\"=";
}

namespace {

// A needle counts at the start of the body or right after a segment separator.
bool at_segment_start(std::string_view body, std::size_t m) {
  // m >= 2 keeps the two-byte look-back inside the body. A needle right after ", " counts; one in
  // the middle of an answer does not.
  return m == 0 || (m >= 2 && body.substr(m - 2, 2) == kSeparator);
}

}  // namespace

void locate_questions(std::string_view body, const std::vector<Question>& questions,
                      std::vector<LocatedQuestion>& out) {
  out.clear();
  std::string needle;  // one buffer for every question's needle
  // Searching from the end of the previous match keeps the matches in question order and
  // non-overlapping, so their start offsets rise strictly.
  std::size_t from = 0;
  for (const Question& q : questions) {
    build_needle(q.question, needle);
    std::size_t m = body.find(needle, from);
    while (m != std::string_view::npos && !at_segment_start(body, m)) m = body.find(needle, m + 1);
    // A question that is missing, or found only inside another answer, is skipped without moving
    // `from`, so the next question is searched from the same place.
    if (m == std::string_view::npos) continue;
    out.push_back({&q, m, m + needle.size()});
    from = m + needle.size();
  }
}

std::string_view cut_segment(std::string_view body, const std::vector<LocatedQuestion>& located, std::size_t k) {
  // Precondition: k < located.size(). The segment begins right after question k's closing quote
  // and '='.
  const std::size_t begin = located[k].end;
  if (k + 1 == located.size()) return body.substr(begin);
  // For "Q1"=A, "Q2"=B the segment of Q1 runs up to Q2's needle and is "A, ". The trailing
  // separator is then dropped, leaving A.
  std::string_view segment = body.substr(begin, located[k + 1].start - begin);
  if (segment.ends_with(kSeparator)) segment.remove_suffix(kSeparator.size());
  return segment;
}

std::optional<AnswerRecord> split_segment(const Question& question, std::string_view segment) {
  AnswerRecord record;
  record.question = &question;
  std::string_view answer_part = segment;
  // The preview marker is looked for first, so notes after a preview are split off the preview,
  // and notes with no preview are split off the answer. For example, "X" notes: ok gives answer
  // part "X" and notes ok.
  if (std::size_t p = segment.find(kPreviewMarker); p != std::string_view::npos) {
    answer_part = segment.substr(0, p);
    std::string_view rest = segment.substr(p + kPreviewMarker.size());
    if (std::size_t n = rest.find(kNotesMarker); n != std::string_view::npos) {
      record.preview = rest.substr(0, n);
      record.notes = rest.substr(n + kNotesMarker.size());
    } else {
      record.preview = rest;
    }
  } else if (std::size_t n = segment.find(kNotesMarker); n != std::string_view::npos) {
    answer_part = segment.substr(0, n);
    record.notes = segment.substr(n + kNotesMarker.size());
  }

  if (answer_part.empty()) return std::nullopt;
  // A quoted answer loses its opening quote and its closing one when present, so "Blue" gives
  // Blue.
  if (answer_part.front() == '"') {
    std::string_view answer = answer_part.substr(1);
    if (answer.ends_with('"')) answer.remove_suffix(1);
    record.answer = answer;
  } else if (!answer_part.starts_with(kNoOptionSelected)) {
    return std::nullopt;
  }
  return record;
}

std::optional<std::vector<std::string>> pick_by_labels(std::string_view answer,
                                                       const std::vector<std::string>& options) {
  std::vector<std::string> picked;
  // next_option only moves forward, so labels must appear in option order and each is picked at
  // most once.
  std::size_t next_option = 0;
  // The pending text is always the answer's bytes from `pending` up to the current piece's start:
  // the unmatched pieces with their ", " between them, so a candidate is one slice of the answer.
  std::optional<std::size_t> pending;
  std::size_t piece_start = 0;
  while (true) {
    // With options A, "B, C" and D, the answer A, B, C picks A, then finds no label for B and
    // keeps it pending. It then matches "B, C" as one candidate, giving {A, "B, C"}.
    const std::size_t sep = answer.find(kSeparator, piece_start);
    const std::size_t piece_end = sep == std::string_view::npos ? answer.size() : sep;
    const std::size_t candidate_start = pending ? *pending : piece_start;
    const std::string_view candidate = answer.substr(candidate_start, piece_end - candidate_start);
    std::size_t j = next_option;
    while (j < options.size() && options[j] != candidate) ++j;
    if (j < options.size()) {
      picked.push_back(options[j]);
      next_option = j + 1;
      pending.reset();
    } else {
      pending = candidate_start;
    }
    if (sep == std::string_view::npos) break;
    piece_start = sep + kSeparator.size();
  }
  // Leftover pending text means some pieces never formed a label, so the label rule fails and the
  // caller tries the number rule.
  if (pending || picked.empty()) return std::nullopt;
  return picked;
}

OptionPicks pick_by_number(std::string_view answer, const std::vector<std::string>& options) {
  std::size_t digits = 0;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Each step checks for overflow before multiplying, so an over-long number picks nothing rather
  // than wrapping.
  while (digits < answer.size() && answer[digits] >= '0' && answer[digits] <= '9') {
    const std::uint64_t d = static_cast<std::uint64_t>(answer[digits] - '0');
    if (n > (kMax - d) / 10) return {};  // overflow
    n = n * 10 + d;
    ++digits;
  }
  // n counts from 1: the answer 2 with three options picks options[1].
  if (digits == 0 || n == 0 || n > options.size()) return {};
  const std::string& label = options[n - 1];
  // Only a bare number is a plain pick. "2. Blue" or "2) Blue" picks the label but leaves
  // option_pick false.
  if (digits == answer.size()) return {{label}, true};
  const char after = answer[digits];
  // Any other following character, as in 2nd, picks nothing.
  if (after == ',' || after == '.' || after == ')' || after == ' ') return {{label}, false};
  return {};
}

OptionPicks pick_options(std::string_view answer, const std::vector<std::string>& options) {
  // A label match always counts as a plain option pick.
  if (std::optional<std::vector<std::string>> labels = pick_by_labels(answer, options))
    return {std::move(*labels), true};
  return pick_by_number(answer, options);
}

bool recommended_pick(const std::vector<std::string>& labels) {
  for (const std::string& label : labels)
    if (label.find("(Recommended)") != std::string::npos) return true;
  return false;
}

Evidence answer_evidence(const AnswerRecord& record, OptionPicks picks) {
  const Question& q = *record.question;
  // Computed before the labels are moved into the evidence below.
  const bool recommended = recommended_pick(picks.labels);
  Evidence evidence;
  evidence.reserve(8);
  // Each value is made in its place in the list (a variant moved in from a temporary makes GCC 12
  // see its members as maybe uninitialised).
  auto add = [&evidence](const char* key, auto&&... value) {
    evidence.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<decltype(value)>(value)...));
  };
  add("question", std::in_place_type<std::string>, q.question);
  if (q.header) {
    add("header", std::in_place_type<std::string>, *q.header);
  } else {
    // A missing header is still recorded, as std::monostate, so the header key is in every
    // evidence.
    add("header", std::monostate{});
  }
  add("multi_select", std::in_place_type<bool>, q.multiSelect);
  add("option_pick", std::in_place_type<bool>, picks.option_pick);
  add("picked_labels", std::in_place_type<std::vector<std::string>>, std::move(picks.labels));
  add("recommended_pick", std::in_place_type<bool>, recommended);
  // The preview and notes keys appear whenever the segment had them, even when they are empty.
  if (record.preview) add("preview", std::in_place_type<std::string>, *record.preview);
  if (record.notes) add("notes", std::in_place_type<std::string>, *record.notes);
  return evidence;
}

namespace {

// The signal of one answer record, emitted at event i; a record with neither answer nor notes
// gives none.
void emit_answer(MiningRun& run, std::uint64_t i, const AnswerRecord& record) {
  // Only a "(no option selected)" answer without notes has neither field, and it gives no signal.
  if (!record.notes && !record.answer) return;
  OptionPicks picks;
  // Without an answer, picks stays empty with option_pick false, so the calibrated path below is
  // taken.
  if (record.answer) picks = pick_options(*record.answer, record.question->options);
  // Notes, when present, are both the emitted text and the scored text. Otherwise the answer is
  // used, which the check above guarantees.
  const std::string_view text = record.notes ? *record.notes : *record.answer;
  // Only a plain option pick with absent or empty notes gets the fixed low signal. Free text,
  // number picks with a suffix and picks with notes are scored by the calibrated stages.
  Signal signal = picks.option_pick && (!record.notes || record.notes->empty())
                      ? fixed_low_signal("option_pick")
                      : signal_from_reason(run.spec.calibrated, text, "freeform_answer");
  Evidence evidence = answer_evidence(record, std::move(picks));
  run.emit("question_answer", "ask_user_question", i, std::string(text), run.ctx.event_trigger(i),
           std::move(signal), std::nullopt, std::move(evidence));
}

}  // namespace

void detect_ask_user_question(MiningRun& run) {
  const MiningContext& ctx = run.ctx;
  std::vector<LocatedQuestion> located;  // reused for every result of the call
  // The stop request is checked once per event, so a stop takes effect between events.
  for (std::uint64_t i = 0; i < ctx.events.size(); ++i) {
    if (run.stop_requested()) return;
    // Tool results are looked for only in user events.
    if (kind_of(ctx.events[i]) != EventKind::User) continue;
    const std::vector<ContentBlock>* blocks = blocks_of(ctx.events[i]);
    if (blocks == nullptr) continue;
    for (const ContentBlock& block : *blocks) {
      const auto* result = std::get_if<ToolResultBlock>(&block);
      if (result == nullptr) continue;
      std::optional<AnsweredResult> answered = answered_result(*result, ctx);
      if (!answered) continue;
      // located holds rising, non-overlapping offsets, which cut_segment relies on when it slices
      // up to the next needle.
      locate_questions(answered->body, *answered->questions, located);
      for (std::size_t k = 0; k < located.size(); ++k) {
        std::optional<AnswerRecord> record =
            split_segment(*located[k].question, cut_segment(answered->body, located, k));
        // A segment that does not parse is skipped, and the remaining questions of the result are
        // still read.
        if (record) emit_answer(run, i, *record);
      }
    }
  }
}

}  // namespace lum
