// Fuzzing the ask_user_question detector with generated answered-questions results: random questions
// and options, answers assembled in the tool's result form (quoted picks, numbers, free text,
// "(no option selected)", unquoted answers, previews and notes), then mutated byte by byte. The
// detector runs over a hand-built context; its pieces are checked to stay inside the result's bytes
// and its records to agree with the questions. An unmutated result built from texts that cannot be
// mistaken for the form's delimiters must be read back exactly.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mining/ask_user_question.h"
#include "mining/engine.h"
#include "mining/mining_spec.h"

namespace lum::fuzz {

inline void check_answered(bool ok) {
  if (!ok) std::abort();
}

// Texts built mostly from parts that collide with the result form.
inline std::string fuzz_text(FuzzedDataProvider& in) {
  static constexpr std::string_view kParts[] = {
      "a",  "Bee", "x y", "\"",  "=",  ", ",  ",", " ",  "2",  "10", "0",  ".", ")", "(Recommended)",
      " notes: ", " selected preview:\n", "(no option selected)", "\"Q\"=", "\xc3\xa9", "\n", "18446744073709551617"};
  std::string out;
  const int n = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < n; ++i) {
    if (in.ConsumeBool())
      out += kParts[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kParts) - 1)];
    else
      out += in.ConsumeRandomLengthString(6);
  }
  return out;
}

// A text that the result form cannot misread: no double quote and no marker of the form.
inline bool plain(std::string_view s) {
  for (std::string_view bad : {std::string_view("\""), kPreviewMarker, kNotesMarker, kNoOptionSelected})
    if (s.find(bad) != std::string_view::npos) return false;
  return true;
}

struct GeneratedResult {
  std::vector<Question> questions;
  std::string content;
  bool plain = true;  // read back exactly when not mutated
  // What each record must hold when read back: the question and, for quoted label picks, the labels.
  std::vector<std::pair<std::size_t, std::optional<std::vector<std::string>>>> expected;
};

inline GeneratedResult generate_answered(FuzzedDataProvider& in) {
  GeneratedResult g;
  const int nq = in.ConsumeIntegralInRange(1, 4);
  for (int k = 0; k < nq; ++k) {
    Question q;
    q.question = fuzz_text(in);
    if (in.ConsumeBool()) q.header = fuzz_text(in);
    q.multiSelect = in.ConsumeBool();
    const int no = in.ConsumeIntegralInRange(0, 4);
    for (int o = 0; o < no; ++o) q.options.push_back(fuzz_text(in));
    g.plain = g.plain && plain(q.question) && !q.question.empty();
    for (const Question& other : g.questions) g.plain = g.plain && other.question != q.question;
    for (std::size_t o = 0; o < q.options.size(); ++o) {
      const std::string& label = q.options[o];
      g.plain = g.plain && plain(label) && !label.empty() && label.find(", ") == std::string::npos;
      for (std::size_t p = 0; p < o; ++p) g.plain = g.plain && q.options[p] != label;
    }
    g.questions.push_back(std::move(q));
  }

  std::string body;
  for (std::size_t k = 0; k < g.questions.size(); ++k) {
    const Question& q = g.questions[k];
    if (in.ConsumeIntegralInRange(0, 5) == 0) continue;  // left unanswered
    if (!body.empty()) body += ", ";
    body += '"' + q.question + "\"=";
    std::optional<std::vector<std::string>> picks;
    // Quoted answers always give a record, "(no option selected)" only with notes, the rest none.
    enum { kQuoted, kNothingSelected, kNone } form = kQuoted;
    std::string tail;  // free text of the segment's answer part
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: {  // quoted labels, in option order
        std::vector<std::string> chosen;
        for (const std::string& label : q.options)
          if (in.ConsumeBool()) chosen.push_back(label);
        std::string answer;
        for (const std::string& label : chosen) answer += (answer.empty() ? "" : ", ") + label;
        body += '"' + answer + '"';
        picks = std::move(chosen);
        break;
      }
      case 1:  // quoted number, maybe with text after it
        tail = fuzz_text(in);
        body += '"' + std::to_string(in.ConsumeIntegralInRange(0, 6)) + tail + '"';
        break;
      case 2:  // quoted free text
        tail = fuzz_text(in);
        body += '"' + tail + '"';
        break;
      case 3:
        tail = fuzz_text(in);
        body += std::string(kNoOptionSelected) + tail;
        form = kNothingSelected;
        break;
      case 4:  // unquoted (or empty)
        tail = fuzz_text(in);
        body += tail;
        form = kNone;
        break;
      default:  // empty answer part
        form = kNone;
        break;
    }
    g.plain = g.plain && plain(tail);
    if (in.ConsumeBool()) {
      std::string preview = fuzz_text(in);
      g.plain = g.plain && plain(preview);
      body += std::string(kPreviewMarker) + preview;
    }
    bool notes = false;
    if (in.ConsumeBool()) {
      std::string text = fuzz_text(in);
      g.plain = g.plain && plain(text);
      body += std::string(kNotesMarker) + text;
      notes = true;
    }
    if (form == kQuoted || (form == kNothingSelected && notes)) g.expected.emplace_back(k, std::move(picks));
  }
  g.content = std::string(kAnsweredHead) + body + std::string(kAnsweredTail);
  return g;
}

// Byte edits anywhere in the text: inserted bytes, erased ranges, overwritten bytes.
inline bool mutate(FuzzedDataProvider& in, std::string& s) {
  const int edits = in.ConsumeIntegralInRange(0, 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, s.size());
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: s.insert(at, in.ConsumeRandomLengthString(8)); break;
      case 1: s.erase(at, in.ConsumeIntegralInRange<std::size_t>(0, 8)); break;
      default:
        if (at < s.size()) s[at] = static_cast<char>(in.ConsumeIntegral<std::uint8_t>());
        break;
    }
  }
  return edits > 0;
}

inline bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The specification of every run: only this detector, with two calibrated stages.
inline MiningSpec answered_spec() {
  MiningSpec spec;
  spec.detectors.insert("ask_user_question");
  spec.calibrated.push_back(BaseStage{0.75, "calibrated"});
  spec.calibrated.push_back(DemoteIfShort{2, -0.5, "short"});
  return spec;
}

// A JSON string literal of any bytes: quotes, backslashes and control bytes escaped, other bytes as
// they are (so a text that is not UTF-8 makes its line unreadable).
inline std::string json_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The asking assistant entry and the answering user entry as two transcript lines.
inline std::string answered_transcript(const std::vector<Question>& questions, std::string_view tool_name,
                                       std::string_view content, bool is_error) {
  const std::string meta = R"("sessionId": "s1", "timestamp": "2025-01-02T03:04:05Z")";
  std::string qs;
  for (const Question& q : questions) {
    std::string options;
    for (const std::string& o : q.options) options += (options.empty() ? "" : ", ") + ("{\"label\": " + json_quote(o) + "}");
    qs += (qs.empty() ? "{" : ", {") + ("\"question\": " + json_quote(q.question)) +
          (q.header ? ", \"header\": " + json_quote(*q.header) : "") + ", \"options\": [" + options +
          "], \"multiSelect\": " + (q.multiSelect ? "true" : "false") + "}";
  }
  return R"({"type": "assistant", "uuid": "a1", )" + meta +
         R"(, "message": {"role": "assistant", "model": "m", "content": [{"type": "tool_use", "id": "toolu_1", "name": )" +
         json_quote(tool_name) + R"(, "input": {"questions": [)" + qs + "]}}]}}\n" +
         R"({"type": "user", "uuid": "u1", )" + meta +
         R"(, "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": )" +
         json_quote(content) + R"(, "is_error": )" + (is_error ? "true" : "false") + "}]}}\n";
}

// One generated result, read by the detector over a hand-built context.
struct AnsweredRun {
  std::string transcript;  // the same two entries as transcript lines
  std::vector<MinedSignal> records;
};

inline AnsweredRun run_answered_questions(FuzzedDataProvider& in) {
  GeneratedResult g = generate_answered(in);
  const bool mutated = mutate(in, g.content);
  const bool is_error = in.ConsumeIntegralInRange(0, 15) == 0;
  const bool other_tool = in.ConsumeIntegralInRange(0, 15) == 0;

  MiningContext ctx;
  AssistantEvent asking;
  ToolUseBlock use;
  use.id = "toolu_1";
  use.name = other_tool ? "mcp__s__AskUserQuestion" : "AskUserQuestion";
  use.questions = g.questions;
  asking.blocks.emplace_back(std::move(use));
  ctx.events.emplace_back(std::move(asking));
  UserEvent answering;
  ToolResultBlock result;
  result.tool_use_id = "toolu_1";
  result.content = g.content;
  result.is_error = is_error;
  answering.content = std::vector<ContentBlock>{std::move(result)};
  ctx.events.emplace_back(std::move(answering));
  ctx.texts.assign(2, std::string());
  ctx.triggers = {std::nullopt, 0};
  const auto& use_ref = std::get<ToolUseBlock>(std::get<AssistantEvent>(ctx.events[0]).blocks[0]);
  ctx.tool_uses.emplace(use_ref.id, &use_ref);
  const auto& block =
      std::get<ToolResultBlock>(std::get<std::vector<ContentBlock>>(std::get<UserEvent>(ctx.events[1]).content)[0]);
  const std::string_view content = block.content;

  // The pieces stay inside the result's bytes.
  std::vector<LocatedQuestion> located;
  if (std::optional<std::string_view> body = answered_body(content)) {
    check_answered(inside(*body, content));
    locate_questions(*body, *use_ref.questions, located);
    std::size_t reached = 0;
    for (std::size_t k = 0; k < located.size(); ++k) {
      const LocatedQuestion& l = located[k];
      check_answered(l.start >= reached && l.end <= body->size());
      check_answered(l.start == 0 || body->substr(l.start - 2, 2) == kSeparator);
      check_answered(body->substr(l.start + 1, l.question->question.size()) == l.question->question);
      reached = l.end;
      std::string_view segment = cut_segment(*body, located, k);
      check_answered(inside(segment, *body));
      if (std::optional<AnswerRecord> r = split_segment(*l.question, segment)) {
        for (const auto& part : {r->answer, r->preview, r->notes})
          if (part) check_answered(inside(*part, segment));
      }
    }
  }

  const MiningSpec spec = answered_spec();
  std::vector<MinedSignal> out;
  SearchBudget searches;
  MiningRun run{spec, ctx, out, searches};
  detect_ask_user_question(run);

  if (is_error || other_tool) check_answered(out.empty());
  check_answered(out.size() <= located.size());
  for (const MinedSignal& s : out) {
    check_answered(s.event_index == 1 && s.trigger_index == std::optional<std::uint64_t>(0));
    check_answered(content.find(s.text) != std::string_view::npos);
    static constexpr std::string_view kKeys[] = {"question", "header", "multi_select", "option_pick",
                                                 "picked_labels", "recommended_pick"};
    check_answered(s.evidence.size() >= 6 && s.evidence.size() <= 8);
    for (std::size_t i = 0; i < 6; ++i) check_answered(s.evidence[i].first == kKeys[i]);
    // Questions may repeat a text; a label counts as offered when a question of that text offers it.
    std::vector<const Question*> asked;
    for (const Question& candidate : *use_ref.questions)
      if (candidate.question == std::get<std::string>(s.evidence[0].second)) asked.push_back(&candidate);
    check_answered(!asked.empty());
    const bool option_pick = std::get<bool>(s.evidence[3].second);
    const auto& labels = std::get<std::vector<std::string>>(s.evidence[4].second);
    bool recommended = false;
    for (const std::string& label : labels) {
      bool offered = false;
      for (const Question* q : asked)
        for (const std::string& o : q->options) offered = offered || o == label;
      check_answered(offered);
      recommended = recommended || label.find("(Recommended)") != std::string::npos;
    }
    check_answered(std::get<bool>(s.evidence[5].second) == recommended);
    check_answered(!option_pick || !labels.empty());
    std::optional<std::string_view> notes;
    if (s.evidence.size() > 6 && std::string_view(s.evidence.back().first) == "notes")
      notes = std::get<std::string>(s.evidence.back().second);
    if (notes) check_answered(s.text == *notes);
    const bool low = option_pick && (!notes || notes->empty());
    check_answered(s.signal.reasons.front() == (low ? "option_pick" : "freeform_answer"));
    check_answered(s.signal.confidence >= 0.0 && s.signal.confidence <= 1.0);
  }

  if (!mutated && !is_error && !other_tool && g.plain) {
    check_answered(out.size() == g.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& [k, picks] = g.expected[i];
      check_answered(std::get<std::string>(out[i].evidence[0].second) == g.questions[k].question);
      if (picks) check_answered(std::get<std::vector<std::string>>(out[i].evidence[4].second) == *picks);
    }
  }
  return {answered_transcript(g.questions, use_ref.name, content, is_error), std::move(out)};
}

// The engine over the transcript lines gives the same records as the hand-built context, whenever
// both lines read (a text that is not UTF-8 makes its line unreadable, and the line is skipped).
inline void check_engine_agrees(const AnsweredRun& run) {
  const MiningSpec spec = answered_spec();
  MiningContext ctx;
  MiningOutcome outcome = mine_events(run.transcript, spec, ctx);
  check_answered(!outcome.stop);
  if (ctx.events.size() != 2) {
    check_answered(outcome.records.empty());
    return;
  }
  check_answered(outcome.records.size() == run.records.size());
  for (std::size_t i = 0; i < run.records.size(); ++i) {
    const MinedSignal& a = outcome.records[i];
    const MinedSignal& b = run.records[i];
    check_answered(a.text == b.text && a.evidence == b.evidence && a.signal.reasons == b.signal.reasons &&
                   a.signal.confidence == b.signal.confidence && a.trigger_index == b.trigger_index);
  }
}

}  // namespace lum::fuzz
