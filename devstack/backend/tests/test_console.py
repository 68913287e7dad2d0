"""The teacher's console in a real browser, against a real LiveKit server and a stand-in
student's desktop that publishes a solid-colour screen share and records data packets."""
from __future__ import annotations

import asyncio
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import aiohttp
import pytest

ROOT = Path(__file__).resolve().parents[3]
CONSOLE = ROOT / "devstack" / "console"
sys.path.insert(0, str(ROOT / "tests" / "integration"))

from livekit_stack import (  # noqa: E402
    API_KEY,
    API_SECRET,
    TEACHER_IDENTITY,
    Peer,
    SolidScreen,
    close_to,
    livekit_server,  # noqa: F401  (fixture)
)

from backend_helpers import SECRET, bearer, pair  # noqa: E402

sys.path.insert(0, str(CONSOLE / "tests"))
from console_browser import MEAN_COLOUR, PICTURE, browser, built_console  # noqa: E402,F401  (fixtures)
from devbackend.app import create_app  # noqa: E402
from devbackend.roomtoken import LiveKit  # noqa: E402

WAIT_S = 20.0
COLOUR = (200, 40, 120)


def png(width: int, height: int, rgba: tuple[int, int, int, int]) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def message(t: str, **fields) -> str:
    return json.dumps({"t": t, **fields, "seq": 1, "ts": int(time.time() * 1000)})


POINTER = """(() => {
  const p = document.getElementById('pointer'); const r = p.getBoundingClientRect();
  return { hidden: p.hidden, left: r.left, top: r.top, width: r.width, complete: p.complete && p.naturalWidth > 0 };
})()"""


async def test_console_watches_and_drives_the_students_screen(livekit_server, built_console, browser, jwks, mint,
                                                             aiohttp_server, settings):  # noqa: F811
    settings.livekit = LiveKit(livekit_server.url, API_KEY, API_SECRET)
    settings.console_dir = str(built_console)
    server = await aiohttp_server(create_app(settings))
    base = str(server.make_url("")).rstrip("/")
    token = mint()
    student = Peer()
    screen = None
    async with aiohttp.ClientSession() as http:
        # The student has signed in to the desktop once: the back end knows the user.
        device = await pair(_Client(http, base), token)

        assert await browser.do("goto", url=f"{base}/console/") == 200
        # Without the secret the console says so and opens nothing.
        await browser.do("click", selector="#open-lesson")
        error = await browser.until("document.getElementById('error').textContent", bool, "the missing-secret error")
        assert "sekret" in error.lower()
        # One a header cannot carry, one the back end refuses.
        for wrong in ("zły-sekret", "zly-sekret-123"):
            await browser.do("fill", selector="#secret", value=wrong)
            await browser.eval("document.getElementById('error').textContent = ''")
            await browser.do("click", selector="#open-lesson")
            error = await browser.until("document.getElementById('error').textContent",
                                        lambda t: "zły sekret" in t.lower(), "the wrong-secret error")
            assert wrong not in error

        await browser.do("fill", selector="#secret", value=SECRET)
        await browser.do("click", selector="#open-lesson")
        status = await browser.until("document.getElementById('status').textContent + '|' + "
                                     "document.getElementById('error').textContent",
                                     lambda t: t.startswith("Połączono") or not t.endswith("|"), "joining the room")
        assert status.startswith("Połączono"), status
        assert SECRET not in await browser.eval("location.href")

        push = await http.ws_connect(f"{base}/ws/desktop", params={"token": token, "deviceId": device})
        # The desktop learns of the room the way the app does.
        async with http.get(f"{base}/api/live-sessions/active-for-desktop", headers=bearer(token, device)) as r:
            lesson = (await r.json())[0]
        assert await browser.eval("document.getElementById('session-id').value") == lesson["sessionId"]

        try:
            await student.connect(lesson["livekitUrl"], lesson["livekitToken"])
            # 4:3 in the page's 16:9 stage: bars left and right, which the coordinates must skip.
            screen = SolidScreen(student, width=320, height=240, colour=COLOUR)
            first = await screen.publish()
            await student.wait_for_participant(TEACHER_IDENTITY)

            await browser.until(MEAN_COLOUR, lambda c: c is not None and close_to(c, COLOUR, 30),
                                       "the student's colour in the console's video")
            box = await browser.eval(PICTURE)
            assert (box["videoWidth"], box["videoHeight"]) == (320, 240), box

            # A move over a bar beside the picture sends nothing; over the picture it arrives
            # as fractions of the picture.
            await browser.do("mouse_move", x=box["left"] - 10, y=box["top"] + 0.5 * box["height"])
            await browser.do("mouse_move", x=box["left"] + 0.75 * box["width"], y=box["top"] + 0.5 * box["height"])
            moves = await wait_for(student, "mousemove")
            assert moves[0]["x"] == pytest.approx(0.75, abs=0.01) and moves[0]["y"] == pytest.approx(0.5, abs=0.01)
            assert isinstance(moves[0]["seq"], int) and isinstance(moves[0]["ts"], int)
            await browser.do("mouse_button", action="down", button="right")
            await browser.do("mouse_button", action="up", button="right")
            await browser.do("wheel", dx=0, dy=200)
            down, up = (await wait_for(student, "mousedown"))[0], (await wait_for(student, "mouseup"))[0]
            assert (down["button"], up["button"]) == (2, 2)
            assert down["x"] == pytest.approx(0.75, abs=0.01) and up["y"] == pytest.approx(0.5, abs=0.01)
            wheel = (await wait_for(student, "wheel"))[0]
            assert (wheel["dx"], wheel["dy"]) == (0, 2)

            await browser.do("focus", selector="#stage")
            await browser.do("press", key="KeyA")
            down = (await wait_for(student, "keydown"))[0]
            assert down["code"] == "KeyA" and down["mods"] == {"ctrl": False, "shift": False, "alt": False,
                                                               "meta": False}
            assert (await wait_for(student, "keyup"))[0]["code"] == "KeyA"

            await browser.do("fill", selector="#paste-text", value="zażółć gęślą jaźń")
            await browser.do("click", selector="#paste")
            paste = (await wait_for(student, "paste"))[0]
            assert (paste["text"], paste["mode"]) == ("zażółć gęślą jaźń", "clipboard")

            await browser.do("click", selector="#quality button[data-level=sharp]")
            assert (await wait_for(student, "quality"))[0]["level"] == "sharp"
            # The desktop answers a new quality with a new track, then drops the old one: the
            # picture follows without a gap.
            sharper = SolidScreen(student, width=320, height=240, colour=(40, 160, 60))
            await sharper.publish()
            await asyncio.wait_for(student.room.local_participant.unpublish_track(first.sid), WAIT_S)
            await screen.stop()
            screen = sharper
            await browser.until(MEAN_COLOUR, lambda c: c is not None and close_to(c, (40, 160, 60), 30),
                                "the new track's colour")
            await asyncio.sleep(1)
            assert await browser.eval("document.getElementById('no-video').hidden")
            assert close_to(await browser.eval(MEAN_COLOUR), (40, 160, 60), 30)

            # Every packet came from the console's participant, reliably and without a topic.
            assert {(r.sender, r.topic) for r in student.received} == {(TEACHER_IDENTITY, "")}

            # The student's messages: the screen size, the pointer's shape and place, the clipboard.
            await student.send(message("control_status", active=True, screenWidth=320, screenHeight=240))
            await browser.until("document.getElementById('control-status').textContent",
                                lambda t: "aktywne" in t and "320×240" in t, "the control status")
            shape = base64.b64encode(png(8, 8, (255, 0, 0, 255))).decode()
            await student.send(message("cursor_shape", png_base64=shape,
                                       hot_x=4, hot_y=4, width=8, height=8))
            await student.send(message("cursor_pos", x=0.25, y=0.75, kind="default"))
            scale = box["width"] / 320
            want = (box["left"] + 0.25 * box["width"] - 4 * scale, box["top"] + 0.75 * box["height"] - 4 * scale)
            pointer = await browser.until(
                POINTER, lambda p: not p["hidden"] and p["complete"]
                and abs(p["left"] - want[0]) < 1.5 and abs(p["top"] - want[1]) < 1.5, "the drawn pointer")
            assert pointer["width"] == pytest.approx(8 * scale, abs=0.5)

            await student.send(message("clipboard_changed", text="Notatka ucznia"))
            await browser.until("document.getElementById('clipboard').textContent",
                                lambda t: t == "Notatka ucznia", "the student's clipboard")
            if os.environ.get("ZELBRA_ARTIFACTS"):
                # For a look at the page as a teacher sees it.
                Path(os.environ["ZELBRA_ARTIFACTS"]).mkdir(parents=True, exist_ok=True)
                await browser.do("screenshot", path=str(Path(os.environ["ZELBRA_ARTIFACTS"]) / "console.png"))
            # A malformed packet changes nothing and breaks nothing.
            await student.send("{nie json")
            await student.send(message("cursor_pos", x="lewo", y=0.1))
            await student.send(message("clipboard_changed", text="później"))
            await browser.until("document.getElementById('clipboard').textContent",
                                lambda t: t == "później", "the clipboard after bad packets")

            # Ending control tells the desktop both ways: in the room and through the back end.
            await browser.do("click", selector="#request-control")
            pushed = await next_push(push, "control_request")
            assert (pushed["controllerUserId"], pushed["controllerName"]) == (TEACHER_IDENTITY, "Anna Kowalczyk")
            await browser.do("click", selector="#end-control")
            await wait_for(student, "consent_revoke")
            assert (await next_push(push, "control_revoke"))["sessionId"] == lesson["sessionId"]
            await browser.do("click", selector="#end-lesson")
            assert (await next_push(push, "session_ended"))["sessionId"] == lesson["sessionId"]
            await browser.until("document.getElementById('status').textContent",
                                lambda t: t == "Lekcja zakończona.", "the ended lesson")
            # An ended lesson cannot be joined again, and the console says why.
            await browser.do("click", selector="#join")
            await browser.until("document.getElementById('error').textContent",
                                lambda t: "zakończona" in t, "the error for an ended lesson")
        finally:
            await push.close()
            if screen is not None:
                await screen.stop()
            await student.close()
        assert SECRET not in await browser.eval("document.body.innerText")


async def wait_for(peer: Peer, t: str, count: int = 1) -> list[dict]:
    """The first `count` messages of type t the student has received; bounded."""
    deadline = time.monotonic() + WAIT_S
    while True:
        found = [json.loads(r.data) for r in peer.received if json.loads(r.data).get("t") == t]
        if len(found) >= count:
            return found
        if time.monotonic() > deadline:
            raise AssertionError(f"no {t!r} within {WAIT_S}s; got {[r.data for r in peer.received]}")
        await asyncio.sleep(0.05)


async def next_push(ws: aiohttp.ClientWebSocketResponse, kind: str) -> dict:
    """The next push message of this type, skipping others; bounded."""
    async def read() -> dict:
        while True:
            msg = json.loads((await ws.receive()).data)
            if msg.get("type") == kind:
                return msg

    try:
        return await asyncio.wait_for(read(), WAIT_S)
    except asyncio.TimeoutError:
        raise AssertionError(f"no {kind!r} push within {WAIT_S}s") from None


class _Client:
    """The bits of aiohttp's test client that backend_helpers.pair uses, on a plain session."""

    def __init__(self, http: aiohttp.ClientSession, base: str) -> None:
        self.http, self.base = http, base

    async def post(self, path: str, **kwargs):
        return await self.http.post(self.base + path, **kwargs)


async def test_console_is_served_from_its_folder_only_and_may_talk_to_the_room_server(aiohttp_client, settings,
                                                                                      tmp_path):
    from devbackend.__main__ import parse_args

    built = tmp_path / "dist"
    (built / "assets").mkdir(parents=True)
    (built / "index.html").write_text("<!doctype html><title>konsola</title>")
    (built / "assets" / "main.js").write_text("export {};")
    (tmp_path / "outside.txt").write_text("poza")
    (built / "assets" / "link.txt").symlink_to(tmp_path / "outside.txt")
    settings.console_dir = str(built)
    settings.livekit = LiveKit("ws://10.77.0.2:7880", "key", "secret-0123456789")
    client = await aiohttp_client(create_app(settings))

    resp = await client.get("/console", allow_redirects=False)
    assert (resp.status, resp.headers["Location"]) == (302, "/console/")
    resp = await client.get("/console/")
    assert resp.status == 200 and "konsola" in await resp.text()
    policy = resp.headers["Content-Security-Policy"]
    assert "connect-src 'self' ws://10.77.0.2:7880 http://10.77.0.2:7880;" in policy
    assert "script-src 'self';" in policy and "frame-ancestors 'none'" in policy
    resp = await client.get("/console/assets/main.js")
    assert resp.status == 200 and "javascript" in resp.headers["Content-Type"]
    for path in ("/console/../outside.txt", "/console/%2e%2e/outside.txt", "/console/assets/link.txt",
                 "/console/assets", "/console/missing.js"):
        resp = await client.get(path)
        assert resp.status == 404, path
        assert "poza" not in await resp.text()

    # Not asked for, not served; asked for but not built, refused at the start.
    settings.console_dir = None
    plain = await aiohttp_client(create_app(settings))
    assert (await plain.get("/console/")).status == 404
    with pytest.raises(SystemExit):
        parse_args(["--keycloak-url", "http://127.0.0.1:9", "--console-dir", str(tmp_path / "nothing")])


async def test_console_says_when_the_room_server_cannot_be_reached(built_console, browser, mint, aiohttp_server,
                                                                   settings):

    # Nothing listens on the discard port.
    settings.livekit = LiveKit("ws://127.0.0.1:9", API_KEY, API_SECRET)
    settings.console_dir = str(built_console)
    server = await aiohttp_server(create_app(settings))
    base = str(server.make_url("")).rstrip("/")
    async with aiohttp.ClientSession() as http:
        await pair(_Client(http, base), mint())
    assert await browser.do("goto", url=f"{base}/console/") == 200
    await browser.do("fill", selector="#secret", value=SECRET)
    await browser.do("fill", selector="#username", value="nieznany")
    await browser.do("click", selector="#open-lesson")
    error = await browser.until("document.getElementById('error').textContent", bool, "the unknown student's error")
    assert "nie znaleziono" in error and "zalogować" in error

    await browser.do("fill", selector="#username", value="ola")
    await browser.do("click", selector="#open-lesson")
    error = await browser.until("document.getElementById('error').textContent",
                                lambda t: "Nie udało się połączyć z serwerem LiveKit ws://127.0.0.1:9" in t,
                                "the connection error", timeout=60)
    text = await browser.eval("document.body.innerText")
    assert "eyJ" not in text and SECRET not in text, text
    assert await browser.eval("document.getElementById('request-control').disabled")
