"""The local service the editor extension starts."""
