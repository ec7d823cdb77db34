// The records of the mining engine into the signal dicts that `mine_signals` returns.
#pragma once

#include "python/pyref.h"

#include "event/records.h"
#include "mining/engine.h"

namespace lum::py {

// The twelve-key dict of one record, whose event carries `meta`: "kind", "detector", "session_id",
// "event_index", "event_uuid", "occurred_at" (the timestamp's datetime, through its own isoformat()),
// "text", "vr_version", "trigger_index", "signal" ({"confidence", "reasons", "durable"}),
// "lower_bound", "evidence", inserted in this order. A new reference, or nullptr with the host's
// exception (a timestamp the datetime type cannot hold).
PyObject* signal_to_dict(const MinedSignal& record, const EntryMeta& meta);

// The list of the outcome's records, built in emit order; then the reason the engine stopped, if
// any, is raised through raise_error: a detector's Invalid error as ValueError, an entry that could
// not be built as its KeyError or ValueError. The first failure in that order wins and releases every
// record built. A stop at the caller's request is raised at once, before any record is built.
PyObject* signals_to_list(const MiningOutcome& outcome, const MiningContext& ctx);

}  // namespace lum::py
