"""The per-user folders and the secrets of one installation: a setting when given, else generated
once into a 0600 file.

Light on purpose: the service's start, the telemetry and the engine store read these, and must not
bring in the sign-in server and its record model with them."""

import os
from pathlib import Path
from typing import Callable

import platformdirs

APP_NAME = "vemo_ostrel"
APP_AUTHOR = "vemo"


def user_config_dir() -> Path:
    return Path(platformdirs.user_config_dir(APP_NAME, APP_AUTHOR))


def user_data_dir() -> Path:
    return Path(platformdirs.user_data_dir(APP_NAME, APP_AUTHOR))


def write_private_file(path: Path, data: bytes, *, exclusive: bool = False) -> None:
    """Write `data` into `path` readable by its owner only (mode 0600), also when it existed."""
    path.parent.mkdir(parents=True, exist_ok=True)
    flags = os.O_WRONLY | os.O_CREAT | (os.O_EXCL if exclusive else os.O_TRUNC)
    fd = os.open(path, flags, 0o600)
    try:
        # an older file keeps its bits through O_CREAT: narrow them before anything is written
        os.fchmod(fd, 0o600)
        os.write(fd, data)
    finally:
        os.close(fd)


def installation_secret(setting: str, file_name: str, make: Callable[[], str]) -> str:
    """The value of the environment setting `setting`, or this installation's own secret.

    The secret is made by `make` on first use and kept in `file_name` of the per-user config
    folder; two processes racing to create it both end up with the one that was written first.
    """
    value = os.environ.get(setting)
    if value:
        return value
    path = user_config_dir() / file_name
    for _ in range(2):
        try:
            stored = path.read_text(encoding="ascii").strip()
        except FileNotFoundError:
            stored = ""
        if stored:
            return stored
        try:
            secret = make()
            write_private_file(path, secret.encode("ascii"), exclusive=True)
            return secret
        except FileExistsError:
            continue
    raise RuntimeError(f"Unable to read the installation secret {path}")
