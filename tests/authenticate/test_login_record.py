import json
import os
import stat

import pytest
from cryptography.fernet import Fernet, InvalidToken
from pydantic import ValidationError

FULL = {"accessToken": "a", "uid": "u", "email": "e@x", "refreshToken": "r", "displayName": "D", "providerId": "p"}


def _plain(auth) -> dict:
    return json.loads(auth._cipher().decrypt(open(auth.STORE, "rb").read()))


def test_store_writes_an_encrypted_private_file_and_load_reads_it(auth):
    record = auth.AuthData.model_validate({"accessToken": "a", "uid": "u", "email": "e@x", "extra": 1})
    assert not os.path.exists(os.path.dirname(auth.STORE))
    record.store()
    raw = open(auth.STORE, "rb").read()
    assert b"e@x" not in raw and raw.startswith(b"gAAAAA")
    assert stat.S_IMODE(os.stat(auth.STORE).st_mode) == 0o600
    assert list(_plain(auth)) == ["accessToken", "uid", "email", "refreshToken", "displayName", "providerId"]
    assert _plain(auth)["refreshToken"] is None and "extra" not in _plain(auth)
    os.chmod(auth.STORE, 0o644)
    auth.AuthData.model_validate(FULL).store()  # replaces the content and narrows the bits again
    assert stat.S_IMODE(os.stat(auth.STORE).st_mode) == 0o600
    assert auth.AuthData.load() == auth.AuthData.model_validate(FULL)


@pytest.mark.parametrize(
    "payload",
    [
        {"access_token": "a", "uid": "u", "email": "e"},  # field names are not input keys
        {"accessToken": "a", "uid": 7, "email": "e"},
        {"accessToken": "a", "uid": "u", "email": "e", "displayName": True},
        {"accessToken": "a", "uid": "u"},
    ],
)
def test_invalid_records(payload):
    from vemo_ostrel.authenticate import AuthData

    with pytest.raises(ValidationError):
        AuthData.model_validate(payload)


def test_reply_form_uses_field_names():
    from vemo_ostrel.authenticate import AuthData

    assert AuthData.model_validate(FULL).model_dump() == {
        "access_token": "a", "uid": "u", "email": "e@x", "refresh_token": "r", "display_name": "D", "provider_id": "p",
    }  # fmt: skip


def test_current_user_is_cached_until_cleared_and_logout_forgets(auth):
    assert auth.get_current_user() is None
    auth.AuthData.model_validate(FULL).store()
    assert auth.get_current_user() is None  # remembered "no user"
    auth.get_current_user.cache_clear()
    assert auth.get_current_user().email == "e@x"
    auth.logout()
    assert not os.path.exists(auth.STORE) and auth.get_current_user() is None
    auth.logout()  # nothing to delete


def test_record_under_another_key_fails_every_read_until_logout(auth, monkeypatch):
    auth.AuthData.model_validate(FULL).store()
    monkeypatch.setenv(auth.LOGIN_KEY_SETTING, Fernet.generate_key().decode())
    for _ in range(2):  # a failed load is not cached
        with pytest.raises(InvalidToken):
            auth.get_current_user()
    auth.logout()
    assert auth.get_current_user() is None


def test_login_key_is_generated_once_per_installation(auth, monkeypatch, tmp_path):
    from vemo_ostrel.authenticate import keys

    monkeypatch.delenv(auth.LOGIN_KEY_SETTING, raising=False)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    first = keys.installation_secret(auth.LOGIN_KEY_SETTING, auth.LOGIN_KEY_FILE, lambda: Fernet.generate_key().decode())
    again = keys.installation_secret(auth.LOGIN_KEY_SETTING, auth.LOGIN_KEY_FILE, lambda: "never used")
    path = tmp_path / "config" / "vemo_ostrel" / auth.LOGIN_KEY_FILE
    assert first == again == path.read_text() and stat.S_IMODE(path.stat().st_mode) == 0o600
