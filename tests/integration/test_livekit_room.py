"""The C++ room adapter against a real LiveKit server: tests/livekit/ffi_room_live_test.cpp
runs as two participants of one lesson (student and teacher) with tokens minted here, and
once more through a restart of the server. ZELBRA_LIVEKIT_TESTS names another build of the
test program (the AddressSanitizer one)."""

import asyncio
import os
import subprocess
import time
from pathlib import Path

import pytest

from livekit_stack import TeacherPeer, livekit_server  # noqa: F401  (fixture)

BUILD = Path(os.environ.get("ZELBRA_APP", Path(__file__).resolve().parents[2] / "build" / "zelbra-desktop")).parent
TESTS = Path(os.environ.get("ZELBRA_LIVEKIT_TESTS", BUILD / "zelbra_livekit_tests"))
STUDENT, TEACHER = "uczen-ola", "nauczyciel"
# A sanitizer build's leak check would blame the library's own process-lifetime
# allocations; our code's leaks are the unit tests' business.
SANITIZERS = {"ASAN_OPTIONS": "detect_leaks=0", "UBSAN_OPTIONS": "print_stacktrace=1 halt_on_error=1"}


def adapter_tests() -> Path:
    if not TESTS.exists():
        pytest.skip(f"{TESTS} is missing: the build has no LiveKit adapter")
    return TESTS


def test_room_adapter_against_the_server(livekit_server):  # noqa: F811
    tests = adapter_tests()
    room = "lekcja-adapter"
    env = {
        **os.environ, **SANITIZERS,
        "ZELBRA_TEST_LIVEKIT_URL": livekit_server.url,
        "ZELBRA_TEST_STUDENT_IDENTITY": STUDENT,
        "ZELBRA_TEST_TEACHER_IDENTITY": TEACHER,
        "ZELBRA_TEST_STUDENT_TOKEN": livekit_server.token(STUDENT, room),
        "ZELBRA_TEST_TEACHER_TOKEN": livekit_server.token(TEACHER, room),
    }
    run = subprocess.run([str(tests), "--gtest_filter=FfiRoomLive.*", "--gtest_brief=1"], env=env,
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert "2 tests" in run.stdout and "SKIPPED" not in run.stdout, run.stdout[-2000:]


def wait_for_file(path: Path, proc: subprocess.Popen, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while not path.exists():
        if proc.poll() is not None:
            raise AssertionError(f"the adapter test ended before saying {path.name}")
        if time.monotonic() > deadline:
            raise AssertionError(f"the adapter test did not say {path.name} within {timeout}s")
        time.sleep(0.1)


@pytest.mark.asyncio
async def test_room_adapter_shares_through_a_server_restart_and_quits_cleanly(livekit_server, tmp_path):  # noqa: F811
    tests = adapter_tests()
    room = "lekcja-restart"
    sync = tmp_path / "sync"
    sync.mkdir()
    env = {
        **os.environ, **SANITIZERS,
        "ZELBRA_TEST_LIVEKIT_URL": livekit_server.url,
        "ZELBRA_TEST_STUDENT_TOKEN": livekit_server.token(STUDENT, room),
        "ZELBRA_TEST_SYNC_DIR": str(sync),
    }
    output = tmp_path / "adapter.log"
    with output.open("w") as log:
        proc = subprocess.Popen([str(tests), "--gtest_filter=FfiRoomReconnect.*", "--gtest_brief=1"], env=env,
                                stdout=log, stderr=subprocess.STDOUT, text=True)
        try:
            await asyncio.to_thread(wait_for_file, sync / "sharing", proc, 60)
            # A crash and an immediate restart: the room's session is gone from the server, so the
            # library's resume fails and it reconnects in full, publishing the track again.
            livekit_server.kill()
            livekit_server.start()
            (sync / "restarted").touch()
            await asyncio.to_thread(wait_for_file, sync / "reconnected", proc, 120)
            teacher = TeacherPeer()
            try:
                await teacher.connect(livekit_server.url, livekit_server.token(TEACHER, room))
                await teacher.wait_for_screen_share(timeout=30)
                await teacher.wait_for_frame(timeout=30)
                assert teacher.screen_owner == STUDENT
            finally:
                await teacher.close()
            (sync / "seen").touch()
            # Unpublished by the id it had before the restart: the server no longer lists it.
            await asyncio.to_thread(wait_for_file, sync / "unpublished", proc, 60)
            deadline = time.monotonic() + 10
            while (tracks := (await livekit_server.participants(room)).get(STUDENT)) and time.monotonic() < deadline:
                await asyncio.sleep(0.2)
            assert not tracks, f"the screen is still published after the stop: {tracks}"
            (sync / "checked").touch()
            await asyncio.to_thread(proc.wait, 60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    text = output.read_text(errors="replace")
    assert proc.returncode == 0, text[-6000:]
    assert "1 test" in text and "SKIPPED" not in text and "ERROR: AddressSanitizer" not in text, text[-3000:]
