// Reading a session file in one piece and probing its entries.
#include <string>

#include "activity/activity.h"
#include "event/reader.h"

namespace lum {

// The first entry that fails to parse ends the probe with its error; otherwise every parsed entry
// is analysed.
Result<ActivityReport> probe_text(std::string_view text, const StringSet& waiting,
                                  const StringSet& human_facing, std::size_t readable_after) {
  LUM_TRY_BIND(events, parse_transcript(text, readable_after));
  return analyse_activity(events, waiting, human_facing);
}

Result<ActivityReport> probe_session(std::string_view path, const StringSet& waiting,
                                     const StringSet& human_facing) {
  LUM_TRY_BIND(file, read_whole_file(path));
  // Passes how many bytes past the text the file's buffer can read, so the parser may read in
  // place.
  return probe_text(file.bytes(), waiting, human_facing, file.readable_after());
}

}  // namespace lum
