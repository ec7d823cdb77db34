// Signal mining: the specification is read whole, the engine mines the transcript, and its records
// become the signal dicts.
#include "mining/engine.h"
#include "mining/mining_spec.h"
#include "python/boundary.h"
#include "python/functions.h"
#include "python/signal_dict.h"

namespace lum::py {

// The whole specification is read before the transcript; the interpreter lock is held throughout, and
// the engine asks the interpreter's signal handlers between its units of work.
PyObject* mine_signals(PyObject*, PyObject* const* argv) {
  std::optional<std::string_view> raw = to_bytes(argv[0]);
  if (!raw) return fail_arg("raw");
  std::optional<std::string_view> spec_json = to_str(argv[1]);
  if (!spec_json) return fail_arg("spec_json");
  Result<MiningSpec> spec = read_mining_spec(*spec_json);
  if (!spec) return raise_error(spec.error());
  MiningContext ctx;
  SignalStop stop;
  MiningOutcome outcome = mine_events(*raw, *spec, ctx, stop.check());
  return signals_to_list(outcome, ctx);
}

}  // namespace lum::py
