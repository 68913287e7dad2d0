"""The Wayland path beside the X11 one, at the same 1280 x 800 screen and the default
preset (balanced, 20 frames per second), with a teacher (the Python SDK) in a real
LiveKit room:
- screen change to the teacher's decoded frame;
- the teacher's "mousemove" to the event in a window (Wayland: the oracle's motion event;
  X11: XQueryPointer);
- the app's CPU over 20 s of a screen changing 10 times a second, and over 10 s of a
  still one; on Wayland also mutter's, which casts the screen.
On Wayland the screen comes through the desktop portal and PipeWire from a headless mutter
(tests/wayland/run-in-session.sh); on X11 through XShm from Xvfb. A benchmark, not a
test: it prints figures for docs/performance.md. Run it (root, with KEYCLOAK_URL of a
running development Keycloak) with
    .venv/bin/python -m pytest -q -s -p no:cacheprovider bench/wayland_bench.py
"""

import asyncio
import json
import os
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import app, control, cpu_seconds, display, fake_browser, session_bus  # noqa: E402,F401
from lesson_bench import Pointer, TimedTeacher, signed_in_lesson, summary  # noqa: E402
from livekit_stack import livekit_server, mean_colour  # noqa: E402,F401
from test_consent import allow_control  # noqa: E402
from test_lesson_room import livekit_backend, paint_desktop  # noqa: E402,F401
from test_wayland_lesson import (DesktopInput, WaylandApp, allow_in_consent_window, answer_desktop_dialog,  # noqa: E402
                                 ask_for_control, desktop, lesson_with_teacher,  # noqa: F401
                                 sign_in_and_work_elsewhere)

TEACHER = "nauczyciel"
WIDTH, HEIGHT = 1280, 800
CORNER = (0.95, 0.95, 0.99, 0.99)


class Figures:
    """The measurements both paths share; `change` flips the screen's corner and returns
    the colour it now shows, `pointer_at` tells whether a move to (x, y) has landed."""

    def __init__(self, teacher: TimedTeacher, change, pointer_at, name: str):
        self.teacher, self.change, self.pointer_at, self.name = teacher, change, pointer_at, name
        self.seq = iter(range(1, 100_000))

    def message(self, kind: str, **fields) -> str:
        return json.dumps({"t": kind, **fields, "seq": next(self.seq), "ts": int(time.time() * 1000)})

    async def screen_latency(self, changes: int = 30) -> None:
        latencies = []
        for _ in range(changes):
            await asyncio.sleep(0.6)  # let the encoder settle on the last picture
            start = len(self.teacher.arrivals)
            t0 = time.perf_counter()
            target = self.change()
            while time.perf_counter() < t0 + 10:
                hit = next((t for t, c in self.teacher.arrivals[start:]
                            if all(abs(a - b) <= 40 for a, b in zip(c, target))), None)
                if hit is not None:
                    latencies.append((hit - t0) * 1000)
                    break
                await asyncio.sleep(0.002)
        summary(f"{self.name}: screen change to teacher's decoded frame", latencies)

    async def input_latency(self, moves: int = 60) -> None:
        while not self.pointer_at(0.5, 0.5):  # until the app knows the teacher
            await self.teacher.send(self.message("mousemove", x=0.5, y=0.5))
            await asyncio.sleep(0.5)
        delays = []
        for i in range(moves):
            x, y = (0.25, 0.25) if i % 2 == 0 else (0.75, 0.75)
            t0 = time.perf_counter()
            await self.teacher.send(self.message("mousemove", x=x, y=y))
            while not self.pointer_at(x, y) and time.perf_counter() - t0 < 5:
                await asyncio.sleep(0.0005)
            delays.append((time.perf_counter() - t0) * 1000)
            await asyncio.sleep(0.05)
        summary(f"{self.name}: teacher's mousemove to the window", delays)

    async def cpu(self, pids: dict[str, int]) -> None:
        async def share(seconds: float, changing: bool) -> dict[str, float]:
            before = {name: cpu_seconds(pid) for name, pid in pids.items()}
            t0 = time.perf_counter()
            while time.perf_counter() < t0 + seconds:
                if changing:
                    self.change()
                await asyncio.sleep(0.1)
            span = time.perf_counter() - t0
            return {name: 100 * (cpu_seconds(pid) - before[name]) / span for name, pid in pids.items()}

        for label, seconds, changing in (("10 changes a second", 20, True), ("a still screen", 10, False)):
            used = await share(seconds, changing)
            print(f"BENCH {self.name}: CPU while sharing {WIDTH}x{HEIGHT} at balanced, {label}: "
                  + ", ".join(f"{name} {value:.0f}%" for name, value in used.items()) + " of one core")


@pytest.mark.asyncio
async def test_wayland_figures(desktop, livekit_backend, livekit_server, tmp_path):  # noqa: F811
    if "KEYCLOAK_URL" not in os.environ:
        pytest.skip("KEYCLOAK_URL not set")
    session, home = desktop
    wayland_app = WaylandApp(home, session.env, {**fake_browser(None, tmp_path),
                                                 "VITE_KEYCLOAK_URL": os.environ["KEYCLOAK_URL"],
                                                 "VITE_BACKEND_URL": livekit_backend})
    wayland_app.start(DISPLAY="")
    keys = await asyncio.to_thread(DesktopInput, session.env)
    oracle = None
    teacher = TimedTeacher()
    try:
        oracle = await sign_in_and_work_elsewhere(wayland_app, keys, session)
        sid, _, _ = await lesson_with_teacher(wayland_app, livekit_backend, teacher, "Pomiar")
        ask_for_control(livekit_backend, sid)
        mark = await asyncio.to_thread(allow_in_consent_window, wayland_app, keys, 0)
        await asyncio.to_thread(answer_desktop_dialog, wayland_app, keys, "share-with-control", mark)
        await teacher.wait_for_screen_share(timeout=60)
        await teacher.wait_for_frame(timeout=60)

        shown = {"flipped": False}

        def change() -> tuple[int, int, int]:
            oracle.proc.stdin.write("f")
            oracle.proc.stdin.flush()
            shown["flipped"] = not shown["flipped"]
            return (0, 0, 0) if shown["flipped"] else (255, 255, 255)

        def pointer_at(x: float, y: float) -> bool:
            oracle.drain()
            return any(e["event"] == "motion" and abs(e["x"] - x * WIDTH) <= 1 and abs(e["y"] - y * HEIGHT) <= 1
                       for e in oracle.seen[-3:])

        figures = Figures(teacher, change, pointer_at, "Wayland (portal, PipeWire)")
        await figures.screen_latency()
        await figures.input_latency()
        mutter = next(pid for pid in map(int, filter(str.isdigit, os.listdir("/proc")))
                      if Path(f"/proc/{pid}/comm").read_text().strip() == "mutter"
                      and f"XDG_RUNTIME_DIR={session.env['XDG_RUNTIME_DIR']}".encode()
                      in Path(f"/proc/{pid}/environ").read_bytes())
        await figures.cpu({"app": wayland_app.proc.pid, "mutter": mutter})
    finally:
        await teacher.close()
        if oracle:
            oracle.close()
        keys.close()
        wayland_app.stop()


@pytest.mark.asyncio
async def test_x11_figures(app, session_bus, livekit_backend, livekit_server, tmp_path):  # noqa: F811
    if "KEYCLOAK_URL" not in os.environ:
        pytest.skip("KEYCLOAK_URL not set")
    proc, env, sid, access = await signed_in_lesson(app, session_bus, livekit_backend, tmp_path)
    teacher = TimedTeacher()
    pointer = Pointer(app.display)
    try:
        await teacher.connect(access["url"], access["token"])
        await asyncio.to_thread(allow_control, app, env, livekit_backend, sid, TEACHER)
        await teacher.wait_for_screen_share(timeout=30)
        await teacher.wait_for_frame(timeout=30)
        shown = {"flipped": False}

        def change() -> tuple[int, int, int]:
            shown["flipped"] = not shown["flipped"]
            colour = (0, 0, 0) if shown["flipped"] else (255, 255, 255)
            paint_desktop(app.display, colour)
            return colour

        figures = Figures(teacher, change, lambda x, y: pointer.where() == (int(x * WIDTH), int(y * HEIGHT)),
                          "X11 (XShm, XTest)")
        await figures.screen_latency()
        await figures.input_latency()
        await figures.cpu({"app": proc.pid})
    finally:
        await teacher.close()
