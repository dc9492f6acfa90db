"""The script scanner and the static analysis of the source it runs."""
