#include "python/str_caches.h"

namespace lum::py {

namespace {

thread_local ThreadCaches* t_caches = nullptr;

}  // namespace

ThreadCaches* thread_caches() {
  ThreadCaches* c = t_caches;
  if (!c) t_caches = c = new ThreadCaches{};  // per thread, never freed
  return c;
}

PyObject* StrCache::get(std::string_view s) {
  if (obj_ && text_ == s) return Py_NewRef(obj_.get());
  PyObject* o = new_str(s);
  text_.assign(s);
  obj_ = Ref::borrow(o);
  return o;
}

}  // namespace lum::py
