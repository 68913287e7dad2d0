"""Faults around the running app: the push channel's back end closes the socket with every
close code, drops it without a close, falls silent and restarts, while lessons start and
end; afterwards the app is connected, has caught up with each lesson started meanwhile, and holds no more
file descriptors or memory than before. Needs KEYCLOAK_URL."""

import asyncio
import os
import re
import time
from pathlib import Path
from urllib.parse import urlparse

import pytest
from conftest import control, memory_kb, sign_in_button, start_backend, start_signed_in
from livekit_stack import TEACHER_IDENTITY as TEACHER
from livekit_stack import TeacherPeer, livekit_server  # noqa: F401
from test_consent import ALLOW, ask_for_control, click_in_consent_window, wait_until
from test_lesson_room import livekit_backend  # noqa: F401

pytestmark = pytest.mark.skipif(not os.environ.get("KEYCLOAK_URL"), reason="KEYCLOAK_URL not set: run through scripts/test.sh")


def app_pid(app) -> int:
    pids = app.processes_named("zelbra-desktop")
    assert len(pids) == 1, pids
    return pids[0]


def open_fds(pid: int) -> list[str]:
    """What each open descriptor refers to ("socket:[123]", a path, "anon_inode:[eventfd]")."""
    targets = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(re.sub(r"\[\d+\]$", "", os.readlink(f"/proc/{pid}/fd/{fd}")))
        except OSError:
            pass  # closed meanwhile
    return sorted(targets)


class Backend:
    """The development back end on one port and one database, so it can be restarted
    and come back with the same pairings and lessons."""

    def __init__(self, tmp_path: Path):
        self.tmp_path = tmp_path
        self.db = tmp_path / "backend.db"
        self.run = start_backend(tmp_path, "--db", str(self.db))
        self.url = next(self.run)

    def restart(self) -> None:
        next(self.run, None)  # stops it
        self.run = start_backend(self.tmp_path, "--db", str(self.db), "--port", str(urlparse(self.url).port))
        assert next(self.run) == self.url

    def stop(self) -> None:
        next(self.run, None)


@pytest.fixture
def backend(tmp_path):
    server = Backend(tmp_path)
    yield server
    server.stop()


def test_push_channel_comes_back_from_every_fault_and_catches_up(app, session_bus, backend, tmp_path):
    env = start_signed_in(app, session_bus, backend.url, tmp_path)

    connections = lambda: app.log_text().count("coordinator connected")  # noqa: E731
    device = lambda: control(backend.url, "GET", "/control/devices")[0]["deviceId"]  # noqa: E731
    lessons: list[str] = []
    joined = lambda lesson: f"joining LiveKit room (no publish yet) session_id={lesson}" in app.log_text()  # noqa: E731

    def next_lesson(step: str) -> None:
        """Ends the lesson under way and starts another, while the channel may be down:
        the app learns of both by a push or, having missed it, from the snapshot."""
        if lessons:
            control(backend.url, "POST", f"/control/sessions/{lessons[-1]}/end")
        lesson = control(backend.url, "POST", "/control/sessions", {
            "username": "ola", "lessonName": f"Lekcja po {step}", "roomName": f"lekcja-{len(lessons)}",
            "livekitUrl": "ws://127.0.0.1:9", "livekitToken": f"room-token-{len(lessons)}",
            "livekitExp": 4102444800, "participantIdentity": "ola-desktop"})
        lessons.append(lesson["sessionId"])

    def close_with(code: int):
        return lambda: control(backend.url, "POST", f"/control/devices/{device()}/close", {"code": code})

    # The first lesson loads the room library (its threads and descriptors stay), and the
    # start-up's own work (update check, first snapshot) settles before the baseline.
    next_lesson("start")
    wait_until(lambda: joined(lessons[-1]), "the first lesson never reached the app", timeout=60)
    time.sleep(10)
    pid = app_pid(app)
    # Private memory (USS): PSS would also rise when a process sharing our libraries exits.
    fds_before, memory_before = open_fds(pid), memory_kb(pid)

    # The silence first: its minute without frames resets the reconnect backoff, which
    # the quick faults after it then double from one second.
    faults = [
        ("silence", lambda: control(backend.url, "POST", f"/control/devices/{device()}/pause", {"seconds": 90}), 150),
        ("1000", close_with(1000), 30),
        ("4401", close_with(4401), 30),
        ("4000", close_with(4000), 30),
        ("3001", close_with(3001), 30),
        ("drop", lambda: control(backend.url, "POST", f"/control/devices/{device()}/drop"), 60),
        ("restart", backend.restart, 90),
    ]
    for step, fault, bound in faults:
        before = connections()
        fault()
        next_lesson(step)
        wait_until(lambda: connections() > before, f"no reconnect after {step}", timeout=bound)
        wait_until(lambda: joined(lessons[-1]), f"the lesson started during {step} never reached the app",
                   timeout=150)
    log = app.log_text()
    assert "coordinator: brak ramek — uznaję kanał za martwy, łączę od nowa" in log
    assert "4401: token odrzucony, wymuszam odswiezenie" in log and "4401: token odswiezony" in log
    for code in ("1000", "4401", "4000", "3001", "4408"):
        assert re.search(rf"coordinator: kanał push ZAMKNIĘTY .*close_code={code}\b", log), code

    # Revoked: the device is unpaired, the app drops its device id and asks to sign in
    # again; signing in pairs a new device and the channel comes back.
    before = connections()
    revoked = device()
    control(backend.url, "DELETE", f"/control/devices/{revoked}")
    # The next attempt is refused with 4403 (the unpairing's own close may be cut short),
    # after the backoff the quick faults have doubled.
    app.wait_for_log("4403: urządzenie niesparowane lub odwołane", timeout=90)
    next_lesson("4403")
    sign_in_button(env)
    wait_until(lambda: connections() > before, "no reconnect after signing in again", timeout=120)
    assert device() != revoked
    wait_until(lambda: joined(lessons[-1]), "the lesson started while revoked never reached the app", timeout=150)

    devices = control(backend.url, "GET", "/control/devices")
    assert [d["openSockets"] for d in devices] == [1], devices

    time.sleep(10)
    fds_after, memory_after = open_fds(pid), memory_kb(pid)
    added = list(fds_after)
    for target in fds_before:
        if target in added:
            added.remove(target)
    assert len(fds_after) <= len(fds_before) + 2, f"{len(fds_before)} -> {len(fds_after)} descriptors, new: {added}"
    mb = {key: (memory_before[key] / 1024, memory_after[key] / 1024) for key in ("Private_Dirty", "Uss")}
    figures = (f"private dirty memory {mb['Private_Dirty'][0]:.1f} -> {mb['Private_Dirty'][1]:.1f} MB, "
               f"USS {mb['Uss'][0]:.1f} -> {mb['Uss'][1]:.1f} MB")
    assert mb["Private_Dirty"][1] <= mb["Private_Dirty"][0] + 15, figures
    print(f"file descriptors {len(fds_before)} -> {len(fds_after)}, {figures}")


@pytest.mark.asyncio
async def test_a_crashed_room_server_is_rejoined_and_sharing_resumes_only_under_consent(  # noqa: F811
        app, session_bus, livekit_backend, livekit_server, tmp_path):
    env = await asyncio.to_thread(start_signed_in, app, session_bus, livekit_backend, tmp_path)
    lesson = control(livekit_backend, "POST", "/control/sessions", {"username": "ola", "lessonName": "Ułamki"})
    session, room, student = lesson["sessionId"], lesson["roomName"], lesson["participantIdentity"]
    await asyncio.to_thread(app.wait_for_log, "LiveKit room connected", timeout=60)

    async def teacher_sees_the_screen() -> None:
        access = control(livekit_backend, "POST", f"/control/sessions/{session}/teacher-token", {"identity": TEACHER})
        teacher = TeacherPeer()
        try:
            await teacher.connect(access["url"], access["token"])
            await teacher.wait_for_screen_share(timeout=60)
            await teacher.wait_for_frame(timeout=30)
        finally:
            await teacher.close()

    async def crash_and_restart() -> None:
        """The server dies with the room in it and comes back empty; the app notices, leaves,
        and the snapshot takes it back in."""
        connected = app.log_text().count("LiveKit room connected")
        left = app.log_text().count("Room disconnected — czyszczę stan, reconciler dołączy ponownie")
        livekit_server.kill()
        # The room's own reconnecting gives up after a while (about 20 s).
        await asyncio.to_thread(
            wait_until, lambda: app.log_text().count("Room disconnected — czyszczę stan, reconciler dołączy ponownie") > left,
            "the app did not leave the dead room", timeout=120)
        livekit_server.start()
        await asyncio.to_thread(wait_until, lambda: app.log_text().count("LiveKit room connected") > connected,
                                "the app did not rejoin the restarted server", timeout=120)
        await asyncio.to_thread(wait_until, lambda: student in asyncio.run(livekit_server.participants(room)),
                                "the server does not list the app in the room", timeout=30)

    # Sharing under an allowed control session.
    teacher = TeacherPeer()
    access = control(livekit_backend, "POST", f"/control/sessions/{session}/teacher-token", {"identity": TEACHER})
    try:
        await teacher.connect(access["url"], access["token"])
        await asyncio.to_thread(ask_for_control, app, env, lambda: control(
            livekit_backend, "POST", f"/control/sessions/{session}/control-requests",
            {"controllerName": "Anna Kowalska", "controllerUserId": TEACHER, "timeoutSec": 60}))
        # The consent page shares the open main window's web process.
        assert len(app.processes_named("WebKitWebProcess")) == 1
        await asyncio.sleep(1)  # "Pozwól" ignores clicks in its first second
        click_in_consent_window(env, *ALLOW)
        await teacher.wait_for_screen_share(timeout=30)
    finally:
        await teacher.close()

    # The consent is still active: after the crash the screen is shared again by itself.
    await crash_and_restart()
    await asyncio.to_thread(app.wait_for_log, "join: zgoda nalezy do tej lekcji — wznawiam udostepnianie ekranu")
    await teacher_sees_the_screen()

    # Control ended: after the next crash the app is back in the room but shares nothing.
    control(livekit_backend, "POST", f"/control/sessions/{session}/revoke", {"reason": "controller_revoked"})
    await asyncio.to_thread(app.wait_for_log, "screen track unpublished", timeout=30)
    resumed = app.log_text().count("wznawiam udostepnianie ekranu")
    published = app.log_text().count("publishing screen track")
    await crash_and_restart()
    await asyncio.sleep(10)  # time enough for a wrongful publish to show
    assert (await livekit_server.participants(room))[student] == []
    assert app.log_text().count("wznawiam udostepnianie ekranu") == resumed
    assert app.log_text().count("publishing screen track") == published
