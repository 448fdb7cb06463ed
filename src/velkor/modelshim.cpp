// velkor.modelshim: dumps, validates and inspects pydantic models the same way
// under pydantic 1 and pydantic 2. PYDANTIC_V2, decided once at import from
// the installed version, picks the interface; every function reads it afresh
// at each call, so rebinding it takes effect at once.
#include "frame/context.hpp"
#include "frame/frame.hpp"

namespace {

using vk::Args;
using vk::Function;
using vk::Owned;

// import types
vk::Import import_types{"types"};
// from pathlib import Path
vk::ImportFrom from_pathlib{"pathlib", {"Path"}};
// from typing import Any, Dict, Tuple, Type, Union
vk::ImportFrom from_typing{"typing", {"Any", "Dict", "Tuple", "Type", "Union"}};
// import pydantic
vk::Import import_pydantic{"pydantic"};
// from packaging.version import Version
vk::ImportFrom from_packaging_version{"packaging.version", {"Version"}};
// import json (inside model_validate_file)
vk::Import import_json{"json"};

// Globals are looked up by name when read, so the binding in module_body must come before the
// first read. installed_is_v2 needs Version and pydantic, and native_function_types needs types
// and _noop.
vk::Global PYDANTIC_V2_{"PYDANTIC_V2"};
vk::Global Version_{"Version"};
vk::Global pydantic_{"pydantic"};
vk::Global types_{"types"};
vk::Global noop_{"_noop"};
vk::Builtin open_{"open"};

vk::Name version_{"__version__"};
vk::Name FunctionType_{"FunctionType"};
// From here to model_validate_json_/parse_raw_ the names come in pairs, pydantic 2 first and its
// pydantic 1 counterpart second; model_fields_ and fields_ form the last pair. parse_file_ has no
// partner, because the pydantic 2 branch of model_validate_file is built from load_ and
// model_validate_.
vk::Name model_dump_{"model_dump"};
vk::Name dict_{"dict"};
vk::Name model_dump_json_{"model_dump_json"};
vk::Name json_{"json"};
vk::Name model_validate_{"model_validate"};
vk::Name parse_obj_{"parse_obj"};
vk::Name model_validate_json_{"model_validate_json"};
vk::Name parse_raw_{"parse_raw"};
vk::Name parse_file_{"parse_file"};
vk::Name load_{"load"};
vk::Name model_fields_{"model_fields"};
vk::Name fields_{"__fields__"};

// The keyword part of open(file_path, encoding="utf-8").
class Utf8Encoding final : public vk::Constant {
 public:
  // Each pointer is tested before it is filled, so a repeated call keeps what exists and creates
  // only what is still null. The parentheses in "(s)" matter: they build the tuple ("encoding",)
  // that vectorcall needs, where a plain "s" would give a bare string.
  bool create() override {
    if (!kwnames_ && !(kwnames_ = Py_BuildValue("(s)", "encoding"))) return false;
    if (!value_ && !(value_ = PyUnicode_InternFromString("utf-8"))) return false;
    return true;
  }
  // Both accessors lend the pointer without a new reference, and give null until create() has
  // succeeded.
  PyObject* kwnames() const { return kwnames_; }
  PyObject* value() const { return value_; }

 private:
  PyObject* kwnames_ = nullptr;
  PyObject* value_ = nullptr;
};
Utf8Encoding utf8_encoding;

// def _noop() -> None: pass
vk::Result noop(Function&, Args) { return vk::ref(Py_None); }
// native_function_types reads this function back to learn which type a vk::Def produces.
vk::Def noop_def{"_noop", "_noop", {}, "None", nullptr, noop};

// def model_dump(instance: Any, **kwargs: Any) -> Dict[str, Any]
vk::Result model_dump(Function&, Args a) {
  const int v2 = PYDANTIC_V2_.truth();
  // The error test has to come before the choice of name: a negative result counts as true in the
  // conditional below and would pick the pydantic 2 method with an exception pending.
  if (v2 < 0) return vk::fail();
  // The keywords start at parameter 1, after the instance. They are passed on untranslated:
  // model_dump(m, exclude_none=True) becomes m.dict(exclude_none=True) or
  // m.model_dump(exclude_none=True), and an option that one version lacks is left for that method
  // to deal with.
  Owned dumped = vk::call_method_kw(a[0], v2 ? model_dump_ : dict_, a.keywords(1));
  if (!dumped) return vk::fail();
  return dumped;
}
// The same, with the caller's vector handed on as it came (vk::Def::Forward).
vk::Result model_dump_fast(Function&, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const int v2 = PYDANTIC_V2_.truth();
  if (v2 < 0) return vk::fail();
  // args[0] is the instance, which is also where a vector method call expects its receiver, so
  // nothing has to be moved or repacked.
  Owned dumped = vk::call_method_vector(v2 ? model_dump_ : dict_, args, nargsf, kwnames);
  if (!dumped) return vk::fail();
  return dumped;
}
// The two bodies serve the same Python function, so a change to one has to be made in the other as
// well.
vk::Def model_dump_def{"model_dump",
                       "model_dump",
                       {vk::param("instance", "Any"), vk::kwargs_passthrough("kwargs", "Any")},
                       "Dict[str, Any]",
                       "v1: .dict() / v2: .model_dump()",
                       model_dump,
                       model_dump_fast};

// def model_dump_json(instance: Any, **kwargs: Any) -> str
vk::Result model_dump_json(Function&, Args a) {
  const int v2 = PYDANTIC_V2_.truth();
  if (v2 < 0) return vk::fail();
  // json_ is the name of pydantic 1's .json() method here, not the json module.
  Owned text = vk::call_method_kw(a[0], v2 ? model_dump_json_ : json_, a.keywords(1));
  if (!text) return vk::fail();
  return text;
}
vk::Result model_dump_json_fast(Function&, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
  const int v2 = PYDANTIC_V2_.truth();
  if (v2 < 0) return vk::fail();
  Owned text = vk::call_method_vector(v2 ? model_dump_json_ : json_, args, nargsf, kwnames);
  if (!text) return vk::fail();
  return text;
}
vk::Def model_dump_json_def{"model_dump_json",
                            "model_dump_json",
                            {vk::param("instance", "Any"), vk::kwargs_passthrough("kwargs", "Any")},
                            "str",
                            "v1: .json() / v2: .model_dump_json()",
                            model_dump_json,
                            model_dump_json_fast};

// def model_validate(cls: Type[Any], data: Any) -> Any
vk::Result model_validate(Function&, Args a) {
  const int v2 = PYDANTIC_V2_.truth();
  if (v2 < 0) return vk::fail();
  // Only the data is passed on, so the options that model_validate accepts beyond it cannot be
  // given through this function.
  Owned model = vk::call_method(a[0], v2 ? model_validate_ : parse_obj_, a[1]);
  if (!model) return vk::fail();
  return model;
}
vk::Def model_validate_def{"model_validate",
                           "model_validate",
                           {vk::param("cls", "Type[Any]"), vk::param("data", "Any")},
                           "Any",
                           "v1: .parse_obj() / v2: .model_validate()",
                           model_validate};

// def model_validate_json(cls: Type[Any], raw_data: Union[str, bytes]) -> Any
vk::Result model_validate_json(Function&, Args a) {
  const int v2 = PYDANTIC_V2_.truth();
  if (v2 < 0) return vk::fail();
  Owned model = vk::call_method(a[0], v2 ? model_validate_json_ : parse_raw_, a[1]);
  if (!model) return vk::fail();
  return model;
}
vk::Def model_validate_json_def{
    "model_validate_json",
    "model_validate_json",
    {vk::param("cls", "Type[Any]"), vk::param("raw_data", "Union[str, bytes]")},
    "Any",
    "v1: .parse_raw() / v2: .model_validate_json()",
    model_validate_json};

// def model_validate_file(cls: Type[Any], file_path: Union[str, Path]) -> Any
vk::Result model_validate_file(Function&, Args a) {
  PyObject* cls = a[0];
  PyObject* file_path = a[1];
  const int v2 = PYDANTIC_V2_.truth();
  if (v2 < 0) return vk::fail();
  // pydantic 1 reads and parses the file itself, so this branch returns before json or open is
  // touched.
  if (!v2) {
    Owned parsed = vk::call_method(cls, parse_file_, file_path);
    if (!parsed) return vk::fail();
    return parsed;
  }
  Owned json = import_json.run();
  if (!json) return vk::fail();
  // open(file_path, encoding="utf-8"), through the builtin captured at
  // initialisation. JSON files are UTF-8 (pydantic 1's parse_file decodes
  // them so too), whatever the locale's default encoding.
  PyObject* argv[] = {nullptr, file_path, utf8_encoding.value()};
  // One positional argument is counted, file_path; the value after it pairs with the single entry
  // of kwnames. The offset flag lets the callee borrow the slot before the arguments for the
  // duration of the call, which is why argv starts with a spare null and argv + 1 is passed.
  Owned file = vk::steal(PyObject_Vectorcall(
      open_.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, utf8_encoding.kwnames()));
  if (!file) return vk::fail();
  // with open(...) as f:
  vk::With with;
  // If __enter__ fails, the function leaves without calling __exit__, as a Python with statement
  // does.
  Owned f = with.enter(file);
  if (!f) return vk::fail();
  // The body of the with statement is a lambda so that a failure in it returns to this function,
  // not out of it. A direct return would bypass exit_raised below.
  auto block = [&]() -> Owned {
    Owned data = vk::call_method(json, load_, f.get());
    if (!data) return vk::fail();
    // This validates the parsed Python object, not JSON text, so pydantic's rules for Python input
    // apply. The pydantic 2 name is used without a choice because the other version has already
    // returned.
    Owned validated = vk::call_method(cls, model_validate_, data.get());
    if (!validated) return vk::fail();
    return validated;
  };
  Owned model = block();
  if (!model) {
    if (!with.exit_raised()) return vk::Failure{};  // keeps the failing statement's line
    return vk::ref(Py_None);  // __exit__ swallowed the error: the function ends there
  }
  // __exit__ can fail even after a successful body; the validated model is then dropped and the
  // error goes to the caller.
  if (!with.exit()) return vk::Failure{};
  return model;
}
vk::Def model_validate_file_def{
    "model_validate_file",
    "model_validate_file",
    {vk::param("cls", "Type[Any]"), vk::param("file_path", "Union[str, Path]")},
    "Any",
    "v1: .parse_file() / v2: json.load + model_validate",
    model_validate_file};

// def get_model_fields(model_cls: Any) -> Dict[str, Any]
vk::Result get_model_fields(Function&, Args a) {
  const int v2 = PYDANTIC_V2_.truth();
  if (v2 < 0) return vk::fail();
  // The attribute is returned as found, without a copy. Its keys are field names under both
  // versions, but the values differ: ModelField objects in pydantic 1, FieldInfo objects in
  // pydantic 2.
  Owned fields = vk::getattr(a[0], v2 ? model_fields_ : fields_);
  if (!fields) return vk::fail();
  return fields;
}
vk::Def get_model_fields_def{"get_model_fields",
                             "get_model_fields",
                             {vk::param("model_cls", "Any")},
                             "Dict[str, Any]",
                             "v1: __fields__ / v2: model_fields",
                             get_model_fields};

// PYDANTIC_V2 = Version(pydantic.__version__) >= Version("2.0.0")
Owned installed_is_v2() {
  Owned version = Version_.read();
  if (!version) return vk::fail();
  Owned package = pydantic_.read();
  if (!package) return vk::fail();
  Owned text = vk::getattr(package, version_);
  if (!text) return vk::fail();
  Owned installed = vk::call(version.get(), text.get());
  if (!installed) return vk::fail();
  // The Python expression names Version twice, so it is looked up twice, the second time after the
  // first call has run.
  Owned version_again = Version_.read();
  if (!version_again) return vk::fail();
  Owned first_v2_text = vk::steal(PyUnicode_FromString("2.0.0"));
  if (!first_v2_text) return vk::fail();
  Owned first_v2 = vk::call(version_again.get(), first_v2_text.get());
  if (!first_v2) return vk::fail();
  // Version objects compare by release, not by text: "1.10.13" gives False and "2.0.0" True, while
  // a pre-release such as "2.0b3" sorts before 2.0.0 and gives False.
  Owned flag = vk::steal(PyObject_RichCompare(installed, first_v2, Py_GE));
  if (!flag) return vk::fail();
  return flag;
}

// NATIVE_FUNCTION_TYPES = () if isinstance(_noop, types.FunctionType) else (type(_noop),)
Owned native_function_types() {
  Owned noop_function = noop_.read();
  if (!noop_function) return vk::fail();
  Owned types = types_.read();
  if (!types) return vk::fail();
  Owned function_type = vk::getattr(types, FunctionType_);
  if (!function_type) return vk::fail();
  // The answer has three values: negative for an error, 0 for another type, 1 for a plain Python
  // function. The result is a tuple in both good cases, and isinstance accepts an empty one,
  // matching nothing.
  const int is_function = PyObject_IsInstance(noop_function, function_type);
  if (is_function < 0) return vk::fail();
  if (is_function) return vk::steal(PyTuple_New(0));
  return vk::steal(PyTuple_Pack(1, Py_TYPE(noop_function.get())));
}

bool module_body(vk::Module& m) {
  if (!m.bind(import_types)) return vk::fail();
  if (!m.bind(from_pathlib)) return vk::fail();
  if (!m.bind(from_typing)) return vk::fail();
  if (!m.bind(import_pydantic)) return vk::fail();
  if (!m.bind(from_packaging_version)) return vk::fail();
  // The helper has already called vk::fail() at the statement that failed, so a bare Failure keeps
  // that line; the same holds for NATIVE_FUNCTION_TYPES below.
  if (!m.set("PYDANTIC_V2", installed_is_v2())) return vk::Failure{};
  // _noop must be defined before the next statement, which reads it as a global.
  if (!m.def(noop_def)) return vk::fail();
  if (!m.set("NATIVE_FUNCTION_TYPES", native_function_types())) return vk::Failure{};
  for (const vk::Def* def :
       {&model_dump_def, &model_dump_json_def, &model_validate_def, &model_validate_json_def,
        &model_validate_file_def, &get_model_fields_def})
    if (!m.def(*def)) return vk::fail();
  return true;
}

}  // namespace

VELKOR_MODULE(modelshim, "velkor.modelshim", module_body)
