#include "python/signal_dict.h"

#include <array>
#include <atomic>
#include <string>
#include <variant>

#include "python/boundary.h"
#include "python/builders.h"
#include "python/convert.h"

namespace lum::py {
namespace {

Ref index_obj(std::uint64_t v) { return Ref::steal(checked(PyLong_FromUnsignedLongLong(v))); }
Ref optional_index(std::optional<std::uint64_t> v) { return v ? index_obj(*v) : Ref::borrow(Py_None); }
Ref text(std::string_view s) { return Ref::steal(new_str(s)); }

// The dict keys, interned once for the process and never released.
enum Key : std::size_t {
  kKind, kDetector, kSessionId, kEventIndex, kEventUuid, kOccurredAt, kText, kVrVersion, kTriggerIndex,
  kSignal, kLowerBound, kEvidence, kConfidence, kReasons, kDurable, kIsoformat, kKeyCount
};
constexpr std::array<const char*, kKeyCount> kKeyNames = {
    "kind", "detector", "session_id", "event_index", "event_uuid", "occurred_at", "text", "vr_version",
    "trigger_index", "signal", "lower_bound", "evidence", "confidence", "reasons", "durable", "isoformat",
};

// Each key is made on first use and published with publish_first: no lock (nor the hidden one of a
// static's initialiser) is held while the interpreter works. Threads that make one at once keep the
// first.
constinit std::atomic<PyObject*> g_keys[kKeyCount];

PyObject* key(Key k) {
  if (PyObject* made = published(g_keys[k])) return made;
  return publish_first(g_keys[k], Ref::steal(checked(PyUnicode_InternFromString(kKeyNames[k]))));
}

// Sets d[key] to the value, which the call releases; false with the exception set on failure.
bool put(PyObject* d, Key k, Ref value) {
  if (!value) return false;
  return PyDict_SetItem(d, key(k), value.get()) == 0;
}

Ref str_list(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(checked(PyList_New(Py_ssize_t(texts.size()))));
  for (std::size_t i = 0; i < texts.size(); ++i) PyList_SET_ITEM(list.get(), Py_ssize_t(i), new_str(texts[i]));
  return list;
}

Ref evidence_value(const EvidenceValue& v) {
  return std::visit(
      [](const auto& x) -> Ref {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return Ref::borrow(Py_None);
        else if constexpr (std::is_same_v<T, bool>) return Ref::borrow(x ? Py_True : Py_False);
        else if constexpr (std::is_same_v<T, std::int64_t>) return Ref::steal(new_int(x));
        else if constexpr (std::is_same_v<T, std::string>) return text(x);
        else return str_list(x);
      },
      v);
}

Ref evidence_dict(const Evidence& evidence) {
  Ref d = Ref::steal(checked(PyDict_New()));
  for (const auto& [k, v] : evidence) {
    Ref value = evidence_value(v);
    if (PyDict_SetItemString(d.get(), k, value.get()) < 0) return Ref();
  }
  return d;
}

Ref signal_dict(const Signal& s) {
  Ref d = Ref::steal(checked(PyDict_New()));
  if (!put(d.get(), kConfidence, Ref::steal(new_float(s.confidence))) ||
      !put(d.get(), kReasons, str_list(s.reasons)) ||
      !put(d.get(), kDurable, Ref::borrow(s.durable ? Py_True : Py_False)))
    return Ref();
  return d;
}

// The timestamp's aware datetime, written by its own isoformat().
Ref occurred_at(const Timestamp& t) {
  Ref dt = Ref::steal(timestamp_to_datetime(t));
  if (!dt) return Ref();
  return Ref::steal(PyObject_CallMethodNoArgs(dt.get(), key(kIsoformat)));
}

}  // namespace

PyObject* signal_to_dict(const MinedSignal& r, const EntryMeta& meta) {
  Ref d = Ref::steal(checked(PyDict_New()));
  PyObject* o = d.get();
  if (!put(o, kKind, text(r.kind)) || !put(o, kDetector, text(r.detector)) ||
      !put(o, kSessionId, text(meta.sessionId)) || !put(o, kEventIndex, index_obj(r.event_index)) ||
      !put(o, kEventUuid, text(meta.uuid)) || !put(o, kOccurredAt, occurred_at(meta.timestamp)) ||
      !put(o, kText, text(r.text)) ||
      !put(o, kVrVersion, meta.version ? text(*meta.version) : Ref::borrow(Py_None)) ||
      !put(o, kTriggerIndex, optional_index(r.trigger_index)) || !put(o, kSignal, signal_dict(r.signal)) ||
      !put(o, kLowerBound, optional_index(r.lower_bound)) || !put(o, kEvidence, evidence_dict(r.evidence)))
    return nullptr;
  return d.release();
}

PyObject* signals_to_list(const MiningOutcome& outcome, const MiningContext& ctx) {
  // A call that stopped keeps none of its records: the stop check's exception surfaces at once.
  if (outcome.stop && outcome.stop->kind == Error::Kind::Stopped) return raise_error(*outcome.stop);
  const std::vector<MinedSignal>& records = outcome.records;
  Ref list = Ref::steal(checked(PyList_New(Py_ssize_t(records.size()))));
  for (std::size_t i = 0; i < records.size(); ++i) {
    const MinedSignal& r = records[i];
    const EntryMeta* meta = r.event_index < ctx.events.size() ? meta_of(ctx.events[r.event_index]) : nullptr;
    if (!meta) return raise_error(Error::internal("a mined signal names an event without entry metadata"));
    PyObject* d = signal_to_dict(r, *meta);
    if (!d) return nullptr;  // the list releases the dicts built so far
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), d);
  }
  if (outcome.stop) return raise_error(*outcome.stop);
  return list.release();
}

}  // namespace lum::py
