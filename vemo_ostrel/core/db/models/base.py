"""The declarative base shared by every table of the library store."""

from sqlalchemy.orm import declarative_base

__all__ = ["Base"]

Base = declarative_base()
