#include "frame/error.hpp"

namespace vk {

void add_traceback(const char* funcname, const char* file, int line) {
  // Builds an empty code object and frame at that line and links it in, the
  // way the interpreter does for its own C-level entries.
  _PyTraceback_Add(funcname, file, line);
}

int take_failed_line(int fallback) {
  int line = detail::failed_line;
  detail::failed_line = 0;
  return line ? line : fallback;
}

}  // namespace vk
