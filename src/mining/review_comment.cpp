#include "mining/engine.h"
namespace lum { Expected<Ok, std::string> detect_review_comment(MiningRun&) { return Ok{}; } }
