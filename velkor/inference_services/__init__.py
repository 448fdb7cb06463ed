"""Inference services."""
