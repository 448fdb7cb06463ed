// Running without the interpreter lock: what differs between a build with
// the lock and a free-threaded one (Py_GIL_DISABLED). On a free-threaded
// build other threads run at the same time as ours, so shared state is read
// and written atomically, what the interpreter guards with an object's own
// lock (a critical section) is guarded the same way here, and each thread
// keeps its caches for itself. With the lock, critical sections are plain
// blocks, the atomics ordinary loads and stores, and one copy of a cache
// serves every thread (the lock hands it from one to the next).
#pragma once

#include <cstddef>

#include "frame/ref.hpp"

namespace vk::compat {

#ifdef Py_GIL_DISABLED
#define VK_FREE_THREADED 1
inline constexpr bool kFreeThreaded = true;
#else
#define VK_FREE_THREADED 0
inline constexpr bool kFreeThreaded = false;
#endif

// A critical section, as the interpreter's own code touching an object
// holds one: the own locks of one object, or of two taken together (the
// second may be null), held from lock() (or the constructor) to the end of
// the guard's scope; guards end in reverse order, as the interpreter's
// critical sections must. With the lock it does nothing.
class CriticalSection {
 public:
  CriticalSection() = default;
  explicit CriticalSection(PyObject* a, PyObject* b = nullptr) { lock(a, b); }
  void lock(PyObject* a, PyObject* b = nullptr) {
#if VK_FREE_THREADED
    if (b)
      PyCriticalSection2_Begin(&section_, a, b);
    else
      PyCriticalSection_Begin(&section_._cs_base, a);
    held_ = b ? 2 : 1;
#else
    (void)a, (void)b;
#endif
  }
  ~CriticalSection() {
#if VK_FREE_THREADED
    if (held_ == 2)
      PyCriticalSection2_End(&section_);
    else if (held_ == 1)
      PyCriticalSection_End(&section_._cs_base);
#endif
  }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#if VK_FREE_THREADED
  PyCriticalSection2 section_;
  int held_ = 0;
#endif
};

// Whether references to `obj` are counted in its owner thread's own word:
// true for an object this thread made (a request's records), false for one
// made by another thread (shared builders, classes, enum members), where each
// reference taken or dropped is an atomic add on a word the threads share.
// With the lock every count is plain: true.
inline bool owned_by_this_thread(PyObject* obj) {
#if VK_FREE_THREADED
  return _Py_IsOwnedByCurrentThread(obj);
#else
  (void)obj;
  return true;
#endif
}

// A word another thread may write meanwhile.
template <class T>
inline T load_relaxed(const T* p) {
  if constexpr (kFreeThreaded) return __atomic_load_n(p, __ATOMIC_RELAXED);
  return *p;
}
template <class T>
inline T load_acquire(const T* p) {
  if constexpr (kFreeThreaded) return __atomic_load_n(p, __ATOMIC_ACQUIRE);
  return *p;
}
template <class T>
inline void store_relaxed(T* p, T value) {
  if constexpr (kFreeThreaded)
    __atomic_store_n(p, value, __ATOMIC_RELAXED);
  else
    *p = value;
}
// ++*p, seen by a thread that then loads *p with acquire.
template <class T>
inline void increment(T* p) {
  if constexpr (kFreeThreaded)
    __atomic_fetch_add(p, 1, __ATOMIC_RELEASE);
  else
    ++*p;
}

// Makes `obj` (new, not yet seen by another thread) immortal on a
// free-threaded build, where each reference taken by another thread than its
// creator is an atomic add on one shared word: two threads calling the same
// function would fight over that cache line on every call. The interpreter
// does the same, once a second thread starts, for the functions, classes
// and modules of Python code (gh-117783 in 3.13), by writing the fields the
// public object header defines for an immortal object (as
// _Py_SetImmortalUntracked does). Only for objects that live as long as the
// process anyway; true when it did, and then the object needs no collector.
// With the lock reference counts are plain increments: nothing to do.
inline bool keep_for_good(PyObject* obj) {
#if VK_FREE_THREADED
  obj->ob_tid = 0;
  obj->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
  obj->ob_ref_shared = 0;
  return true;
#else
  (void)obj;
  return false;
#endif
}

// Publishes `made` in `*slot` unless another thread published first; either
// way returns what `*slot` holds now (borrowed: a published value is never
// replaced nor released). For values made once and kept for good.
inline PyObject* publish_once(PyObject** slot, Owned made) {
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  if constexpr (kFreeThreaded) {
    if (__atomic_compare_exchange_n(slot, &expected, made.get(), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return made.release();
    return expected;  // the other thread's; ours is dropped
  }
  if (*slot) return *slot;  // made meanwhile by code that making it ran
  return *slot = made.release();
}

// --- State each thread keeps for itself (vk::PerThread, frame/memo.hpp).
//
// With the lock there is one copy of a T, which the lock hands from thread
// to thread. Without it every thread has its own: all of a thread's copies
// live in one block per library, made when the thread first reads one of
// them and released (their references dropped) when the interpreter clears
// the thread's state, through a capsule in the thread state's dict
// (frame/per_thread.cpp). So a thread only ever reads and replaces
// references that it holds itself, and reading a cache writes nothing
// another thread reads.
//
// T must be all zeros when empty, and have clear(), which drops what it holds
// (it may run code, which may read through the cache again: forget first,
// then drop).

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

#if VK_FREE_THREADED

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

}  // namespace vk::compat
