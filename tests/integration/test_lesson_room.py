"""A whole lesson with the real app on Xvfb: the back end opens a lesson whose room lives
on a real LiveKit server (in a network namespace), the app joins it, the student allows
control in the consent window, and a teacher in the room sees the screen, moves and clicks
the pointer, presses keys and types into a window, pastes, gets the pointer, the clipboard
and the control status back and changes the quality, while another participant is not
obeyed; a revoke takes the screen down and input is refused, and the lesson's end takes the
app out of the room. Needs KEYCLOAK_URL and root (for the namespace)."""

import asyncio
import ctypes
import ctypes.util
import json
import re
import subprocess
import time

import pytest
from livekit import api

from conftest import control, start_backend, start_signed_in
from livekit_stack import API_KEY, API_SECRET, Peer, TeacherPeer, livekit_server, mean_colour  # noqa: F401
from test_consent import allow_control, wait_until

TEACHER = "nauczyciel"
SCREEN = (1280, 800)  # the display fixture's screen
PAINT = (200, 30, 160)  # the desktop's colour, looked for in the teacher's frames
PAINT_AFTER_STILL = (20, 200, 60)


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


def clipboard(env: dict) -> str:
    return subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=env, capture_output=True,
                          text=True).stdout


def near(colour, expected, tolerance=40) -> bool:
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def message(kind: str, seq: int, **fields) -> str:
    return json.dumps({"t": kind, **fields, "seq": seq, "ts": int(time.time() * 1000)})


@pytest.mark.asyncio
async def test_a_lesson_with_a_teacher_in_the_real_room(app, session_bus, livekit_backend, livekit_server,  # noqa: F811
                                                        tmp_path):
    env = await asyncio.to_thread(start_signed_in, app, session_bus, livekit_backend, tmp_path)

    # The back end opens the lesson with a room token of its own making; the app joins
    # the room without publishing anything.
    lesson = control(livekit_backend, "POST", "/control/sessions", {"username": "ola", "lessonName": "Ułamki"})
    session = lesson["sessionId"]
    await asyncio.to_thread(app.wait_for_log, "LiveKit room connected", timeout=60)
    teacher_access = control(livekit_backend, "POST", f"/control/sessions/{session}/teacher-token",
                             {"identity": TEACHER})
    intruder_access = control(livekit_backend, "POST", f"/control/sessions/{session}/teacher-token",
                              {"identity": "intruz"})
    student = lesson["participantIdentity"]

    teacher, intruder = TeacherPeer(), Peer()
    try:
        await teacher.connect(teacher_access["url"], teacher_access["token"])
        await teacher.wait_for_participant(student)
        assert teacher.screen_track is None, "the screen was published before any consent"

        # The teacher asks for control; the student allows it in the consent window.
        await asyncio.to_thread(allow_control, app, env, livekit_backend, session, TEACHER)

        # The screen arrives at the teacher at the display's size, showing the desktop.
        await teacher.wait_for_screen_share(timeout=30)
        assert teacher.screen_owner == student
        corner = (0.9, 0.9, 0.99, 0.99)  # bottom right: no window of the app covers it
        paint_desktop(app.display, PAINT)
        frame = await teacher.wait_for_frame(lambda f: near(mean_colour(f, corner), PAINT), timeout=30)
        assert (frame.width, frame.height) == SCREEN

        # A still screen is sent about once a second (the server takes a track that sends
        # nothing for a while for a stopped one), not at the preset's 20 frames a second;
        # a change after the still spell comes through.
        await asyncio.sleep(1)
        still_from = teacher.frames
        await asyncio.sleep(4)
        still_frames = teacher.frames - still_from
        assert 1 <= still_frames <= 8, f"{still_frames} frames of a still screen in 4 s"
        paint_desktop(app.display, PAINT_AFTER_STILL)
        await teacher.wait_for_frame(lambda f: near(mean_colour(f, corner), PAINT_AFTER_STILL), timeout=10)

        # The controller's input is applied on the real display. The app names a sender
        # only once the server has announced them (up to about 3 s after they joined a
        # room they publish nothing in); what comes before is dropped, so the teacher
        # repeats the move until it lands.
        seq = iter(range(1, 1000))

        async def until_applied(send, applied, what: str) -> None:
            deadline = time.monotonic() + 20
            while not applied():
                assert time.monotonic() < deadline, what
                await send()
                await asyncio.sleep(0.5)

        await until_applied(lambda: teacher.send(message("mousemove", next(seq), x=0.75, y=0.5)),
                            lambda: pointer(env) == (960, 400), "the teacher's move did not land")
        await teacher.send(message("mousedown", next(seq), x=0.75, y=0.5, button=0))
        await teacher.send(message("mouseup", next(seq), x=0.75, y=0.5, button=0))

        # Keys and typed text land in the focused window: xev, which prints each key it gets.
        typist = subprocess.Popen(["xev", "-geometry", "300x200+900+500", "-event", "keyboard"], env=env,
                                  stdout=subprocess.PIPE, text=True)
        try:
            await asyncio.to_thread(wait_until, lambda: any("300x200+900+500" in w for w in app.windows_named("Event Tester")),
                                    "the typing window did not open")
            # What a window manager does when the student clicks into a window.
            xev_window = next(w.split()[0] for w in app.windows_named("Event Tester") if "300x200+900+500" in w)
            subprocess.run(["xdotool", "windowfocus", "--sync", xev_window], env=env, check=True)
            await teacher.send(message("mousemove", next(seq), x=1050 / 1280, y=600 / 800))
            await asyncio.to_thread(wait_until, lambda: pointer(env) == (1050, 600), "the pointer did not reach xev")
            await teacher.send(message("keydown", next(seq), code="KeyA"))
            await teacher.send(message("keyup", next(seq), code="KeyA"))
            await teacher.send(message("paste", next(seq), text="Ok", mode="type"))
            await asyncio.sleep(2)
        finally:
            typist.terminate()
            output = typist.communicate(timeout=10)[0]
        # Each KeyPress block names its keysym on its third line.
        pressed = re.findall(r"KeyPress event.*\n.*\n.*keysym 0x[0-9a-f]+, (\w+)\)", output)
        assert [k for k in pressed if not k.startswith("Shift")] == ["a", "O", "k"], pressed

        # A paste through the clipboard (after the typing window has gone: its Ctrl+V
        # lands wherever the focus is).
        await teacher.send(message("paste", next(seq), text="zażółć gęślą jaźń", mode="clipboard"))
        await asyncio.to_thread(wait_until, lambda: clipboard(env) == "zażółć gęślą jaźń",
                                "the teacher's paste did not reach the clipboard")

        # Someone else in the room is not obeyed, once the app knows who they are too.
        held = pointer(env)
        await intruder.connect(intruder_access["url"], intruder_access["token"])
        await until_applied(lambda: intruder.send(message("mousemove", next(seq), x=0.1, y=0.1)),
                            lambda: "from=intruz" in app.log_text(), "the intruder was never named")
        assert pointer(env) == held

        # The pointer, its image, the clipboard and the control status go to the teacher.
        subprocess.run(["xclip", "-selection", "clipboard"], input="od ucznia".encode(), env=env, check=True)

        def sent(kind: str) -> list:
            return [m for m in (json.loads(r.data) for r in teacher.received if r.sender == student)
                    if m.get("t") == kind]

        await asyncio.wait_for(_until(lambda: all(sent(k) for k in
                                                  ("cursor_pos", "cursor_shape", "control_status"))), 30)
        await asyncio.wait_for(_until(lambda: any(m["text"] == "od ucznia" for m in sent("clipboard_changed"))), 30)

        # "Sharp" quality: the screen is published again, as a new track.
        first_track = teacher.screen_track.sid
        await teacher.send(message("quality", next(seq), level="sharp"))
        await asyncio.to_thread(app.wait_for_log, "quality applied — screen re-published", timeout=30)
        await asyncio.wait_for(_until(lambda: teacher.screen_track.sid != first_track), 30)
        # As the server sees it: one H.264 screen share, no simulcast, at sharp's bitrate.
        # The old track's removal reaches the server's listing a moment after the new one.
        deadline = time.monotonic() + 15
        while len(tracks := (await livekit_server.participants(lesson["roomName"]))[student]) > 1 \
                and time.monotonic() < deadline:
            await asyncio.sleep(0.2)
        assert [(t.sid, t.mime_type, t.simulcast, [(layer.width, layer.height, layer.bitrate) for layer in t.layers])
                for t in tracks] == [(teacher.screen_track.sid, "video/H264", False, [(*SCREEN, 6_000_000)])], tracks
        assert tracks[0].source == api.TrackSource.SCREEN_SHARE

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
        if intruder.room.isconnected():
            await intruder.close()

    # No room token in the app's log.
    log = app.log_text()
    for token in (teacher_access["token"], intruder_access["token"]):
        assert token not in log
    # The app names a token by its first 8 characters at most; nothing longer looks like one.
    assert not re.search(r"eyJ[A-Za-z0-9_-]{6,}", log), re.search(r".{60}eyJ[A-Za-z0-9_-]{6,}.{20}", log)


async def _until(predicate, step: float = 0.1) -> None:
    while not predicate():
        await asyncio.sleep(step)
