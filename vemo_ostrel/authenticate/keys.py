"""Secrets of one installation, under their earlier home; they live in
`vemo_ostrel.engine.utils.installation`, which imports without the sign-in package."""

from vemo_ostrel.engine.utils.installation import (
    APP_AUTHOR,
    APP_NAME,
    installation_secret,
    user_config_dir,
    user_data_dir,
    write_private_file,
)

__all__ = ["APP_AUTHOR", "APP_NAME", "installation_secret", "user_config_dir", "user_data_dir", "write_private_file"]
