"""Defines the user record"""

from typing import List, Optional

from sqlalchemy import TIMESTAMP, Boolean, Column, Index, Integer, String, true
from sqlalchemy.exc import IntegrityError, NoResultFound
from sqlalchemy.orm import Session

from . import session
from ._columns import utcnow
from .base import Base

DEFAULT_USERNAME = "demo"


class User(Base):
    __tablename__ = "users"
    # Unique, so that two threads or processes cannot both create the default user.
    __table_args__ = (Index("ux_users_username", "username", unique=True),)

    id = Column(Integer, primary_key=True, index=True)
    username = Column(String)
    password = Column(String, nullable=True)
    full_name = Column(String)
    is_active = Column(Boolean, default=True, server_default=true())
    roles = Column(String)
    created = Column(TIMESTAMP, default=utcnow)
    modified = Column(TIMESTAMP, onupdate=utcnow)

    @classmethod
    def get_current_user(cls, session: Session) -> "User":
        """Default user is 'demo'"""
        try:
            return session.query(cls).filter(cls.username == DEFAULT_USERNAME).one()
        except NoResultFound:
            pass
        user = cls(username=DEFAULT_USERNAME)
        session.add(user)
        try:
            session.commit()
        except IntegrityError:
            # Another writer created it first: use theirs.
            session.rollback()
            return session.query(cls).filter(cls.username == DEFAULT_USERNAME).one()
        return user

    @classmethod
    def lookup(cls, username: str) -> Optional["User"]:
        return session.get_session().query(cls).filter(cls.username == username).one_or_none()

    @classmethod
    def identify(cls, user_id: str) -> Optional["User"]:
        return session.get_session().get(cls, user_id)

    @property
    def identity(self):
        return self.id

    @property
    def rolenames(self) -> List[str]:
        if isinstance(self.roles, str):
            return self.roles.split(",")
        return []

    def __repr__(self) -> str:
        return f'<User [{self.id}] {self.username} "{self.full_name}">'

    def __json__(self):
        return ("id", "username", "full_name", "is_active", "roles")
