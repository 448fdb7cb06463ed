#include "frame/attr_cache.hpp"

#include <utility>

#include "frame/calls.hpp"
#include "frame/compat.hpp"

namespace vk {

namespace {

Name getattribute_name{"__getattribute__"};
Name value_name{"value"};
Name stored_value_name{"_value_"};
Name fget_name{"fget"};
Name enum_module_name{"enum"};
Name enum_class_name{"Enum"};
Name property_class_name{"property"};

PyTypeObject* as_type(PyObject* cls) { return reinterpret_cast<PyTypeObject*>(cls); }
PyObject* as_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

// Whether reading through `type`'s __getattribute__ is the stock look-up of
// `stock` (type for classes, object for instances): its own slot, or a
// Python-level hook whose __getattribute__ is the stock one (then only a
// __getattr__ is beside it, which runs for missing attributes alone).
bool stock_getattribute(PyTypeObject* type, PyTypeObject* stock) {
  if (type->tp_getattro == stock->tp_getattro) return true;
  Owned own = compat::type_lookup(type, getattribute_name);
  Owned stock_one = compat::type_lookup(stock, getattribute_name);
  return own.get() == stock_one.get();
}

// Whether an attribute found in a type's MRO may be shadowed by an entry of
// the instance's own dict: anything but a data descriptor.
bool not_data_descriptor(PyObject* attr) { return !attr || !Py_TYPE(attr)->tp_descr_set; }

}  // namespace

// --- classes

Owned plain_class_attr(PyObject* cls, PyObject* name) {
  if (!PyType_Check(cls)) return {};
  PyTypeObject* meta = Py_TYPE(cls);
  if (!stock_getattribute(meta, &PyType_Type)) return {};
  // A data descriptor of the metaclass comes before the class's own attribute.
  if (!not_data_descriptor(compat::type_lookup(meta, name))) return {};
  Owned attr = compat::type_lookup(as_type(cls), name);
  if (!attr || Py_TYPE(attr.get())->tp_descr_get) return {};
  return attr;
}

Held ClassValue::fill(Memo<Entry>* m, PyObject* cls) {
  if (!m || !PyType_Check(cls)) return {};
  Fresh<Entry> fresh;
  if (!fresh->tag(0, as_type(cls)) || !fresh->tag(1, Py_TYPE(cls))) return {};
  Owned value = derive_(cls, *this, *fresh);
  if (!value) return {};
  // Kept with the tags read before the derive's look-ups: if code it ran
  // changed the class, the next read derives it again.
  // Not kept while a Held uses the kept value: then the caller holds its own.
  fresh->values[0] = Py_NewRef(value.get());
  Entry* e = m->keep(fresh);
  return e ? m->pin(e->value()) : Held(std::move(value));
}

Owned ClassAttr::plain_value(PyObject* cls, const ClassValue& site,
                             const ClassValue::Entry& since) {
  Owned found = plain_class_attr(cls, site.name());
  return found && since.tagged() ? std::move(found) : Owned();
}

// --- values kept per object

int OwnEntries::read(PyObject* obj, PyObject* name, Owned& value) {
  Owned dict = compat::instance_dict(obj);
  if (!dict) return PyErr_Clear(), 0;  // the ordinary read meets a failure again
  if (!PyDict_CheckExact(dict.get())) return -2;
  Fresh<Entry> fresh;
  bool keepable = false;
  const int got =
      read_watched(dict, &fresh->count, &keepable, [&] { return dict_item(dict, name, value); });
  // Kept only while the dict sits where a reader finds it (dict_in_place).
  if (got <= 0 || !keepable || compat::dict_in_place(obj) != dict.get()) return got;
  fresh->dicts[0] = dict.release();
  fresh->values[0] = Py_NewRef(value.get());
  memo.keep(fresh);
  return got;
}

// --- instances

InstanceAttr::Plain* InstanceAttr::fill(State& s, PyTypeObject* type) {
  Fresh<Plain> fresh;
  if (!fresh->tag(0, type) || !stock_getattribute(type, &PyBaseObject_Type) ||
      compat::type_lookup(type, name_) || !fresh->tagged())
    return nullptr;
  fresh->index = -1;
  return s.plain.keep(fresh);
}

Owned InstanceAttr::read(PyObject* obj) {
  State* s = state_.get();
  Plain* p = plain(s, Py_TYPE(obj));
  if (!p) return getattr(obj, name_);
  if (kept_per_thread(obj)) return read_kept(*s, obj);
  OwnDict own(obj);
  return read_in(*p, obj, own.dict());
}

Owned InstanceAttr::read(PyObject* obj, OwnDict& own) {
  State* s = state_.get();
  Plain* p = plain(s, Py_TYPE(obj));
  if (!p) return getattr(obj, name_);
  if (kept_per_thread(obj)) return read_kept(*s, obj);
  return read_in(*p, obj, own.dict_of(obj));
}

Held InstanceAttr::hold(PyObject* obj) {
  State* s = state_.get();
  if (kept_per_thread(obj) && plain(s, Py_TYPE(obj)))
    if (PyObject* kept = s->kept.find(obj)) return s->kept.memo.pin(kept);
  return Held(read(obj));
}

Held InstanceAttr::hold(PyObject* obj, OwnDict& own) {
  State* s = state_.get();
  if (kept_per_thread(obj) && plain(s, Py_TYPE(obj)))
    if (PyObject* kept = s->kept.find(obj)) return s->kept.memo.pin(kept);
  return Held(read(obj, own));
}

PyObject* InstanceAttr::peek(PyObject* obj, OwnDict& own) {
  State* s = state_.get();
  Plain* p = plain(s, Py_TYPE(obj));
  if (!p) return nullptr;
  // Another thread's object: the value this thread keeps for it (held by
  // the memo, which only this thread changes).
  if (kept_per_thread(obj)) return s->kept.find(obj);
  PyObject* dict = own.dict_of(obj);
  return dict ? in_place(*p, dict) : nullptr;
}

// `dict`: obj's own dict, opened (null when there is none to read in place).
Owned InstanceAttr::read_in(Plain& p, PyObject* obj, PyObject* dict) {
  if (dict) {
    if (PyObject* value = in_place(p, dict)) return ref(value);
    // An equal key that is not the same object, say: the dict's look-up
    // (which may run a key's __eq__: the dict is held meanwhile).
    Owned value;
    if (dict_item(dict, name_, value) != 0) return value;  // found, or failed
  }
  return getattr(obj, name_);
}

// A long-lived object, or another thread's: the value kept for its dict
// while that is its dict and unchanged, or found and kept under the dict's
// own lock.
Owned InstanceAttr::read_kept(State& s, PyObject* obj) {
  if (PyObject* kept = s.kept.find(obj)) return ref(kept);
  Owned value;
  const int got = s.kept.read(obj, name_, value);
  if (got == -1) return {};
  if (got <= 0) return getattr(obj, name_);  // missing, or no exact dict
  return value;
}

// --- methods

MethodAttr::Found* MethodAttr::fill(State& s, PyTypeObject* type) {
  // The conditions under which vk::get_method finds a method to call unbound.
  if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  Fresh<Found> fresh;
  if (!fresh->tag(0, type)) return nullptr;
  Owned method = compat::type_lookup(type, name_);
  if (!method || !PyType_HasFeature(Py_TYPE(method.get()), Py_TPFLAGS_METHOD_DESCRIPTOR) ||
      !fresh->tagged())
    return nullptr;
  fresh->values[0] = method.release();
  return s.method.keep(fresh);
}

int MethodAttr::shadowed(State& s, PyObject* obj, Owned& entry) {
  Fresh<Unshadowed> fresh;
  Owned dict;
  int has;
  if (!compat::owned_by_this_thread(obj)) {
    // Another thread's object: its dict's own look-up, under its lock.
    dict = compat::instance_dict(obj);
    if (!dict) return PyErr_Clear(), 0;
    if (!PyDict_CheckExact(dict.get())) return -2;
    bool keepable = false;
    has =
        read_watched(dict, &fresh->count, &keepable, [&] { return dict_item(dict, name_, entry); });
    if (has != 0 || !keepable || compat::dict_in_place(obj) != dict.get()) return has;
  } else {
    {
      OwnDict own(obj);
      if (own.other()) return -2;
      if (!own.dict()) return 0;
      dict = ref(own.dict());
      has = dict_view::has_str_key(dict, name_);
      // Watched from now on, so that while it is unchanged it is not looked at again.
      if (has == 0 && !compat::watch_dict(dict)) return PyErr_Clear(), 0;
      fresh->count = compat::watch_count(dict.get());
    }
    if (has != 0) return dict_item(dict, name_, entry);
  }
  fresh->dicts[0] = dict.release();
  s.unshadowed.keep(fresh);
  return 0;
}

Owned MethodAttr::read(PyObject* obj, bool* unbound) {
  PyTypeObject* type = Py_TYPE(obj);
  State* s = state_.get();
  Found* f = found(s, type);
  if (!f && !(s && (f = fill(*s, type)))) return get_method(obj, name_, unbound);
  // Held before the look-up below, which may run code that refills the memo.
  Owned method = ref(f->value());
  // An entry of the instance's own dict comes before the class's method; a
  // dict seen without the name, and unchanged since, is still without it.
  PyObject* now = compat::dict_in_place(obj);
  int has = 0;
  Owned entry;
  if (!now || !s->unshadowed.find([now](const Unshadowed& u) { return u.dicts[0] == now; }))
    has = shadowed(*s, obj, entry);
  if (has == -2) return get_method(obj, name_, unbound);  // a dict that is not an exact dict
  if (has < 0) return {};
  *unbound = has == 0;
  return *unbound ? std::move(method) : std::move(entry);
}

// --- super()

Owned SuperAttr::read(PyObject* cls, PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Memo<Found>* m = memo_.get();
  if (!m) return {};
  if (Found* f =
          m->find([cls, type](const Found& f) { return f.types[0] == type && f.values[1] == cls; }))
    return ref(f->value());
  // super(cls, self) with self an instance: the search starts after cls in
  // type(self)'s MRO and reads each class's own dict. Runs no code.
  if (!PyType_Check(cls) || !PyType_IsSubtype(type, as_type(cls))) return {};
  Fresh<Found> fresh;
  Owned mro = ref(compat::load_acquire(&type->tp_mro));
  if (!fresh->tag(0, type) || !mro) return {};
  const Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
  Py_ssize_t i = 0;
  while (i + 1 < n && PyTuple_GET_ITEM(mro.get(), i) != cls) ++i;
  Owned entry;
  for (++i; i < n && !entry; ++i) {
    Owned dict = compat::type_dict(as_type(PyTuple_GET_ITEM(mro.get(), i)));
    if (dict && dict_item(dict, name_, entry) < 0) return PyErr_Clear(), Owned();
  }
  if (!entry || !fresh->tagged()) return {};
  fresh->values = {Py_NewRef(entry.get()), Py_NewRef(cls)};
  m->keep(fresh);
  return entry;
}

// --- enum members' value

EnumValue::Stock* EnumValue::stock(State& s, PyObject* member) {
  PyTypeObject* type = Py_TYPE(member);
  return s.stock.find([type](const Stock& k) {
    PyObject* property = k.values[0];
    return k.types[0] == type && Py_TYPE(property) == k.types[1] &&
           // The property's fget, as its __get__ reads self.fget: from its
           // own dict, unchanged since it was read (the count), with the
           // code it had.
           compat::dict_in_place(property) == k.dicts[0] &&
           compat::load_relaxed(&reinterpret_cast<PyFunctionObject*>(k.values[1])->func_code) ==
               k.values[2];
  });
}

Held EnumValue::hold_read(State* s, PyObject* member) {
  Owned held = ref(member);  // borrowed, maybe, from a dict the code below may change
  if (s && (stock(*s, member) || fill(*s, member))) {
    if (PyObject* kept = s->kept.find(member)) return s->kept.memo.pin(kept);
    Owned value;
    if (s->kept.read(member, stored_value_name, value) > 0) {
      if (PyObject* kept = s->kept.find(member)) return s->kept.memo.pin(kept);
      return Held(std::move(value));
    }
    PyErr_Clear();  // the ordinary read below meets what failed, or reads otherwise
  }
  return Held(getattr(member, value_name));
}

namespace {

// Whether `fn` is the enum module's own Enum.value, as the module defines it.
bool is_stock_value_getter(PyObject* fn) {
  if (!PyFunction_Check(fn)) return false;
  PyObject* module = PyFunction_GetModule(fn);
  PyObject* qualname = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn))->co_qualname;
  return module && PyUnicode_Check(module) &&
         PyUnicode_CompareWithASCIIString(module, "enum") == 0 && qualname &&
         PyUnicode_CompareWithASCIIString(qualname, "Enum.value") == 0;
}

// A class the enum module defines (a new reference), or null without an
// exception.
Owned enum_module_class(PyObject* names, PyObject* name) {
  Owned cls;
  if (dict_item(names, name, cls) < 0) PyErr_Clear();
  return cls && PyType_Check(cls.get()) ? std::move(cls) : Owned();
}

}  // namespace

EnumValue::Stock* EnumValue::fill(State& s, PyObject* member) {
  PyTypeObject* member_type = Py_TYPE(member);
  // Only the enum module's own classes decide what is stock.
  Owned module = steal(PyImport_GetModule(enum_module_name));
  if (!module) return PyErr_Clear(), nullptr;
  PyObject* names = PyModule_GetDict(module);
  Owned enum_class = enum_module_class(names, enum_class_name);
  Owned property_class = enum_module_class(names, property_class_name);
  if (!enum_class || !property_class) return nullptr;
  // member.value: the instance look-up, then Enum's own property, a data
  // descriptor (so no entry of the member's dict shadows it).
  if (member_type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  Fresh<Stock> fresh;
  if (!fresh->tag(0, member_type)) return nullptr;
  Owned found = compat::type_lookup(member_type, value_name);
  if (!found || found.get() != compat::type_lookup(as_type(enum_class), value_name).get())
    return nullptr;
  PyTypeObject* found_type = Py_TYPE(found.get());
  if (as_object(found_type) != property_class.get() || !found_type->tp_descr_get ||
      !found_type->tp_descr_set || !fresh->tag(1, found_type))
    return nullptr;
  // Its __get__ reads self.fget from the property's own dict and calls it.
  if (found_type->tp_getattro != PyObject_GenericGetAttr ||
      compat::type_lookup(found_type, fget_name))
    return nullptr;
  Owned fget;
  Owned found_dict = compat::instance_dict(found);
  if (!found_dict || !PyDict_CheckExact(found_dict.get())) return PyErr_Clear(), nullptr;
  bool keepable = false;
  if (read_watched(found_dict, &fresh->count, &keepable,
                   [&] { return dict_item(found_dict, fget_name, fget); }) <= 0 ||
      !keepable || compat::dict_in_place(found) != found_dict.get() || !is_stock_value_getter(fget))
    return PyErr_Clear(), nullptr;
  // The getter reads self._value_: the member's own entry, unless a data
  // descriptor of the class comes first.
  if (!not_data_descriptor(compat::type_lookup(member_type, stored_value_name))) return nullptr;
  // Nothing changed the two types during the look-ups.
  if (!fresh->tagged()) return nullptr;
  fresh->dicts[0] = found_dict.release();
  fresh->values = {found.release(), Py_NewRef(fget.get()),
                   Py_NewRef(PyFunction_GET_CODE(fget.get()))};
  return s.stock.keep(fresh);
}

}  // namespace vk
