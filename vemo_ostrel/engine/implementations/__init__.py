"""The engine's concrete scanners, runners and their helpers."""
