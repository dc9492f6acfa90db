"""Helpers of the script scanner."""
