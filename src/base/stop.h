// How a long call learns that its caller wants it to stop (a pending Ctrl-C, for instance).
//
// The call asks `stop_requested(check)` between units of work (an event, a match, a sentence, a
// slice of waiting); the check is cheap enough to ask that often. When it answers true the call
// ends at once with no partial result. The caller that handed the check in knows why it stopped:
// the Python layer, for one, has the KeyboardInterrupt already set. An empty check never stops.
// A check is asked on the thread that runs the call and belongs to that call only.
#pragma once

#include <functional>

namespace lum {

using StopCheck = std::function<bool()>;

inline bool stop_requested(const StopCheck& check) { return check && check(); }

}  // namespace lum
