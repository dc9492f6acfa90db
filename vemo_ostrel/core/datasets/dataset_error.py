"""The dataset error class, kept in a leaf module so every dataset module can raise it without import cycles."""


class DatasetError(Exception):
    """Base class for dataset errors"""
