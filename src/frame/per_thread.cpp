// Each thread's block of per-thread state (compat::PerThread): used by the
// free-threaded builds, where every thread keeps its caches for itself.
#include "frame/compat.hpp"
#include "frame/state.hpp"

namespace vk::compat::detail {

constinit thread_local char* thread_block = nullptr;

namespace {

constinit PerThreadSlot* slots = nullptr;  // every registered slot
constinit size_t block_size = 0;

constexpr char kBlockCapsule[] = "velkor.per_thread";

// Drops what the block's slots hold and frees it: run when the interpreter
// clears the thread state that owns it. That is the owning thread itself,
// except at interpreter shutdown, where the owner no longer runs.
void release_block(PyObject* capsule) {
  char* block = static_cast<char*>(PyCapsule_GetPointer(capsule, kBlockCapsule));
  if (!block) return PyErr_Clear();
  // Forgotten first: dropping the references may run code that reads a
  // cache again, which then makes a fresh block.
  if (thread_block == block) thread_block = nullptr;
  for (PerThreadSlot* s = slots; s; s = s->next) s->clear(block + s->offset);
  PyMem_RawFree(block);
}

}  // namespace

void register_per_thread(PerThreadSlot* slot, size_t size, size_t align) {
  block_size = (block_size + align - 1) / align * align;
  slot->offset = block_size;
  block_size += size;
  slot->next = slots;
  slots = slot;
}

char* make_thread_block() {
  PyObject* pending = compat::take_exception();  // kept: this runs on ordinary paths
  char* block = static_cast<char*>(PyMem_RawCalloc(1, block_size ? block_size : 1));
  PyObject* thread_dict = PyThreadState_GetDict();  // borrowed; this thread's
  Owned key =
      steal(PyUnicode_FromFormat("%s:%s", kBlockCapsule, vk::detail::state.def->import_path));
  Owned capsule = block ? steal(PyCapsule_New(block, kBlockCapsule, release_block)) : Owned();
  if (!capsule) {
    PyMem_RawFree(block);
    block = nullptr;
  } else if (!thread_dict || !key || PyDict_SetItem(thread_dict, key, capsule) < 0) {
    // Not kept: the caller reads without a cache.
    PyCapsule_SetDestructor(capsule, nullptr);
    PyMem_RawFree(block);
    block = nullptr;
  }
  PyErr_Clear();
  compat::restore_exception(pending);
  thread_block = block;
  return block;
}

}  // namespace vk::compat::detail
