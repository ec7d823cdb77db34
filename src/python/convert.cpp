/*
 * Turns transcript records into model objects by filling each model class's positional argument
 * list Args<N> and then calling the class. Each converter looks up its class through
 * import_model_class first. It then fills the slots with the builders, the optional str caches,
 * datetimes and JSON values, and checks each slot whose maker reports failure by nullptr before
 * the call. Content blocks all go through one block_object switch, shared by the tuple builders
 * and the event converter. The event converter passes a Ref so that an event's text can reuse the
 * str already made for its single text block.
 */
#include "python/convert.h"

#include <atomic>
#include <string>
#include <string_view>

#include "event/event_text.h"
#include "protocol/protocol.h"

namespace lum::py {

namespace {

// Gives one shared, interned str for each flag value, built on first use; a later call only takes
// a new reference to the published object. When two threads build it at once, each caller returns
// what publish_first yields.
PyObject* get_mode_source(bool permission_mode) {
  static constinit std::atomic<PyObject*> texts[2];
  std::atomic<PyObject*>& slot = texts[permission_mode ? 1 : 0];
  if (PyObject* s = published(slot)) return Py_NewRef(s);
  PyObject* s = new_str(permission_mode ? "permission-mode" : "mode");
  PyUnicode_InternInPlace(&s);
  return Py_NewRef(publish_first(slot, Ref::steal(s)));
}

}  // namespace

PyObject* entry_meta_to_model(const EntryMeta& m, ConvertCache* cache) {
  PyObject* cls = import_model_class(ModelClass::EntryMeta);
  if (!cls) return nullptr;
  Args<12> a;
  if (cache) {
    a[1] = m.parentUuid ? cache->uuid.get(*m.parentUuid) : Py_NewRef(Py_None);
    a[0] = cache->uuid.get(m.uuid);
  } else {
    a[0] = new_str(m.uuid);
    a[1] = opt_str(m.parentUuid);
  }
  a[2] = cached_str(m.sessionId, cache ? &cache->session_id : nullptr);
  a[3] = timestamp_to_datetime(m.timestamp);
  // timestamp_to_datetime reports failure by nullptr with the exception set instead of throwing,
  // so its slot is checked here; the builders.h makers used for other slots throw InternalFailure.
  if (!a[3]) return nullptr;
  a[4] = opt_str(m.cwd, cache ? &cache->cwd : nullptr);
  a[5] = opt_str(m.gitBranch, cache ? &cache->git_branch : nullptr);
  a[6] = opt_str(m.version, cache ? &cache->version : nullptr);
  a[7] = new_bool(m.isSidechain);
  a[8] = new_bool(m.isMeta);
  a[9] = opt_str(m.entrypoint, cache ? &cache->entrypoint : nullptr);
  a[10] = new_bool(m.isCompactSummary);
  a[11] = new_bool(m.isVisibleInTranscriptOnly);
  return a.call(cls);
}

PyObject* usage_to_model(const Usage& u) {
  // The two nested models are built first and held in Refs, so an early nullptr return releases
  // them; their references then move into slots 4 and 7, which hold None when a model is absent.
  Ref cc, stu;
  if (u.cache_creation) {
    PyObject* cls = import_model_class(ModelClass::CacheCreation);
    if (!cls) return nullptr;
    Args<2> a;
    a[0] = new_int(u.cache_creation->ephemeral_5m_input_tokens);
    a[1] = new_int(u.cache_creation->ephemeral_1h_input_tokens);
    cc = Ref::steal(a.call(cls));
    if (!cc) return nullptr;
  }
  if (u.server_tool_use) {
    PyObject* cls = import_model_class(ModelClass::ServerToolUse);
    if (!cls) return nullptr;
    Args<2> a;
    a[0] = new_int(u.server_tool_use->web_search_requests);
    a[1] = new_int(u.server_tool_use->web_fetch_requests);
    stu = Ref::steal(a.call(cls));
    if (!stu) return nullptr;
  }
  PyObject* cls = import_model_class(ModelClass::Usage);
  if (!cls) return nullptr;
  Args<8> a;
  a[0] = new_int(u.input_tokens);
  a[1] = new_int(u.output_tokens);
  a[2] = new_int(u.cache_read_input_tokens);
  a[3] = new_int(u.cache_creation_input_tokens);
  a[4] = cc ? cc.release() : Py_NewRef(Py_None);
  a[5] = opt_str(u.service_tier);
  a[6] = opt_str(u.inference_geo);
  a[7] = stu ? stu.release() : Py_NewRef(Py_None);
  return a.call(cls);
}

namespace {

// One block object; for a text block, `text` (when given and still empty) receives the str passed
// to the class, so that an event whose only text is that block can pass the same str.
PyObject* block_object(const ContentBlock& b, Ref* text) {
  // The case numbers follow the order of ContentBlock's alternatives: text, thinking, tool_use,
  // tool_result, fallback; every later index is OtherBlock.
  switch (b.index()) {
    case 0: {
      PyObject* cls = import_model_class(ModelClass::TextBlock);
      if (!cls) return nullptr;
      Args<1> a;
      a[0] = new_str(std::get<TextBlock>(b).text);
      // Only the first text block fills text, because later ones find it set; the Ref shares the
      // very str that a[0] passes to the class.
      if (text && !*text) *text = Ref::borrow(a[0]);
      return a.call(cls);
    }
    case 1: {
      PyObject* cls = import_model_class(ModelClass::ThinkingBlock);
      if (!cls) return nullptr;
      Args<1> a;
      a[0] = new_str(std::get<ThinkingBlock>(b).thinking);
      return a.call(cls);
    }
    case 2: {
      const auto& t = std::get<ToolUseBlock>(b);
      PyObject* cls = import_model_class(ModelClass::ToolUseBlock);
      if (!cls) return nullptr;
      Args<3> a;
      // The JSON input is converted first because it can fail with nullptr; the str slots after it
      // throw instead.
      a[2] = json_to_object(t.input);
      if (!a[2]) return nullptr;
      a[0] = new_str(t.id);
      a[1] = key_str(t.name);  // tool names repeat
      return a.call(cls);
    }
    case 3: {
      const auto& t = std::get<ToolResultBlock>(b);
      PyObject* cls = import_model_class(ModelClass::ToolResultBlock);
      if (!cls) return nullptr;
      Args<4> a;
      a[0] = new_str(t.tool_use_id);
      a[1] = new_str(t.content);
      a[2] = new_bool(t.is_error);
      a[3] = new_bool(t.is_async);
      return a.call(cls);
    }
    case 4: {
      const auto& t = std::get<FallbackBlock>(b);
      PyObject* cls = import_model_class(ModelClass::FallbackBlock);
      if (!cls) return nullptr;
      Args<2> a;
      a[0] = new_str(t.from_model);
      a[1] = new_str(t.to_model);
      return a.call(cls);
    }
    default: {
      const auto& t = std::get<OtherBlock>(b);
      PyObject* cls = import_model_class(ModelClass::OtherBlock);
      if (!cls) return nullptr;
      Args<2> a;
      a[1] = json_to_object(t.raw);
      if (!a[1]) return nullptr;
      a[0] = key_str(t.type);
      return a.call(cls);
    }
  }
}

PyObject* blocks_tuple(const std::vector<ContentBlock>& blocks, Ref* text) {
  // PyTuple_SET_ITEM hands each block object's reference to the tuple; if a block fails, the
  // partly filled tuple is dropped with its Ref while its unset slots are still null.
  Ref tuple = Ref::steal(checked(PyTuple_New(static_cast<Py_ssize_t>(blocks.size()))));
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    PyObject* o = block_object(blocks[i], text);
    if (!o) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), o);
  }
  return tuple.release();
}

PyObject* user_blocks_tuple(const UserContent& content, Ref* text_str) {
  // Index 0 is plain text content, which has no blocks, so the result is an empty tuple.
  if (content.index() == 0) return checked(PyTuple_New(0));
  const auto& blocks = std::get<1>(content);
  Ref tuple = Ref::steal(checked(PyTuple_New(static_cast<Py_ssize_t>(blocks.size()))));
  Py_ssize_t at = 0;
  // Pass 0 places the text blocks and pass 1 the tool_result blocks, each in list order. For
  // example, [tool_result R, text T1, text T2] gives (T1, T2, R), and text_str receives T1's str.
  for (int pass = 0; pass < 2; ++pass) {
    for (const ContentBlock& b : blocks) {
      bool text = std::holds_alternative<TextBlock>(b);
      if (pass == 0 ? !text : !std::holds_alternative<ToolResultBlock>(b)) continue;
      PyObject* o = block_object(b, text_str);
      if (!o) return nullptr;
      PyTuple_SET_ITEM(tuple.get(), at++, o);
    }
  }
  // A user list holds only text and tool_result blocks; anything else would leave a short tuple.
  if (at != static_cast<Py_ssize_t>(blocks.size()))
    return checked(PyTuple_GetSlice(tuple.get(), 0, at));
  return tuple.release();
}

}  // namespace

PyObject* block_to_model(const ContentBlock& b) { return block_object(b, nullptr); }

PyObject* blocks_to_tuple(const std::vector<ContentBlock>& blocks) {
  return blocks_tuple(blocks, nullptr);
}

PyObject* user_blocks_to_tuple(const UserContent& content) {
  return user_blocks_tuple(content, nullptr);
}

PyObject* event_to_model(const Event& e, ConvertCache* cache) {
  switch (e.index()) {
    case 0: {
      const auto& u = std::get<UserEvent>(e);
      // A text borrowed from a block list is that of its only text block, whose str is passed again.
      const EventText text = content_text(u.content);
      // Plain-text content (index 0) never shares a str, so its text slot is always made from the
      // view.
      const bool one_text = u.content.index() == 1 && text.is_borrowed();
      // The interrupt check reads the event's whole text, the same view that a[1] is made from
      // when no block str is shared.
      bool interrupted = interrupt_marker(text.view()).has_value();
      PyObject* cls = import_model_class(ModelClass::UserEvent);
      if (!cls) return nullptr;
      Args<4> a;
      a[0] = entry_meta_to_model(u.meta, cache);
      if (!a[0]) return nullptr;
      Ref text_str;
      // The block tuple is built before the text slot so that text_str, when asked for, already
      // holds the first text block's str and a[1] can pass that object itself.
      a[2] = user_blocks_tuple(u.content, one_text ? &text_str : nullptr);
      if (!a[2]) return nullptr;
      a[1] = text_str ? text_str.release() : new_str(text.view());
      a[3] = new_bool(interrupted);
      return a.call(cls);
    }
    case 1: {
      const auto& s = std::get<AssistantEvent>(e);
      PyObject* cls = import_model_class(ModelClass::AssistantEvent);
      if (!cls) return nullptr;
      Args<6> a;
      a[0] = entry_meta_to_model(s.meta, cache);
      if (!a[0]) return nullptr;
      const EventText text = blocks_text(s.blocks);
      const bool one_text = text.is_borrowed();
      Ref text_str;
      // As with user events, the tuple comes first so that a[2] can reuse the single text block's
      // str; usage follows as the other slot that can return nullptr.
      a[3] = blocks_tuple(s.blocks, one_text ? &text_str : nullptr);
      if (!a[3]) return nullptr;
      if (s.usage) {
        a[5] = usage_to_model(*s.usage);
        if (!a[5]) return nullptr;
      } else {
        a[5] = Py_NewRef(Py_None);
      }
      a[1] = cached_str(s.model, cache ? &cache->model : nullptr);
      a[2] = text_str ? text_str.release() : new_str(text.view());
      a[4] = s.stop_reason ? key_str(*s.stop_reason) : Py_NewRef(Py_None);
      return a.call(cls);
    }
    case 2: {
      const auto& s = std::get<SystemEvent>(e);
      PyObject* cls = import_model_class(ModelClass::SystemEvent);
      if (!cls) return nullptr;
      Args<3> a;
      a[0] = entry_meta_to_model(s.meta, cache);
      if (!a[0]) return nullptr;
      a[1] = cached_str(s.subtype, cache ? &cache->subtype : nullptr);
      a[2] = opt_str(s.content);
      return a.call(cls);
    }
    case 3: {
      const auto& m = std::get<ModeEvent>(e);
      PyObject* cls = import_model_class(ModelClass::ModeEvent);
      if (!cls) return nullptr;
      Args<3> a;
      a[0] = cached_str(m.sessionId, cache ? &cache->session_id : nullptr);
      // The source text is one of two shared interned strs and is never made fresh for each event.
      a[1] = get_mode_source(m.is_permission_mode);
      a[2] = new_str(m.mode);
      return a.call(cls);
    }
    default: {
      const auto& o = std::get<OtherEvent>(e);
      PyObject* cls = import_model_class(ModelClass::OtherEvent);
      if (!cls) return nullptr;
      Args<2> a;
      // The raw JSON is converted before the type text because it is the one slot here that can
      // fail with nullptr.
      a[1] = json_to_object(o.raw);
      if (!a[1]) return nullptr;
      a[0] = key_str(o.type);
      return a.call(cls);
    }
  }
}

}  // namespace lum::py
