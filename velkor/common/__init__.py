"""Definitions shared by the registry and the inference services."""
