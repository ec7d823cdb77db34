#include "mining/engine.h"
namespace lum { void detect_ask_user_question(MiningRun&) {} }
