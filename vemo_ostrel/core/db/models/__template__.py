"""Blank Template for new models

Prefer the plain noun as class name (``Model``, not ``ModelRecord``); a module
that also uses a like-named library class imports the table class under an
alias ending in ``Record``.

This module is deliberately not imported by the table package: a table
module takes effect only once the package imports it.
"""

from sqlalchemy import TIMESTAMP, Column, Integer, String

from ._columns import utcnow
from .base import Base


class Template(Base):
    __tablename__ = "template"

    id = Column(Integer, primary_key=True)
    name = Column(String, nullable=True)
    created = Column(TIMESTAMP, nullable=True, default=utcnow)
    modified = Column(TIMESTAMP, nullable=True, onupdate=utcnow)
