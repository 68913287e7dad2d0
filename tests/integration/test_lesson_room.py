"""A whole lesson with the real app on Xvfb: the back end opens a lesson whose room lives
on a real LiveKit server (in a network namespace), the app joins it, the student allows
control in the consent window, and a teacher in the room sees the screen; a revoke takes
the screen down and input is refused, and the lesson's end takes the app out of the room. Needs KEYCLOAK_URL and root (for the namespace)."""

import asyncio
import ctypes
import ctypes.util
import json
import os
import re
import subprocess
import time

import pytest

from conftest import control, fake_browser, sign_in_button, start_backend
from livekit_stack import API_KEY, API_SECRET, TeacherPeer, livekit_server, mean_colour  # noqa: F401
from test_consent import ALLOW, click_in_consent_window, consent_window_ids, wait_until

TEACHER = "nauczyciel"
SCREEN = (1280, 800)  # the display fixture's screen
PAINT = (200, 30, 160)  # the desktop's colour, looked for in the teacher's frames


@pytest.fixture
def livekit_backend(tmp_path, livekit_server):  # noqa: F811
    yield from start_backend(tmp_path, "--livekit-url", livekit_server.url,
                             env={"LIVEKIT_API_KEY": API_KEY, "LIVEKIT_API_SECRET": API_SECRET})


def paint_desktop(display: str, rgb: tuple[int, int, int]) -> None:
    """Fills the root window (the desktop behind every window) with one colour."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    xlib.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    assert dpy, f"cannot open display {display}"
    root = xlib.XDefaultRootWindow(dpy)
    xlib.XSetWindowBackground(dpy, root, (rgb[0] << 16) | (rgb[1] << 8) | rgb[2])
    xlib.XClearWindow(dpy, root)
    xlib.XFlush(dpy)
    xlib.XCloseDisplay(dpy)


def pointer(env: dict) -> tuple[int, int]:
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=env, capture_output=True, text=True,
                         check=True).stdout
    values = dict(line.split("=") for line in out.split())
    return int(values["X"]), int(values["Y"])


def near(colour, expected, tolerance=40) -> bool:
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def message(kind: str, seq: int, **fields) -> str:
    return json.dumps({"t": kind, **fields, "seq": seq, "ts": int(time.time() * 1000)})


@pytest.mark.asyncio
async def test_a_lesson_with_a_teacher_in_the_real_room(app, session_bus, livekit_backend, livekit_server,  # noqa: F811
                                                        tmp_path):
    env = {**session_bus, **fake_browser(app, tmp_path), "VITE_KEYCLOAK_URL": os.environ["KEYCLOAK_URL"],
           "VITE_BACKEND_URL": livekit_backend}
    app.start(env=env)
    await asyncio.to_thread(app.wait_for_log, "command command=get_current_user window=main")
    sign_in_button(env)
    await asyncio.to_thread(app.wait_for_log, "coordinator connected", timeout=120)

    # The back end opens the lesson with a room token of its own making; the app joins
    # the room without publishing anything.
    lesson = control(livekit_backend, "POST", "/control/sessions", {"username": "ola", "lessonName": "Ułamki"})
    session = lesson["sessionId"]
    await asyncio.to_thread(app.wait_for_log, "LiveKit room connected", timeout=60)
    teacher_access = control(livekit_backend, "POST", f"/control/sessions/{session}/teacher-token",
                             {"identity": TEACHER})
    student = lesson["participantIdentity"]

    teacher = TeacherPeer()
    try:
        await teacher.connect(teacher_access["url"], teacher_access["token"])
        await teacher.wait_for_participant(student)
        assert teacher.screen_track is None, "the screen was published before any consent"

        # The teacher asks for control; the student allows it in the consent window.
        control(livekit_backend, "POST", f"/control/sessions/{session}/control-requests",
                {"controllerName": "Anna Kowalska", "controllerUserId": TEACHER, "timeoutSec": 60})
        await asyncio.to_thread(wait_until, lambda: consent_window_ids(env), "the consent window did not open")
        await asyncio.to_thread(app.wait_for_log, "command command=get_pending_consent window=consent")
        await asyncio.sleep(1.5)  # "Pozwól" ignores clicks in its first second
        click_in_consent_window(env, *ALLOW)

        # The screen arrives at the teacher at the display's size, showing the desktop.
        await teacher.wait_for_screen_share(timeout=30)
        assert teacher.screen_owner == student
        corner = (0.9, 0.9, 0.99, 0.99)  # bottom right: no window of the app covers it
        paint_desktop(app.display, PAINT)
        frame = await teacher.wait_for_frame(lambda f: near(mean_colour(f, corner), PAINT), timeout=30)
        assert (frame.width, frame.height) == SCREEN

        # Revoked by the back end: the screen goes, and input is no longer applied.
        control(livekit_backend, "POST", f"/control/sessions/{session}/revoke", {"reason": "controller_revoked"})
        await asyncio.to_thread(app.wait_for_log, "screen track unpublished", timeout=30)
        await asyncio.wait_for(_until(lambda: not teacher.room.remote_participants[student].track_publications), 30)
        before = pointer(env)
        await teacher.send(message("mousemove", 2, x=0.25, y=0.25))
        await asyncio.to_thread(app.wait_for_log, "DataReceived while not Active")
        assert pointer(env) == before

        # The lesson ends: the app leaves the room.
        control(livekit_backend, "POST", f"/control/sessions/{session}/end")
        await asyncio.to_thread(app.wait_for_log, "leaving LiveKit room", timeout=30)
        await asyncio.wait_for(_until(lambda: student not in teacher.room.remote_participants), 30)
    finally:
        await teacher.close()

    # No room token in the app's log.
    log = app.log_text()
    assert teacher_access["token"] not in log
    # The app names a token by its first 8 characters at most; nothing longer looks like one.
    assert not re.search(r"eyJ[A-Za-z0-9_-]{6,}", log), re.search(r".{60}eyJ[A-Za-z0-9_-]{6,}.{20}", log)


async def _until(predicate, step: float = 0.1) -> None:
    while not predicate():
        await asyncio.sleep(step)
