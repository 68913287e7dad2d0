"""A whole lesson with the real app on a Wayland desktop: a headless GNOME compositor
(mutter) with PipeWire and the desktop portal, started by tests/wayland/run-in-session.sh.
The student signs in and allows control with the keyboard (typed through mutter's own
remote-desktop API, which the app never uses), answers the desktop's own share dialog,
and a teacher in the real LiveKit room sees the screen, moves, clicks, presses keys and
types into a native Wayland window (the oracle, which reports what it gets), and gets
the pointer from the stream's metadata. A revoke ends the desktop's session and lets go
of held keys; a cancelled desktop dialog ends control as the student's refusal. Then the
same app, started as an X11 program on the same desktop (through Xwayland), takes the
portal's way too instead of sharing Xwayland's black root window. Needs KEYCLOAK_URL and
root (for the namespace)."""

import asyncio
import json
import os
import queue
import secrets
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import ARTIFACTS, control, fake_browser, start_backend, terminate
from livekit_stack import API_KEY, API_SECRET, TeacherPeer, livekit_server, mean_colour  # noqa: F401
from test_consent import calls, wait_until
from test_lesson_room import message, near

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ZELBRA_APP", ROOT / "build" / "zelbra-desktop")).parent
RUN_IN_SESSION = ROOT / "tests" / "wayland" / "run-in-session.sh"
TEACHER = "nauczyciel"
SCREEN = (1280, 800)  # the session's virtual monitor
# The oracle's quadrants: (box as fractions, colour).
QUADRANTS = [((0.05, 0.05, 0.45, 0.45), (255, 0, 0)), ((0.55, 0.05, 0.95, 0.45), (0, 255, 0)),
             ((0.05, 0.55, 0.45, 0.95), (0, 0, 255)), ((0.55, 0.55, 0.95, 0.95), (255, 255, 255))]
TAB, SPACE = 0xFF09, 0x20
SHIFT_KEYSYM = 0xFFE1


class WaylandSession:
    """A headless GNOME session for the length of a test; `env` is what its programs see."""

    def __init__(self, tmp_path: Path, xwayland: bool):
        env_file = tmp_path / "session.env"
        logs = ARTIFACTS / f"wayland-session-{tmp_path.name}"
        logs.mkdir(parents=True, exist_ok=True)
        # The command writes the session's environment and then holds the session open
        # until its stdin closes.
        self.proc = subprocess.Popen(
            [str(RUN_IN_SESSION), "sh", "-c", 'env -0 > "$1.part" && mv "$1.part" "$1" && exec cat > /dev/null',
             "sh", str(env_file)],
            stdin=subprocess.PIPE, start_new_session=True,
            env={**os.environ, "ZELBRA_WAYLAND_LOGS": str(logs), "ZELBRA_WAYLAND_XWAYLAND": "1" if xwayland else ""})
        deadline = time.monotonic() + 60
        while not env_file.exists():
            assert self.proc.poll() is None, "the Wayland session did not start"
            assert time.monotonic() < deadline, "the Wayland session took too long to start"
            time.sleep(0.1)
        pairs = (entry.split("=", 1) for entry in env_file.read_bytes().decode().split("\0") if "=" in entry)
        self.env = dict(pairs)

    def close(self) -> None:
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            terminate(self.proc)


class DesktopInput:
    """The student's keyboard, and hands for the desktop's dialog (tests/wayland/tools)."""

    def __init__(self, env: dict):
        self.proc = subprocess.Popen([str(BUILD / "zelbra_wayland_desktop_input")], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == "ready", "mutter's remote-desktop API is not there"

    def _do(self, command: str) -> str:
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        assert answer.split("\t")[0] == "ok", f"{command}: {answer}"
        return answer

    def stroke(self, *keysyms: int) -> None:
        self._do("stroke " + " ".join(hex(k) for k in keysyms))
        time.sleep(0.15)  # no person types faster

    def answer_dialog(self, answer: str) -> None:
        self._do(f"answer {answer}")

    # The desktop's notification service, played by the same program.
    def serve_notifications(self) -> None:
        self._do("serve-notifications")

    def notices(self, count: int) -> list[str]:
        """The calls to the notification service, once there are `count` of them."""
        return self._do(f"notices {count}").split("\t")[1:]

    def press(self, notice: int, key: str) -> None:
        self._do(f"press {notice} {key}")

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Oracle:
    """A fullscreen native Wayland window of four colours that reports what it gets."""

    def __init__(self, env: dict):
        self.proc = subprocess.Popen([str(BUILD / "zelbra_wayland_oracle")], env={**env, "GDK_BACKEND": "wayland"},
                                     text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.events: queue.Queue = queue.Queue()
        self.seen: list[dict] = []
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for(lambda e: e["event"] == "ready", "the oracle did not show", timeout=30)

    def _read(self) -> None:
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def wait_for(self, accepts, what: str, timeout: float = 20) -> dict:
        """The first event from now on that `accepts` takes; those before it are kept in `seen`."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"{what}; the oracle got {self.seen[-20:]}"
            try:
                event = self.events.get(timeout=remaining)
            except queue.Empty:
                continue
            self.seen.append(event)
            if accepts(event):
                return event

    def typed(self, timeout: float, until: str) -> str:
        """The characters of key presses, until `until` has been typed."""
        text = ""
        deadline = time.monotonic() + timeout
        while not text.endswith(until):
            event = self.wait_for(lambda e: e["event"] == "key" and e["pressed"],
                                  f"typed only {text!r}", timeout=max(deadline - time.monotonic(), 0.01))
            text += event.get("unicode", "")
        return text

    def drain(self) -> None:
        """Moves what has come so far into `seen`."""
        while True:
            try:
                self.seen.append(self.events.get_nowait())
            except queue.Empty:
                return

    def close(self) -> None:
        terminate_quietly(self.proc)


def terminate_quietly(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class WaylandApp:
    """The app in the session, with a home and a keyring of its own."""

    def __init__(self, home: Path, session_env: dict, extra_env: dict):
        self.home = home
        self.env = {**session_env, **extra_env, "HOME": str(home), "XDG_DATA_HOME": str(home / ".local" / "share"),
                    "XDG_CONFIG_HOME": str(home / ".config"), "XDG_CACHE_HOME": str(home / ".cache"),
                    "XDG_STATE_HOME": str(home / ".local" / "state"), "NO_AT_BRIDGE": "1", "NO_COLOR": "1",
                    "GDK_BACKEND": "wayland"}
        self.proc: subprocess.Popen | None = None

    @property
    def log_file(self) -> Path:
        return self.home / ".local" / "state" / "zelbra-desktop" / "main.log"

    def log_text(self) -> str:
        return self.log_file.read_text(errors="replace") if self.log_file.exists() else ""

    def wait_for_log(self, needle: str, timeout: float = 30, after: int = 0) -> int:
        """Where `needle` appears in the log (after offset `after`)."""
        deadline = time.monotonic() + timeout
        while (found := self.log_text().find(needle, after)) < 0:
            assert self.proc is None or self.proc.poll() is None, f"the app ended; log:\n{self.log_text()[-4000:]}"
            assert time.monotonic() < deadline, f"log never showed {needle!r}; log:\n{self.log_text()[-4000:]}"
            time.sleep(0.2)
        return found

    def start(self, *args: str, **env) -> None:
        app = Path(os.environ.get("ZELBRA_APP", ROOT / "build" / "zelbra-desktop"))
        self.proc = subprocess.Popen([str(app), *args], env={**self.env, **env}, cwd=self.home, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self) -> None:
        if self.proc is not None:
            terminate(self.proc)
            self.proc = None


@pytest.fixture
def livekit_backend(tmp_path, livekit_server):  # noqa: F811
    yield from start_backend(tmp_path, "--livekit-url", livekit_server.url,
                             env={"LIVEKIT_API_KEY": API_KEY, "LIVEKIT_API_SECRET": API_SECRET})


@pytest.fixture
def desktop(tmp_path):
    """A Wayland session whose mutter also runs Xwayland, and a keyring on its bus."""
    for program in ("zelbra_wayland_oracle", "zelbra_wayland_desktop_input"):
        if not (BUILD / program).exists():
            pytest.fail(f"{BUILD / program} is missing: build first (scripts/build.sh)")
    session = WaylandSession(tmp_path, xwayland=True)
    home = tmp_path / "home"
    (home / ".local" / "share").mkdir(parents=True)
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                               env={**session.env, "HOME": str(home), "XDG_DATA_HOME": str(home / ".local" / "share")},
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(secrets.token_hex(16).encode())
    keyring.stdin.close()
    try:
        yield session, home
    finally:
        terminate_quietly(keyring)
        session.close()


async def until(predicate, what: str, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        await asyncio.sleep(0.1)


def allow_in_consent_window(app: WaylandApp, keys: DesktopInput, after: int) -> int:
    """The student answers "Pozwól" with the keyboard: the window opens with "Odmów"
    focused, Tab moves to "Pozwól", and a key counts once it has held the focus a moment."""
    found = app.wait_for_log("command command=get_pending_consent window=consent", after=after)
    time.sleep(1.5)  # "Pozwól" ignores everything in its first second
    keys.stroke(TAB)
    time.sleep(0.8)
    keys.stroke(SPACE)
    return found


def answer_desktop_dialog(app: WaylandApp, keys: DesktopInput, answer: str, after: int) -> int:
    found = app.wait_for_log("portal: waiting for the student's answer in the desktop's dialog", after=after)
    time.sleep(1.5)  # the dialog needs a moment to show and take the focus
    keys.answer_dialog(answer)
    return found


async def sign_in_and_work_elsewhere(app: WaylandApp, keys: DesktopInput, session: WaylandSession) -> Oracle:
    """Signs in with the keyboard (the main window opens focused; "Zaloguj" is the first
    thing Tab reaches), then opens the window the student works in, full screen."""
    await asyncio.to_thread(app.wait_for_log, "command command=get_current_user window=main")
    await asyncio.sleep(1.5)
    await asyncio.to_thread(keys.stroke, TAB)
    await asyncio.to_thread(keys.stroke, SPACE)
    await asyncio.to_thread(app.wait_for_log, "coordinator connected", 120)
    return await asyncio.to_thread(Oracle, {**session.env, "DISPLAY": ""})


async def lesson_with_teacher(app: WaylandApp, backend: str, teacher: TeacherPeer, name: str):
    """Opens a lesson, waits for the app in its room and brings the teacher in.
    Returns the lesson's id, the student's identity in the room and the teacher's access."""
    lesson = control(backend, "POST", "/control/sessions", {"username": "ola", "lessonName": name})
    sid, student = lesson["sessionId"], lesson["participantIdentity"]
    await asyncio.to_thread(app.wait_for_log, "LiveKit room connected", 60)
    access = control(backend, "POST", f"/control/sessions/{sid}/teacher-token", {"identity": TEACHER})
    await teacher.connect(access["url"], access["token"])
    await teacher.wait_for_participant(student)
    return sid, student, access


def ask_for_control(backend: str, sid: str) -> None:
    control(backend, "POST", f"/control/sessions/{sid}/control-requests",
            {"controllerName": "Anna Kowalska", "controllerUserId": TEACHER, "timeoutSec": 60})


def screencast_nodes(env: dict) -> list[dict]:
    """PipeWire's video streams in the session: while the screen is shared, mutter's
    and the app's."""
    dump = subprocess.run(["pw-dump"], env=env, capture_output=True, text=True, timeout=30).stdout
    return [o for o in json.loads(dump or "[]") if o.get("type") == "PipeWire:Interface:Node"
            and o.get("info", {}).get("props", {}).get("media.class") in ("Stream/Output/Video", "Stream/Input/Video")]


@pytest.mark.asyncio
async def test_a_lesson_on_a_wayland_desktop(desktop, livekit_backend, livekit_server, tmp_path):  # noqa: F811
    session, home = desktop
    app = WaylandApp(home, session.env, {**fake_browser(None, tmp_path), "VITE_KEYCLOAK_URL": os.environ["KEYCLOAK_URL"],
                                         "VITE_BACKEND_URL": livekit_backend,
                                         "ZELBRA_UPDATE_MANIFEST_URL": "http://127.0.0.1:9/latest.json"})
    keys = await asyncio.to_thread(DesktopInput, session.env)
    await asyncio.to_thread(keys.serve_notifications)
    # Native Wayland, with no way into Xwayland.
    app.start(DISPLAY="")
    oracle = None
    teacher = TeacherPeer()
    try:
        await asyncio.to_thread(app.wait_for_log, "Wayland desktop: screen and input through the desktop portal")
        oracle = await sign_in_and_work_elsewhere(app, keys, session)
        sid, student, access = await lesson_with_teacher(app, livekit_backend, teacher, "Ułamki")

        def request_control() -> None:
            ask_for_control(livekit_backend, sid)

        # Allowed in our window, then shared with control in the desktop's own.
        request_control()
        mark = await asyncio.to_thread(allow_in_consent_window, app, keys, 0)
        mark = await asyncio.to_thread(answer_desktop_dialog, app, keys, "share-with-control", mark)
        await asyncio.to_thread(app.wait_for_log, "portal session started", 60, mark)

        # The teacher sees the oracle's colours, at the monitor's size.
        await teacher.wait_for_screen_share(timeout=60)
        frame = await teacher.wait_for_frame(
            lambda f: all(near(mean_colour(f, box), colour) for box, colour in QUADRANTS), timeout=60)
        assert (frame.width, frame.height) == SCREEN
        assert len(await asyncio.to_thread(screencast_nodes, session.env)) == 2
        # The bar, as a notice: it names the teacher and offers STOP.
        assert (await asyncio.to_thread(keys.notices, 1))[0] == (
            "Notify Kontrola aktywna|Anna Kowalska steruje Twoim komputerem. Naciśnij „Zatrzymaj”, aby od razu to "
            "zakończyć.|stop,Zatrzymaj|2|0")

        # The teacher's pointer lands in the oracle. The app names a sender once the
        # server has announced them; what comes before is dropped, so the move repeats.
        seq = iter(range(1, 10_000))

        def landed(event: dict) -> bool:
            return event["event"] == "motion" and abs(event["x"] - 960) <= 2 and abs(event["y"] - 200) <= 2

        deadline = time.monotonic() + 30
        while not any(landed(e) for e in oracle.seen):
            assert time.monotonic() < deadline, f"the teacher's move did not land; the oracle got {oracle.seen[-10:]}"
            await teacher.send(message("mousemove", next(seq), x=0.75, y=0.25))
            await asyncio.sleep(0.5)
            oracle.drain()
        # A click gives the oracle the focus, as it would on the student's desktop.
        await teacher.send(message("mousedown", next(seq), x=0.75, y=0.25, button=0))
        await teacher.send(message("mouseup", next(seq), x=0.75, y=0.25, button=0))
        await asyncio.to_thread(oracle.wait_for, lambda e: e["event"] == "button" and e["button"] == 1
                                and not e["pressed"], "the teacher's click did not land")
        await teacher.send(message("wheel", next(seq), x=0.75, y=0.25, dx=0, dy=120))
        await asyncio.to_thread(oracle.wait_for, lambda e: e["event"] == "scroll" and e["direction"] == "down",
                                "the teacher's wheel did not land")

        # Keys, and a Polish text typed; "paste" to the clipboard falls back to typing here.
        await teacher.send(message("keydown", next(seq), code="KeyA"))
        await teacher.send(message("keyup", next(seq), code="KeyA"))
        assert (await asyncio.to_thread(oracle.typed, 20, "a")).endswith("a")
        await teacher.send(message("paste", next(seq), text="Zażółć gęślą jaźń!", mode="type"))
        assert (await asyncio.to_thread(oracle.typed, 30, "jaźń!")).endswith("Zażółć gęślą jaźń!")
        await teacher.send(message("paste", next(seq), text="Żółw 2", mode="clipboard"))
        assert (await asyncio.to_thread(oracle.typed, 30, "Żółw 2")).endswith("Żółw 2")

        # The pointer and its image come from the stream's metadata.
        def sent(kind: str) -> list:
            return [m for m in (json.loads(r.data) for r in teacher.received if r.sender == student)
                    if m.get("t") == kind]

        await until(lambda: sent("cursor_shape") and any(abs(m["x"] - 0.75) < 0.01 and abs(m["y"] - 0.25) < 0.01
                                                        for m in sent("cursor_pos")),
                    f"no pointer from the stream: {sent('cursor_pos')[-3:]}")
        assert any(m.get("code") == "clipboard_unavailable" for m in sent("notice")), sent("notice")

        # The teacher holds Shift and pastes a long text; a revoke mid-paste lets go of
        # Shift, stops the typing and ends the desktop's session.
        await teacher.send(message("keydown", next(seq), code="ShiftLeft"))
        await asyncio.to_thread(oracle.wait_for, lambda e: e["event"] == "key" and e["pressed"]
                                and e["keyval"] == SHIFT_KEYSYM, "the teacher's Shift did not land")
        await teacher.send(message("paste", next(seq), text="ala ma kota " * 300, mode="type"))
        for _ in range(20):
            await asyncio.to_thread(oracle.wait_for, lambda e: e["event"] == "key" and e["pressed"],
                                    "the long paste did not start")
        control(livekit_backend, "POST", f"/control/sessions/{sid}/revoke", {"reason": "controller_revoked"})
        await asyncio.to_thread(oracle.wait_for, lambda e: e["event"] == "key" and not e["pressed"]
                                and e["keyval"] == SHIFT_KEYSYM, "Shift stayed held after the revoke")
        released_at = len(oracle.seen)
        mark = await asyncio.to_thread(app.wait_for_log, "portal session closed", 30, mark)
        await asyncio.sleep(1.5)
        oracle.drain()
        typed_after = [e for e in oracle.seen[released_at:] if e["event"] == "key" and e["pressed"]]
        assert not typed_after, f"typing went on after the revoke: {typed_after[:10]}"
        await until(lambda: not teacher.room.remote_participants[student].track_publications,
                    "the screen stayed published")
        await until(lambda: not screencast_nodes(session.env), "the desktop still casts the screen")
        assert (await asyncio.to_thread(keys.notices, 2))[1] == "CloseNotification 7"

        # Allowed in our window, cancelled in the desktop's: the student's refusal.
        last_call = control(livekit_backend, "GET", "/control/calls")["calls"][-1]["seq"]
        request_control()
        mark = await asyncio.to_thread(allow_in_consent_window, app, keys, mark)
        mark = await asyncio.to_thread(answer_desktop_dialog, app, keys, "cancel", mark)
        await asyncio.to_thread(app.wait_for_log, "uczeń nie zgodził się na udostępnienie ekranu w oknie swojego pulpitu",
                                30, mark)
        # The control session the grant opened is closed on the back end.
        calls(livekit_backend, "revoke", 1, after=last_call)
        await asyncio.to_thread(app.wait_for_log, "control session revoked reason=controllee_denied", 30, mark)
        assert not teacher.room.remote_participants[student].track_publications
        assert any("uczeń nie zgodził się" in m["reason"] for m in sent("share_failed")), sent("share_failed")
        await teacher.close()

        # The next lesson, with the app started at login as an X11 program (through
        # Xwayland, whose own screen is black where native windows are): it takes the
        # portal's way and the teacher sees the oracle. The stored session signs it in.
        app.stop()
        app.start("--autostart", GDK_BACKEND="x11", WAYLAND_DISPLAY="", XDG_SESSION_TYPE="")
        mark = await asyncio.to_thread(app.wait_for_log, "zelbra-desktop starting", 30, mark)
        await asyncio.to_thread(app.wait_for_log, "xwayland=true", 30, mark)
        await asyncio.to_thread(app.wait_for_log, "LiveKit room connected", 60, mark)
        teacher = TeacherPeer()
        await teacher.connect(access["url"], access["token"])
        await teacher.wait_for_participant(student)
        request_control()
        mark = await asyncio.to_thread(allow_in_consent_window, app, keys, mark)
        mark = await asyncio.to_thread(answer_desktop_dialog, app, keys, "share-only", mark)
        await teacher.wait_for_screen_share(timeout=60)
        await teacher.wait_for_frame(
            lambda f: all(near(mean_colour(f, box), colour) for box, colour in QUADRANTS), timeout=60)

        # The student presses "Zatrzymaj" on the notice: control ends, the desktop stops casting.
        calls_so_far = await asyncio.to_thread(keys.notices, 0)
        notice = 6 + sum(call.startswith("Notify ") for call in calls_so_far)
        assert calls_so_far[-1].startswith("Notify Kontrola aktywna|"), calls_so_far
        await asyncio.to_thread(keys.press, notice, "stop")
        await asyncio.to_thread(app.wait_for_log, "control session revoked reason=controllee_clicked_stop", 30, mark)
        await asyncio.to_thread(app.wait_for_log, "portal session closed", 30, mark)
        await until(lambda: not teacher.room.remote_participants[student].track_publications,
                    "the screen stayed published after the student's STOP")
        assert (await asyncio.to_thread(keys.notices, len(calls_so_far) + 1))[-1] == f"CloseNotification {notice}"
    finally:
        if teacher.room.isconnected():
            await teacher.close()
        if oracle:
            oracle.close()
        keys.close()
        app.stop()
        if app.log_file.exists():
            ARTIFACTS.mkdir(parents=True, exist_ok=True)
            (ARTIFACTS / "wayland-lesson-main.log").write_text(app.log_text())


