"""Who may use the control API, the teacher page, and the update files."""
from __future__ import annotations

import asyncio
import os

import pytest
from aiohttp.test_utils import make_mocked_request

from backend_helpers import CTRL, SECRET, pair
from devbackend.app import control_allowed, create_app
from devbackend.jsonutil import ApiError


@pytest.mark.parametrize("headers", [{}, {"X-Zelbra-Dev-Secret": "wrong"}, {"X-Zelbra-Dev-Secret": ""}])
async def test_control_api_needs_the_secret(client, headers):
    for method, path in [("get", "/control/devices"), ("post", "/control/sessions"), ("get", "/control/calls")]:
        resp = await client.request(method, path, headers=headers)
        assert resp.status == 401
        assert SECRET not in await resp.text()


class _Transport:
    def __init__(self, peer):
        self.peer = peer

    def get_extra_info(self, name, default=None):
        return self.peer if name == "peername" else default

    def is_closing(self):
        return False


@pytest.mark.parametrize(
    "peer, secret, status",
    [
        (("127.0.0.1", 5000), SECRET, None),
        (("::1", 5000, 0, 0), SECRET, None),
        (("192.0.2.10", 5000), SECRET, 403),  # documentation range: never contacted, only a label here
        (("127.0.0.1", 5000), "nope", 401),
    ],
)
def test_control_api_answers_loopback_peers_only(settings, peer, secret, status):
    judge(settings, peer, {"Host": "127.0.0.1:8080"}, secret, status)


def judge(settings, peer, headers: dict, secret: str, status: int | None) -> None:
    """control_allowed lets the request through (status None) or refuses it with status."""
    req = make_mocked_request("GET", "/control/devices", headers=headers, app=create_app(settings),
                              transport=_Transport(peer))
    if status is None:
        control_allowed(req, secret)
    else:
        with pytest.raises(ApiError) as err:
            control_allowed(req, secret)
        assert err.value.status == status


@pytest.mark.parametrize(
    "headers, status",
    [
        ({"Host": "127.0.0.1:8080"}, None),
        ({"Host": "localhost:8080", "Origin": "http://localhost:8080"}, None),
        ({"Host": "[::1]:8080", "Origin": "http://[::1]:8080"}, None),
        ({"Host": "127.0.0.1:8080", "Origin": "http://127.0.0.1:8080"}, None),
        # A site whose name resolves to loopback (DNS rebinding).
        ({"Host": "evil.example:8080"}, 403),
        ({}, 403),
        # Another page posting a form here, or a page without an origin.
        ({"Host": "127.0.0.1:8080", "Origin": "http://evil.example"}, 403),
        ({"Host": "127.0.0.1:8080", "Origin": "http://127.0.0.1:9999"}, 403),
        ({"Host": "127.0.0.1:8080", "Origin": "null"}, 403),
    ],
)
def test_control_api_answers_requests_meant_for_it_only(settings, headers, status):
    judge(settings, ("127.0.0.1", 5000), headers, SECRET, status)


async def test_teacher_form_from_another_site_is_refused(client):
    refused = await client.post("/teacher/state", data={"secret": SECRET}, headers={"Origin": "http://evil.example"})
    assert refused.status == 403
    own = f"http://{client.server.host}:{client.server.port}"
    assert (await client.post("/teacher/state", data={"secret": SECRET}, headers={"Origin": own})).status == 200


async def test_panel_stand_in_names_the_path_escaped(client):
    resp = await client.get("/panel/app/dashboard")
    assert resp.status == 200
    assert "<code>/app/dashboard</code>" in await resp.text()
    resp = await client.get("/panel/%3Cscript%3E")
    assert "&lt;script&gt;" in await resp.text() and "<script" not in await resp.text()


async def test_teacher_page_is_plain_forms_and_acts_with_the_secret(client, mint):
    resp = await client.get("/")
    assert resp.status == 200
    page = await resp.text()
    assert "<script" not in page and "<form" in page and 'lang="pl"' in page
    assert "script-src" not in resp.headers["Content-Security-Policy"]
    assert (await client.get("/teacher.css")).status == 200

    await pair(client, mint())
    form = {"username": "ola", "sessionId": "s9", "lessonName": "Lekcja <b>", "roomName": "r",
            "livekitUrl": "ws://127.0.0.1:7880", "livekitToken": "room-token-secret", "livekitExp": "1900000000",
            "participantIdentity": "ola-desktop"}
    refused = await client.post("/teacher/open-session", data={**form, "secret": "wrong"})
    assert refused.status == 401
    assert (await (await client.get("/control/sessions", headers=CTRL)).json()) == []

    done = await client.post("/teacher/open-session", data={**form, "secret": SECRET})
    assert done.status == 200
    text = await done.text()
    assert "Lekcja &lt;b&gt;" in text and "room-token-secret" not in text

    resp = await client.post("/teacher/request-control",
                             data={"sessionId": "s9", "controllerName": "Anna", "timeoutSec": "x", "secret": SECRET})
    assert resp.status == 400
    resp = await client.post("/teacher/request-control",
                             data={"sessionId": "s9", "controllerName": "Anna", "timeoutSec": "20", "secret": SECRET})
    assert resp.status == 200
    state = await (await client.post("/teacher/state", data={"secret": SECRET})).text()
    assert "s9" in state and "Urządzenia" in state
    resp = await client.post("/teacher/end-session", data={"sessionId": "s9", "secret": SECRET})
    assert resp.status == 200
    assert (await client.post("/teacher/nonsense", data={"secret": SECRET})).status == 404


@pytest.fixture
def updates(tmp_path):
    root = tmp_path / "updates"
    (root / "linux").mkdir(parents=True)
    (root / "latest.json").write_text('{"version":"0.1.19"}')
    (root / "linux" / "zelbra-0.1.19.tar.gz").write_bytes(b"\x1f\x8b\x08\x00archive")
    (root / "linux" / "zelbra-0.1.19.tar.gz.minisig").write_text("untrusted comment: sig\nRW...\n")
    (tmp_path / "secret.txt").write_text("outside")
    os.symlink(tmp_path / "secret.txt", root / "escape.txt")
    return root


async def test_update_files_are_served_with_their_types(aiohttp_client, settings, updates):
    settings.updates_dir = str(updates)
    client = await aiohttp_client(create_app(settings))
    cases = [
        ("/updates/latest.json", "application/json", b'{"version":"0.1.19"}'),
        ("/updates/linux/zelbra-0.1.19.tar.gz", "application/gzip", b"\x1f\x8b\x08\x00archive"),
        ("/updates/linux/zelbra-0.1.19.tar.gz.minisig", "text/plain; charset=utf-8", None),
    ]
    for path, ctype, body in cases:
        resp = await client.get(path, headers={"Accept-Encoding": "gzip"})
        assert resp.status == 200
        assert resp.headers["Content-Type"] == ctype
        assert "Content-Encoding" not in resp.headers  # an archive is a file, not a compressed transfer
        assert resp.headers["Access-Control-Allow-Origin"] == "*"  # the settings page reads the notes
        if body is not None:
            assert await resp.read() == body


@pytest.mark.parametrize(
    "path",
    [
        "/updates/../secret.txt",
        "/updates/%2e%2e/secret.txt",
        "/updates/linux/..%2f..%2fsecret.txt",
        "/updates/escape.txt",
        "/updates/linux",
        "/updates/missing.json",
        "/updates/%00",
    ],
)
async def test_update_files_stay_inside_their_directory(aiohttp_client, settings, updates, path):
    settings.updates_dir = str(updates)
    client = await aiohttp_client(create_app(settings))
    # Raw request line: an HTTP client library would normalise the dots away.
    reader, writer = await asyncio.open_connection(client.server.host, client.server.port)
    writer.write(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    await writer.drain()
    answer = await asyncio.wait_for(reader.read(), 30)
    writer.close()
    status = int(answer.split(b" ", 2)[1])
    assert status in (400, 404), answer[:200]
    assert b"outside" not in answer


async def test_without_an_updates_directory_nothing_is_served(client):
    assert (await client.get("/updates/latest.json")).status == 404
