"""End-to-end figures of a lesson, with the real app sharing a 1920 x 1080 virtual screen
into a real LiveKit room and a teacher (the Python SDK) in it:
- from a change on the screen to the teacher's decoded frame showing it;
- from the teacher sending "mousemove" to the X pointer being there;
- the app's CPU while sharing, at each quality preset, on a still screen and on one that
  changes 10 times a second;
- the same two loads on ffmpeg grabbing and encoding the same screen (the reference line
  of a general-purpose pipeline), where ffmpeg is installed.
A benchmark, not a test: it prints figures for docs/performance.md. Run it (root, with
KEYCLOAK_URL of a running development Keycloak) with
    .venv/bin/python -m pytest -q -s -p no:cacheprovider bench/lesson_bench.py
"""

import asyncio
import ctypes
import ctypes.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import pytest
from livekit import rtc

# The integration tests' fixtures and helpers run the app here too.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
from conftest import (app, control, cpu_seconds, fake_browser, process_tree, session_bus,  # noqa: E402,F401
                      sign_in_button, xvfb)
from livekit_stack import TeacherPeer, livekit_server, mean_colour  # noqa: E402,F401
from test_consent import allow_control  # noqa: E402
from test_lesson_room import livekit_backend, paint_desktop  # noqa: E402,F401


@pytest.fixture
def display():
    """A full-HD virtual screen, as a student's."""
    yield from xvfb("1920x1080")


TEACHER = "nauczyciel"
CORNER = (0.95, 0.95, 0.99, 0.99)


class TimedTeacher(TeacherPeer):
    """Notes when each decoded frame arrived, with the colour of the screen's corner."""

    def __init__(self) -> None:
        super().__init__()
        self.arrivals: list[tuple[float, tuple[int, int, int]]] = []

    def on_frame(self, frame: rtc.VideoFrame) -> None:
        self.arrivals.append((time.perf_counter(), mean_colour(frame, CORNER, step=16)))


class Pointer:
    def __init__(self, display: str):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.dpy = self.x.XOpenDisplay(display.encode())
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def where(self) -> tuple[int, int]:
        w, c = ctypes.c_ulong(), ctypes.c_ulong()
        rx, ry, wx, wy, m = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_uint()
        self.x.XQueryPointer(self.dpy, self.root, ctypes.byref(w), ctypes.byref(c), ctypes.byref(rx), ctypes.byref(ry),
                             ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(m))
        return rx.value, ry.value


def tree_cpu_seconds(root_pid: int) -> float:
    """CPU of a process and all its descendants."""
    total = 0.0
    for pid in process_tree(root_pid):
        try:
            total += cpu_seconds(pid)
        except OSError:
            pass  # gone meanwhile
    return total


def thread_cpu(pid: int) -> dict[str, float]:
    """CPU seconds per thread name of a process (threads of one name added up)."""
    used: dict[str, float] = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        used[name] = used.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return used


def busiest_threads(before: dict[str, float], after: dict[str, float], seconds: float, top: int = 6) -> str:
    spent = sorted(((after[n] - before.get(n, 0.0), n) for n in after), reverse=True)[:top]
    return ", ".join(f"{name} {100 * s / seconds:.1f}%" for s, name in spent if s > 0)


def summary(name: str, values_ms: list[float]) -> None:
    values = sorted(values_ms)
    p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
    print(f"BENCH {name}: n={len(values)} median={statistics.median(values):.1f} ms p95={p95:.1f} ms "
          f"min={values[0]:.1f} max={values[-1]:.1f}")


async def signed_in_lesson(app, session_bus, backend: str, tmp_path):
    """Starts the app, signs in through the window and opens a lesson the app joins.
    Returns the app's process, its environment, the lesson's id and the teacher's access."""
    env = {**session_bus, **fake_browser(app, tmp_path), "VITE_KEYCLOAK_URL": os.environ["KEYCLOAK_URL"],
           "VITE_BACKEND_URL": backend}
    proc = app.start(env=env)
    await asyncio.to_thread(app.wait_for_log, "command command=get_current_user window=main")
    sign_in_button(env)
    await asyncio.to_thread(app.wait_for_log, "coordinator connected", timeout=120)
    lesson = control(backend, "POST", "/control/sessions", {"username": "ola", "lessonName": "Pomiar"})
    await asyncio.to_thread(app.wait_for_log, "LiveKit room connected", timeout=60)
    access = control(backend, "POST", f"/control/sessions/{lesson['sessionId']}/teacher-token", {"identity": TEACHER})
    return proc, env, lesson["sessionId"], access


@pytest.mark.asyncio
async def test_lesson_figures(app, session_bus, livekit_backend, livekit_server, tmp_path):  # noqa: F811
    if "KEYCLOAK_URL" not in os.environ:
        pytest.skip("KEYCLOAK_URL not set")
    proc, env, session, access = await signed_in_lesson(app, session_bus, livekit_backend, tmp_path)
    teacher = TimedTeacher()
    pointer = Pointer(app.display)
    seq = iter(range(1, 100000))

    def message(kind: str, **fields) -> str:
        return json.dumps({"t": kind, **fields, "seq": next(seq), "ts": int(time.time() * 1000)})

    try:
        await teacher.connect(access["url"], access["token"])
        await asyncio.to_thread(allow_control, app, env, livekit_backend, session, TEACHER)
        await teacher.wait_for_screen_share(timeout=30)
        await teacher.wait_for_frame(timeout=30)

        async def inbound() -> dict:
            """The teacher's receiving stats of the screen track (WebRTC's inbound-rtp)."""
            for stats in await teacher.screen_track.get_stats():
                if stats.WhichOneof("stats") == "inbound_rtp":
                    return {f.name: v for f, v in stats.inbound_rtp.inbound.ListFields()}
            return {}

        # Screen change to decoded frame: the corner flips between two colours.
        colours = [(230, 40, 40), (40, 40, 230)]
        latencies = []
        received_before = await inbound()
        for i in range(30):
            target = colours[i % 2]
            await asyncio.sleep(0.6)  # let the encoder settle on the last picture
            start_index = len(teacher.arrivals)
            t0 = time.perf_counter()
            paint_desktop(app.display, target)
            deadline = t0 + 10
            while time.perf_counter() < deadline:
                hit = next((t for t, c in teacher.arrivals[start_index:]
                            if all(abs(a - b) <= 40 for a, b in zip(c, target))), None)
                if hit is not None:
                    latencies.append((hit - t0) * 1000)
                    break
                await asyncio.sleep(0.002)
        summary("screen change to teacher's decoded frame", latencies)
        received = await inbound()

        def per(total: str, count: str) -> str:
            frames = received.get(count, 0) - received_before.get(count, 0)
            spent = received.get(total, 0) - received_before.get(total, 0)
            return f"{1000 * spent / frames:.1f} ms" if frames else "n/a"
        print(f"BENCH teacher's side per frame: jitter buffer {per('jitter_buffer_delay', 'jitter_buffer_emitted_count')}, "
              f"decode {per('total_decode_time', 'frames_decoded')}, "
              f"assembly {per('total_assembly_time', 'frames_assembled_from_multiple_packets')}, "
              f"frames decoded {received.get('frames_decoded', 0) - received_before.get('frames_decoded', 0)}")

        # Teacher's "mousemove" to the X pointer: first until the app knows the teacher.
        while pointer.where() != (960, 540):
            await teacher.send(message("mousemove", x=0.5, y=0.5))
            await asyncio.sleep(0.5)
        moves = []
        for i in range(60):
            x, y = (0.25, 0.25) if i % 2 == 0 else (0.75, 0.75)
            want = (int(x * 1920), int(y * 1080))
            t0 = time.perf_counter()
            await teacher.send(message("mousemove", x=x, y=y))
            while pointer.where() != want and time.perf_counter() - t0 < 5:
                await asyncio.sleep(0.0005)
            moves.append((time.perf_counter() - t0) * 1000)
            await asyncio.sleep(0.05)
        summary("teacher's mousemove to the X pointer", moves)

        async def cpu_share(measure, repaint: bool = True) -> float:
            """Share of one core used over 20 s of a screen that changes 10 times a second
            (or not at all)."""
            before, t0 = measure(), time.perf_counter()
            i = 0
            while time.perf_counter() < t0 + 20:
                if repaint:
                    paint_desktop(app.display, colours[i % 2])
                i += 1
                await asyncio.sleep(0.1)
            return 100 * (measure() - before) / (time.perf_counter() - t0)

        # The app's CPU while sharing, per preset.
        presets = {"smooth": (2_500_000, 15), "balanced": (4_000_000, 20), "sharp": (6_000_000, 24)}
        for level in presets:
            await teacher.send(message("quality", level=level))
            await teacher.follow_screen_share(timeout=30)
            await asyncio.sleep(4)  # encoder warmed up
            frames_before, threads_before = teacher.frames, thread_cpu(proc.pid)
            still = await cpu_share(lambda: cpu_seconds(proc.pid), repaint=False)
            still_rate = (teacher.frames - frames_before) / 20
            still_threads = busiest_threads(threads_before, thread_cpu(proc.pid), 20)
            frames_before, threads_before = teacher.frames, thread_cpu(proc.pid)
            busy = await cpu_share(lambda: cpu_seconds(proc.pid))
            busy_rate = (teacher.frames - frames_before) / 20
            busy_threads = busiest_threads(threads_before, thread_cpu(proc.pid), 20)
            print(f"BENCH app CPU while sharing 1920x1080 at {level}: still screen {still:.1f}% "
                  f"({still_rate:.1f} frames a second at the teacher), 10 changes a second {busy:.0f}% "
                  f"of one core ({busy_rate:.1f} frames a second)")
            print(f"BENCH   busiest threads, still: {still_threads}")
            print(f"BENCH   busiest threads, 10 changes a second: {busy_threads}")

        # The reference line: ffmpeg grabbing the same screen with x11grab and encoding
        # VP8 for real time on one thread, at the default preset's rate and bitrate.
        if shutil.which("ffmpeg") is None:
            print("BENCH ffmpeg: skipped (apt install ffmpeg)")
        else:
            for repaint in (False, True):
                ffmpeg = subprocess.Popen(
                    ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "1920x1080", "-framerate", "20",
                     "-i", app.display, "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "-6",
                     "-static-thresh", "100", "-lag-in-frames", "0", "-threads", "1", "-b:v", "4M", "-f", "null", "-"],
                    stdin=subprocess.DEVNULL, env={**os.environ, "DISPLAY": app.display})
                try:
                    await asyncio.sleep(3)
                    used = await cpu_share(lambda: cpu_seconds(ffmpeg.pid), repaint=repaint)
                finally:
                    ffmpeg.terminate()
                    ffmpeg.wait(10)
                load = "10 changes a second" if repaint else "still screen"
                print(f"BENCH ffmpeg x11grab + libvpx realtime at 20 fps, 4 Mbit/s, {load}: {used:.0f}% of one core")

        # Chromium sharing the same screen into the same room with the LiveKit JS client,
        # at the same limits, once the app has stopped sharing.
        sharer = Path(__file__).resolve().parent / "chromium" / "share.mjs"
        if not (sharer.parent / "node_modules").exists():
            print("BENCH Chromium: skipped (run npm ci in bench/chromium first)")
            return
        control(livekit_backend, "POST", f"/control/sessions/{session}/revoke", {"reason": "controller_revoked"})
        await asyncio.to_thread(app.wait_for_log, "screen track unpublished", timeout=30)
        browser_access = control(livekit_backend, "POST", f"/control/sessions/{session}/teacher-token",
                                 {"identity": "chromium"})
        for level, (bitrate, fps) in presets.items():
            node = await asyncio.create_subprocess_exec(
                "node", str(sharer), browser_access["url"], browser_access["token"], str(bitrate), str(fps),
                stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
                env={**os.environ, "DISPLAY": app.display})
            try:
                lines = []
                while not lines or lines[-1] != "sharing":
                    line = await asyncio.wait_for(node.stdout.readline(), 60)
                    if not line:
                        why = [x for x in (await node.stderr.read()).decode().splitlines() if x.strip()]
                        print(f"BENCH Chromium could not share at {level}'s limits: {why[-3:] if why else lines}")
                        return
                    lines.append(line.decode().strip())
                await asyncio.sleep(4)
                published = teacher.room.remote_participants.get("chromium")
                assert published and published.track_publications, "Chromium published nothing"
                used = await cpu_share(lambda: tree_cpu_seconds(node.pid))
                print(f"BENCH Chromium CPU while sharing 1920x1080 at {level}'s limits: {used:.0f}% of one core")
            finally:
                node.stdin.close()
                await asyncio.wait_for(node.wait(), 30)
    finally:
        await teacher.close()
