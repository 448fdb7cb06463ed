// velkor.model_registry.methods.frameworks.mlflow: being written.
#include "frame/frame.hpp"

namespace {
bool module_body(vk::Module&) { return true; }
}  // namespace

VELKOR_MODULE(mlflow, "velkor.model_registry.methods.frameworks.mlflow", module_body)
