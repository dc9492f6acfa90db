"""Define Project record"""

from typing import TYPE_CHECKING

from sqlalchemy import TIMESTAMP, Boolean, Column, ForeignKey, Integer, String
from sqlalchemy.orm import Session, relationship

from ._columns import new_shortuuid, utcnow
from .base import Base
from .user import User

if TYPE_CHECKING:  # pragma: no cover
    import vemo_ostrel.core.projects


class Project(Base):
    """An Vemo Project Record"""

    __tablename__ = "project"

    id = Column(String, primary_key=True, index=True, default=new_shortuuid)
    name = Column(String)
    deleted = Column(Boolean, default=False)
    owner_id = Column(Integer, ForeignKey("users.id"))
    created = Column(TIMESTAMP, default=utcnow)
    modified = Column(TIMESTAMP, onupdate=utcnow)
    selection_criteria = Column(String)

    owner = relationship("User", foreign_keys=[owner_id], backref="projects")
    snapshots = relationship("Snapshot", order_by="Snapshot.created", back_populates="project")

    @classmethod
    def to_db(cls, session: Session, project: "vemo_ostrel.core.projects.Project") -> "Project":
        """Create a db record from a user project"""
        name = project.name
        owner = User.get_current_user(session)
        selection_criteria = project._selection_criteria
        return cls(name=name, owner=owner, selection_criteria=selection_criteria)

    def __json__(self):
        return ("id", "name", "owner_id", "created", "modified", "owner", "selection_criteria", "deleted")
