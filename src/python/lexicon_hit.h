// The lexicon's hit test and model slot for the bodies that hold the interpreter lock
// (lexicon_has_hit, lexicon_available, and the score stages of score_post_process, to which
// fn_score.cpp hands lexicon_hit). Every wait of the lexicon (for the model's lock when it is not free
// at once, for another thread's build of the slot) and the slot's build (reading, loading or downloading
// the model file) run with the interpreter lock released; the stop check is asked between sentences
// with the interpreter lock held and no lock of the lexicon held (see lexicon/lemmatizer.h).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/stop.h"
#include "lexicon/lemmatizer.h"

namespace lum::py {

// lexicon::has_lexicon_hit over the process-wide slot. Called with the interpreter lock held; `check`
// is a SignalStop's check of the calling body.
Result<bool> lexicon_hit(std::string_view text, std::int32_t floor, bool want_negative, const StopCheck& check);

// lexicon::lemmatizer_slot. Called with the interpreter lock held.
Result<lexicon::LemmatizerModel*> lexicon_slot();

}  // namespace lum::py
