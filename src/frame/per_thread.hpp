// State that each thread keeps for itself: what the attribute and global
// caches remember. With the interpreter lock there is one copy, which the
// lock hands from thread to thread. On a free-threaded build every thread has
// its own copy, so a thread only ever reads and replaces references that it
// holds itself: no reader meets a value another thread has just released,
// and no reading thread writes to memory another one reads (the copies are
// never shared, so reading a cache does not contend for a cache line).
//
// A thread's copies live in one block per library, made when the thread
// first reads a cache and released (their references dropped) when the
// interpreter clears the thread's state, through a capsule in the thread
// state's dict.
//
// T must be all zeros when empty, and have clear(), which drops what it holds
// (it may run code, which may read through the cache again: forget first,
// then drop).
#pragma once

#include <cstddef>

#include "frame/compat.hpp"

namespace vk {

#if VK_FREE_THREADED

namespace detail {

struct PerThreadSlot {
  size_t offset = 0;
  void (*clear)(void*) = nullptr;
  PerThreadSlot* next = nullptr;
};

// Places a slot of `size` bytes in every thread's block (at static
// initialisation, before any block is made).
void register_per_thread(PerThreadSlot* slot, size_t size, size_t align);

// This thread's block of this library, or null when none is made yet.
extern constinit thread_local char* thread_block;

// Makes this thread's block (all zeros); null when that fails (then the
// caller reads without its cache; no exception is left set).
char* make_thread_block();

}  // namespace detail

template <class T>
class PerThread {
 public:
  PerThread() {
    slot_.clear = [](void* state) { static_cast<T*>(state)->clear(); };
    detail::register_per_thread(&slot_, sizeof(T), alignof(T));
  }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // This thread's copy, or null when it cannot be had.
  T* get() {
    char* block = detail::thread_block;
    if (!block) [[unlikely]]
      block = detail::make_thread_block();
    return block ? reinterpret_cast<T*>(block + slot_.offset) : nullptr;
  }

 private:
  detail::PerThreadSlot slot_;
};

#else

template <class T>
class PerThread {
 public:
  PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;
  T* get() { return &value_; }

 private:
  T value_{};
};

#endif

}  // namespace vk
