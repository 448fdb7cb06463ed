// Generator expressions: iterators of a shared generator type whose
// __next__ runs a C++ step over the generator's state.
#pragma once

#include "frame/constants.hpp"
#include "frame/dotted_name.hpp"
#include "frame/error.hpp"

namespace vk {

class GeneratorDef final : public Constant {
 public:
  // The next value, or nothing: with an exception set on failure, without
  // one when the generator is exhausted.
  using Step = Result (*)(PyObject* state);

  GeneratorDef(const char* qualname, Step step,
               std::source_location where = std::source_location::current());
  bool create() override;

 private:
  friend struct GeneratorCalls;
  friend Owned make_generator(const GeneratorDef&, Owned);
  const char* qualname_;
  Step step_;
  int line_;
  PyObject* qualname_obj_ = nullptr;
  PyObject* name_obj_ = nullptr;
  DottedName traceback_name_;
};

struct Generator {
  PyObject_HEAD iternextfunc next;  // chosen by the library that made the generator
  const GeneratorDef* def;
  PyObject* state;
  PyObject* name;
  PyObject* qualname;
};

// A new generator over `state`.
Owned make_generator(const GeneratorDef& def, Owned state);

namespace detail {
// The generator type for the shared holder module, readied on first use.
PyTypeObject* ready_generator_type();
void set_generator_type(PyTypeObject* type);
}  // namespace detail

}  // namespace vk
