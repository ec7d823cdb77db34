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
//
// An input that begins with a 0x03 byte is a JSON source text: its review findings under the fixed
// specification's structured formats are collected directly and must equal the review records of a
// transcript that carries the text as a tool result; the display texts of the values read back.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include <simdjson.h>

#include "answered_questions.h"
#include "base/json_document.h"
#include "base/text.h"
#include "mining/engine.h"
#include "mining/findings.h"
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
  "review": {"surfaces": ["typed", "vantor", "surfaced"],
    "regex_formats": [
      {"name": "remark", "multiline": true, "groups": [["r", "^([^:\\n]+):(\\d+)(?:-(\\d+))?: (.*)$"]],
       "file_group": 1, "line_start_group": 2, "line_end_group": 3, "comment_groups": [4]},
      {"name": "word-or-empty", "groups": [["w", "(\\w{3,})?"]], "line_start_group": 1, "comment_groups": [1, 0, 9],
       "join": "/"}],
    "structured_formats": [
      {"name": "findings", "finding_keys": ["findings", "issues"], "comment_keys": ["comment", "message"],
       "line_keys": ["line", "lines"], "file_keys": ["file", "path"], "fix_keys": ["fix"]},
      {"name": "bare", "comment_keys": ["text"], "line_keys": ["at"]}]}})";

constexpr std::string_view kReviewDetector = "review_comment";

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

// A review record: five evidence keys in order; typed text carries the event's trigger, tool results
// none; a structured finding has both lines or neither.
void check_review_record(const MinedSignal& r, const MiningContext& ctx) {
  static constexpr const char* kKeys[] = {"format", "file", "line_start", "line_end", "provenance"};
  check(r.evidence.size() == 5);
  for (std::size_t k = 0; k < 5; ++k) check(std::strcmp(r.evidence[k].first, kKeys[k]) == 0);
  const auto& provenance = std::get<std::string>(r.evidence[4].second);
  check(provenance == "typed" || provenance == "vantor" || provenance == "surfaced");
  if (provenance == "typed") check(r.trigger_index == ctx.event_trigger(r.event_index));
  else check(!r.trigger_index);
  const auto& format = std::get<std::string>(r.evidence[0].second);
  if (format == "findings" || format == "bare")
    check(r.evidence[2].second.index() == r.evidence[3].second.index());
}

// The text of a JSON string literal holding `text`.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Every display text of a value reads back as the value: floating values to the same bits, arrays
// and objects to the same compact text.
void check_display_texts(simdjson::dom::element value) {
  std::string text = json_value_text(value);
  switch (value.type()) {
    case simdjson::dom::element_type::DOUBLE: {
      double d = value.get_double().value_unsafe(), back = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
      check(ec == std::errc() && end == text.data() + text.size());
      check(std::memcmp(&d, &back, sizeof d) == 0);
      check(text.find_first_of("eE") == std::string::npos);
      break;
    }
    case simdjson::dom::element_type::ARRAY: {
      JsonDocument again(text);
      check(again.ok() && simdjson::minify(again.root()) == text);
      simdjson::dom::array array = value.get_array().value_unsafe();  // bound: a range over a temporary dies
      for (simdjson::dom::element e : array) check_display_texts(e);
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      JsonDocument again(text);
      check(again.ok() && simdjson::minify(again.root()) == text);
      simdjson::dom::object object = value.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair m : object) check_display_texts(m.value);
      break;
    }
    default:
      break;
  }
}

// A JSON source text: its findings collected directly equal the structured review records of a tool
// result that carries it (after the records of the regex formats).
void check_json_source(std::string_view source, const MiningSpec& spec) {
  std::optional<Result<std::vector<NamedFinding>>> direct;
  {
    JsonDocument doc(source);
    if (doc.ok()) {
      check_display_texts(doc.root());
      direct = collect_structured_findings(doc.root(), spec.review.structured_formats);
      for (const StructuredFormat& f : spec.review.structured_formats) (void)structured_items(doc.root(), f);
    }
  }
  if (!simdjson::validate_utf8(source.data(), source.size())) return;  // no line could carry it
  std::string transcript =
      R"({"type":"assistant","uuid":"a","sessionId":"s","timestamp":"2025-01-02T03:04:05Z","message":)"
      R"({"role":"assistant","model":"m","content":[{"type":"tool_use","id":"t","name":"Read","input":{}}]}})"
      "\n"
      R"({"type":"user","uuid":"u","sessionId":"s","timestamp":"2025-01-02T03:04:05Z","message":)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":)" +
      json_string(source) + "}]}}\n";
  // The detector alone with the structured formats alone: its records are exactly these findings.
  MiningSpec review_only;
  review_only.detectors.insert(std::string(kReviewDetector));
  review_only.review.surfaces = spec.review.surfaces;
  review_only.review.structured_formats = spec.review.structured_formats;
  MiningContext ctx;
  MiningOutcome outcome = mine_events(transcript, review_only, ctx);
  check(ctx.events.size() == 2);
  if (direct && !*direct) {
    check(outcome.stop && *outcome.stop == direct->error());
    return;
  }
  check(!outcome.stop);
  const std::vector<NamedFinding> none;
  const std::vector<NamedFinding>& want = direct ? **direct : none;
  check(outcome.records.size() == want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    const MinedSignal& r = outcome.records[k];
    const auto& [name, f] = want[k];
    check(r.text == f.comment && std::get<std::string>(r.evidence[0].second) == name);
    check(r.evidence[1].second == (f.file ? EvidenceValue(*f.file) : EvidenceValue()));
    check(r.evidence[2].second == (f.line_start ? EvidenceValue(*f.line_start) : EvidenceValue()));
    check(r.evidence[3].second == (f.line_end ? EvidenceValue(*f.line_end) : EvidenceValue()));
    check_review_record(r, ctx);
  }
}

void mine_and_check(std::string_view transcript, const MiningSpec& spec) {
  MiningContext ctx;
  MiningOutcome outcome = mine_events(transcript, spec, ctx);
  if (outcome.stop && ctx.events.empty()) {  // an entry that could not be read: no detector ran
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
    if (r.detector == kReviewDetector) check_review_record(r, ctx);
  }
  if (ctx.texts.size() != ctx.events.size()) return;  // no known detector: the views were not built
  if (contains(spec.detectors, "plan_reentry")) check(reentries == rescan_reentries(ctx, spec));
  std::vector<MinedSignal> scratch;
  SearchBudget searches;
  MiningRun run{spec, ctx, scratch, searches};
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
  if (!input.empty() && input[0] == '\x03') {
    check_json_source(input.substr(1), fixed);
    return 0;
  }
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
