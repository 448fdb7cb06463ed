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

PyTypeObject* as_type(PyObject* cls) { return reinterpret_cast<PyTypeObject*>(cls); }
PyObject* as_object(PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); }

// Whether reading through `type`'s __getattribute__ is the stock look-up of
// `stock` (type for classes, object for instances): its own slot, or a
// Python-level hook whose __getattribute__ is the stock one (then only a
// __getattr__ is beside it, which runs for missing attributes alone).
bool stock_getattribute(PyTypeObject* type, PyTypeObject* stock) {
  return type->tp_getattro == stock->tp_getattro ||
         compat::type_lookup(type, getattribute_name) ==
             compat::type_lookup(stock, getattribute_name);
}

// Whether an attribute found in a type's MRO may be shadowed by an entry of
// the instance's own dict: anything but a data descriptor.
bool not_data_descriptor(PyObject* attr) { return !attr || !Py_TYPE(attr)->tp_descr_set; }

// The same from `obj`'s own __dict__ when that is an exact dict (0 when
// there is none).
int own_dict_entry(PyObject* obj, PyObject* name, Owned& value) {
  PyObject** slot = compat::instance_dict_slot(obj);
  PyObject* dict = slot ? *slot : nullptr;
  if (!dict || !PyDict_CheckExact(dict)) return 0;
  return dict_entry(dict, name, value);
}

// Releases `*slot` after setting it to `value` (a reference handed over).
template <class T>
void replace(T*& slot, T* value) {
  T* old = std::exchange(slot, value);
  Py_XDECREF(old);
}

}  // namespace

// --- classes

ClassTagValues ClassTags::read(PyObject* cls) {
  return {compat::type_version(as_type(cls)), compat::type_version(Py_TYPE(cls))};
}

void ClassTags::set(PyObject* cls, ClassTagValues tags) {
  // The new state first: dropping the old references may run code.
  PyObject* old_cls = std::exchange(cls_, Py_NewRef(cls));
  PyTypeObject* old_meta =
      std::exchange(meta_, reinterpret_cast<PyTypeObject*>(Py_NewRef(as_object(Py_TYPE(cls)))));
  cls_tag_ = tags.cls_tag;
  meta_tag_ = tags.meta_tag;
  Py_XDECREF(old_cls);
  Py_XDECREF(old_meta);
}

void ClassTags::clear() {
  PyObject* old_cls = std::exchange(cls_, nullptr);
  PyTypeObject* old_meta = std::exchange(meta_, nullptr);
  Py_XDECREF(old_cls);
  Py_XDECREF(old_meta);
}

PyObject* plain_class_attr(PyObject* cls, PyObject* name) {
  if (!PyType_Check(cls)) return nullptr;
  PyTypeObject* meta = Py_TYPE(cls);
  if (!stock_getattribute(meta, &PyType_Type)) return nullptr;
  // A data descriptor of the metaclass comes before the class's own attribute.
  if (!not_data_descriptor(compat::type_lookup(meta, name))) return nullptr;
  PyObject* attr = compat::type_lookup(as_type(cls), name);
  if (!attr || Py_TYPE(attr)->tp_descr_get) return nullptr;
  return attr;
}

PyObject* mro_entry(PyTypeObject* type, PyObject* name) { return compat::type_lookup(type, name); }

Owned ClassAttr::fill(PyObject* cls) {
  PyObject* found = plain_class_attr(cls, name_);
  const ClassTagValues tags = found ? ClassTags::read(cls) : ClassTagValues{};
  if (!tags) {
    tags_.clear();
    return getattr(cls, name_);
  }
  Owned value = ref(found);
  // The value before the tags, and what is dropped only once both are in
  // place: dropping runs code, which may read through this cache again.
  Owned old_value = steal(std::exchange(value_, Py_NewRef(found)));
  tags_.set(cls, tags);
  return value;
}

// --- enum members' value

bool EnumValue::holds(PyObject* member) const {
  if (Py_TYPE(member) != type_ || !type_ || type_->tp_version_tag != type_tag_ ||
      Py_TYPE(property_) != property_type_ ||
      property_type_->tp_version_tag != property_type_tag_ || PyFunction_GET_CODE(fget_) != code_)
    return false;
  // The property's fget, read as its __get__ reads self.fget.
  Owned fget;
  if (own_dict_entry(property_, fget_name, fget) < 0)
    PyErr_Clear();  // the ordinary read meets the same error again
  return fget.get() == fget_;
}

Owned EnumValue::read(PyObject* member) {
  if (holds(member) || (fill(member) && holds(member))) {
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

bool EnumValue::fill(PyObject* member) {
  clear();
  PyTypeObject* type = Py_TYPE(member);
  // Only the enum module's own classes decide what is stock.
  Owned module = steal(PyImport_GetModule(enum_module_name));
  if (!module) return PyErr_Clear(), false;
  PyObject* names = PyModule_GetDict(module);
  PyObject* enum_class = PyDict_GetItemString(names, "Enum");
  PyObject* property_class = PyDict_GetItemString(names, "property");
  if (!enum_class || !PyType_Check(enum_class) || !property_class || !PyType_Check(property_class))
    return false;
  // member.value: the instance look-up, then Enum's own property, a data
  // descriptor (so no entry of the member's dict shadows it).
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* property = compat::type_lookup(type, value_name);
  if (!property || property != compat::type_lookup(as_type(enum_class), value_name)) return false;
  PyTypeObject* property_type = Py_TYPE(property);
  if (as_object(property_type) != property_class || !property_type->tp_descr_get ||
      !property_type->tp_descr_set)
    return false;
  // Its __get__ reads self.fget from the property's own dict and calls it.
  if (property_type->tp_getattro != PyObject_GenericGetAttr ||
      compat::type_lookup(property_type, fget_name))
    return false;
  Owned fget;
  if (own_dict_entry(property, fget_name, fget) <= 0) return PyErr_Clear(), false;
  if (!is_stock_value_getter(fget)) return false;
  // The getter reads self._value_: the member's own entry, unless a data
  // descriptor of the class comes first.
  if (!not_data_descriptor(compat::type_lookup(type, stored_value_name))) return false;
  const unsigned int type_tag = compat::type_version(type);
  const unsigned int property_type_tag = compat::type_version(property_type);
  if (!type_tag || !property_type_tag) return false;
  type_ = reinterpret_cast<PyTypeObject*>(Py_NewRef(as_object(type)));
  type_tag_ = type_tag;
  property_ = Py_NewRef(property);
  property_type_ = reinterpret_cast<PyTypeObject*>(Py_NewRef(as_object(property_type)));
  property_type_tag_ = property_type_tag;
  code_ = Py_NewRef(PyFunction_GET_CODE(fget.get()));
  fget_ = fget.release();
  return true;
}

void EnumValue::clear() {
  // Everything forgotten first: dropping the references may run code.
  PyObject* old[] = {as_object(std::exchange(type_, nullptr)), std::exchange(property_, nullptr),
                     as_object(std::exchange(property_type_, nullptr)),
                     std::exchange(fget_, nullptr), std::exchange(code_, nullptr)};
  for (PyObject* o : old) Py_XDECREF(o);
}

// --- instances

bool InstanceAttr::fill(PyTypeObject* type) {
  if (!stock_getattribute(type, &PyBaseObject_Type) || compat::type_lookup(type, name_))
    return false;
  const unsigned int tag = compat::type_version(type);
  if (!tag) return false;
  replace(type_, reinterpret_cast<PyTypeObject*>(Py_NewRef(as_object(type))));
  type_tag_ = tag;
  return true;
}

Owned InstanceAttr::read_other(PyObject* obj) {
  if (fill(Py_TYPE(obj))) return read(obj);
  return getattr(obj, name_);
}

// --- methods

bool MethodAttr::fill(PyTypeObject* type) {
  // The conditions under which vk::get_method finds a method to call unbound.
  if (type->tp_getattro != PyObject_GenericGetAttr) return false;
  PyObject* found = compat::type_lookup(type, name_);
  if (!found || !PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) return false;
  const unsigned int tag = compat::type_version(type);
  if (!tag) return false;
  PyObject* old[] = {as_object(std::exchange(type_, as_type(Py_NewRef(as_object(type))))),
                     std::exchange(found_, Py_NewRef(found))};
  type_tag_ = tag;
  for (PyObject* o : old) Py_XDECREF(o);
  return true;
}

Owned MethodAttr::read(PyObject* obj, bool* unbound) {
  PyTypeObject* type = Py_TYPE(obj);
  if (!(type == type_ && type->tp_version_tag == type_tag_) && !fill(type))
    return get_method(obj, name_, unbound);
  // An entry of the instance's own dict comes before the class's method.
  PyObject** slot = compat::instance_dict_slot(obj);
  PyObject* dict = slot ? *slot : nullptr;
  if (dict && !PyDict_CheckExact(dict)) return get_method(obj, name_, unbound);
  Owned entry;
  *unbound = !dict || dict_entry(dict, name_, entry) == 0;
  return *unbound ? ref(found_) : std::move(entry);
}

// --- super()

Owned SuperAttr::find(PyObject* cls, PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (cls == cls_ && type == type_ && type->tp_version_tag == type_tag_) return ref(found_);
  // super(cls, self) with self an instance: the search starts after cls in
  // type(self)'s MRO and reads each class's own dict. Runs no code.
  if (!PyType_Check(cls) || !PyType_IsSubtype(type, as_type(cls)) || !type->tp_mro) return {};
  PyObject* mro = type->tp_mro;
  const Py_ssize_t n = PyTuple_GET_SIZE(mro);
  Py_ssize_t i = 0;
  while (i + 1 < n && PyTuple_GET_ITEM(mro, i) != cls) ++i;
  PyObject* found = nullptr;
  for (++i; i < n && !found; ++i) {
    Owned dict = compat::type_dict(as_type(PyTuple_GET_ITEM(mro, i)));
    if (!dict || !(found = PyDict_GetItemWithError(dict, name_))) {
      if (PyErr_Occurred()) return PyErr_Clear(), Owned();
    }
  }
  const unsigned int tag = found ? compat::type_version(type) : 0;
  if (!tag) return {};
  Owned result = ref(found);
  PyObject* old[] = {std::exchange(cls_, Py_NewRef(cls)),
                     as_object(std::exchange(type_, as_type(Py_NewRef(as_object(type))))),
                     std::exchange(found_, Py_NewRef(found))};
  type_tag_ = tag;
  for (PyObject* o : old) Py_XDECREF(o);
  return result;
}

}  // namespace vk
