"""Calling logged models."""
