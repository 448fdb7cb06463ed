// velkor.inference_services.sqlforge: being written.
#include "frame/frame.hpp"

namespace {
bool module_body(vk::Module&) { return true; }
}  // namespace

VELKOR_MODULE(sqlforge, "velkor.inference_services.sqlforge", module_body)
