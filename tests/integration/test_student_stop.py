"""The student stays in charge: whatever the teacher is doing (holding a key and a mouse
button, typing a long paste), the student holding Ctrl+Esc for two seconds in another
window ends control at once and completely: the screen track is gone at the teacher, no
key or button is left down on the X server, and no further character arrives. The
student is played by xdotool (an XTest client of its own), the teacher by a Python
peer in the real LiveKit room. Needs KEYCLOAK_URL and root (for the namespace)."""

import asyncio
import ctypes
import ctypes.util
import re
import subprocess
import time

import pytest

from conftest import control, start_backend, start_signed_in
from livekit_stack import API_KEY, API_SECRET, TeacherPeer, livekit_server  # noqa: F401
from test_consent import allow_control, wait_until
from test_lesson_room import message, pointer

TEACHER = "nauczyciel"
# Characters off the US layout are typed on spare key codes, which wait for each other:
# this paste takes minutes, long after any stop.
LONG_PASTE = "zażółć gęślą jaźń ŻÓŁW ĄĘ " * 200


@pytest.fixture
def livekit_backend(tmp_path, livekit_server):  # noqa: F811
    yield from start_backend(tmp_path, "--livekit-url", livekit_server.url,
                             env={"LIVEKIT_API_KEY": API_KEY, "LIVEKIT_API_SECRET": API_SECRET})


def held_input(display: str) -> tuple[list[int], int]:
    """The key codes the X server holds down, and the pointer's button mask."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    ulong = ctypes.c_ulong
    xlib.XQueryPointer.argtypes = [ctypes.c_void_p, ulong, ctypes.POINTER(ulong), ctypes.POINTER(ulong)] + \
        [ctypes.POINTER(ctypes.c_int)] * 4 + [ctypes.POINTER(ctypes.c_uint)]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    assert dpy, f"cannot open display {display}"
    try:
        keys = ctypes.create_string_buffer(32)
        xlib.XQueryKeymap(dpy, keys)
        down = [byte * 8 + bit for byte in range(32) for bit in range(8) if keys.raw[byte] & (1 << bit)]
        root, child = ulong(), ulong()
        ints = [ctypes.c_int() for _ in range(4)]
        mask = ctypes.c_uint()
        xlib.XQueryPointer(dpy, xlib.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(child),
                           *(ctypes.byref(i) for i in ints), ctypes.byref(mask))
        buttons = mask.value & (0x1f << 8)  # Button1Mask … Button5Mask
        return down, buttons
    finally:
        xlib.XCloseDisplay(dpy)


def key_presses(output: str) -> int:
    return len(re.findall(r"KeyPress event", output))


@pytest.mark.asyncio
async def test_ctrl_esc_held_in_another_window_ends_everything_at_once(app, session_bus, livekit_backend,
                                                                        tmp_path):
    env = await asyncio.to_thread(start_signed_in, app, session_bus, livekit_backend, tmp_path)
    lesson = control(livekit_backend, "POST", "/control/sessions", {"username": "ola", "lessonName": "Ułamki"})
    session, student = lesson["sessionId"], lesson["participantIdentity"]
    await asyncio.to_thread(app.wait_for_log, "LiveKit room connected", timeout=60)
    access = control(livekit_backend, "POST", f"/control/sessions/{session}/teacher-token", {"identity": TEACHER})

    # The student works in a window of their own; xev prints every key it receives.
    typist = subprocess.Popen(["xev", "-geometry", "400x300+700+400", "-event", "keyboard"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    output = ""
    teacher = TeacherPeer()
    try:
        await teacher.connect(access["url"], access["token"])
        await teacher.wait_for_participant(student)
        await asyncio.to_thread(allow_control, app, env, livekit_backend, session, TEACHER)
        await teacher.wait_for_screen_share(timeout=30)

        await asyncio.to_thread(wait_until, lambda: any("400x300+700+400" in w for w in app.windows_named("Event Tester")),
                                "the student's window did not open")
        window = next(w.split()[0] for w in app.windows_named("Event Tester") if "400x300+700+400" in w)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)

        # The teacher points into it (repeating until the app knows the teacher), holds a
        # key and the left button, and starts a long paste.
        seq = iter(range(1, 100000))
        deadline = time.monotonic() + 20
        while pointer(env) != (900, 550):
            assert time.monotonic() < deadline, "the teacher's move did not land"
            await teacher.send(message("mousemove", next(seq), x=900 / 1280, y=550 / 800))
            await asyncio.sleep(0.3)
        await teacher.send(message("keydown", next(seq), code="KeyB"))
        await teacher.send(message("mousedown", next(seq), x=900 / 1280, y=550 / 800, button=0))
        await teacher.send(message("paste", next(seq), text=LONG_PASTE, mode="type"))
        await asyncio.to_thread(wait_until, lambda: held_input(app.display)[1] != 0, "the teacher's button is not down")
        await asyncio.sleep(1.5)  # the paste is under way

        # The student holds Ctrl+Esc for two seconds, in their own window.
        subprocess.run(["xdotool", "keydown", "ctrl+Escape"], env=env, check=True)
        held_from = time.monotonic()
        await asyncio.sleep(2.0)
        unpublished = asyncio.ensure_future(_until(lambda: not teacher.room.remote_participants[student]
                                                   .track_publications))
        await asyncio.wait_for(asyncio.shield(unpublished), 15)
        took = time.monotonic() - held_from - 2.0
        subprocess.run(["xdotool", "keyup", "ctrl+Escape"], env=env, check=True)
        print(f"hold reached 2 s -> track gone at the teacher: {took * 1000:.0f} ms")
        # A generous bound: the figure itself is measured in bench/stop_bench.py.
        assert took < 2.0, f"the screen went {took:.2f} s after the hold"

        await asyncio.to_thread(app.wait_for_log, "control session revoked reason=controllee_hotkey", timeout=10)
        keys, buttons = held_input(app.display)
        assert keys == [] and buttons == 0, f"left down: key codes {keys}, button mask {buttons:#x}"
        await asyncio.sleep(0.5)  # a key event already on its way may still land
    finally:
        typist.terminate()
        output = typist.communicate(timeout=10)[0]
        await teacher.close()
    typed_at_stop = key_presses(output)
    assert typed_at_stop > 0, "the paste never started"
    # Nothing arrives after the stop: a second xev run on the same spot sees no key.
    late = subprocess.Popen(["xev", "-geometry", "400x300+700+400", "-event", "keyboard"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
    try:
        await asyncio.to_thread(wait_until, lambda: len(app.windows_named("Event Tester")) > 0, "xev did not open")
        window = app.windows_named("Event Tester")[0].split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True)
        await asyncio.sleep(3)
    finally:
        late.terminate()
        after = late.communicate(timeout=10)[0]
    assert key_presses(after) == 0, "characters kept arriving after the stop"
    assert LONG_PASTE not in app.log_text()


async def _until(predicate, step: float = 0.02) -> None:
    while not predicate():
        await asyncio.sleep(step)
