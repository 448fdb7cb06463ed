// velkor.model_registry.methods.frameworks.mlflow: models logged with MLflow,
// told apart by their flavours, sized in storage, loaded lazily through their
// flavour module and run on input samples per method.
//
// Functions appear in the order the module body defines them; the body (the
// imports, the definitions and the framework table) is at the end.
#include <utility>

#include "frame/frame.hpp"

namespace {

using vk::Args;
using vk::Function;
using vk::Owned;
using vk::ref;
using vk::steal;

// from pathlib import Path
vk::ImportFrom from_pathlib{"pathlib", {"Path"}};
// from typing import Any, Callable, Dict, Final, Optional, Tuple, Union
vk::ImportFrom from_typing{"typing",
                           {"Any", "Callable", "Dict", "Final", "Optional", "Tuple", "Union"}};
// from urllib.parse import urlparse
vk::ImportFrom from_urllib_parse{"urllib.parse", {"urlparse"}};
// import boto3
vk::Import import_boto3{"boto3"};
// import mlflow
vk::Import import_mlflow{"mlflow"};
// from mlflow.pyfunc import PyFuncModel
vk::ImportFrom from_mlflow_pyfunc{"mlflow.pyfunc", {"PyFuncModel"}};
// import numpy as np
vk::Import import_numpy{"numpy"};
// import pandas as pd
vk::Import import_pandas{"pandas"};
// from mlflow.models.model import ModelInfo
vk::ImportFrom from_mlflow_model{"mlflow.models.model", {"ModelInfo"}};
// from velkor.model_registry.methods.common import ...
vk::ImportFrom from_methods_common{
    "velkor.model_registry.methods.common",
    {"ModelInputsSample", "ModelOutputsSample", "is_supported_primitive_class"}};
// from velkor.model_registry.values import ModelFramework
vk::ImportFrom from_values{"velkor.model_registry.values", {"ModelFramework"}};
// from velkor.settings import MLFlowModelRegistryData, settings
vk::ImportFrom from_settings{"velkor.settings", {"MLFlowModelRegistryData", "settings"}};
// from ..frameworks.common import has_method_names
vk::ImportFrom from_frameworks_common{"frameworks.common", {"has_method_names"}, 2};

// Imported inside functions at call time.
vk::Import import_importlib{"importlib"};
// Kept out of module_body, so that this module can be imported where onnxruntime is not installed.
// evaluate_onnx_model runs both imports on each call.
vk::ImportFrom from_onnxruntime_backend{"onnxruntime", {"backend"}};
vk::ImportFrom from_onnxruntime_get_device{"onnxruntime", {"get_device"}};
// Run by evaluate_pytorch_model at call time, so the other frameworks work without torch.
vk::Import import_torch{"torch"};
// Run by served_size when an artifact URI has the "mlflow-artifacts" scheme.
vk::ImportFrom from_mlflow_artifacts{"mlflow.artifacts", {"list_artifacts"}};

vk::Builtin sum_{"sum"};

// These stand for module globals and are read at the point of use, so a function sees the value a
// name has at that moment. A name must be bound before the first read, not before the function is
// defined.
vk::Global ModelFramework_{"ModelFramework"};
// Set last in module_body. The functions that read it are defined earlier, which works because
// they look it up when they are called.
vk::Global EVALUATION_FUNC_MAP_{"EVALUATION_FUNC_MAP"};
vk::Global extract_framework_type_from_{"extract_framework_type_from"};
vk::Global has_method_names_{"has_method_names"};
vk::Global is_supported_primitive_class_{"is_supported_primitive_class"};
vk::Global np_{"np"};
vk::Global pd_{"pd"};
vk::Global Path_{"Path"};
vk::Global urlparse_{"urlparse"};
vk::Global boto3_{"boto3"};
vk::Global settings_{"settings"};
vk::Global MLFlowModelRegistryData_{"MLFlowModelRegistryData"};
vk::Global resolve_model_artifact_uri_{"_resolve_model_artifact_uri"};
vk::Global make_loader_{"_make_loader"};
// The evaluators are reached through these globals when the table is built, so their definitions
// must run before build_evaluation_func_map().
vk::Global evaluate_onnx_model_{"_evaluate_onnx_model"};
vk::Global evaluate_pytorch_model_{"_evaluate_pytorch_model"};
vk::Global evaluate_pyfunc_model_{"_evaluate_pyfunc_model"};
vk::Global evaluate_basis_model_{"_evaluate_basis_model"};
vk::Global evaluate_tensorflow_model_{"_evaluate_tensorflow_model"};

// Python strings used below as attribute names, dictionary keys, keyword names and plain text
// operands.
vk::Name flavors_{"flavors"};
vk::Name artifact_path_{"artifact_path"};
vk::Name info_{"info"};
vk::Name artifact_uri_{"artifact_uri"};
vk::Name startswith_{"startswith"};
vk::Name import_module_{"import_module"};
vk::Name load_model_{"load_model"};
vk::Name model_uri_{"model_uri"};
vk::Name keys_{"keys"};
vk::Name items_{"items"};
vk::Name array_{"array"};
vk::Name pyfunc_{"pyfunc"};
vk::Name scheme_sep_{"://"};
vk::Name slash_{"/"};
vk::Name mlflow_dot_{"mlflow."};
vk::Name empty_{""};
// evaluators
vk::Name unwrap_python_model_{"unwrap_python_model"};
vk::Name DataFrame_{"DataFrame"};
vk::Name copy_{"copy"};
vk::Name prepare_{"prepare"};
vk::Name forward_{"forward"};
vk::Name from_numpy_{"from_numpy"};
vk::Name detach_{"detach"};
vk::Name numpy_{"numpy"};
// artifact size
vk::Name model_registry_{"model_registry"};
vk::Name data_{"data"};
vk::Name scheme_{"scheme"};
vk::Name netloc_{"netloc"};
vk::Name path_{"path"};
vk::Name s3_{"s3"};
vk::Name file_{"file"};
vk::Name mlflow_artifacts_{"mlflow-artifacts"};
vk::Name is_dir_{"is_dir"};
vk::Name file_size_{"file_size"};
vk::Name rpartition_{"rpartition"};
vk::Name client_{"client"};
vk::Name endpoint_url_{"endpoint_url"};
vk::Name aws_access_key_id_{"aws_access_key_id"};
vk::Name aws_secret_access_key_{"aws_secret_access_key"};
vk::Name storage_url_{"storage_url"};
vk::Name access_key_id_{"access_key_id"};
vk::Name secret_access_key_{"secret_access_key"};
vk::Name list_objects_v2_{"list_objects_v2"};
vk::Name Bucket_{"Bucket"};
vk::Name Prefix_{"Prefix"};
vk::Name ContinuationToken_{"ContinuationToken"};
vk::Name Contents_{"Contents"};
vk::Name Size_{"Size"};
vk::Name IsTruncated_{"IsTruncated"};
vk::Name NextContinuationToken_{"NextContinuationToken"};
vk::Name get_{"get"};
vk::Name endswith_{"endswith"};
vk::Name glob_{"glob"};
vk::Name every_entry_{"**/*"};
vk::Name is_file_{"is_file"};
vk::Name stat_{"stat"};
vk::Name st_size_{"st_size"};

// a == b, tested for truth: 1, 0, or -1 with an exception set.
int equals(PyObject* a, PyObject* b) {
  // A rich comparison may return any object, not just a bool, so its result still needs a truth
  // test, and either step can raise.
  Owned result = steal(PyObject_RichCompare(a, b, Py_EQ));
  return result ? PyObject_IsTrue(result) : -1;
}

// `a, b, ... = value` into out[0..n): the interpreter's unpacking, messages
// included. False with an exception set.
bool unpack(PyObject* value, Owned* out, Py_ssize_t n) {
  // An exact tuple of the right size cannot change, so its items are taken without a lock or an
  // iterator. ref() gives each slot its own reference.
  if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == n) {
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = ref(PyTuple_GET_ITEM(value, i));
    return true;
  }
  if (PyList_CheckExact(value)) {
    // Records whether the list had the right size while it was locked. A wrong size is left to the
    // iterator path, which words the error.
    bool taken = false;
    {
      vk::compat::CriticalSection locked(value);  // another thread may change the list meanwhile
      // The size is checked inside the lock together with the copying; checked earlier, the list
      // could shrink before the last item is read.
      if (PyList_GET_SIZE(value) == n) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = ref(PyList_GET_ITEM(value, i));
        taken = true;
      }
    }
    if (taken) return true;
  }
  // The general path: other iterables, tuple and list subclasses, and exact tuples or lists of the
  // wrong size.
  Owned it = steal(PyObject_GetIter(value));
  if (!it) {
    // The message is replaced only when the type is truly not iterable. A TypeError raised inside
    // an object's own __iter__ passes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter &&
        !PySequence_Check(value))
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(value)->tp_name);
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = steal(PyIter_Next(it));
    // PyIter_Next returns null both at the end and on an error, so the pending exception tells
    // them apart. With n = 2 and a single item, the second pass reports "expected 2, got 1".
    if (!out[i]) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
      return false;
    }
  }
  // One more item is asked for to detect a surplus. By now out[0..n) is filled, so a caller must
  // go by the return value and not by the slots.
  Owned extra = steal(PyIter_Next(it));
  if (!extra) return !PyErr_Occurred();
  // These exact types know their length, so the message can give it: a four-item tuple with n = 3
  // says "expected 3, got 4". For other iterables the total is unknown without consuming them, so
  // it is left out.
  if (PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value))
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd, got %zd)", n,
                 PyObject_Size(value));
  else
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
  return false;
}

// ---------------------------------------------------------------- loaders

// def loader(uri: str) -> Any:
//     import importlib
//     return importlib.import_module("mlflow." + framework).load_model(uri)
vk::Result loader(Function& fn, Args a) {
  // The import runs on each call; after the first it is a lookup in Python's module cache.
  Owned importlib = import_importlib.run();
  if (!importlib) return vk::fail();
  // Closure item 0 is the framework name stored by make_loader, so "sklearn" gives
  // "mlflow.sklearn".
  Owned module_name = steal(PyUnicode_Concat(mlflow_dot_, fn.closure_item(0)));
  if (!module_name) return vk::fail();
  // import_module returns the submodule itself, not the top package mlflow, so load_model can be
  // called on it directly. This is where the framework's own library gets imported.
  Owned flavour = vk::call_method(importlib, import_module_, module_name.get());
  if (!flavour) return vk::fail();
  Owned model = vk::call_method(flavour, load_model_, a[0]);
  if (!model) return vk::fail();
  return model;
}
// One definition shared by all loaders. The qualified name is the one Python gives a function
// nested in _make_loader, and what differs between loaders is the closure.
vk::Def loader_def{
    "loader", "_make_loader.<locals>.loader", {vk::param("uri", "str")}, "Any", nullptr, loader};

// def _make_loader(framework: str) -> Callable[..., Any]
vk::Result make_loader(Function&, Args a) {
  // The one-item tuple holds its own reference to the framework name, so the name lives as long as
  // the loader does.
  Owned closure = steal(PyTuple_Pack(1, a[0]));
  if (!closure) return vk::fail();
  // Nothing is imported here. Building the whole table therefore loads no flavour module; that
  // waits until a loader is called.
  return vk::make_function(loader_def, closure);
}
vk::Def make_loader_def{
    "_make_loader",
    "_make_loader",
    {vk::param("framework", "str")},
    "Callable[..., Any]",
    "Lazily import ``mlflow.<framework>`` and call ``load_model``.\n"
    "\n"
    "    mlflow 3.x 의 lazy loading 은 모듈 수준 dict literal 이 평가될 때 속성을 resolve 하므로,\n"
    "    이 모듈을 로드하는 것만으로 ``mlflow.tensorflow`` 등의 import 가 강제된다.\n"
    "    callable 로 감싸서 import 를 호출 시점까지 지연시킨다.\n"
    "    ",
    make_loader};

// ---------------------------------------------------------------- artifact URI

// Whether a str starts with a URI scheme and ":/": a letter, then letters,
// digits, "+", "-" or ".".
bool starts_with_uri_scheme(PyObject* text) {
  // "mlflow-artifacts:/1/m" passes: letters and "-" up to the colon, then "/". "C:\m" fails on the
  // character after the colon, and "a/b:/c" fails at its first "/".
  const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
  // Setting bit 0x20 folds A-Z onto a-z, so one range test covers both cases. No other character
  // lands in the range: "@" becomes 0x60 and "[" becomes 0x7B, just outside it.
  const auto ascii_letter = [](Py_UCS4 c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  // The empty text is refused before character 0 is read.
  if (size == 0 || !ascii_letter(PyUnicode_READ_CHAR(text, 0))) return false;
  // The bound i + 1 < size keeps the look at the next character inside the string, so a colon at
  // the very end never counts.
  for (Py_ssize_t i = 1; i + 1 < size; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
    // The first colon decides, whatever follows later in the text.
    if (c == ':') return PyUnicode_READ_CHAR(text, i + 1) == '/';
    if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

// def _resolve_model_artifact_uri(run: 'mlflow.ActiveRun', model_info: ModelInfo) -> str
vk::Result resolve_model_artifact_uri(Function&, Args a) {
  // Read from model_info; the run is consulted further down only if this path turns out to be
  // relative.
  Owned ap = vk::getattr(a[1], artifact_path_);
  if (!ap) return vk::fail();
  // An empty or None path skips the absolute tests and goes on to the joining step.
  const int truthy = PyObject_IsTrue(ap);
  if (truthy < 0) return vk::fail();
  if (truthy) {
    // An MLflow 3.x absolute URI, or an absolute local path.
    int absolute = PySequence_Contains(ap, scheme_sep_);
    if (absolute < 0) return vk::fail();
    if (!absolute) {
      Owned starts = vk::call_method(ap, startswith_, static_cast<PyObject*>(slash_));
      if (!starts) return vk::fail();
      if ((absolute = PyObject_IsTrue(starts)) < 0) return vk::fail();
    }
    // A URI of another form, such as the tracking server's own
    // "mlflow-artifacts:/1/models/m-1/artifacts".
    if (!absolute) absolute = PyUnicode_Check(ap.get()) && starts_with_uri_scheme(ap);
    // An absolute value is returned as it came; putting the run's root in front would make it
    // invalid.
    if (absolute) return ap;
  }
  // MLflow 2.x: a path relative to the run's artifact root.
  Owned info = vk::getattr(a[0], info_);
  if (!info) return vk::fail();
  Owned root = vk::getattr(info, artifact_uri_);
  if (!root) return vk::fail();
  Owned with_slash = steal(PyNumber_Add(root, slash_));
  if (!with_slash) return vk::fail();
  Owned uri = steal(PyNumber_Add(with_slash, ap));
  if (!uri) return vk::fail();
  return uri;
}
vk::Def resolve_model_artifact_uri_def{
    "_resolve_model_artifact_uri",
    "_resolve_model_artifact_uri",
    {vk::param("run", "'mlflow.ActiveRun'"), vk::param("model_info", "ModelInfo")},
    "str",
    "ModelInfo 의 artifact_path 를 mlflow 2.x 와 3.x 에서 모두 유효한 절대 URI 로 정규화한다.\n"
    "\n"
    "    - mlflow 2.x: artifact_path 가 run 기준 상대 경로(예: m)이므로 run 의 artifact_uri 뒤에 "
    "이어 붙인다.\n"
    "    - mlflow 3.x: artifact_path 가 이미 file:// 또는 s3:// 로 시작하는 절대 URI 이다.\n"
    "    ",
    resolve_model_artifact_uri};

// ---------------------------------------------------------------- evaluators

constexpr const char* kSampleAnnotation = "Union[pd.DataFrame, np.ndarray, pd.Series, str, bytes]";

// Runs has_method_names(target, [method_name]); false with an exception set.
bool verify_method_name(PyObject* target, PyObject* method_name) {
  // Used by the evaluators whose table entry is marked lazy, since the object that carries the
  // method exists only once they have built or unwrapped it.
  Owned verify = has_method_names_.read();
  if (!verify) return vk::fail();
  Owned names = steal(PyList_New(1));
  if (!names) return vk::fail();
  // PyList_SET_ITEM takes over a reference, and method_name is borrowed from the caller, so a new
  // reference is made for the list.
  PyList_SET_ITEM(names.get(), 0, Py_NewRef(method_name));
  // The check reports a missing method by raising; its return value is dropped.
  Owned ignored = vk::call(verify, target, names.get());
  return ignored ? true : vk::fail();
}

// The sample as a method receives it: a copy of a DataFrame, anything else as is.
Owned prepared_sample(PyObject* sample) {
  Owned pandas = pd_.read();
  if (!pandas) return vk::fail();
  Owned frame_type = vk::getattr(pandas, DataFrame_);
  if (!frame_type) return vk::fail();
  // The isinstance test accepts subclasses of DataFrame as well, and those are copied too.
  const int is_frame = PyObject_IsInstance(sample, frame_type);
  if (is_frame < 0) return vk::fail();
  // The same object goes on to the method, so a method that changes an array in place changes the
  // caller's sample.
  if (!is_frame) return ref(sample);
  // A model method may add or rewrite columns in place. The copy keeps such changes out of the
  // frame held in inputs_sample.
  Owned copy = vk::call_method(sample, copy_);
  if (!copy) return vk::fail();
  return copy;
}

// def _evaluate_pyfunc_model(model: PyFuncModel, method_name: str, sample) -> ModelOutputsSample
vk::Result evaluate_pyfunc_model(Function&, Args a) {
  // The user's own python model is taken out of MLflow's wrapper, so method_name can name any of
  // its methods and not just the wrapper's predict.
  Owned unwrapped_model = vk::call_method(a[0], unwrap_python_model_);
  if (!unwrapped_model) return vk::fail();
  // The names are checked on the unwrapped model because the loaded wrapper does not have them.
  // This is why the table marks pyfunc as lazy.
  if (!verify_method_name(unwrapped_model, a[1])) return vk::fail();
  Owned method = vk::getattr(unwrapped_model, a[1]);
  if (!method) return vk::fail();
  Owned sample = prepared_sample(a[2]);
  if (!sample) return vk::fail();
  // The context argument of a python model's methods.
  Owned output = vk::call(method, Py_None, sample.get());
  if (!output) return vk::fail();
  return output;
}
vk::Def evaluate_pyfunc_model_def{
    "_evaluate_pyfunc_model",
    "_evaluate_pyfunc_model",
    {vk::param("model", "PyFuncModel"), vk::param("method_name", "str"),
     vk::param("sample", kSampleAnnotation)},
    "ModelOutputsSample",
    nullptr,
    evaluate_pyfunc_model};

// def _evaluate_basis_model(model: Any, method_name: str, sample) -> ModelOutputsSample
vk::Result evaluate_basis_model(Function&, Args a) {
  // No name check is needed here: the frameworks using this evaluator are not lazy, so
  // evaluate_model has checked all names on the loaded model beforehand.
  Owned method = vk::getattr(a[0], a[1]);
  if (!method) return vk::fail();
  // Copied for each call, so two methods run on the same frame both start from unchanged data.
  Owned sample = prepared_sample(a[2]);
  if (!sample) return vk::fail();
  Owned output = vk::call(method, sample.get());
  if (!output) return vk::fail();
  return output;
}
vk::Def evaluate_basis_model_def{"_evaluate_basis_model",
                                 "_evaluate_basis_model",
                                 {vk::param("model", "Any"), vk::param("method_name", "str"),
                                  vk::param("sample", kSampleAnnotation)},
                                 "ModelOutputsSample",
                                 nullptr,
                                 evaluate_basis_model};

// def _evaluate_onnx_model(model: Any, method_name: str, sample) -> ModelOutputsSample
vk::Result evaluate_onnx_model(Function&, Args a) {
  // Both imports come before any work on the model, so a missing onnxruntime shows up at once as
  // an import error.
  Owned backend;
  if (!from_onnxruntime_backend.run(&backend)) return vk::fail();
  Owned get_device;
  if (!from_onnxruntime_get_device.run(&get_device)) return vk::fail();
  // The loaded ONNX model is a plain description of a graph. backend.prepare(model, device) turns
  // it into an object that can run it.
  Owned prepare = vk::getattr(backend, prepare_);
  if (!prepare) return vk::fail();
  // get_device() names the device the installed onnxruntime was built for, and the model is
  // prepared for that one.
  Owned device = vk::call(get_device);
  if (!device) return vk::fail();
  // Prepared anew on each call, so a method with three samples builds the runnable object three
  // times.
  Owned rep = vk::call(prepare, a[0], device.get());
  if (!rep) return vk::fail();
  // The method belongs to the prepared object, not to the loaded model, so the check waits until
  // here and the table marks onnx as lazy.
  if (!verify_method_name(rep, a[1])) return vk::fail();
  Owned method = vk::getattr(rep, a[1]);
  if (!method) return vk::fail();
  // The sample is passed on as it is, without the DataFrame copy that the pyfunc and basis
  // evaluators make.
  Owned output = vk::call(method, a[2]);
  if (!output) return vk::fail();
  return output;
}
vk::Def evaluate_onnx_model_def{"_evaluate_onnx_model",
                                "_evaluate_onnx_model",
                                {vk::param("model", "Any"), vk::param("method_name", "str"),
                                 vk::param("sample", kSampleAnnotation)},
                                "ModelOutputsSample",
                                nullptr,
                                evaluate_onnx_model};

// def _evaluate_pytorch_model(model: Any, method_name: str, sample) -> ModelOutputsSample
vk::Result evaluate_pytorch_model(Function&, Args a) {
  // Imported whatever the method is, so a missing torch fails before the model is touched, even if
  // the method is not forward.
  Owned torch = import_torch.run();
  if (!torch) return vk::fail();
  // Both are str (binding checked method_name), so the comparison cannot fail.
  const bool is_forward = PyUnicode_Compare(a[1], forward_) == 0;
  Owned method = vk::getattr(a[0], a[1]);
  if (!method) return vk::fail();
  // Any method but forward gets the raw sample, and its result goes back unconverted. It has to
  // accept and return plain values by itself.
  if (!is_forward) {
    Owned output = vk::call(method, a[2]);
    if (!output) return vk::fail();
    return output;
  }
  // from_numpy accepts a NumPy array and nothing else, so a DataFrame or str sample for forward
  // raises here. The tensor shares the array's memory.
  Owned tensor = vk::call_method(torch, from_numpy_, a[2]);
  if (!tensor) return vk::fail();
  Owned output_sample = vk::call(method, tensor.get());
  if (!output_sample) return vk::fail();
  // numpy() refuses a tensor that is part of a gradient graph, which the output of forward usually
  // is, so it is detached first.
  Owned detached = vk::call_method(output_sample, detach_);
  if (!detached) return vk::fail();
  // The array is of a kind that checked_output can accept; a tensor is not in the list its message
  // gives.
  Owned array = vk::call_method(detached, numpy_);
  if (!array) return vk::fail();
  return array;
}
vk::Def evaluate_pytorch_model_def{"_evaluate_pytorch_model",
                                   "_evaluate_pytorch_model",
                                   {vk::param("model", "Any"), vk::param("method_name", "str"),
                                    vk::param("sample", kSampleAnnotation)},
                                   "ModelOutputsSample",
                                   nullptr,
                                   evaluate_pytorch_model};

// def _evaluate_tensorflow_model(model: Any, method_name: str, sample) -> ModelOutputsSample
vk::Result evaluate_tensorflow_model(Function&, Args a) {
  // Like the basis evaluator, this relies on the name check that evaluate_model has made on the
  // loaded model.
  Owned method = vk::getattr(a[0], a[1]);
  if (!method) return vk::fail();
  Owned output = vk::call(method, a[2]);
  if (!output) return vk::fail();
  // The result is output[0]: a batch of [[0.1, 0.9]] comes back as [0.1, 0.9], and any later items
  // are dropped.
  Owned zero = steal(PyLong_FromLong(0));
  if (!zero) return vk::fail();
  // This is plain indexing, so an empty output raises an IndexError, and a dictionary would be
  // searched for the key 0.
  Owned first = steal(PyObject_GetItem(output, zero));
  if (!first) return vk::fail();
  return first;
}
vk::Def evaluate_tensorflow_model_def{"_evaluate_tensorflow_model",
                                      "_evaluate_tensorflow_model",
                                      {vk::param("model", "Any"), vk::param("method_name", "str"),
                                       vk::param("sample", kSampleAnnotation)},
                                      "ModelOutputsSample",
                                      nullptr,
                                      evaluate_tensorflow_model};

// ---------------------------------------------------------------- detection

// def extract_framework_type_from(model_info: ModelInfo) -> ModelFramework
vk::Result extract_framework_type_from(Function&, Args a) {
  PyObject* model_info = a[0];
  {
    Owned flavors = vk::getattr(model_info, flavors_);
    if (!flavors) return vk::fail();
    const Py_ssize_t count = PyObject_Length(flavors);
    if (count < 0) return vk::fail();
    // Only the number of flavours is looked at, not which one it is. With no flavours at all the
    // search below finds nothing and ends in the RuntimeError.
    if (count == 1) {
      // A custom python model carries the generic flavour only.
      Owned frameworks = ModelFramework_.read();
      if (!frameworks) return vk::fail();
      Owned pyfunc = vk::getattr(frameworks, pyfunc_);
      if (!pyfunc) return vk::fail();
      return pyfunc;
    }
  }
  // The table's order is the priority order.
  Owned table = EVALUATION_FUNC_MAP_.read();
  if (!table) return vk::fail();
  Owned keys = steal(PyObject_GetIter(table));
  if (!keys) return vk::fail();
  while (Owned key = steal(PyIter_Next(keys))) {
    Owned flavors = vk::getattr(model_info, flavors_);
    if (!flavors) return vk::fail();
    // On a dictionary this is a key lookup, so a member has to hash and compare equal to the
    // flavour's name to be found.
    const int found = PySequence_Contains(flavors, key);
    if (found < 0) return vk::fail();
    // The table's own key is returned, so evaluate_model can use it directly to index the table.
    if (found) return key;
  }
  // The loop also stops when iteration fails, so a pending exception is passed on before "not
  // found" is reported.
  if (PyErr_Occurred()) return vk::fail();
  Owned flavors = vk::getattr(model_info, flavors_);
  if (!flavors) return vk::fail();
  Owned shown = steal(PyObject_Repr(flavors));
  if (!shown) return vk::fail();
  // The message shows the flavours the model has, so that they can be compared with the keys of
  // the table.
  PyErr_Format(PyExc_RuntimeError, "not found framework evaluation class: model_info.flavors=%U",
               shown.get());
  return vk::fail();
}
vk::Def extract_framework_type_from_def{
    "extract_framework_type_from",          "extract_framework_type_from",
    {vk::param("model_info", "ModelInfo")}, "ModelFramework",
    "framework type 을 추출한다.",          extract_framework_type_from};

// ---------------------------------------------------------------- artifact size

// The listing prefix of an object-storage URI's path: the key of an object
// has no leading "/", and the prefix ends in "/" so that a sibling whose name
// merely starts with the same text (".../m2" next to ".../m") stays out.
Owned listing_prefix(PyObject* path) {
  // Example: "/1/r/artifacts/m" loses its leading slash and gains a closing one, giving
  // "1/r/artifacts/m/".
  Owned starts = vk::call_method(path, startswith_, static_cast<PyObject*>(slash_));
  if (!starts) return vk::fail();
  const int rooted = PyObject_IsTrue(starts);
  if (rooted < 0) return vk::fail();
  // One leading slash is dropped, the one that separates the bucket from the key in the URI. A
  // second slash would belong to the key.
  Owned prefix = rooted ? steal(PySequence_GetSlice(path, 1, PY_SSIZE_T_MAX)) : ref(path);
  if (!prefix) return vk::fail();
  const int filled = PyObject_IsTrue(prefix);
  if (filled < 0) return vk::fail();
  // A path of just "/" leaves nothing, which lists the whole bucket. Adding a slash here would
  // match only keys that begin with one.
  if (!filled) return prefix;
  Owned ends = vk::call_method(prefix, endswith_, static_cast<PyObject*>(slash_));
  if (!ends) return vk::fail();
  const int closed = PyObject_IsTrue(ends);
  if (closed < 0) return vk::fail();
  // A prefix that already ends in "/" stays as it is, since a doubled slash would match other
  // keys.
  if (closed) return prefix;
  Owned with_slash = steal(PyNumber_Add(prefix, slash_));
  if (!with_slash) return vk::fail();
  return with_slash;
}

// The sizes of every object under the URI in object storage, page after page.
Owned object_storage_size(PyObject* data, PyObject* url) {
  // The total is a Python int, so it cannot overflow however large the artifacts are.
  Owned total_size = steal(PyLong_FromLong(0));
  if (!total_size) return vk::fail();
  // boto3.client("s3", endpoint_url=..., aws_access_key_id=..., aws_secret_access_key=...)
  Owned boto3 = boto3_.read();
  if (!boto3) return vk::fail();
  Owned make_client = vk::getattr(boto3, client_);
  if (!make_client) return vk::fail();
  Owned client_kwargs = steal(PyDict_New());
  if (!client_kwargs) return vk::fail();
  // Each pair maps a boto3 keyword to the field of the registry data that supplies it. The
  // pointers are borrowed from the static names above.
  const std::pair<PyObject*, PyObject*> settings_fields[] = {
      {endpoint_url_, storage_url_},
      {aws_access_key_id_, access_key_id_},
      {aws_secret_access_key_, secret_access_key_},
  };
  for (const auto& [keyword, field] : settings_fields) {
    Owned value = vk::getattr(data, field);
    if (!value || PyDict_SetItem(client_kwargs, keyword, value) < 0) return vk::fail();
  }
  // PyTuple_Pack is a C variadic function and converts nothing, so the name has to be cast to
  // PyObject* by hand.
  Owned service = steal(PyTuple_Pack(1, static_cast<PyObject*>(s3_)));
  if (!service) return vk::fail();
  Owned client = vk::call_with_kwargs(make_client, service, client_kwargs);
  if (!client) return vk::fail();

  // The bound method is looked up once and called again for each page; it keeps the client alive
  // by itself.
  Owned list_objects = vk::getattr(client, list_objects_v2_);
  if (!list_objects) return vk::fail();
  Owned bucket = vk::getattr(url, netloc_);
  if (!bucket) return vk::fail();
  Owned path = vk::getattr(url, path_);
  if (!path) return vk::fail();
  Owned prefix = listing_prefix(path);
  if (!prefix) return vk::fail();
  // One dictionary serves all pages: Bucket and Prefix stay, and ContinuationToken is added after
  // the first page and overwritten after each later one.
  Owned listing_kwargs = steal(PyDict_New());
  if (!listing_kwargs || PyDict_SetItem(listing_kwargs, Bucket_, bucket) < 0 ||
      PyDict_SetItem(listing_kwargs, Prefix_, prefix) < 0)
    return vk::fail();
  Owned no_args = steal(PyTuple_New(0));
  if (!no_args) return vk::fail();
  // S3 returns at most 1000 objects per request, so 2500 objects take three passes of 1000, 1000
  // and 500. Stopping after one would undercount.
  for (;;) {
    Owned response = vk::call_with_kwargs(list_objects, no_args, listing_kwargs);
    if (!response) return vk::fail();
    // Storage leaves "Contents" out when nothing lies under the prefix.
    Owned contents = steal(PyObject_GetItem(response, Contents_));
    if (!contents) return vk::fail();
    Owned entries = steal(PyObject_GetIter(contents));
    if (!entries) return vk::fail();
    while (Owned entry = steal(PyIter_Next(entries))) {
      Owned size = steal(PyObject_GetItem(entry, Size_));
      if (!size) return vk::fail();
      // The addition gives a new reference, and assigning it to total_size releases the old sum.
      total_size = steal(PyNumber_InPlaceAdd(total_size, size));
      if (!total_size) return vk::fail();
    }
    // Tells a failed iteration from the end of the page, so a partial sum is never returned.
    if (PyErr_Occurred()) return vk::fail();
    // Read with get(), so a response without the key yields None and counts as the last page.
    Owned truncated = vk::call_method(response, get_, static_cast<PyObject*>(IsTruncated_));
    if (!truncated) return vk::fail();
    const int more = PyObject_IsTrue(truncated);
    if (more < 0) return vk::fail();
    if (!more) return total_size;
    // Read by index, not with get(): a page that claims more but has no token raises a KeyError
    // instead of repeating the same request for ever.
    Owned token = steal(PyObject_GetItem(response, NextContinuationToken_));
    if (!token || PyDict_SetItem(listing_kwargs, ContinuationToken_, token) < 0) return vk::fail();
  }
}

// (f.stat().st_size for f in <walk> if f.is_file())
vk::Result next_file_size(PyObject* walk) {
  // One call yields one size. The position is kept in the walk iterator, and the loop skips
  // entries until it meets a file.
  for (;;) {
    Owned f = steal(PyIter_Next(walk));
    // At the end of the walk a Failure is returned with no exception set, which tells exhaustion
    // apart from an error.
    if (!f) return PyErr_Occurred() ? vk::fail() : vk::Failure{};
    Owned is_file = vk::call_method(f, is_file_);
    if (!is_file) return vk::fail();
    const int file = PyObject_IsTrue(is_file);
    if (file < 0) return vk::fail();
    // Folders have sizes of their own on many file systems; counting them would inflate the total.
    if (!file) continue;
    Owned stat = vk::call_method(f, stat_);
    if (!stat) return vk::fail();
    Owned size = vk::getattr(stat, st_size_);
    if (!size) return vk::fail();
    return size;
  }
}
// The qualified name is the one Python would give a generator expression inside
// get_artifact_size_bytes, as seen in tracebacks.
vk::GeneratorDef file_sizes_genexpr{"get_artifact_size_bytes.<locals>.genexpr", next_file_size};

// sum(f.stat().st_size for f in Path(url.path).glob("**/*") if f.is_file())
Owned local_size(PyObject* url) {
  Owned path_type = Path_.read();
  if (!path_type) return vk::fail();
  Owned path = vk::getattr(url, path_);
  if (!path) return vk::fail();
  Owned root = vk::call(path_type, path.get());
  if (!root) return vk::fail();
  // The pattern matches entries at all depths below the root, folders included; next_file_size
  // filters those out.
  Owned glob = vk::call_method(root, glob_, static_cast<PyObject*>(every_entry_));
  if (!glob) return vk::fail();
  // The iterator is taken here and not at the first step, as Python does for the outermost
  // iterable of a generator expression.
  Owned sizes = vk::make_generator(file_sizes_genexpr, steal(PyObject_GetIter(glob)));
  if (!sizes) return vk::fail();
  // sum() drives the generator to its end, and an error in any step comes out of this call. With
  // no files it gives 0.
  Owned total = vk::call(sum_.get(), sizes.get());
  if (!total) return vk::fail();
  return total;
}

// The sizes of every file under an artifact URI that the tracking server
// serves ("mlflow-artifacts:"), which holds the storage's credentials
// itself: MLflow's own listing, a request per folder, with the server
// resolved as MLflow resolves it (the tracking URI).
//   from mlflow.artifacts import list_artifacts
//   total, folders = 0, [uri]
//   while folders:
//       folder = folders.pop()
//       for f in list_artifacts(artifact_uri=folder):
//           if f.is_dir: folders.append(folder + "/" + f.path.rpartition("/")[2])
//           else: total += f.file_size
Owned served_size(PyObject* uri) {
  // Takes the whole URI, not its parsed parts, because list_artifacts expects a URI.
  Owned list_artifacts;
  if (!from_mlflow_artifacts.run(&list_artifacts)) return vk::fail();
  Owned total = steal(PyLong_FromLong(0));
  Owned folders = steal(PyList_New(0));
  Owned no_args = steal(PyTuple_New(0));
  Owned listing_kwargs = steal(PyDict_New());
  // The four objects are created first and checked together here; the first URI is pushed once all
  // of them exist.
  if (!total || !folders || !no_args || !listing_kwargs || PyList_Append(folders, uri) < 0)
    return vk::fail();
  // The list works as a stack of folders still to visit. No recursion is needed, so deep trees
  // cannot exhaust the call stack.
  while (PyList_GET_SIZE(folders.get()) > 0) {
    const Py_ssize_t last = PyList_GET_SIZE(folders.get()) - 1;
    // A reference of its own is taken before the slice is deleted, since the list may hold the
    // last one. The folder is used further down to build its children's URIs.
    Owned folder = ref(PyList_GET_ITEM(folders.get(), last));
    // Replacing the slice with null deletes the last item. The keyword is overwritten on each
    // pass, so list_artifacts sees one folder at a time.
    if (PyList_SetSlice(folders, last, last + 1, nullptr) < 0 ||
        PyDict_SetItem(listing_kwargs, artifact_uri_, folder) < 0)
      return vk::fail();
    Owned listing = vk::call_with_kwargs(list_artifacts, no_args, listing_kwargs);
    if (!listing) return vk::fail();
    Owned entries = steal(PyObject_GetIter(listing));
    if (!entries) return vk::fail();
    while (Owned entry = steal(PyIter_Next(entries))) {
      Owned is_dir = vk::getattr(entry, is_dir_);
      if (!is_dir) return vk::fail();
      const int dir = PyObject_IsTrue(is_dir);
      if (dir < 0) return vk::fail();
      if (dir) {
        Owned path = vk::getattr(entry, path_);
        // Listed paths can include parent folders, so just the last part is kept: "m/code" listed
        // under ".../1/m" becomes ".../1/m/code", not ".../1/m/m/code".
        Owned parts =
            path ? vk::call_method(path, rpartition_, static_cast<PyObject*>(slash_)) : Owned();
        if (!parts) return vk::fail();
        // rpartition always gives three parts. Without a slash, "code" becomes two empty parts and
        // "code", so index 2 is right in both cases.
        Owned name = steal(PySequence_GetItem(parts, 2));
        Owned with_slash = name ? steal(PyNumber_Add(folder, slash_)) : Owned();
        Owned child = with_slash ? steal(PyNumber_Add(with_slash, name)) : Owned();
        // Pushed for a later pass. The append does not disturb the loop, which iterates over the
        // listing and not over this stack.
        if (!child || PyList_Append(folders, child) < 0) return vk::fail();
        continue;
      }
      Owned size = vk::getattr(entry, file_size_);
      if (!size) return vk::fail();
      if (size.get() == Py_None) {
        // Without every file's size the sum would be short.
        Owned path = vk::getattr(entry, path_);
        if (!path) return vk::fail();
        PyErr_Format(PyExc_ValueError, "unknown size of artifact %R under %R", path.get(), uri);
        return vk::fail();
      }
      total = steal(PyNumber_InPlaceAdd(total, size));
      if (!total) return vk::fail();
    }
    // Checked for each folder, before the next one is popped, so that no new request is made with
    // an exception pending.
    if (PyErr_Occurred()) return vk::fail();
  }
  return total;
}

// settings.model_registry
Owned model_registry() {
  // Both the settings object and its field are read on each call, so a changed configuration takes
  // effect without reloading the module.
  Owned configured = settings_.read();
  if (!configured) return vk::fail();
  Owned registry = vk::getattr(configured, model_registry_);
  if (!registry) return vk::fail();
  return registry;
}

// def get_artifact_size_bytes(run: Optional[mlflow.ActiveRun], model_info: ModelInfo) -> int
vk::Result get_artifact_size_bytes(Function&, Args a) {
  PyObject* run = a[0];
  // Checked before the settings, so a call without a run reports that even if no registry is
  // configured either.
  if (run == Py_None) {
    PyErr_SetString(PyExc_ValueError, "not found active run");
    return vk::fail();
  }
  // The registry's settings are read afresh at every call.
  Owned registry = model_registry();
  if (!registry) return vk::fail();
  // A missing registry and a registry without data are both treated as not configured and give the
  // same message.
  bool unconfigured = registry.get() == Py_None;
  if (!unconfigured) {
    // The settings are read again for the data test, as the two halves of a Python "or" would each
    // evaluate settings.model_registry.
    if (!(registry = model_registry())) return vk::fail();
    Owned data = vk::getattr(registry, data_);
    if (!data) return vk::fail();
    unconfigured = data.get() == Py_None;
  }
  if (unconfigured) {
    PyErr_SetString(PyExc_ValueError, "There are no model registry");
    return vk::fail();
  }
  // This third read supplies the data used below, for the type test and for the storage
  // credentials.
  if (!(registry = model_registry())) return vk::fail();
  Owned data = vk::getattr(registry, data_);
  if (!data) return vk::fail();

  // urlparse is looked up before the URI is resolved, in the order Python evaluates
  // urlparse(_resolve_model_artifact_uri(...)).
  Owned parse = urlparse_.read();
  if (!parse) return vk::fail();
  Owned resolve = resolve_model_artifact_uri_.read();
  if (!resolve) return vk::fail();
  // Called through the global, and with the run, because a relative artifact path is joined to the
  // run's root.
  Owned uri = vk::call(resolve, run, a[1]);
  if (!uri) return vk::fail();
  Owned url = vk::call(parse, uri.get());
  if (!url) return vk::fail();

  Owned scheme = vk::getattr(url, scheme_);
  if (!scheme) return vk::fail();
  int matches = equals(scheme, s3_);
  if (matches < 0) return vk::fail();
  // For s3 two things must hold: the scheme, and registry data of the type that carries the
  // credentials. If the type differs, control falls through the other schemes to the final error.
  if (matches) {
    Owned data_type = MLFlowModelRegistryData_.read();
    if (!data_type) return vk::fail();
    if ((matches = PyObject_IsInstance(data, data_type)) < 0) return vk::fail();
    if (matches) {
      Owned total_size = object_storage_size(data, url);
      if (!total_size) return vk::fail();
      return total_size;
    }
  }
  // The scheme is read from the URL again, as each branch of the Python if chain would do.
  if (!(scheme = vk::getattr(url, scheme_))) return vk::fail();
  if ((matches = equals(scheme, file_)) < 0) return vk::fail();
  if (matches) {
    Owned total = local_size(url);
    if (!total) return vk::fail();
    return total;
  }
  if ((matches = equals(scheme, mlflow_artifacts_)) < 0) return vk::fail();
  if (matches) {
    // Passes the resolved URI and not the parsed url, since each folder is listed by its full URI.
    Owned total = served_size(uri);
    if (!total) return vk::fail();
    return total;
  }
  // Reached when no branch matched. The message shows the run's artifact root, which differs from
  // the tested URI if the model's path was absolute.
  Owned info = vk::getattr(run, info_);
  if (!info) return vk::fail();
  Owned root = vk::getattr(info, artifact_uri_);
  if (!root) return vk::fail();
  Owned shown = steal(PyObject_Repr(root));
  if (!shown) return vk::fail();
  PyErr_Format(PyExc_ValueError, "unsupported url schema: run.info.artifact_uri=%U", shown.get());
  return vk::fail();
}
vk::Def get_artifact_size_bytes_def{
    "get_artifact_size_bytes",
    "get_artifact_size_bytes",
    {vk::param("run", "Optional[mlflow.ActiveRun]"), vk::param("model_info", "ModelInfo")},
    "int",
    "calculate artifact byte size.",
    get_artifact_size_bytes};

// ---------------------------------------------------------------- verification

// One output of a model method: a list becomes an array, and the result must
// be of a kind the registry can keep.
Owned checked_output(Owned output) {
  // Takes ownership of the output and gives it back, either unchanged or replaced by an array.
  // Subclasses of list count as lists.
  const int is_list = PyObject_IsInstance(output, reinterpret_cast<PyObject*>(&PyList_Type));
  if (is_list < 0) return vk::fail();
  if (is_list) {
    Owned numpy = np_.read();
    if (!numpy) return vk::fail();
    Owned make_array = vk::getattr(numpy, array_);
    if (!make_array) return vk::fail();
    // A list [1, 2] becomes array([1, 2]). The conversion comes before the check so that list
    // results are judged as arrays.
    output = vk::call(make_array, output.get());
    if (!output) return vk::fail();
  }
  Owned supported = is_supported_primitive_class_.read();
  if (!supported) return vk::fail();
  Owned verdict = vk::call(supported, output.get());
  if (!verdict) return vk::fail();
  const int ok = PyObject_IsTrue(verdict);
  if (ok < 0) return vk::fail();
  if (!ok) {
    Owned type_text = steal(PyObject_Format(reinterpret_cast<PyObject*>(Py_TYPE(output)), empty_));
    if (!type_text) return vk::fail();
    PyErr_Format(PyExc_ValueError,
                 "unsupported outputs_sample: %Usupported type must be in pd.DataFrame, "
                 "np.ndarray, pd.Series, str, bytes",
                 type_text.get());
    return vk::fail();
  }
  return output;
}

// def evaluate_model(model_info: ModelInfo, inputs_sample: ModelInputsSample) -> ModelOutputsSample
vk::Result evaluate_model(Function&, Args a) {
  PyObject* model_info = a[0];
  PyObject* inputs_sample = a[1];

  // Looked up through the global, so the choice of framework follows whatever that name is bound
  // to at the time of the call.
  Owned extract = extract_framework_type_from_.read();
  if (!extract) return vk::fail();
  Owned framework = vk::call(extract, model_info);
  if (!framework) return vk::fail();

  Owned table = EVALUATION_FUNC_MAP_.read();
  if (!table) return vk::fail();
  // A framework found by the search is a key already; the test matters for the pyfunc returned for
  // single-flavour models, which is not looked up in the table.
  const int known = PySequence_Contains(table, framework);
  if (known < 0) return vk::fail();
  if (!known) {
    Owned now = EVALUATION_FUNC_MAP_.read();
    if (!now) return vk::fail();
    Owned keys = vk::call_method(now, keys_);
    if (!keys) return vk::fail();
    Owned keys_text = steal(PyObject_Format(keys, empty_));
    if (!keys_text) return vk::fail();
    PyErr_Format(PyExc_ValueError, "not supported framework(%U)", keys_text.get());
    return vk::fail();
  }
  // Tested before the model is loaded, so wrong input fails without the cost of a download.
  // Subclasses of dict are accepted.
  const int is_dict = PyObject_IsInstance(inputs_sample, reinterpret_cast<PyObject*>(&PyDict_Type));
  if (is_dict < 0) return vk::fail();
  if (!is_dict) {
    PyErr_SetString(PyExc_ValueError, "inputs_sample should be a dictionary");
    return vk::fail();
  }

  // lazy_verifying_method_names, evaluate_fn, load_fn = EVALUATION_FUNC_MAP[framework]
  Owned entries = EVALUATION_FUNC_MAP_.read();
  if (!entries) return vk::fail();
  Owned entry = steal(PyObject_GetItem(entries, framework));
  if (!entry) return vk::fail();
  Owned parts[3];
  // The entry goes through the general unpacking, so an entry with more or fewer than three parts
  // raises a ValueError that gives the expected count.
  if (!unpack(entry, parts, 3)) return vk::fail();
  // Borrowed from parts[1], which stays alive until the function returns, so it remains valid
  // throughout the loops below.
  PyObject* evaluate_fn = parts[1];

  Owned uri = vk::getattr(model_info, model_uri_);
  if (!uri) return vk::fail();
  // Calls the loader made by _make_loader, which imports the flavour's module now and loads the
  // model once for all methods and samples.
  Owned model = vk::call(parts[2].get(), uri.get());
  if (!model) return vk::fail();

  const int lazy = PyObject_IsTrue(parts[0]);
  if (lazy < 0) return vk::fail();
  // Unless the entry is lazy, all requested names are checked on the loaded model at once, so a
  // misspelt second method fails before the first one has run.
  if (!lazy) {
    Owned verify = has_method_names_.read();
    if (!verify) return vk::fail();
    Owned keys = vk::call_method(inputs_sample, keys_);
    if (!keys) return vk::fail();
    // has_method_names gets a real list here, the same type that verify_method_name passes.
    Owned names = steal(PySequence_List(keys));
    if (!names) return vk::fail();
    Owned ignored = vk::call(verify, model.get(), names.get());
    if (!ignored) return vk::fail();
  }

  // The result mirrors the input: {"predict": [x1, x2]} gives {"predict": [y1, y2]}, with methods
  // and samples in the same order.
  Owned outputs_sample = steal(PyDict_New());
  if (!outputs_sample) return vk::fail();
  Owned items = vk::call_method(inputs_sample, items_);
  if (!items) return vk::fail();
  Owned pairs = steal(PyObject_GetIter(items));
  if (!pairs) return vk::fail();
  while (Owned pair = steal(PyIter_Next(pairs))) {
    Owned method[2];  // method_name, input_sample
    // The same helper as above, here with two slots for the key and its samples.
    if (!unpack(pair, method, 2)) return vk::fail();
    // A new list for each method. If the method has no samples, it still appears in the result
    // with an empty list.
    Owned method_sample = steal(PyList_New(0));
    if (!method_sample) return vk::fail();
    Owned samples = steal(PyObject_GetIter(method[1]));
    if (!samples) return vk::fail();
    while (Owned sample = steal(PyIter_Next(samples))) {
      // The evaluators share the signature (model, method_name, sample), which is what lets the
      // table pick one of them freely.
      Owned output = vk::call(evaluate_fn, model.get(), method[0].get(), sample.get());
      if (!output) return vk::fail();
      // Ownership moves into checked_output and comes back with the result. One unsupported output
      // ends the whole evaluation and discards the outputs gathered so far.
      output = checked_output(std::move(output));
      if (!output) return vk::fail();
      if (PyList_Append(method_sample, output) < 0) return vk::fail();
    }
    // Makes sure the samples really ran out before the list is stored; a failed iteration must not
    // pass for a shorter result.
    if (PyErr_Occurred()) return vk::fail();
    if (PyObject_SetItem(outputs_sample, method[0], method_sample) < 0) return vk::fail();
  }
  if (PyErr_Occurred()) return vk::fail();
  return outputs_sample;
}
vk::Def evaluate_model_def{
    "evaluate_model",
    "evaluate_model",
    {vk::param("model_info", "ModelInfo"), vk::param("inputs_sample", "ModelInputsSample")},
    "ModelOutputsSample",
    "runtime model verification 작업으로 evaluate (입력 샘플 추론) 를 수행한다.",
    evaluate_model};

// ---------------------------------------------------------------- the table

// <framework>: (lazy_verifying_method_names, evaluate_fn, _make_loader("<framework>"))
struct TableEntry {
  // Used twice: as an attribute name of ModelFramework and as the submodule name under mlflow. A
  // new row has to be valid as both.
  const char* framework;
  // True if the evaluator checks the method name itself, on an object it derives from the loaded
  // model; false if evaluate_model checks all names on the model beforehand.
  bool lazy_verifying_method_names;
  // Points to the global and not to a function object, because the Python function does not exist
  // until module_body has defined it.
  vk::Global* evaluate_fn;
};
// Must equal the number of rows: with too many rows the array does not compile, and with too few
// the rest would be filled with null pointers that the build loop would use.
constexpr int kFrameworks = 6;
// The row order becomes the search order of extract_framework_type_from, so moving a row can
// change how a model with several flavours is run. sklearn and xgboost share one evaluator but get
// different loaders.
const TableEntry kTable[kFrameworks] = {
    {"onnx", true, &evaluate_onnx_model_},
    {"pytorch", false, &evaluate_pytorch_model_},
    {"pyfunc", true, &evaluate_pyfunc_model_},
    {"sklearn", false, &evaluate_basis_model_},
    {"tensorflow", false, &evaluate_tensorflow_model_},
    {"xgboost", false, &evaluate_basis_model_},
};

Owned build_evaluation_func_map() {
  // A Python dict keeps insertion order, which carries the order of kTable over to the search.
  Owned table = steal(PyDict_New());
  if (!table) return vk::fail();
  for (const TableEntry& e : kTable) {
    Owned frameworks = ModelFramework_.read();
    if (!frameworks) return vk::fail();
    // An attribute lookup by name, so a row without a matching ModelFramework member makes the
    // import of this module fail.
    Owned key = steal(PyObject_GetAttrString(frameworks, e.framework));
    if (!key) return vk::fail();
    Owned evaluate_fn = e.evaluate_fn->read();
    if (!evaluate_fn) return vk::fail();
    Owned make = make_loader_.read();
    if (!make) return vk::fail();
    Owned name = steal(PyUnicode_FromString(e.framework));
    if (!name) return vk::fail();
    // Each row gets a loader of its own, bound to that framework's name. No model library is
    // imported at this point.
    Owned load_fn = vk::call(make, name.get());
    if (!load_fn) return vk::fail();
    // The order of the three parts must match the unpacking in evaluate_model: flag, evaluator,
    // loader. The tuple takes its own references, so the locals can be released.
    Owned value = steal(PyTuple_Pack(3, e.lazy_verifying_method_names ? Py_True : Py_False,
                                     evaluate_fn.get(), load_fn.get()));
    if (!value || PyDict_SetItem(table, key, value) < 0) return vk::fail();
  }
  return table;
}

// ---------------------------------------------------------------- module body

bool module_body(vk::Module& m) {
  // The imports run in the order of the Python source and stop at the first failure, leaving the
  // exception to the importer.
  if (!m.bind(from_pathlib)) return vk::fail();
  if (!m.bind(from_typing)) return vk::fail();
  if (!m.bind(from_urllib_parse)) return vk::fail();
  if (!m.bind(import_boto3)) return vk::fail();
  if (!m.bind(import_mlflow)) return vk::fail();
  if (!m.bind(from_mlflow_pyfunc)) return vk::fail();
  // Bound under the short name, since the np_ and pd_ globals are read as "np" and "pd".
  if (!m.bind(import_numpy, "np")) return vk::fail();
  if (!m.bind(import_pandas, "pd")) return vk::fail();
  if (!m.bind(from_mlflow_model)) return vk::fail();
  if (!m.bind(from_methods_common)) return vk::fail();
  if (!m.bind(from_values)) return vk::fail();
  if (!m.bind(from_settings)) return vk::fail();
  if (!m.bind(from_frameworks_common)) return vk::fail();
  // The functions come after the imports and before the table, which calls _make_loader and reads
  // the evaluators from the globals.
  if (!m.def(make_loader_def)) return vk::fail();
  if (!m.def(resolve_model_artifact_uri_def)) return vk::fail();
  if (!m.def(evaluate_pyfunc_model_def)) return vk::fail();
  if (!m.def(evaluate_basis_model_def)) return vk::fail();
  if (!m.def(evaluate_onnx_model_def)) return vk::fail();
  if (!m.def(evaluate_pytorch_model_def)) return vk::fail();
  if (!m.def(evaluate_tensorflow_model_def)) return vk::fail();
  if (!m.def(extract_framework_type_from_def)) return vk::fail();
  if (!m.def(get_artifact_size_bytes_def)) return vk::fail();
  if (!m.def(evaluate_model_def)) return vk::fail();
  // Has to stay last: the build reads ModelFramework, _make_loader and the evaluators, and all of
  // them must be bound by now.
  if (!m.set("EVALUATION_FUNC_MAP", build_evaluation_func_map())) return vk::fail();
  return true;
}

}  // namespace

VELKOR_MODULE(mlflow, "velkor.model_registry.methods.frameworks.mlflow", module_body)
