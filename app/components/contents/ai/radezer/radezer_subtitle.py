"""Placeholder of the assistant's subtitle module; the assistant component replaces it."""
