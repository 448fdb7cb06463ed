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
PyTypeObject* new_type_ref(PyTypeObject* type) { return as_type(Py_NewRef(as_object(type))); }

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

// dict[name] into `value` (compat::dict_get: 1 found, 0 missing, -1 failed
// with an exception).
int dict_entry(PyObject* dict, PyObject* name, Owned& value) {
  PyObject* found = nullptr;
  const int got = compat::dict_get(dict, name, &found);
  value = steal(found);
  return got;
}

// Releases `*slot` after setting it to `value` (a reference handed over).
template <class T>
void replace(T*& slot, T* value) {
  T* old = std::exchange(slot, value);
  Py_XDECREF(old);
}

// Drops the references (each may be null) once all are forgotten.
template <size_t N>
void drop_all(PyObject* const (&old)[N]) {
  for (PyObject* o : old) Py_XDECREF(o);
}

}  // namespace

// --- classes

ClassTagValues ClassTags::read(PyObject* cls) {
  return {compat::type_version(as_type(cls)), compat::type_version(Py_TYPE(cls))};
}

bool ClassTags::unchanged(PyObject* cls, ClassTagValues before) {
  return compat::type_tag(as_type(cls)) == before.cls_tag &&
         compat::type_tag(Py_TYPE(cls)) == before.meta_tag;
}

void ClassTags::set(PyObject* cls, ClassTagValues tags) {
  // The new state first: dropping the old references may run code.
  PyObject* old_cls = std::exchange(cls_, Py_NewRef(cls));
  PyTypeObject* old_meta = std::exchange(meta_, new_type_ref(Py_TYPE(cls)));
  cls_tag_ = tags.cls_tag;
  meta_tag_ = tags.meta_tag;
  drop_all({old_cls, as_object(old_meta)});
}

void ClassTags::clear() {
  drop_all({std::exchange(cls_, nullptr), as_object(std::exchange(meta_, nullptr))});
}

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

Owned mro_entry(PyTypeObject* type, PyObject* name) { return compat::type_lookup(type, name); }

void ClassAttr::State::clear() {
  PyObject* old_value = std::exchange(value, nullptr);
  tags.clear();
  Py_XDECREF(old_value);
}

Owned ClassAttr::fill(State* s, PyObject* cls) {
  // While a guard holds the cached value, it stays (the read is not cached).
  if (s && s->pins) return getattr(cls, name_);
  const ClassTagValues tags = s && PyType_Check(cls) ? ClassTags::read(cls) : ClassTagValues{};
  Owned found = tags ? plain_class_attr(cls, name_) : Owned();
  if (!found || !ClassTags::unchanged(cls, tags)) {
    if (s) s->tags.clear();
    return getattr(cls, name_);
  }
  // The value before the tags, and what is dropped only once both are in
  // place: dropping runs code, which may read through this cache again.
  Owned old_value = steal(std::exchange(s->value, Py_NewRef(found.get())));
  s->tags.set(cls, tags);
  return found;
}

// --- enum members' value

bool EnumValue::State::holds(PyObject* member) const {
  return Py_TYPE(member) == type && type && compat::type_tag(type) == type_tag &&
         Py_TYPE(property) == property_type &&
         compat::type_tag(property_type) == property_type_tag &&
         compat::load_relaxed(&reinterpret_cast<PyFunctionObject*>(fget)->func_code) == code &&
         // The property's fget, read as its __get__ reads self.fget: from its
         // own dict, unchanged since it was read.
         compat::dict_in_place(property) == property_dict &&
         compat::dict_version(property_dict) == property_version;
}

PyObject* EnumValue::State::kept_value(PyObject* member) const {
  for (const Kept& k : kept)
    if (k.member == member && compat::dict_in_place(member) == k.dict &&
        compat::dict_version(k.dict) == k.version)
      return k.value;
  return nullptr;
}

// dict[name] read under the dict's own lock, the dict watched from then on:
// 1 found (into value), 0 missing, -1 failed with the exception set.
// `keepable` tells whether the answer may be kept with `version`, the
// dict's version then (nothing changed it during the look-up).
static int watched_entry(PyObject* dict, PyObject* name, Owned& value, compat::DictVersion& version,
                         bool& keepable) {
  compat::CriticalSection locked(dict);
  keepable = compat::watch_dict(dict);
  if (!keepable) PyErr_Clear();
  version = compat::dict_version(dict);
  const int got = dict_entry(dict, name, value);
  keepable = keepable && got >= 0 && compat::dict_version(dict) == version;
  return got;
}

// obj.__dict__[name] read so, that dict (held) into `dict`: 0 as well when
// obj has no dict, -2 when it is not an exact dict. An answer is keepable
// only while the dict sits where compat::dict_in_place finds it, as that is
// what a kept answer is checked against.
static int watched_own_entry(PyObject* obj, PyObject* name, Owned& dict, Owned& value,
                             compat::DictVersion& version, bool& keepable) {
  keepable = false;
  dict = compat::own_dict(obj);
  if (!dict) return 0;
  if (!PyDict_CheckExact(dict.get())) return -2;
  const int got = watched_entry(dict, name, value, version, keepable);
  keepable = keepable && compat::dict_in_place(obj) == dict.get();
  return got;
}

PyObject* EnumValue::State::keep(PyObject* member) {
  Owned dict, value;
  compat::DictVersion version = 0;
  bool keepable = false;
  if (watched_own_entry(member, stored_value_name, dict, value, version, keepable) <= 0 ||
      !keepable)
    return PyErr_Clear(), nullptr;
  Kept& k = kept[next++ % kKept];
  PyObject* old[] = {std::exchange(k.member, Py_NewRef(member)),
                     std::exchange(k.dict, dict.release()),
                     std::exchange(k.value, value.release())};
  k.version = version;
  drop_all(old);
  return k.value;
}

Held EnumValue::hold(PyObject* member) {
  State* s = state_.get();
  if (s && (s->holds(member) || (!s->pins && s->fill(member) && s->holds(member)))) {
    PyObject* value = s->kept_value(member);
    if (!value && !s->pins) value = s->keep(member);
    if (value) return Held::pinned(value, &s->pins);
  }
  return Held(getattr(member, value_name));
}

// Whether `fn` is the enum module's own Enum.value, as the module defines it.
static bool is_stock_value_getter(PyObject* fn) {
  if (!PyFunction_Check(fn)) return false;
  PyObject* module = PyFunction_GetModule(fn);
  PyObject* qualname = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn))->co_qualname;
  return module && PyUnicode_Check(module) &&
         PyUnicode_CompareWithASCIIString(module, "enum") == 0 && qualname &&
         PyUnicode_CompareWithASCIIString(qualname, "Enum.value") == 0;
}

// A class the enum module defines (a new reference), or null without an
// exception.
static Owned enum_module_class(PyObject* names, PyObject* name) {
  Owned cls;
  if (dict_entry(names, name, cls) < 0) PyErr_Clear();
  return cls && PyType_Check(cls.get()) ? std::move(cls) : Owned();
}

bool EnumValue::State::fill(PyObject* member) {
  clear();
  PyTypeObject* member_type = Py_TYPE(member);
  // Only the enum module's own classes decide what is stock.
  Owned module = steal(PyImport_GetModule(enum_module_name));
  if (!module) return PyErr_Clear(), false;
  PyObject* names = PyModule_GetDict(module);
  Owned enum_class = enum_module_class(names, enum_class_name);
  Owned property_class = enum_module_class(names, property_class_name);
  if (!enum_class || !property_class) return false;
  // member.value: the instance look-up, then Enum's own property, a data
  // descriptor (so no entry of the member's dict shadows it).
  if (member_type->tp_getattro != PyObject_GenericGetAttr) return false;
  const unsigned int member_type_tag = compat::type_version(member_type);
  if (!member_type_tag) return false;
  Owned found = compat::type_lookup(member_type, value_name);
  if (!found || found.get() != compat::type_lookup(as_type(enum_class), value_name).get())
    return false;
  PyTypeObject* found_type = Py_TYPE(found.get());
  if (as_object(found_type) != property_class.get() || !found_type->tp_descr_get ||
      !found_type->tp_descr_set)
    return false;
  const unsigned int found_type_tag = compat::type_version(found_type);
  if (!found_type_tag) return false;
  // Its __get__ reads self.fget from the property's own dict and calls it.
  if (found_type->tp_getattro != PyObject_GenericGetAttr ||
      compat::type_lookup(found_type, fget_name))
    return false;
  Owned found_dict, found_fget;
  compat::DictVersion found_version = 0;
  bool keepable = false;
  if (watched_own_entry(found, fget_name, found_dict, found_fget, found_version, keepable) <= 0 ||
      !keepable || !is_stock_value_getter(found_fget))
    return PyErr_Clear(), false;
  // The getter reads self._value_: the member's own entry, unless a data
  // descriptor of the class comes first.
  if (!not_data_descriptor(compat::type_lookup(member_type, stored_value_name))) return false;
  // Nothing changed the two types during the look-ups.
  if (compat::type_tag(member_type) != member_type_tag ||
      compat::type_tag(found_type) != found_type_tag)
    return false;
  type = new_type_ref(member_type);
  type_tag = member_type_tag;
  property = found.release();
  property_type = new_type_ref(found_type);
  property_type_tag = found_type_tag;
  property_dict = found_dict.release();
  property_version = found_version;
  code = Py_NewRef(PyFunction_GET_CODE(found_fget.get()));
  fget = found_fget.release();
  return true;
}

void EnumValue::State::clear() {
  // Everything forgotten first: dropping the references may run code.
  PyObject* old[3 * kKept + 6];
  size_t n = 0;
  for (Kept& k : kept) {
    old[n++] = std::exchange(k.member, nullptr);
    old[n++] = std::exchange(k.dict, nullptr);
    old[n++] = std::exchange(k.value, nullptr);
  }
  old[n++] = as_object(std::exchange(type, nullptr));
  old[n++] = std::exchange(property, nullptr);
  old[n++] = as_object(std::exchange(property_type, nullptr));
  old[n++] = std::exchange(property_dict, nullptr);
  old[n++] = std::exchange(fget, nullptr);
  old[n++] = std::exchange(code, nullptr);
  drop_all(old);
}

// --- instances

void InstanceAttr::State::forget_shared() {
  PyObject* old[2 * kWatched];
  for (unsigned int i = 0; i < kWatched; ++i) {
    old[2 * i] = std::exchange(shared[i].dict, nullptr);
    old[2 * i + 1] = std::exchange(shared[i].value, nullptr);
  }
  drop_all(old);
}

void InstanceAttr::State::clear() {
  forget_shared();
  replace(type, static_cast<PyTypeObject*>(nullptr));
}

bool InstanceAttr::fill(State& s, PyTypeObject* type) {
  const unsigned int tag = compat::type_version(type);
  if (!tag || !stock_getattribute(type, &PyBaseObject_Type) || compat::type_lookup(type, name_) ||
      compat::type_tag(type) != tag)
    return false;
  if (s.pins) return false;  // a Held uses a kept value: read the plain way meanwhile
  s.forget_shared();
  replace(s.type, new_type_ref(type));
  s.type_tag = tag;
  s.hint = -1;
  return true;
}

Owned InstanceAttr::read(PyObject* obj) {
  State* s = state_.get();
  if (!current(s, Py_TYPE(obj)) && !(s && fill(*s, Py_TYPE(obj)))) return getattr(obj, name_);
  if (kept_per_thread(obj)) return read_shared(*s, obj);
  return read_own(*s, obj);
}

Held InstanceAttr::hold(PyObject* obj) {
  State* s = state_.get();
  if (current(s, Py_TYPE(obj)) && kept_per_thread(obj))
    if (PyObject* kept = kept_shared(*s, obj)) return Held::pinned(kept, &s->pins);
  return Held(read(obj));
}

Owned InstanceAttr::read_own(State& s, PyObject* obj) {
  {
    compat::InstanceDict place(obj);
    if (PyObject* dict = place.dict()) {
      if (PyObject* value = in_place(s, dict)) return ref(value);
      // An equal key that is not the same object, say: the dict's look-up
      // (which may run a key's __eq__: the dict is held meanwhile).
      Owned held = ref(dict);
      Owned value;
      const int got = dict_entry(dict, name_, value);
      if (got != 0) return value;  // found, or failed with the exception set
    }
  }
  return getattr(obj, name_);
}

// A long-lived object, or another thread's: the value kept for its dict
// while that is its dict and unchanged, or found and kept under the dict's
// own lock.
PyObject* InstanceAttr::kept_shared(const State& s, PyObject* obj) {
  PyObject* dict = compat::dict_in_place(obj);
  if (!dict) return nullptr;
  for (const Watched& w : s.shared)
    if (w.dict == dict && compat::dict_version(dict) == w.version) return w.value;
  return nullptr;
}

Owned InstanceAttr::read_shared(State& s, PyObject* obj) {
  if (PyObject* kept = kept_shared(s, obj)) return ref(kept);
  Owned dict, value;
  compat::DictVersion version = 0;
  bool keepable = false;
  const int got = watched_own_entry(obj, name_, dict, value, version, keepable);
  if (got == -1) return {};
  if (got <= 0) return getattr(obj, name_);  // missing, or no exact dict
  // Not kept while a Held uses a kept value (this one may replace it).
  if (!keepable || s.pins) return value;
  Watched& w = s.shared[s.next_shared++ % kWatched];
  PyObject* old[] = {std::exchange(w.dict, dict.release()),
                     std::exchange(w.value, Py_NewRef(value.get()))};
  w.version = version;
  drop_all(old);
  return value;
}

PyObject* InstanceAttr::peek(PyObject* obj, compat::InstanceDict& place) {
  State* s = state_.get();
  if (!current(s, Py_TYPE(obj)) && !(s && fill(*s, Py_TYPE(obj)))) return nullptr;
  // Another thread's object: the value this thread keeps for it (held by
  // the cache, which only this thread changes).
  if (kept_per_thread(obj)) return kept_shared(*s, obj);
  PyObject* dict = place.dict();
  return dict ? in_place(*s, dict) : nullptr;
}

// --- methods

void MethodAttr::State::clear() {
  drop_all({as_object(std::exchange(type, nullptr)), std::exchange(found, nullptr),
            std::exchange(unshadowed, nullptr)});
}

bool MethodAttr::fill(State& s, PyTypeObject* type) {
  // The conditions under which vk::get_method finds a method to call unbound.
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  if (s.pins) return false;  // a Held uses `found`: read the plain way meanwhile
  const unsigned int tag = compat::type_version(type);
  if (!tag) return false;
  Owned method = compat::type_lookup(type, name_);
  if (!method || !PyType_HasFeature(Py_TYPE(method.get()), Py_TPFLAGS_METHOD_DESCRIPTOR) ||
      compat::type_tag(type) != tag)
    return false;
  PyObject* old[] = {as_object(std::exchange(s.type, new_type_ref(type))),
                     std::exchange(s.found, method.release()),
                     std::exchange(s.unshadowed, nullptr)};
  s.type_tag = tag;
  drop_all(old);
  return true;
}

int MethodAttr::shadowed(State& s, PyObject* obj, Owned& entry) {
  // A dict seen without the name, and unchanged since, is still without it.
  PyObject* now = compat::dict_in_place(obj);
  if (now && now == s.unshadowed && compat::dict_version(now) == s.unshadowed_version) return 0;
  Owned dict;
  compat::DictVersion version = 0;
  int has;
  if (!compat::owned_by_this_thread(obj)) {
    // Another thread's object: its dict's own look-up, under its lock.
    bool keepable = false;
    has = watched_own_entry(obj, name_, dict, entry, version, keepable);
    if (has != 0 || !keepable) return has;
  } else {
    {
      compat::InstanceDict place(obj);
      if (place.other()) return -2;
      if (!place.dict()) return 0;
      dict = ref(place.dict());
      has = dict_view::has_str_key(dict, name_);
      // Watched from now on, so that while it is unchanged it is not looked at again.
      if (has == 0 && !compat::watch_dict(dict)) {
        PyErr_Clear();
        return 0;
      }
      version = compat::dict_version(dict);
    }
    if (has != 0) return dict_entry(dict, name_, entry);
  }
  Owned old = steal(std::exchange(s.unshadowed, dict.release()));
  s.unshadowed_version = version;
  return 0;
}

Owned MethodAttr::read(PyObject* obj, bool* unbound) {
  PyTypeObject* type = Py_TYPE(obj);
  State* s = state_.get();
  if (!s || (!(type == s->type && compat::type_tag(type) == s->type_tag) && !fill(*s, type)))
    return get_method(obj, name_, unbound);
  // Held before the look-up below, which may run code that refills the cache.
  Owned method = ref(s->found);
  // An entry of the instance's own dict comes before the class's method.
  Owned entry;
  const int has = shadowed(*s, obj, entry);
  if (has == -2) return get_method(obj, name_, unbound);  // a dict that is not an exact dict
  if (has < 0) return {};
  *unbound = has == 0;
  return *unbound ? std::move(method) : std::move(entry);
}

// --- super()

void SuperAttr::State::clear() {
  drop_all({std::exchange(cls, nullptr), as_object(std::exchange(type, nullptr)),
            std::exchange(found, nullptr)});
}

Owned SuperAttr::find(PyObject* cls, PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  State* s = state_.get();
  if (!s) return {};
  if (cls == s->cls && type == s->type && compat::type_tag(type) == s->type_tag)
    return ref(s->found);
  // super(cls, self) with self an instance: the search starts after cls in
  // type(self)'s MRO and reads each class's own dict. Runs no code.
  if (!PyType_Check(cls) || !PyType_IsSubtype(type, as_type(cls))) return {};
  const unsigned int tag = compat::type_version(type);
  Owned mro = ref(compat::load_acquire(&type->tp_mro));
  if (!tag || !mro) return {};
  const Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
  Py_ssize_t i = 0;
  while (i + 1 < n && PyTuple_GET_ITEM(mro.get(), i) != cls) ++i;
  Owned entry;
  for (++i; i < n && !entry; ++i) {
    Owned dict = compat::type_dict(as_type(PyTuple_GET_ITEM(mro.get(), i)));
    if (dict && dict_entry(dict, name_, entry) < 0) return PyErr_Clear(), Owned();
  }
  if (!entry || compat::type_tag(type) != tag) return {};
  PyObject* old[] = {std::exchange(s->cls, Py_NewRef(cls)),
                     as_object(std::exchange(s->type, new_type_ref(type))),
                     std::exchange(s->found, Py_NewRef(entry.get()))};
  s->type_tag = tag;
  drop_all(old);
  return entry;
}

}  // namespace vk
