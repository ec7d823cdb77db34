// Reading a session file in one piece and probing its entries.
#include <string>

#include "activity/activity.h"
#include "event/reader.h"

namespace lum {

ProbeResult probe_text(std::string_view text, const StringSet& waiting, const StringSet& human_facing,
                       std::size_t readable_after) {
  ParseResult<std::vector<Event>> events = parse_transcript(text, readable_after);
  if (!events) return unexpected(ProbeError(std::move(events).error()));
  return analyse_activity(*events, waiting, human_facing);
}

ProbeResult probe_session(std::string_view path, const StringSet& waiting, const StringSet& human_facing) {
  Expected<FileBytes, OsError> file = read_whole_file(path);
  if (!file) return unexpected(ProbeError(file.error()));
  return probe_text(file->bytes(), waiting, human_facing, file->readable_after());
}

}  // namespace lum
