"""The teacher's console in Chromium against the real app: the teacher opens the lesson and
asks for control from the console, the student allows it in the app's consent window, the
console shows the student's real screen and its mouse moves the student's real pointer.
Needs KEYCLOAK_URL, root (for the LiveKit server's namespace) and the console's npm
packages."""

import asyncio
import sys
from pathlib import Path

import pytest
import pytest_asyncio

from conftest import CONTROL_SECRET, start_backend, start_signed_in
from livekit_stack import API_KEY, API_SECRET, livekit_server  # noqa: F401  (fixture)
from test_consent import ALLOW, ask_for_control, click_in_consent_window, wait_until
from test_lesson_room import PAINT, near, paint_desktop, pointer

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "devstack" / "console" / "tests"))
from console_browser import PICTURE, Browser, built_console, start_browser  # noqa: E402,F401  (fixture)

# The mean colour of the picture's bottom-right corner, which no window of the app covers.
CORNER_COLOUR = """(() => {
  const v = document.getElementById('screen');
  if (!v.videoWidth) return null;
  const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d'); g.drawImage(v, 0, 0);
  const d = g.getImageData(c.width * 0.9 | 0, c.height * 0.9 | 0, c.width * 0.09 | 0, c.height * 0.09 | 0).data;
  let r = 0, gr = 0, b = 0, n = 0;
  for (let i = 0; i < d.length; i += 16) { r += d[i]; gr += d[i + 1]; b += d[i + 2]; n++; }
  return [r / n, gr / n, b / n];
})()"""


@pytest.fixture
def console_backend(tmp_path, livekit_server, built_console):  # noqa: F811
    yield from start_backend(tmp_path, "--livekit-url", livekit_server.url, "--console-dir", str(built_console),
                             env={"LIVEKIT_API_KEY": API_KEY, "LIVEKIT_API_SECRET": API_SECRET})


@pytest_asyncio.fixture
async def browser():
    async for started in start_browser():
        yield started


@pytest.mark.asyncio
async def test_the_console_drives_the_real_app(app, session_bus, console_backend, browser: Browser, tmp_path):
    env = await asyncio.to_thread(start_signed_in, app, session_bus, console_backend, tmp_path)

    # The teacher opens the lesson from the console; the app joins its room.
    assert await browser.do("goto", url=f"{console_backend}/console/") == 200
    await browser.do("fill", selector="#secret", value=CONTROL_SECRET)
    await browser.do("fill", selector="#username", value="ola")
    await browser.do("fill", selector="#teacher-name", value="Anna Kowalska")
    await browser.do("click", selector="#open-lesson")
    await browser.until("document.getElementById('status').textContent", lambda t: t.startswith("Połączono"),
                        "the console joining the room")
    await asyncio.to_thread(app.wait_for_log, "LiveKit room connected", timeout=60)

    # Control asked from the console, allowed in the app's window.
    loop = asyncio.get_running_loop()
    await asyncio.to_thread(ask_for_control, app, env, lambda: asyncio.run_coroutine_threadsafe(
        browser.do("click", selector="#request-control"), loop).result(60))
    await asyncio.sleep(1)  # "Pozwól" ignores clicks in its first second
    click_in_consent_window(env, *ALLOW)

    # The console shows the student's real screen.
    paint_desktop(app.display, PAINT)
    await browser.until(CORNER_COLOUR, lambda c: c is not None and near(c, PAINT), "the student's desktop")
    box = await browser.eval(PICTURE)
    assert (box["videoWidth"], box["videoHeight"]) == (1280, 800), box

    # The console's mouse moves the real pointer (repeated while the app does not know
    # the teacher yet: the server names a participant to the others a few seconds late).
    async def move(fx: float, fy: float) -> None:
        await browser.do("mouse_move", x=box["left"] + fx * box["width"], y=box["top"] + fy * box["height"])

    for attempt in range(40):
        await move(0.5, 0.5)
        await move(0.75, 0.5)
        await asyncio.sleep(0.5)
        if abs(pointer(env)[0] - 960) <= 2 and abs(pointer(env)[1] - 400) <= 2:
            break
    else:
        pytest.fail(f"the console's mouse did not move the student's pointer (at {pointer(env)})")

    # The lesson ends from the console: the app leaves the room.
    await browser.do("click", selector="#end-lesson")
    await asyncio.to_thread(app.wait_for_log, "leaving LiveKit room", timeout=30)
    assert CONTROL_SECRET not in app.log_text()
