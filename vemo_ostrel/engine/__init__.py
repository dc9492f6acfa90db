"""The engine face: the editor service, the script scanner, tests and root-cause analysis."""
