// The review_comment detector: review findings in what reached the user, that is the text the user
// typed and the tool results that the user's entry carries, each tagged with its provenance
// ("typed", "vantor" for sidechain entries and sub-agent tools, "surfaced" for other tool results).
// Only the provenances in the specification's review surfaces are scanned.
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_document.h"
#include "mining/engine.h"
#include "mining/findings.h"

namespace lum {
namespace {

constexpr std::string_view kTyped = "typed";
constexpr std::string_view kVantor = "vantor";
constexpr std::string_view kSurfaced = "surfaced";

// One text to scan. The text is a view into the event it came from, which outlives the detector.
struct Source {
  std::optional<std::uint64_t> trigger;
  std::string_view text;
  std::string_view provenance;
};

// Whether the text can hold structured findings: only a document whose root is an array or an object
// has items, so a text whose first byte after JSON white space opens neither is not read as JSON
// (most texts are prose, and the reader would scan all of such a text before it gave up).
bool may_hold_items(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' || c == '[';
  }
  return false;
}

// The sources of one user event, in order: its typed text, then its tool results in block order.
void gather_sources(const MiningRun& run, std::uint64_t i, const UserEvent& user, std::vector<Source>& sources) {
  const StringSet& surfaces = run.spec.review.surfaces;
  if (contains(surfaces, kTyped) && run.ctx.non_blank_user(i)) {
    sources.push_back({run.ctx.event_trigger(i), run.ctx.texts[i], kTyped});
  }
  const std::vector<ContentBlock>* blocks = blocks_of(run.ctx.events[i]);
  if (!blocks) return;
  for (const ContentBlock& block : *blocks) {
    const auto* result = std::get_if<ToolResultBlock>(&block);
    if (!result) continue;
    const ToolUseBlock* use = run.ctx.tool_use_for(result->tool_use_id);
    if (!use) continue;
    std::string_view provenance =
        user.meta.isSidechain || tool_in_set(use->name, run.spec.subagent_tools) ? kVantor : kSurfaced;
    if (contains(surfaces, provenance)) sources.push_back({std::nullopt, result->content, provenance});
  }
}

EvidenceValue optional_text(std::optional<std::string>&& s) {
  if (!s) return std::monostate{};
  return std::move(*s);
}

EvidenceValue optional_line(std::optional<std::int64_t> n) {
  if (!n) return std::monostate{};
  return *n;
}

}  // namespace

Result<Ok> detect_review_comment(MiningRun& run) {
  const ReviewSpec& review = run.spec.review;
  if (review.surfaces.empty() || (review.regex_formats.empty() && review.structured_formats.empty())) return Ok{};
  std::vector<Source> sources;
  for (std::uint64_t i = 0; i < run.ctx.events.size(); ++i) {
    if (run.stop_requested()) return Ok{};  // the engine reports the stop
    const auto* user = std::get_if<UserEvent>(&run.ctx.events[i]);
    if (!user) continue;
    sources.clear();
    gather_sources(run, i, *user, sources);
    for (const Source& source : sources) {
      // Every source text is a string of the JSON reader, or such strings joined by a space.
      std::vector<NamedFinding> findings = collect_regex_findings(review.regex_formats, source.text, Utf8::Valid);
      if (!review.structured_formats.empty() && may_hold_items(source.text)) {
        JsonDocument doc(source.text);
        if (doc.ok()) {
          LUM_TRY_BIND(structured, collect_structured_findings(doc.root(), review.structured_formats));
          findings.reserve(findings.size() + structured.size());
          for (NamedFinding& f : structured) findings.push_back(std::move(f));
        }
      }
      for (auto& [format, finding] : findings) {
        Signal signal = signal_from_reason(run.spec.calibrated, finding.comment, "format_match");
        Evidence evidence;
        evidence.reserve(5);
        evidence.emplace_back("format", std::move(format));
        evidence.emplace_back("file", optional_text(std::move(finding.file)));
        evidence.emplace_back("line_start", optional_line(finding.line_start));
        evidence.emplace_back("line_end", optional_line(finding.line_end));
        evidence.emplace_back("provenance", std::string(source.provenance));
        run.emit("review_comment", "review_comment", i, std::move(finding.comment), source.trigger,
                 std::move(signal), std::nullopt, std::move(evidence));
      }
    }
  }
  return Ok{};
}

}  // namespace lum
