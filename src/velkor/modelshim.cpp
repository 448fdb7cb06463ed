// velkor.modelshim: being written.
#include "frame/frame.hpp"

namespace {
bool module_body(vk::Module&) { return true; }
}  // namespace

VELKOR_MODULE(modelshim, "velkor.modelshim", module_body)
