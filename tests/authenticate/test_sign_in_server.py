"""The sign-in server over real loopback HTTP, and the sign-in page in headless Chromium."""

import http.client
import json
import logging
import os
import shutil
import socket
import stat
import subprocess
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

VALID = {"accessToken": "t-1", "uid": "u-1", "email": "ada@example.org"}


@pytest.fixture
def server(auth, free_port):
    thread = auth.AuthenticationThread(port=free_port())
    auth._authentication_thread = thread
    thread.start()
    for _ in range(100):  # until it listens
        try:
            socket.create_connection(("127.0.0.1", thread.port), timeout=0.1).close()
            break
        except OSError:
            threading.Event().wait(0.02)
    return thread


def request(thread, method, path, body=None, headers=None, origin=True):
    connection = http.client.HTTPConnection("127.0.0.1", thread.port, timeout=5)
    headers = dict(headers or {})
    if origin:
        headers.setdefault("Origin", f"http://127.0.0.1:{thread.port}")
    connection.request(method, path, body=body, headers=headers)
    answer = connection.getresponse()
    return answer.status, answer.reason, answer.read(), answer


def auth_path(thread):
    return f"/auth?n={thread.httpd.nonce}"


def test_page_is_served_only_at_its_nonce_url(server):
    status, _, page, answer = request(server, "GET", f"/?n={server.httpd.nonce}")
    assert status == 200 and answer.getheader("Content-Type") == "text/html; charset=utf-8"
    assert int(answer.getheader("Content-length")) == len(page) and b"<html" in page
    for path in ("/", "/index.html", "/?n=wrong", f"/index.html?n={server.httpd.nonce}", f"/?n={server.httpd.nonce}&x=1"):
        assert request(server, "GET", path)[0] == 404, path


@pytest.mark.parametrize(
    "body, headers, path, origin, status, reason",
    [
        (b"", {"Content-Length": "0"}, None, True, 400, "Empty Payload"),
        (b"x", {"Content-Length": "-3"}, None, True, 400, "Empty Payload"),
        (b"not json", None, None, True, 400, "Invalid JSON"),
        (b"\xff\xfe", None, None, True, 400, "Invalid JSON"),
        (b"[1, 2]", None, None, True, 400, "Invalid data: "),
        (json.dumps({"uid": "u", "email": "e"}).encode(), None, None, True, 400, "Invalid data: "),
        (json.dumps(VALID).encode(), None, "/auth?n=guess", True, 403, "Forbidden"),
        (json.dumps(VALID).encode(), None, "/auth", True, 403, "Forbidden"),
        (json.dumps(VALID).encode(), None, None, False, 403, "Forbidden"),
        (json.dumps(VALID).encode(), {"Origin": "http://evil.example"}, None, True, 403, "Forbidden"),
        (json.dumps(VALID).encode(), None, "/login", True, 404, "Not Found"),
    ],
)
def test_bad_posts_are_refused_and_the_server_keeps_waiting(server, auth, body, headers, path, origin, status, reason):
    got = request(server, "POST", path or auth_path(server), body, headers, origin)
    assert got[0] == status and got[1].startswith(reason) and "\n" not in got[1]
    assert server.is_alive() and not os.path.exists(auth.STORE)
    assert request(server, "POST", auth_path(server), json.dumps(VALID).encode())[:3] == (200, "OK", b"Authenticated.")
    server.join(3)
    assert not server.is_alive() and auth.get_current_user().uid == "u-1"


def test_oversized_body_is_refused_unread(server, auth):
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as raw:
        raw.sendall(
            f"POST {auth_path(server)} HTTP/1.0\r\nOrigin: http://127.0.0.1:{server.port}\r\n"
            f"Content-Length: 10001\r\n\r\n".encode()
        )
        assert raw.recv(100).startswith(b"HTTP/1.0 413 Payload Too Large")
    body = json.dumps(dict(VALID, displayName="x" * (10000 - len(json.dumps(dict(VALID, displayName=""))))))
    assert len(body) == 10000
    assert request(server, "POST", auth_path(server), body.encode())[0] == 200


def test_a_silent_client_times_out_instead_of_holding_the_server(server, auth, monkeypatch):
    monkeypatch.setattr(auth.VemoAuthRequestHandler, "timeout", 0.3)
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as raw:
        raw.sendall(f"POST {auth_path(server)} HTTP/1.0\r\n".encode())  # never finishes its headers
        assert request(server, "POST", auth_path(server), json.dumps(VALID).encode())[0] == 200


def test_port_in_use_is_logged_and_nothing_is_stored(auth, caplog):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        thread = auth.AuthenticationThread(port=taken.getsockname()[1])
        with caplog.at_level(logging.ERROR, logger="vemo_ostrel.authenticate"):
            thread.start()
            thread.join(3)
    assert f"Port {thread.port} is already in use." in caplog.text and not os.path.exists(auth.STORE)


def test_stop_ends_a_waiting_server(auth, free_port):
    thread = auth.AuthenticationThread(port=free_port())
    thread.start()
    thread.stop()
    thread.join(2.5)
    assert not thread.is_alive() and not os.path.exists(auth.STORE)


def test_authenticate_reuses_a_pending_sign_in_and_returns_a_stored_one(auth, monkeypatch, free_port):
    opened = []
    monkeypatch.setattr(auth.webbrowser, "open", lambda url, new=0: opened.append(url))
    monkeypatch.setattr(auth.AuthenticationThread, "PORT", free_port())
    assert auth.authenticate() is None and auth.authenticate() is None
    thread = auth._authentication_thread
    assert len(opened) == 2 and opened[0] == opened[1] == thread.URL and "?n=" in thread.URL
    thread.stop()
    thread.join(3)
    auth.AuthData.model_validate(VALID).store()
    auth.get_current_user.cache_clear()
    assert auth.authenticate().uid == "u-1" and len(opened) == 2 and auth._authentication_thread is thread


STAND_IN = """
window.firebase = (function () {
  var user = {uid: "u-chromium", email: "ada@example.org", refreshToken: "r-1", displayName: "Ada",
              providerData: [{providerId: "google.com"}],
              getIdToken: function () { return Promise.resolve("token-from-provider"); }};
  function auth() {
    return {onAuthStateChanged: function (cb) { setTimeout(function () { cb(user); }, 0); },
            signInWithPopup: function () { return Promise.resolve({user: user}); }};
  }
  auth.GoogleAuthProvider = function () {};
  return {initializeApp: function (config) { window.idpConfig = config; }, auth: auth};
})();
"""


def _chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(_chromium() is None, reason="Debian's chromium is not installed (make test installs it)")
def test_sign_in_page_posts_the_record_in_headless_chromium(auth, tmp_path, monkeypatch, free_port):
    (tmp_path / "idp.js").write_text(STAND_IN)
    handler_class = type("Quiet", (SimpleHTTPRequestHandler,), {"log_message": lambda *a: None})
    idp = ThreadingHTTPServer(("127.0.0.1", 0), lambda *a: handler_class(*a, directory=str(tmp_path)))
    threading.Thread(target=idp.serve_forever, daemon=True).start()
    monkeypatch.setenv("VEMO_AUTH_IDP_SCRIPTS", f"http://127.0.0.1:{idp.server_address[1]}/idp.js")
    monkeypatch.setenv("VEMO_AUTH_IDP_CONFIG", json.dumps({"apiKey": "</script><b>x"}))
    thread = auth.AuthenticationThread(port=free_port())
    auth._authentication_thread = thread
    thread.start()
    try:
        done = subprocess.run(
            [_chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
             f"--user-data-dir={tmp_path / 'profile'}", "--virtual-time-budget=10000", "--dump-dom", thread.URL],
            capture_output=True, text=True, timeout=90,
        )  # fmt: skip
    finally:
        idp.shutdown()
    thread.join(5)
    assert "Authenticated." in done.stdout, done.stdout[-2000:] + done.stderr[-2000:]
    assert not thread.is_alive()
    assert stat.S_IMODE(Path(auth.STORE).stat().st_mode) == 0o600
    user = auth.get_current_user()
    assert (user.uid, user.access_token, user.provider_id) == ("u-chromium", "token-from-provider", "google.com")
