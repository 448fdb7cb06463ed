"""Per-framework model calls."""
