/*
 * Turns a function's constant declaration into the tests, counts, defaults and name objects that
 * calls and introspection read. The constructor only copies parameters and counts them, making no
 * Python object and raising nothing; too long a list is marked by nparams_ = -1. create() does the
 * Python work, needs detail::state.def to be set, and reports that mark as an exception. code()
 * and annotations() build their objects on request and read the slot names, so they must come
 * after a create() that succeeded.
 */
#include <cstring>
#include <string_view>

#include "frame/checks.hpp"
#include "frame/state.hpp"

namespace vk {

namespace {

// string_view's starts_with, ends_with and substr check their ranges with a
// function of the C++ runtime library (kept as a call in unoptimised
// builds), which the modules do not link: these compare bytes instead.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}
bool ends_with_bracket(std::string_view text) {
  return !text.empty() && text[text.size() - 1] == ']';
}

// Unwraps text in place, and leaves it untouched when it returns false. The size must exceed the
// prefix's so that the closing bracket is a character of its own: "Optional[str]" has 13
// characters, 13 - 9 - 1 = 3, which leaves "str".
bool strip(std::string_view& text, std::string_view prefix) {
  if (text.size() > prefix.size() && starts_with(text, prefix) && ends_with_bracket(text)) {
    text = std::string_view(text.data() + prefix.size(), text.size() - prefix.size() - 1);
    return true;
  }
  return false;
}

// The test an annotation asks for: `int` converts, builtin types and the
// typing aliases of builtin containers demand that exact type.
Check check_for(const char* annotation, bool* optional) {
  *optional = false;
  if (!annotation) return Check::none;
  std::string_view text = annotation;
  *optional = strip(text, "Optional[");
  // A subscript counts only after the alias and only directly behind it: "List[Any]" matches,
  // "Listing" does not, and "list[int]" ends as Check::none. The size test comes before
  // text[alias.size()], which keeps that index within the text.
  auto named = [&](std::string_view builtin, std::string_view alias) {
    return text == builtin || text == alias ||
           (starts_with(text, alias) && text.size() > alias.size() && text[alias.size()] == '[' &&
            ends_with_bracket(text));
  };
  if (text == "int") return Check::to_int;
  if (text == "str") return Check::exact_str;
  if (named("list", "List")) return Check::exact_list;
  if (named("dict", "Dict")) return Check::exact_dict;
  if (named("tuple", "Tuple")) return Check::exact_tuple;
  return Check::none;
}

// Both none and absent give None here; create() asks only for parameters from nrequired_ on, each
// of which has a default.
Owned default_value(const Default& d) {
  switch (d.kind) {
    case Default::integer:
      return steal(PyLong_FromLongLong(d.integer_value));
    case Default::text:
      return steal(PyUnicode_FromString(d.text_value));
    default:
      return ref(Py_None);
  }
}

// PyTuple_SET_ITEM steals a reference, so every name gets a new one and the slot keeps its own.
Owned tuple_of_names(const std::array<Def::Slot, Def::kMaxParams + 1>& slots, int n) {
  Owned names = steal(PyTuple_New(n));
  if (!names) return {};
  for (int i = 0; i < n; ++i) PyTuple_SET_ITEM(names.get(), i, Py_NewRef(slots[i].name));
  return names;
}

}  // namespace

Def::Def(const char* name, const char* qualname, std::initializer_list<Param> params,
         const char* returns, const char* doc, Body body, std::source_location where)
    : body_(body),
      line_(static_cast<int>(where.line())),
      name_(name),
      qualname_(qualname),
      returns_(returns),
      doc_(doc) {
  for (const Param& p : params) {
    // `**kwargs` counts towards kMaxParams: seven named parameters and `**kwargs` fit, eight and
    // `**kwargs` do not. Leaving early makes the stored count smaller than params.size(), which
    // the test after the loop turns into the mark.
    if (nparams_ + has_kwargs_ >= kMaxParams) break;  // reported by create()
    params_[nparams_ + has_kwargs_] = p;
    if (p.var_keyword) {
      has_kwargs_ = true;
      passthrough_ = p.passthrough;
    } else {
      ++nparams_;
      // One past the last parameter without a default. For (a, b=1, c) this is 3, so create()
      // finds b at position 1 with a default and refuses the definition.
      if (p.dflt.kind == Default::absent) nrequired_ = nparams_;
    }
  }
  if (params.size() > static_cast<size_t>(nparams_ + has_kwargs_)) nparams_ = -1;
}

bool Def::create() {
  if (created_) return true;
  if (nparams_ < 0) {
    PyErr_Format(PyExc_SystemError, "%s: too many parameters", qualname_);
    return false;
  }
  const int nslots = nparams_ + has_kwargs_;
  int ndefaults = 0;
  // created_ is set only at the very end, so a call after a failure runs all of this again;
  // without the reset checked_ would collect its positions twice.
  nchecked_ = 0;
  converts_ = false;
  for (int i = 0; i < nslots; ++i) {
    const Param& p = params_[i];
    Slot& s = slots_[i];
    if (!(s.name = PyUnicode_InternFromString(p.name))) return false;
    bool optional = false;
    s.check = p.var_keyword ? Check::none : check_for(p.annotation, &optional);
    // A default of None admits None even when the annotation is a plain "str".
    s.none_ok = optional || p.dflt.kind == Default::none;
    s.type = detail::builtin_type(s.check);
    // A converting parameter stays out of checked_; converts_ instead keeps direct_nargs_ at -1,
    // so no positional count skips binding.
    if (s.check == Check::to_int)
      converts_ = true;
    else if (s.type && i < nparams_)
      checked_[nchecked_++] = static_cast<uint8_t>(i);
    if (p.dflt.kind != Default::absent) ++ndefaults;
    if (i < nparams_ && i < nrequired_ && p.dflt.kind != Default::absent) {
      PyErr_Format(PyExc_SystemError, "%s: a default before a required parameter", qualname_);
      return false;
    }
  }
  // With `**kwargs` a dict would have to be made even for an all-positional call, so only a
  // function without it, or one with a pass-through, gets a direct count.
  if (!has_kwargs_ && !converts_) direct_nargs_ = nparams_;
  // A pass-through body reads the caller's array directly whenever every
  // named parameter came by position.
  if (passthrough_ && !converts_) direct_nargs_ = nparams_;
  bool ignored;
  result_ = check_for(returns_, &ignored);
  result_type_ = detail::builtin_type(result_);
  plain_nargs_ = !passthrough_ && !nchecked_ && !result_type_ ? direct_nargs_ : -1;

  if (ndefaults) {
    Owned defaults = steal(PyTuple_New(ndefaults));
    if (!defaults) return false;
    for (int i = 0; i < ndefaults; ++i) {
      // Item i belongs to parameter nrequired_ + i: for (a, b=1, c="x") nrequired_ is 1 and the
      // tuple is (1, "x").
      Owned v = default_value(params_[nrequired_ + i].dflt);
      if (!v) return false;
      PyTuple_SET_ITEM(defaults.get(), i, v.release());
    }
    defaults_ = defaults.release();
  }
  if (!(name_obj_ = PyUnicode_InternFromString(name_))) return false;
  if (!(qualname_obj_ = PyUnicode_InternFromString(qualname_))) return false;
  doc_obj_ = doc_ ? PyUnicode_FromString(doc_) : Py_NewRef(Py_None);
  if (!doc_obj_) return false;

  const ModuleDef& mod = *detail::state.def;
  if (!traceback_name_.assign(mod.import_path, qualname_)) return false;
  // run_plainly() compares this with library_file by address, so the module's own pointer is
  // stored; a copy of the text would never match.
  file_ = mod.file;
  created_ = true;
  return true;
}

// A code object that describes the signature, so that introspection
// (inspect, help) sees the real parameters. Made on first use: nothing reads
// it on the way of a call, and making it at import would cost more than the
// rest of a definition.
Owned Def::code() const {
  if (PyObject* made = code_.get()) return ref(made);
  const int nslots = nparams_ + has_kwargs_;
  Owned empty = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file_, name_, line_)));
  Owned varnames = tuple_of_names(slots_, nslots);
  Owned replace = empty ? steal(PyObject_GetAttrString(empty, "replace")) : Owned();
  Owned kw = steal(PyDict_New());
  if (!replace || !varnames || !kw) return {};
  // `**kwargs` is a local and has a name but is not part of co_argcount; CO_VARKEYWORDS is what
  // marks it. Two named parameters and `**kw` give co_argcount 2, co_nlocals 3 and three names.
  const int flags = CO_OPTIMIZED | CO_NEWLOCALS | (has_kwargs_ ? CO_VARKEYWORDS : 0);
  Owned argcount = steal(PyLong_FromLong(nparams_));
  Owned nlocals = steal(PyLong_FromLong(nslots));
  Owned flag_obj = steal(PyLong_FromLong(flags));
  if (!argcount || !nlocals || !flag_obj || PyDict_SetItemString(kw, "co_argcount", argcount) ||
      PyDict_SetItemString(kw, "co_nlocals", nlocals) ||
      PyDict_SetItemString(kw, "co_varnames", varnames) ||
      PyDict_SetItemString(kw, "co_flags", flag_obj) ||
      PyDict_SetItemString(kw, "co_qualname", qualname_obj_))
    return {};
  Owned no_args = steal(PyTuple_New(0));
  if (!no_args) return {};
  Owned code = steal(PyObject_Call(replace, no_args, kw));
  if (!code) return {};
  // Another thread may have made it meanwhile: the first one made is kept.
  return ref(code_.set(std::move(code)));
}

bool Def::annotated() const {
  for (int i = 0; i < nparams_ + has_kwargs_; ++i)
    if (params_[i].annotation) return true;
  return returns_ != nullptr;
}

// The values are the annotations' source texts as str, never evaluated. "return" cannot clash with
// a parameter, being a Python keyword.
Owned Def::annotations() const {
  Owned dict = steal(PyDict_New());
  if (!dict) return {};
  for (int i = 0; i < nparams_ + has_kwargs_; ++i) {
    if (!params_[i].annotation) continue;
    Owned text = steal(PyUnicode_FromString(params_[i].annotation));
    if (!text || PyDict_SetItem(dict, slots_[i].name, text) < 0) return {};
  }
  if (returns_) {
    Owned text = steal(PyUnicode_FromString(returns_));
    if (!text || PyDict_SetItemString(dict, "return", text) < 0) return {};
  }
  return dict;
}

}  // namespace vk
