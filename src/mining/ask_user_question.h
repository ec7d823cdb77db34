// The ask_user_question detector's pieces: reading the answered-questions result of an AskUserQuestion
// tool use back into one answer per question, and working out which of the offered options the user
// picked.
//
// The result text has the form
//   Your questions have been answered: "Q1"=A1, "Q2"=A2. You can now continue with these answers in mind.
// where each answer segment is a quoted answer or "(no option selected)", optionally followed by
// " selected preview:\n" and a preview and by " notes: " and the user's notes.
//
// Everything here works on views: the body, the located needles, the segments and the parts of an
// answer are offsets and slices into the tool result's content and stay valid as long as that content
// (an event of the mining context) does. Only the needles, the picked labels and the output texts are
// allocated. Nothing here fails; a result or answer of another shape simply gives nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/records.h"
#include "mining/engine.h"
#include "mining/signal_record.h"

namespace lum {

inline constexpr std::string_view kAnsweredHead = "Your questions have been answered: ";              // 35 bytes
inline constexpr std::string_view kAnsweredTail = ". You can now continue with these answers in mind.";  // 50 bytes
inline constexpr std::string_view kPreviewMarker = " selected preview:\n";
inline constexpr std::string_view kNotesMarker = " notes: ";
inline constexpr std::string_view kNoOptionSelected = "(no option selected)";
// Between answer segments, and between the picked labels of an answer.
inline constexpr std::string_view kSeparator = ", ";

// The body of a text in the answered-questions form (at least head and tail, which never overlap):
// the text between head and tail; none for any other text.
std::optional<std::string_view> answered_body(std::string_view content);

// A tool result that answers questions: its body and the questions of its tool use.
struct AnsweredResult {
  std::string_view body;
  const std::vector<Question>* questions = nullptr;  // never empty; owned by the tool use in the context
};

// The block as an answered-questions result: not flagged as an error, in the answered form, and
// answering a tool use named exactly "AskUserQuestion" (the MCP form does not count) that asked at
// least one question. None for every other block.
std::optional<AnsweredResult> answered_result(const ToolResultBlock& block, const MiningContext& ctx);

// A question found in the body, with the byte range of its needle ("question text"=).
struct LocatedQuestion {
  const Question* question = nullptr;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The needle of a question: a double quote, the question text unchanged, a double quote and "=".
// Written into `needle` (reused across questions).
void build_needle(std::string_view question, std::string& needle);

// The questions found in the body, in one forward pass in question order: each needle is searched
// from the end of the previous found one, and a match counts only at the start of the body or right
// after ", ". Questions not found are left out. Replaces the contents of `out`.
void locate_questions(std::string_view body, const std::vector<Question>& questions,
                      std::vector<LocatedQuestion>& out);

// The answer segment of located question k: from the end of its needle to the start of the next one
// (without a final ", "), or to the end of the body for the last.
std::string_view cut_segment(std::string_view body, const std::vector<LocatedQuestion>& located, std::size_t k);

// One answered question, taken apart. The answer is none for "(no option selected)"; notes may be
// present and empty.
struct AnswerRecord {
  const Question* question = nullptr;
  std::optional<std::string_view> answer;
  std::optional<std::string_view> preview;
  std::optional<std::string_view> notes;
};

// The record of a segment, or none when its answer part is empty or neither a quoted answer nor
// "(no option selected)".
std::optional<AnswerRecord> split_segment(const Question& question, std::string_view segment);

// The options an answer picked, in pick order, and whether the answer is a plain pick of them.
struct OptionPicks {
  std::vector<std::string> labels;
  bool option_pick = false;
};

// The label rule: the answer split at ", " and matched piece by piece (pieces joined back while no
// label equals them) against the labels in option order, each label at most once. The picked labels
// when every piece went into a pick and at least one label was picked; none otherwise.
std::optional<std::vector<std::string>> pick_by_labels(std::string_view answer, const std::vector<std::string>& options);

// The number rule: a leading run of ASCII digits naming option n (from 1). The whole answer picks it
// as an option pick; followed by ",", ".", ")" or a space it picks it without the flag; anything else,
// no digits, 0, a number beyond the options or one that overflows picks nothing.
OptionPicks pick_by_number(std::string_view answer, const std::vector<std::string>& options);

// The label rule, and when it does not stand, the number rule.
OptionPicks pick_options(std::string_view answer, const std::vector<std::string>& options);

// True when a picked label contains "(Recommended)".
bool recommended_pick(const std::vector<std::string>& labels);

// The evidence of a record's signal, keys in their fixed order ("preview" and "notes" only when
// present). Consumes the picked labels.
Evidence answer_evidence(const AnswerRecord& record, OptionPicks picks);

}  // namespace lum
