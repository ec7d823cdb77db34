// The print-mode records into host objects (`lumetra.models`).
//
// Objects are made in a fixed order and the first exception ends the conversion; every object made
// so far is released with its owner (a Ref or a partly filled container). Class lookups happen only
// for the classes that are used: an envelope without model usage never looks up ModelUsage, one
// without an init element never looks up InitInfo, McpServer or Plugin.
#include "python/print_convert.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "event/event_text.h"
#include "python/boundary.h"
#include "python/convert.h"

namespace lum::py {

namespace {

// Owned forms of the basic objects of python/builders.h.
Ref int_obj(std::int64_t v) { return Ref::steal(new_int(v)); }
Ref float_obj(double v) { return Ref::steal(new_float(v)); }
Ref bool_obj(bool v) { return Ref::steal(new_bool(v)); }
// Borrowing takes a new reference, so None is owned and released like every other argument these
// helpers return.
Ref none() { return Ref::borrow(Py_None); }
Ref text(std::string_view s) { return Ref::steal(new_str(s)); }
Ref optional_text(const std::optional<std::string>& s) { return Ref::steal(opt_str(s)); }

// A tuple that takes over the given objects, in order.
Ref tuple_of(std::vector<Ref>& items) {
  // Sized up front; each slot is then filled by moving a Ref's reference in, so the tuple owns
  // every element it holds.
  Ref t = Ref::steal(checked(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each Ref is emptied as its object passes to the tuple, so the vector's destructor releases
    // nothing that was handed over.
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return t;
}

Ref str_tuple(const std::vector<std::string>& texts) {
  std::vector<Ref> items;
  items.reserve(texts.size());
  for (const std::string& s : texts) items.push_back(text(s));
  return tuple_of(items);
}

// Calls `cls` with the objects of `args` as its positional arguments.
template <std::size_t N>
PyObject* call_with(PyObject* cls, Ref (&args)[N]) {
  // A plain array of borrowed pointers: the Refs in `args` stay the owners and release the objects
  // only after call_model has returned.
  PyObject* argv[N];
  for (std::size_t i = 0; i < N; ++i) argv[i] = args[i].get();
  return call_model(cls, argv, N);
}

PyObject* model_usage_to_model(const ModelUsage& u) {
  PyObject* cls = import_model_class(ModelClass::ModelUsage);
  if (!cls) return nullptr;
  // The positional order ModelUsage takes: eight values, of which only the cost is a float.
  Ref args[] = {int_obj(u.inputTokens),          int_obj(u.outputTokens),
                int_obj(u.cacheReadInputTokens), int_obj(u.cacheCreationInputTokens),
                int_obj(u.webSearchRequests),    float_obj(u.costUSD),
                int_obj(u.contextWindow),        int_obj(u.maxOutputTokens)};
  return call_with(cls, args);
}

// Model name -> ModelUsage object, in document order; a repeated name keeps its first position and
// its last value, as with any dict assignment.
Ref model_usage_dict(const std::vector<std::pair<std::string, ModelUsage>>& usage) {
  // A failure anywhere returns an empty Ref; `d`, `obj` and `key` release what was built, so no
  // partial dict escapes.
  Ref d = Ref::steal(checked(PyDict_New()));
  for (const auto& [name, u] : usage) {
    Ref obj = Ref::steal(model_usage_to_model(u));
    if (!obj) return {};
    Ref key = text(name);
    if (PyDict_SetItem(d.get(), key.get(), obj.get()) < 0) return {};
  }
  return d;
}

PyObject* mcp_server_to_model(const McpServer& s) {
  PyObject* cls = import_model_class(ModelClass::McpServer);
  if (!cls) return nullptr;
  Ref args[] = {text(s.name), text(s.status)};
  return call_with(cls, args);
}

PyObject* plugin_to_model(const Plugin& p) {
  PyObject* cls = import_model_class(ModelClass::Plugin);
  if (!cls) return nullptr;
  Ref args[] = {text(p.name), text(p.path), text(p.source)};
  return call_with(cls, args);
}

Ref init_info_to_model(const InitInfo& info) {
  std::vector<Ref> servers;
  servers.reserve(info.mcp_servers.size());
  // Servers and plugins are converted before InitInfo is looked up, so a failing server or plugin
  // ends the conversion with that class never imported.
  for (const McpServer& s : info.mcp_servers) {
    servers.push_back(Ref::steal(mcp_server_to_model(s)));
    // The first failure stops here; the vector releases the servers made so far.
    if (!servers.back()) return {};
  }
  std::vector<Ref> plugins;
  plugins.reserve(info.plugins.size());
  for (const Plugin& p : info.plugins) {
    plugins.push_back(Ref::steal(plugin_to_model(p)));
    if (!plugins.back()) return {};
  }
  PyObject* cls = import_model_class(ModelClass::InitInfo);
  if (!cls) return {};
  Ref args[] = {tuple_of(servers), tuple_of(plugins), str_tuple(info.tools), str_tuple(info.skills)};
  return Ref::steal(call_with(cls, args));
}

PyObject* print_message_to_model(const PrintMessage& m) {
  Ref model;
  EventText joined;
  Ref blocks;
  const char* role;
  // A message's content is either the assistant form (model name, content blocks) or the user
  // form, whose model argument is None.
  if (const auto* a = std::get_if<AssistantPrintContent>(&m.content)) {
    role = "assistant";
    model = optional_text(a->model);
    joined = blocks_text(a->blocks);
    blocks = Ref::steal(blocks_to_tuple(a->blocks));
  } else {
    const UserContent& content = std::get<UserPrintContent>(m.content).content;
    role = "user";
    model = none();
    joined = content_text(content);
    blocks = Ref::steal(user_blocks_to_tuple(content));
  }
  // Checked once after both branches: a failed block tuple in either form ends the conversion
  // before the PrintMessage class is looked up.
  if (!blocks) return nullptr;
  PyObject* cls = import_model_class(ModelClass::PrintMessage);
  if (!cls) return nullptr;
  // The third argument is the joined text of all blocks, made alongside the tuple of the blocks
  // themselves.
  Ref args[] = {text(role), std::move(model), text(joined.view()), std::move(blocks), optional_text(m.uuid),
                text(m.session_id)};
  return call_with(cls, args);
}

}  // namespace

PyObject* print_result_to_model(const PrintResult& r) {
  // Model usage is converted first; an empty usage list still gives an empty dict, never None.
  Ref model_usage = model_usage_dict(r.model_usage);
  if (!model_usage) return nullptr;

  // Absent structured output is passed as None; present output is converted from its JSON value.
  Ref structured = r.structured_output ? Ref::steal(json_to_object(*r.structured_output)) : none();
  if (!structured) return nullptr;

  std::vector<Ref> denials;
  denials.reserve(r.permission_denials.size());
  // Each permission denial is a JSON value converted as is; the first failure releases those
  // already made.
  for (const JsonValue& v : r.permission_denials) {
    denials.push_back(Ref::steal(json_to_object(v)));
    if (!denials.back()) return nullptr;
  }

  Ref init = r.init ? init_info_to_model(*r.init) : none();
  if (!init) return nullptr;

  std::vector<Ref> messages;
  messages.reserve(r.messages.size());
  for (const PrintMessage& m : r.messages) {
    messages.push_back(Ref::steal(print_message_to_model(m)));
    if (!messages.back()) return nullptr;
  }

  Ref total_cost = float_obj(r.total_cost_usd);
  Ref usage = Ref::steal(usage_to_model(r.usage));
  if (!usage) return nullptr;
  Ref turns = int_obj(r.num_turns);
  Ref is_error = bool_obj(r.is_error);
  Ref result = optional_text(r.result);
  Ref session_id = text(r.session_id);
  Ref fast_mode_state = optional_text(r.fast_mode_state);
  Ref stop_reason = optional_text(r.stop_reason);

  // Thirteen positional arguments, in PrintResult's order, which differs from the order they were
  // made in: total cost comes before model usage, and denials, init and messages come last.
  std::vector<Ref> args;
  args.reserve(13);
  args.push_back(std::move(total_cost));
  args.push_back(std::move(model_usage));
  args.push_back(std::move(usage));
  args.push_back(std::move(structured));
  args.push_back(std::move(turns));
  args.push_back(std::move(is_error));
  args.push_back(std::move(result));
  args.push_back(std::move(session_id));
  args.push_back(std::move(fast_mode_state));
  args.push_back(std::move(stop_reason));
  args.push_back(tuple_of(denials));
  args.push_back(std::move(init));
  args.push_back(tuple_of(messages));
  // PrintResult itself is looked up only once every argument exists, so a failed argument never
  // imports it.
  PyObject* cls = import_model_class(ModelClass::PrintResult);
  if (!cls) return nullptr;
  Ref arg_tuple = tuple_of(args);
  // The vector is passed as one argument tuple with no keywords; the tuple owns every argument and
  // releases them when `arg_tuple` goes out of scope.
  return PyObject_Call(cls, arg_tuple.get(), nullptr);
}

PyObject* read_print_result(std::string_view raw) {
  // First phase: a malformed envelope is raised as its error here, before the second phase makes
  // any Python object.
  Result<PrintResult> records = read_print_envelope(raw);
  if (!records) return raise_error(records.error());
  return print_result_to_model(*records);
}

}  // namespace lum::py
