// Test-only module: exercises every frame feature that the package's modules
// do not (defaults, **kwargs, Optional[int], int results, closures, nested
// qualified names, class protocol details, keyword pass-through, failing
// initialisation), plus the plain builtin function and the minimal vectorcall
// types that the benchmarks compare against.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "frame/frame.hpp"
// after Python.h
#include <structmember.h>

namespace {

using vk::Args;
using vk::Function;
using vk::Owned;

#define TEST_MODULE_PATH "velkor." VELKOR_STRINGIFY(VELKOR_TEST_MODULE_NAME)

vk::ImportFrom from_typing{"typing", {"Any", "Dict", "List", "Optional", "Tuple"}};
vk::Import import_json{"json"};
vk::Import import_os_path{"os.path"};
vk::ImportFrom from_json_missing{"json", {"loads", "no_such_name"}};
vk::ImportFrom from_common_relative{"common", {"schemas"}, 1};
vk::ImportFrom from_xml_submodule{"xml", {"dom"}};
vk::Global target_{"target"};
vk::Global len_{"len"};
vk::Builtin repr_builtin{"repr"};
vk::Name greet_{"greet"};

// --- trivial bodies of one shape, for binding tests and the call benchmark

// Returns its second argument, doing what the floor type below does.
vk::Result second(Function&, Args a) { return vk::steal(Py_NewRef(a[1])); }

vk::Def echo_def{"echo", "echo", {vk::param("a"), vk::param("b")}, nullptr, nullptr, second};
vk::Def echo_str_def{"echo_str", "echo_str", {vk::param("a"), vk::param("s", "str")},
                     nullptr,    nullptr,    second};

vk::Result nothing(Function&, Args) { return vk::ref(Py_None); }
vk::Def noargs_def{"noargs", "noargs", {}, "None", nullptr, nothing};

// def defaults(a, b: int = 2, c: str = "c", d: Optional[int] = None) -> Tuple[...]
vk::Result pack4(Function&, Args a) { return vk::steal(PyTuple_Pack(4, a[0], a[1], a[2], a[3])); }
vk::Def defaults_def{"defaults",
                     "defaults",
                     {vk::param("a"), vk::param("b", "int", vk::int_default(2)),
                      vk::param("c", "str", vk::str_default("c")),
                      vk::param("d", "Optional[int]", vk::none_default)},
                     "Tuple[Any, int, str, Optional[int]]",
                     "Returns its arguments as a tuple.",
                     pack4};

// def with_kwargs(a, **kwargs: Any)
vk::Result pack2(Function&, Args a) { return vk::steal(PyTuple_Pack(2, a[0], a[1])); }
vk::Def with_kwargs_def{"with_kwargs", "with_kwargs", {vk::param("a"), vk::kwargs("kwargs", "Any")},
                        nullptr,       nullptr,       pack2};

// def containers(l: List[int], d: Dict[str, int], t: Tuple[int, ...], o: Optional[List[int]])
vk::Def containers_def{"containers",
                       "containers",
                       {vk::param("l", "List[int]"), vk::param("d", "Dict[str, int]"),
                        vk::param("t", "Tuple[int, ...]"), vk::param("o", "Optional[List[int]]")},
                       nullptr,
                       nullptr,
                       pack4};

// def returns_*(value) -> <annotation>: return value
vk::Result first(Function&, Args a) { return vk::ref(a[0]); }
vk::Def returns_str_def{"returns_str", "returns_str", {vk::param("value")}, "str", nullptr, first};
vk::Def returns_dict_def{"returns_dict",   "returns_dict", {vk::param("value")},
                         "Dict[str, Any]", nullptr,        first};
vk::Def returns_tuple_def{"returns_tuple",   "returns_tuple", {vk::param("value")},
                          "Tuple[int, int]", nullptr,         first};
vk::Def returns_int_def{"returns_int", "returns_int", {vk::param("value")}, "int", nullptr, first};
vk::Def to_int_def{"to_int", "to_int", {vk::param("value", "int")}, "int", nullptr, first};

// --- globals, builtins, imports

vk::Result read_target(Function&, Args) {
  Owned value = target_.read();
  if (!value) return vk::fail();
  return value;
}
vk::Def read_target_def{"read_target", "read_target", {}, nullptr, nullptr, read_target};

// def hold_target(callback): value = target; callback(); return value
// The value read stays alive while the callback rebinds the global.
vk::Result hold_target(Function&, Args a) {
  Owned value = target_.read();
  if (!value) return vk::fail();
  Owned ignored = vk::steal(PyObject_CallNoArgs(a[0]));
  if (!ignored) return vk::fail();
  return value;
}
vk::Def hold_target_def{"hold_target", "hold_target", {vk::param("callback")},
                        nullptr,       nullptr,       hold_target};

// The same two through Global::hold(), the read the per-request paths use.
vk::Result read_held_target(Function&, Args) {
  vk::Held value = target_.hold();
  if (!value) return vk::fail();
  return vk::ref(value.get());
}
vk::Def read_held_target_def{"read_held_target", "read_held_target", {}, nullptr, nullptr,
                             read_held_target};
vk::Result hold_held_target(Function&, Args a) {
  vk::Held value = target_.hold();
  if (!value) return vk::fail();
  Owned ignored = vk::steal(PyObject_CallNoArgs(a[0]));
  if (!ignored) return vk::fail();
  return vk::ref(value.get());
}
vk::Def hold_held_target_def{
    "hold_held_target", "hold_held_target", {vk::param("callback")}, nullptr, nullptr,
    hold_held_target};

vk::Result read_len(Function&, Args) {
  Owned value = len_.read();
  if (!value) return vk::fail();
  return value;
}
vk::Def read_len_def{"read_len", "read_len", {}, nullptr, nullptr, read_len};

vk::Result captured_repr(Function&, Args a) {
  return vk::steal(PyObject_CallOneArg(repr_builtin.get(), a[0]));
}
vk::Def captured_repr_def{"captured_repr", "captured_repr", {vk::param("value")},
                          nullptr,         nullptr,         captured_repr};

vk::Result run_import(Function&, Args a) {
  const char* which = PyUnicode_AsUTF8(a[0]);
  if (!which) return vk::fail();
  if (!std::strcmp(which, "json")) return import_json.run();
  if (!std::strcmp(which, "os.path")) return import_os_path.run();
  if (!std::strcmp(which, "os.path as")) return import_os_path.run_as();
  const vk::ImportFrom* stmt = !std::strcmp(which, "relative")    ? &from_common_relative
                               : !std::strcmp(which, "submodule") ? &from_xml_submodule
                                                                  : &from_json_missing;
  Owned values[vk::ImportFrom::kMaxNames];
  if (!stmt->run(values)) return vk::fail();
  return std::move(values[stmt->size() - 1]);
}
vk::Def run_import_def{"run_import", "run_import", {vk::param("which", "str")},
                       nullptr,      nullptr,      run_import};

// --- failures and traceback entries

vk::Result call_it(Function&, Args a) {
  Owned result = vk::steal(PyObject_CallNoArgs(a[0]));
  if (!result) return vk::fail();  // the callee's entries stay below this one
  return result;
}
vk::Def call_it_def{"call_it", "call_it", {vk::param("callback")}, nullptr, nullptr, call_it};

vk::Result raise_value_error(Function&, Args) {
  PyErr_SetString(PyExc_ValueError, "raised on purpose");
  return vk::fail();  // the failing statement
}
vk::Def raise_def{"raise_value_error", "raise_value_error", {}, nullptr, nullptr,
                  raise_value_error};

// --- closures and nested qualified names

vk::Result adder(Function& fn, Args a) { return vk::steal(PyNumber_Add(fn.closure_item(0), a[0])); }
vk::Def adder_def{"adder", "make_adder.<locals>.adder", {vk::param("x", "int")}, "int", nullptr,
                  adder};

vk::Result make_adder(Function&, Args a) {
  Owned closure = vk::steal(PyTuple_Pack(1, a[0]));
  if (!closure) return vk::fail();
  return vk::make_function(adder_def, closure);
}
vk::Def make_adder_def{"make_adder",
                       "make_adder",
                       {vk::param("n", "int")},
                       "Callable[[int], int]",
                       "Returns a function that adds n.",
                       make_adder};

// --- generator expressions

// def lengths(items): return (len(item) for item in items)
vk::Result next_length(PyObject* items) {
  Owned item = vk::steal(PyIter_Next(items));
  if (!item) return PyErr_Occurred() ? vk::fail() : vk::Failure{};  // failed, or exhausted
  const Py_ssize_t n = PyObject_Length(item);
  if (n < 0) return vk::fail();  // len() of an item failed
  return vk::steal(PyLong_FromSsize_t(n));
}
vk::GeneratorDef lengths_genexpr{"lengths.<locals>.genexpr", next_length};

vk::Result lengths(Function&, Args a) {
  return vk::make_generator(lengths_genexpr, vk::steal(PyObject_GetIter(a[0])));
}
vk::Def lengths_def{"lengths", "lengths", {vk::param("items")}, nullptr, nullptr, lengths};

// --- classes

// class Box: def echo(self, a): return a
vk::Def box_echo_def{"echo",  "Box.echo", {vk::param("self"), vk::param("a")},
                     nullptr, nullptr,    second};
bool box_body(vk::ClassBody& c) { return c.def(box_echo_def); }
const vk::ClassDef box{"Box", "Box", nullptr, box_body};

// class Base: def greet(self) -> str: return "base"
vk::Result greet_base(Function&, Args) { return vk::steal(PyUnicode_FromString("base")); }
vk::Def base_greet_def{"greet", "Base.greet", {vk::param("self")}, "str", nullptr, greet_base};
bool base_body(vk::ClassBody& c) { return c.def(base_greet_def); }
const vk::ClassDef base{"Base", "Base", "A base class.", base_body};

// class Child(Base): def greet(self) -> str: return "child+" + super().greet()
vk::Result greet_child(Function& fn, Args a) {
  Owned parent = vk::super_attr(fn, a[0], greet_);
  if (!parent) return vk::fail();
  Owned text = vk::steal(PyObject_CallNoArgs(parent));
  if (!text) return vk::fail();
  return vk::steal(PyUnicode_FromFormat("child+%U", text.get()));
}
vk::Def child_greet_def{"greet", "Child.greet", {vk::param("self")}, "str", nullptr, greet_child};
bool child_body(vk::ClassBody& c) {
  return c.set("greet", c.function_with_class_cell(child_greet_def));
}
const vk::ClassDef child{"Child", "Child", nullptr, child_body};

// def build_probe(bases: tuple): class Probe(*bases): "Probe doc"; first = 1; method; second = 2
vk::Def probe_method_def{
    "method", "build_probe.<locals>.Probe.method", {vk::param("self")}, nullptr, nullptr, first};
bool probe_body(vk::ClassBody& c) {
  return c.set("first", vk::steal(PyLong_FromLong(1))) && c.def(probe_method_def) &&
         c.set("second", vk::steal(PyLong_FromLong(2)));
}
const vk::ClassDef probe{"Probe", "build_probe.<locals>.Probe", "Probe doc", probe_body};
vk::Result build_probe(Function&, Args a) {
  Owned cls = vk::make_class(probe, a[0]);
  if (!cls) return vk::fail();
  return cls;
}
vk::Def build_probe_def{"build_probe", "build_probe", {vk::param("bases", "tuple")},
                        nullptr,       nullptr,       build_probe};

// --- keyword pass-through

// def passthrough(a: str, b=2, **kwargs) -> (a, b, keyword names or None, their values)
vk::Result passthrough(Function&, Args a) {
  const vk::Keywords& kw = a.keywords(2);
  Owned values = vk::steal(PyTuple_New(kw.size()));
  if (!values) return vk::fail();
  for (Py_ssize_t i = 0; i < kw.size(); ++i)
    PyTuple_SET_ITEM(values.get(), i, Py_NewRef(kw.values[i]));
  return vk::steal(PyTuple_Pack(4, a[0], a[1], kw.names ? kw.names : Py_None, values.get()));
}
// The same through the caller's vector (vk::Def::Forward), whenever a and b
// came by position: both forms must give the same answers.
vk::Result passthrough_fast(Function&, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t n = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  Owned values = vk::steal(PyTuple_New(n));
  if (!values) return vk::fail();
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(values.get(), i, Py_NewRef(args[nargs + i]));
  PyObject* names = n ? kwnames : Py_None;
  return vk::steal(PyTuple_Pack(4, args[0], args[1], names, values.get()));
}
vk::Def passthrough_def{"passthrough",
                        "passthrough",
                        {vk::param("a", "str"), vk::param("b", nullptr, vk::int_default(2)),
                         vk::kwargs_passthrough("kwargs", "Any")},
                        nullptr,
                        nullptr,
                        passthrough,
                        passthrough_fast};

// def passthrough_dict(a: int, **kwargs): return a, dict(kwargs)
vk::Result passthrough_dict(Function&, Args a) {
  Owned kwargs = a.keywords(1).dict();
  if (!kwargs) return vk::fail();
  return vk::steal(PyTuple_Pack(2, a[0], kwargs.get()));
}
vk::Def passthrough_dict_def{"passthrough_dict",
                             "passthrough_dict",
                             {vk::param("a", "int"), vk::kwargs_passthrough("kwargs")},
                             nullptr,
                             nullptr,
                             passthrough_dict};

// def forward(target, **kwargs) -> dict: return target.receive(**kwargs)
vk::Name receive_{"receive"};
vk::Result forward(Function&, Args a) {
  Owned result = vk::call_method_kw(a[0], receive_, a.keywords(1));
  if (!result) return vk::fail();
  return result;
}
vk::Def forward_def{"forward", "forward", {vk::param("target"), vk::kwargs_passthrough("kwargs")},
                    "dict",    nullptr,   forward};

// --- plain builtins: the call benchmark's baseline and a raw vectorcall

PyObject* builtin_echo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 2 || kwnames) {
    PyErr_SetString(PyExc_TypeError, "builtin_echo() takes exactly 2 positional arguments");
    return nullptr;
  }
  return Py_NewRef(args[1]);
}

// vectorcall(f, args, kwnames): calls f with keyword names the interpreter
// would never pass (for example non-strings), the tuple as given, even empty.
PyObject* raw_vectorcall(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !PyTuple_Check(args[1]) || !PyTuple_Check(args[2])) {
    PyErr_SetString(PyExc_TypeError, "vectorcall(f, args: tuple, kwnames: tuple)");
    return nullptr;
  }
  PyObject* positional = args[1];
  PyObject* kwnames = args[2];
  const Py_ssize_t npos = PyTuple_GET_SIZE(positional) - PyTuple_GET_SIZE(kwnames);
  if (npos < 0) {
    PyErr_SetString(PyExc_ValueError, "fewer values than keyword names");
    return nullptr;
  }
  return PyObject_Vectorcall(args[0], &PyTuple_GET_ITEM(positional, 0), npos, kwnames);
}

PyMethodDef builtin_defs[] = {
    {"builtin_echo", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(builtin_echo)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"vectorcall", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raw_vectorcall)),
     METH_FASTCALL, nullptr},
};

bool bind_builtins(vk::Module& m) {
  for (PyMethodDef& def : builtin_defs)
    if (!m.set(def.ml_name, vk::steal(PyCFunction_NewEx(&def, nullptr, m.import_path()))))
      return false;
  return true;
}

// --- the floors the benchmarks measure against: vectorcall types in plain C
// API, without the frame, so that they build against any version of it.

// Floor(): a callable that does no argument handling; it returns its last
// positional argument, or None.
struct Floor {
  PyObject_HEAD vectorcallfunc vectorcall;
};

PyObject* floor_call(PyObject*, PyObject* const* args, size_t nargsf, PyObject*) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  return Py_NewRef(nargs ? args[nargs - 1] : Py_None);
}

PyObject* floor_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self) reinterpret_cast<Floor*>(self)->vectorcall = floor_call;
  return self;
}

// Forwarder(name): called as f(instance, *args, **kw), it calls
// instance.<name>(*args, **kw) with the arguments and keyword names as they
// came, and does nothing else.
struct Forwarder {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* name;  // interned
};

PyObject* forwarder_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) < 1) {
    PyErr_SetString(PyExc_TypeError, "a forwarder needs the instance");
    return nullptr;
  }
  return PyObject_VectorcallMethod(reinterpret_cast<Forwarder*>(self)->name, args, nargsf, kwnames);
}

PyObject* forwarder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* name;
  if ((kwargs && PyDict_GET_SIZE(kwargs)) || !PyArg_ParseTuple(args, "U:Forwarder", &name)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Forwarder(name: str)");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  Forwarder* f = reinterpret_cast<Forwarder*>(self);
  f->vectorcall = forwarder_call;
  f->name = Py_NewRef(name);
  PyUnicode_InternInPlace(&f->name);
  return self;
}

void forwarder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<Forwarder*>(self)->name);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMemberDef floor_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Floor, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyMemberDef forwarder_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Forwarder, vectorcall), READONLY, nullptr},
    {"name", T_OBJECT, offsetof(Forwarder, name), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyType_Slot floor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(floor_new)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, floor_members},
    {0, nullptr},
};
PyType_Slot forwarder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(forwarder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(forwarder_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, forwarder_members},
    {0, nullptr},
};
PyType_Spec floor_spec{TEST_MODULE_PATH ".Floor", sizeof(Floor), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, floor_slots};
PyType_Spec forwarder_spec{TEST_MODULE_PATH ".Forwarder", sizeof(Forwarder), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, forwarder_slots};

bool bind_floors(vk::Module& m) {
  return m.set("Floor", vk::steal(PyType_FromSpec(&floor_spec))) &&
         m.set("Forwarder", vk::steal(PyType_FromSpec(&forwarder_spec)));
}

// VELKOR_FRAMETEST_INIT=raise|silent makes the body fail (once per process
// when the variable is unset in between).
bool init_fault() {
  const char* mode = std::getenv("VELKOR_FRAMETEST_INIT");
  if (!mode) return true;
  if (!std::strcmp(mode, "raise")) {
    PyErr_SetString(PyExc_LookupError, "init failed on purpose");
    return vk::fail();  // the failing statement of the body
  }
  return false;  // fails without an exception
}

// --- guarded attribute caches: one cache per probe, as a module's read site has

vk::Name probe_{"probe"};
vk::ClassAttr probe_class_attr{probe_};
vk::InstanceAttr probe_instance_attr{probe_};
vk::SuperAttr probe_super_attr{probe_};
vk::EnumValue probe_enum_value;

vk::Result cached_class_probe(Function&, Args a) { return probe_class_attr.read(a[0]); }
vk::Result cached_instance_probe(Function&, Args a) { return probe_instance_attr.read(a[0]); }
vk::Result cached_enum_value(Function&, Args a) { return probe_enum_value.read(a[0]); }
// What super(cls, obj).probe finds before binding, or None when the cache
// leaves it to a real super object.
vk::Result cached_super_probe(Function&, Args a) {
  Owned found = probe_super_attr.read(a[0], a[1]);
  if (PyErr_Occurred()) return vk::fail();
  return found ? std::move(found) : vk::ref(Py_None);
}

vk::Def cached_class_probe_def{
    "cached_class_probe", "cached_class_probe", {vk::param("cls")}, nullptr, nullptr,
    cached_class_probe};
vk::Def cached_instance_probe_def{
    "cached_instance_probe", "cached_instance_probe", {vk::param("obj")}, nullptr, nullptr,
    cached_instance_probe};
vk::Def cached_enum_value_def{
    "cached_enum_value", "cached_enum_value", {vk::param("member")}, nullptr, nullptr,
    cached_enum_value};
vk::Def cached_super_probe_def{"cached_super_probe",
                               "cached_super_probe",
                               {vk::param("cls"), vk::param("obj")},
                               nullptr,
                               nullptr,
                               cached_super_probe};

// The designs the per-thread caches were chosen over, next to the one taken,
// for bench/scaling.py: each probe reads cls.probe through its design and
// returns None, so that no reference to the shared value is taken but the
// one the design itself takes.
//   held_class_probe     this thread's cache, value held without a reference
//   counted_class_probe  this thread's cache, value taken with a reference:
//                        an atomic add on the value's shared count per read
//   locked_class_probe   one cache for all threads, read and filled under
//                        the class's lock (critical section)
vk::ClassAttr probe_held_attr{probe_};
vk::ClassAttr probe_counted_attr{probe_};

struct SharedProbe {
  unsigned int tag;
  PyObject* value;  // a reference of its own; one class at a time, replaced under its lock
} shared_probe;

vk::Result held_class_probe(Function&, Args a) {
  vk::Held held = probe_held_attr.hold(a[0]);
  if (!held) return vk::fail();
  return vk::ref(Py_None);
}

vk::Result counted_class_probe(Function&, Args a) {
  if (!probe_counted_attr.read(a[0])) return vk::fail();
  return vk::ref(Py_None);
}

vk::Result locked_class_probe(Function&, Args a) {
  if (!PyType_Check(a[0])) {
    PyErr_SetString(PyExc_TypeError, "locked_class_probe() needs a class");
    return vk::fail();
  }
  PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(a[0]);
  bool found = true;
  {
    vk::compat::CriticalSection locked(a[0]);
    const unsigned int tag = vk::compat::type_version(cls);
    if (!tag || tag != shared_probe.tag) {
      PyObject* value = PyObject_GetAttr(a[0], probe_);
      found = value != nullptr;
      if (found) {
        Py_XSETREF(shared_probe.value, value);
        shared_probe.tag = tag;
      }
    }
  }
  if (!found) return vk::fail();
  return vk::ref(Py_None);
}

vk::Def held_class_probe_def{
    "held_class_probe", "held_class_probe", {vk::param("cls")}, nullptr, nullptr, held_class_probe};
vk::Def counted_class_probe_def{
    "counted_class_probe", "counted_class_probe", {vk::param("cls")}, nullptr, nullptr,
    counted_class_probe};
vk::Def locked_class_probe_def{
    "locked_class_probe", "locked_class_probe", {vk::param("cls")}, nullptr, nullptr,
    locked_class_probe};

bool def_attr_cache_probes(vk::Module& m) {
  for (vk::Def* def : {&cached_class_probe_def, &cached_instance_probe_def, &cached_enum_value_def,
                       &cached_super_probe_def, &held_class_probe_def, &counted_class_probe_def,
                       &locked_class_probe_def})
    if (!m.def(*def)) return false;
  return true;
}

// --- end of the guarded attribute caches

bool module_body(vk::Module& m) {
  if (!m.bind(from_typing)) return vk::fail();
  if (!m.set("target", vk::steal(PyUnicode_FromString("initial")))) return vk::fail();
  if (!init_fault()) return false;
  for (vk::Def* def : {&echo_def,
                       &echo_str_def,
                       &noargs_def,
                       &defaults_def,
                       &with_kwargs_def,
                       &containers_def,
                       &returns_str_def,
                       &returns_dict_def,
                       &returns_tuple_def,
                       &returns_int_def,
                       &to_int_def,
                       &read_target_def,
                       &hold_target_def,
                       &read_held_target_def,
                       &hold_held_target_def,
                       &read_len_def,
                       &captured_repr_def,
                       &run_import_def,
                       &call_it_def,
                       &raise_def,
                       &make_adder_def,
                       &build_probe_def,
                       &lengths_def,
                       &passthrough_def,
                       &passthrough_dict_def,
                       &forward_def})
    if (!m.def(*def)) return vk::fail();
  if (!m.def(box, vk::steal(PyTuple_New(0)))) return vk::fail();
  if (!m.def(base, vk::steal(PyTuple_New(0)))) return vk::fail();
  PyObject* base_cls = PyDict_GetItemString(m.dict(), "Base");
  if (!m.def(child, vk::steal(PyTuple_Pack(1, base_cls)))) return vk::fail();
  if (!bind_builtins(m)) return vk::fail();
  if (!def_attr_cache_probes(m)) return vk::fail();
  if (!bind_floors(m)) return vk::fail();
  return true;
}

}  // namespace

VELKOR_MODULE(VELKOR_TEST_MODULE_NAME, TEST_MODULE_PATH, module_body)
