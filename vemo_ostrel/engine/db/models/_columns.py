"""Column helpers of the engine store's tables."""

import base64
from datetime import datetime
from typing import Optional

from cryptography.fernet import Fernet
from sqlalchemy import String
from sqlalchemy.types import TypeDecorator

from vemo_ostrel.engine.utils.installation import installation_secret

# Setting of the key that protects stored access tokens; per installation by default.
TOKEN_KEY_SETTING = "VEMO_TOKEN_STORE_KEY"
TOKEN_KEY_FILE = "token-store.key"


def ascii85(data: Optional[bytes]) -> Optional[str]:
    """Ascii85 text of `data`, without delimiters ("z" for a group of four zero bytes)."""
    return None if data is None else base64.a85encode(data).decode("ascii")


def iso_text(value: datetime) -> str:
    # datetime.isoformat: fraction only when there are microseconds, offset only with a zone
    return value.isoformat()


def _token_cipher() -> Fernet:
    return Fernet(installation_secret(TOKEN_KEY_SETTING, TOKEN_KEY_FILE, lambda: Fernet.generate_key().decode()))


class EncryptedText(TypeDecorator):
    """Text held encrypted (Fernet) in the database and plain in the row object."""

    impl = String
    cache_ok = True

    def process_bind_param(self, value, dialect):
        if value is None:
            return None
        return _token_cipher().encrypt(value.encode("utf-8")).decode("ascii")

    def process_result_value(self, value, dialect):
        if value is None:
            return None
        return _token_cipher().decrypt(value.encode("ascii")).decode("utf-8")
