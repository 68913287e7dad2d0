"""How fast the student's STOP takes the screen away from the teacher: from the stop
(a click on the bar's STOP, or the moment Ctrl+Esc has been held for two seconds) to the
teacher's room no longer listing the screen track, over 20 stops each, with the real app
on Xvfb, a real LiveKit room and a Python teacher that is moving the pointer the whole
time. A benchmark, not a test: it prints figures for docs/performance.md. Run it (root,
with KEYCLOAK_URL of a running development Keycloak) with
    .venv/bin/python -m pytest -q -s -p no:cacheprovider bench/stop_bench.py
"""

import asyncio
import json
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
from conftest import app, control, display, session_bus, start_signed_in  # noqa: E402,F401
from livekit_stack import TeacherPeer, livekit_server  # noqa: E402,F401
from test_consent import allow_control, wait_until  # noqa: E402
from test_lesson_room import livekit_backend  # noqa: E402,F401
from lesson_bench import summary  # noqa: E402

TEACHER = "nauczyciel"
ROUNDS = 20
BAR_HEIGHT = 48


def bar_window(env: dict) -> tuple[str, int, int, int] | None:
    """The control bar: the 48 px high window at the top of the screen (id, x, y, width)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    for line in tree.splitlines():
        parts = line.split()
        for part in parts:
            if f"x{BAR_HEIGHT}+" in part and part[0].isdigit():
                width, rest = part.split("x", 1)
                _, x, y = rest.split("+")[:3]
                return parts[0], int(x), int(y), int(width)
    return None


async def gone(teacher: TeacherPeer, student: str) -> None:
    while teacher.room.remote_participants[student].track_publications:
        await asyncio.sleep(0.005)


@pytest.mark.asyncio
async def test_stop_figures(app, session_bus, livekit_backend, tmp_path):  # noqa: F811
    env = await asyncio.to_thread(start_signed_in, app, session_bus, livekit_backend, tmp_path)
    lesson = control(livekit_backend, "POST", "/control/sessions", {"username": "ola", "lessonName": "Pomiar"})
    session, student = lesson["sessionId"], lesson["participantIdentity"]
    await asyncio.to_thread(app.wait_for_log, "LiveKit room connected", timeout=60)
    access = control(livekit_backend, "POST", f"/control/sessions/{session}/teacher-token", {"identity": TEACHER})
    teacher = TeacherPeer()
    await teacher.connect(access["url"], access["token"])
    await teacher.wait_for_participant(student)
    seq = iter(range(1, 10**9))

    async def take_control() -> None:
        await asyncio.to_thread(allow_control, app, env, livekit_backend, session, TEACHER)
        deadline = time.monotonic() + 30
        while not teacher.room.remote_participants[student].track_publications:
            assert time.monotonic() < deadline, "the screen never came"
            await asyncio.sleep(0.05)
        await asyncio.to_thread(wait_until, lambda: bar_window(env), "the bar did not open")
        await asyncio.sleep(1.0)  # the bar's page has loaded; the teacher is driving

    async def drive() -> None:
        # The teacher moves the pointer the whole time, as a teacher does.
        while True:
            x = 0.3 + 0.2 * ((time.monotonic() * 3) % 1)
            await teacher.send(json.dumps({"t": "mousemove", "x": x, "y": 0.6, "seq": next(seq),
                                           "ts": int(time.time() * 1000)}))
            await asyncio.sleep(1 / 30)

    async def by_bar() -> float:
        window, x, y, width = bar_window(env)
        # The STOP button sits at the bar's right end.
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + width - 40), str(y + BAR_HEIGHT // 2)], env=env,
                       check=True)
        start = time.perf_counter()
        subprocess.run(["xdotool", "click", "1"], env=env, check=True)
        await asyncio.wait_for(gone(teacher, student), 15)
        return (time.perf_counter() - start) * 1000

    async def by_hotkey() -> float:
        subprocess.run(["xdotool", "keydown", "ctrl+Escape"], env=env, check=True)
        held = time.perf_counter()
        try:
            await asyncio.wait_for(gone(teacher, student), 15)
        finally:
            subprocess.run(["xdotool", "keyup", "ctrl+Escape"], env=env, check=True)
        return (time.perf_counter() - held) * 1000 - 2000

    driver = asyncio.ensure_future(drive())
    try:
        figures: dict[str, list[float]] = {"bar STOP click": [], "Ctrl+Esc held 2 s": []}
        for _ in range(ROUNDS):
            for name, stop in (("bar STOP click", by_bar), ("Ctrl+Esc held 2 s", by_hotkey)):
                await take_control()
                figures[name].append(await stop())
                await asyncio.to_thread(wait_until, lambda: not bar_window(env), "the bar stayed")
        print()
        for name, values in figures.items():
            summary(f"STOP -> screen track gone at the teacher, {name}", values)
    finally:
        driver.cancel()
        await teacher.close()
