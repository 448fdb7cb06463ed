from frozenheap import frozen_heap  # noqa: F401  (applies to every module here)
