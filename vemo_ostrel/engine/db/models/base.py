"""The declarative base of the engine store (apart from the library store's)."""

from sqlalchemy.orm import declarative_base

__all__ = ["Base"]

Base = declarative_base()
