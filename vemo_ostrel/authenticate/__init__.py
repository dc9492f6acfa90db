"""The user's sign-in: the encrypted login record and the local server behind the browser page."""

import errno
import functools
import hmac
import html
import json
import logging
import os
import secrets
import socketserver
import threading
import webbrowser
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from typing import Optional
from urllib.parse import parse_qs, urlsplit

from cryptography.fernet import Fernet
from pydantic import BaseModel, ConfigDict, Field, StrictStr

from vemo_ostrel.engine.utils.installation import installation_secret, user_data_dir, write_private_file

logger = logging.getLogger(__name__)

STORE = str(user_data_dir() / "session")

# Setting of the login-record key (a Fernet key); per installation by default.
LOGIN_KEY_SETTING = "VEMO_LOGIN_KEY"
LOGIN_KEY_FILE = "login.key"

MAX_BODY = 10000
# Seconds a connection may take to send its request.
READ_TIMEOUT = 10


def _cipher() -> Fernet:
    return Fernet(installation_secret(LOGIN_KEY_SETTING, LOGIN_KEY_FILE, lambda: Fernet.generate_key().decode()))


class AuthData(BaseModel):
    """The login record the identity provider hands the sign-in page."""

    model_config = ConfigDict(populate_by_name=False, extra="ignore")

    access_token: StrictStr = Field(alias="accessToken")
    uid: StrictStr
    email: StrictStr
    refresh_token: Optional[StrictStr] = Field(default=None, alias="refreshToken")
    display_name: Optional[StrictStr] = Field(default=None, alias="displayName")
    provider_id: Optional[StrictStr] = Field(default=None, alias="providerId")

    def store(self) -> None:
        plain = json.dumps(self.model_dump(by_alias=True), separators=(",", ":")).encode("utf-8")
        write_private_file(Path(STORE), _cipher().encrypt(plain))

    @classmethod
    def load(cls) -> Optional["AuthData"]:
        path = Path(STORE)
        if not path.exists():
            return None
        plain = _cipher().decrypt(path.read_bytes())
        return cls.model_validate_json(plain)


@functools.lru_cache(maxsize=1)
def get_current_user() -> Optional[AuthData]:
    """The signed-in user, remembered for the process until `cache_clear`."""
    return AuthData.load()


def logout() -> None:
    path = Path(STORE)
    if path.is_file():
        path.unlink()
    get_current_user.cache_clear()


PAGE = Path(__file__).resolve().parent.parent / "data" / "auth" / "index.html"

# The identity provider's browser scripts and its web configuration are settings of a deployment.
IDP_SCRIPTS_SETTING = "VEMO_AUTH_IDP_SCRIPTS"
IDP_CONFIG_SETTING = "VEMO_AUTH_IDP_CONFIG"
DEFAULT_IDP_SCRIPTS = (
    "https://www.gstatic.com/firebasejs/10.14.1/firebase-app-compat.js "
    "https://www.gstatic.com/firebasejs/10.14.1/firebase-auth-compat.js"
)


def _page() -> bytes:
    """The sign-in page, read afresh, with the identity provider's scripts and configuration."""
    scripts = os.environ.get(IDP_SCRIPTS_SETTING) or DEFAULT_IDP_SCRIPTS
    tags = "\n".join(f'<script src="{html.escape(url)}"></script>' for url in scripts.split())
    config = json.loads(os.environ.get(IDP_CONFIG_SETTING) or "{}")
    # JSON inside a script element: "<" escaped so that no text can close the element
    config_text = json.dumps(config).replace("<", "\\u003c")
    page = PAGE.read_text(encoding="utf-8")
    return page.replace("%%IDP_CONFIG%%", config_text).replace("%%IDP_SCRIPTS%%", tags).encode("utf-8")


class VemoAuthServer(socketserver.TCPServer):
    """TCP Server with auth state tracking built-in"""

    def __init__(self, server_address, RequestHandlerClass, bind_and_activate=True, nonce: str = ""):
        super().__init__(server_address, RequestHandlerClass, bind_and_activate)
        self.is_running = True
        self.allow_reuse_address = True
        self.socket.settimeout(1.0)
        self.auth_data: Optional[AuthData] = None
        # Only a page opened with this nonce may post a login: another local process or a
        # web page in the user's browser cannot slip in a record of its own.
        self.nonce = nonce or secrets.token_urlsafe(24)

    def shutdown_after_auth(self, auth_data: Optional[AuthData]) -> None:
        """Signal that auth is complete and server should stop after current request"""
        self.auth_data = auth_data
        self.is_running = False

    @property
    def origin(self) -> str:
        host, port = self.server_address[:2]
        return f"http://{host}:{port}"

    def nonce_matches(self, path: str) -> bool:
        given = parse_qs(urlsplit(path).query).get("n", [""])
        return len(given) == 1 and hmac.compare_digest(given[0].encode(), self.nonce.encode())


class VemoAuthRequestHandler(BaseHTTPRequestHandler):
    timeout = READ_TIMEOUT

    def log_request(self, code="-", size="-"):
        pass

    def log_error(self, format, *args):
        pass

    def send_error(self, code, message=None, explain=None):
        # the reason phrase stays one line, whatever the validation text holds
        if message is not None:
            message = " ".join(str(message).split())
        super().send_error(code, message, explain)

    def do_GET(self):
        """Return a valid response for / only"""
        parts = urlsplit(self.path)
        if parts.path != "/" or not hmac.compare_digest(parts.query.encode(), b"n=" + self.server.nonce.encode()):
            self.send_error(404)
            return
        page = _page()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-length", str(len(page)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(page)

    def do_POST(self):
        """Get authentication from the login page"""
        if urlsplit(self.path).path != "/auth":
            self.send_error(404)
            return
        if not self.server.nonce_matches(self.path) or self.headers.get("Origin") != self.server.origin:
            self.send_error(403, "Forbidden")
            return
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            self.send_error(400, "Invalid Content-Length")
            return
        if length <= 0:
            self.send_error(400, "Empty Payload")
            return
        if length > MAX_BODY:
            self.send_error(413, "Payload Too Large")
            return
        body = self.rfile.read(length)
        try:
            payload = json.loads(body)
        except (ValueError, UnicodeDecodeError):
            self.send_error(400, "Invalid JSON")
            return
        try:
            if not isinstance(payload, dict):
                raise ValueError(f"expected an object, got {type(payload).__name__}")
            auth_data = AuthData.model_validate(payload)
        except ValueError as error:
            self.send_error(400, f"Invalid data: {error}")
            return
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"Authenticated.")
        self.server.shutdown_after_auth(auth_data)


class AuthenticationThread(threading.Thread):
    PORT = 6060
    ADDRESS = "127.0.0.1"

    def __init__(self, port: Optional[int] = None) -> None:
        super().__init__(daemon=True)
        self.port = self.PORT if port is None else port
        self.httpd = VemoAuthServer((self.ADDRESS, self.port), VemoAuthRequestHandler, False)

    @property
    def URL(self) -> str:
        return f"http://{self.ADDRESS}:{self.port}/?n={self.httpd.nonce}"

    def run(self) -> None:
        try:
            self.httpd.server_bind()
            self.httpd.server_activate()
            while self.httpd.is_running:
                self.httpd.handle_request()
            if self.httpd.auth_data is not None:
                self.httpd.auth_data.store()
                get_current_user.cache_clear()
        except OSError as error:
            if error.errno != errno.EADDRINUSE:
                raise
            logger.error(f"Port {self.port} is already in use. Please close any existing auth servers.")
        finally:
            self.httpd.server_close()

    def stop(self) -> None:
        self.httpd.is_running = False


_authentication_thread: Optional[AuthenticationThread] = None


def authenticate() -> Optional[AuthData]:
    """Start async authentication, returning existing authentication if present"""
    global _authentication_thread
    user = get_current_user()
    if user is not None:
        return user
    if _authentication_thread is None or not _authentication_thread.is_alive():
        _authentication_thread = AuthenticationThread()
        _authentication_thread.start()
    webbrowser.open(_authentication_thread.URL, new=1)
    return None


__all__ = [
    "AuthData", "AuthenticationThread", "STORE", "VemoAuthRequestHandler", "VemoAuthServer",
    "authenticate", "get_current_user", "logout",
]  # fmt: skip
