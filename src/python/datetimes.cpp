#include "python/datetimes.h"

#include <datetime.h>

#include <atomic>
#include <cstdint>

#include "python/imports.h"

namespace lum::py {

namespace {

constinit std::atomic<PyDateTime_CAPI*> g_datetime{nullptr};

PyDateTime_CAPI* datetime_api() {
  PyDateTime_CAPI* api = g_datetime.load(std::memory_order_acquire);
  if (api) return api;
  // Attached; two threads may both import, which returns the same capsule pointer. The module is
  // imported first, on its own: the capsule import would replace any failure of the module's import
  // with an ImportError, also the KeyboardInterrupt of a Ctrl-C that arrives during it. A failure is
  // not kept: the next use imports again.
  Ref module = Ref::steal(import_first_use(FirstUseModule::Datetime));
  if (!module) return nullptr;
  api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
  if (api) g_datetime.store(api, std::memory_order_release);
  return api;
}

// timezone objects for whole-minute offsets, built once each; other offsets are built per call.
constexpr int kMaxOffsetMinutes = 24 * 60 - 1;
constinit std::atomic<PyObject*> g_zones[2 * kMaxOffsetMinutes + 1];

PyObject* timezone_of(PyDateTime_CAPI* api, std::int32_t offset_seconds) {
  if (offset_seconds == 0) return Py_NewRef(api->TimeZone_UTC);
  bool cacheable = offset_seconds % 60 == 0 && offset_seconds / 60 >= -kMaxOffsetMinutes &&
                   offset_seconds / 60 <= kMaxOffsetMinutes;
  std::atomic<PyObject*>* slot = cacheable ? &g_zones[offset_seconds / 60 + kMaxOffsetMinutes] : nullptr;
  if (slot) {
    if (PyObject* z = published(*slot)) return Py_NewRef(z);
  }
  Ref delta = Ref::steal(api->Delta_FromDelta(0, offset_seconds, 0, 1, api->DeltaType));
  if (!delta) return nullptr;
  PyObject* z = api->TimeZone_FromTimeZone(delta.get(), nullptr);
  if (!z || !slot) return z;
  return Py_XNewRef(publish_first(*slot, Ref::steal(z)));
}

}  // namespace

PyObject* timestamp_to_datetime(const Timestamp& t) {
  PyDateTime_CAPI* api = datetime_api();
  if (!api) return nullptr;
  int second = t.second;
  std::uint32_t nanos = t.nanosecond;
  bool leap = false;
  if (second >= 60) {
    second = 59;
    leap = true;
  } else if (nanos >= 1000000000u) {
    nanos -= 1000000000u;
    leap = true;
  }
  if (leap &&
      PyErr_WarnEx(PyExc_UserWarning, "ignored leap-second, `datetime` does not support leap-seconds",
                   1) < 0)
    PyErr_WriteUnraisable(nullptr);
  Ref tz = Ref::steal(timezone_of(api, t.offset_seconds));
  if (!tz) return nullptr;
  return api->DateTime_FromDateAndTime(t.year, t.month, t.day, t.hour, t.minute, second,
                                       static_cast<int>(nanos / 1000), tz.get(), api->DateTimeType);
}

}  // namespace lum::py
