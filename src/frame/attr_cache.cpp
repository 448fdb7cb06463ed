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

// The same from `obj`'s own __dict__ when that is an exact dict (0 when
// there is none).
int own_dict_entry(PyObject* obj, PyObject* name, Owned& value) {
  Owned dict = compat::own_dict(obj);
  if (!dict || !PyDict_CheckExact(dict.get())) return 0;
  return dict_entry(dict, name, value);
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
  if (Py_TYPE(member) != type || !type || compat::type_tag(type) != type_tag ||
      Py_TYPE(property) != property_type || compat::type_tag(property_type) != property_type_tag ||
      compat::load_relaxed(&reinterpret_cast<PyFunctionObject*>(fget)->func_code) != code)
    return false;
  // The property's fget, read as its __get__ reads self.fget.
  Owned current;
  if (own_dict_entry(property, fget_name, current) < 0)
    PyErr_Clear();  // the ordinary read meets the same error again
  return current.get() == fget;
}

Owned EnumValue::read(PyObject* member) {
  State* s = state_.get();
  if (s && (s->holds(member) || (s->fill(member) && s->holds(member)))) {
    Owned value;
    if (own_dict_entry(member, stored_value_name, value) != 0) return value;
  }
  return getattr(member, value_name);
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
  Owned found_fget;
  if (own_dict_entry(found, fget_name, found_fget) <= 0) return PyErr_Clear(), false;
  if (!is_stock_value_getter(found_fget)) return false;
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
  code = Py_NewRef(PyFunction_GET_CODE(found_fget.get()));
  fget = found_fget.release();
  return true;
}

void EnumValue::State::clear() {
  // Everything forgotten first: dropping the references may run code.
  drop_all({as_object(std::exchange(type, nullptr)), std::exchange(property, nullptr),
            as_object(std::exchange(property_type, nullptr)), std::exchange(fget, nullptr),
            std::exchange(code, nullptr)});
}

// --- instances

void InstanceAttr::State::clear() { replace(type, static_cast<PyTypeObject*>(nullptr)); }

bool InstanceAttr::fill(State& s, PyTypeObject* type) {
  const unsigned int tag = compat::type_version(type);
  if (!tag || !stock_getattribute(type, &PyBaseObject_Type) || compat::type_lookup(type, name_) ||
      compat::type_tag(type) != tag)
    return false;
  replace(s.type, new_type_ref(type));
  s.type_tag = tag;
  return true;
}

Owned InstanceAttr::read_other(State* s, PyObject* obj) {
  if (s && fill(*s, Py_TYPE(obj))) return read(obj);
  return getattr(obj, name_);
}

// --- methods

void MethodAttr::State::clear() {
  drop_all({as_object(std::exchange(type, nullptr)), std::exchange(found, nullptr)});
}

bool MethodAttr::fill(State& s, PyTypeObject* type) {
  // The conditions under which vk::get_method finds a method to call unbound.
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  const unsigned int tag = compat::type_version(type);
  if (!tag) return false;
  Owned method = compat::type_lookup(type, name_);
  if (!method || !PyType_HasFeature(Py_TYPE(method.get()), Py_TPFLAGS_METHOD_DESCRIPTOR) ||
      compat::type_tag(type) != tag)
    return false;
  PyObject* old[] = {as_object(std::exchange(s.type, new_type_ref(type))),
                     std::exchange(s.found, method.release())};
  s.type_tag = tag;
  drop_all(old);
  return true;
}

Owned MethodAttr::read(PyObject* obj, bool* unbound) {
  PyTypeObject* type = Py_TYPE(obj);
  State* s = state_.get();
  if (!s || (!(type == s->type && compat::type_tag(type) == s->type_tag) && !fill(*s, type)))
    return get_method(obj, name_, unbound);
  // Held before the look-up below, which may run code that refills the cache.
  Owned method = ref(s->found);
  // An entry of the instance's own dict comes before the class's method.
  Owned dict = compat::own_dict(obj);
  if (dict && !PyDict_CheckExact(dict.get())) return get_method(obj, name_, unbound);
  Owned entry;
  *unbound = !dict || dict_entry(dict, name_, entry) == 0;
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
