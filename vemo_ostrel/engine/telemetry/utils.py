"""The anonymous host identifier: a keyed hash of the hardware address or an installation id."""

import hashlib
import hmac
import secrets
import uuid
from typing import Optional

from vemo_ostrel.engine.utils.installation import installation_secret, user_config_dir

ANONYMOUS_ID_KEY_SETTING = "ANONYMOUS_ID_KEY"
ANONYMOUS_ID_KEY_FILE = "anonymous-id.key"
FALLBACK_ID_FILE = "vemo-userid.txt"


def _anonymous_id_key() -> bytes:
    return installation_secret(ANONYMOUS_ID_KEY_SETTING, ANONYMOUS_ID_KEY_FILE, lambda: secrets.token_urlsafe(16)[:21]).encode()


def _get_stable_node() -> Optional[int]:
    node = uuid.getnode()
    # a random stand-in for a missing address has the multicast bit of its first octet set
    if (node >> 40) & 0xFF & 1:
        return None
    return node


def _get_or_create_fallback_id() -> uuid.UUID:
    path = user_config_dir() / FALLBACK_ID_FILE
    if path.exists():
        return uuid.UUID(path.read_text().strip())
    new_id = uuid.uuid4()
    try:
        path.write_text(str(new_id))
    except Exception:
        pass
    return new_id


def get_anonymous_user_id() -> uuid.UUID:
    node = _get_stable_node()
    message = node.to_bytes(6, "big") if node is not None else _get_or_create_fallback_id().bytes
    digest = hmac.new(_anonymous_id_key(), message, hashlib.sha256).digest()
    return uuid.UUID(bytes=digest[:16])
