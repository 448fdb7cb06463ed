"""Model registry and inference serving."""
