"""Helpers of the assistant."""
