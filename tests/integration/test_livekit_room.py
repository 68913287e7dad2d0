"""The C++ room adapter against a real LiveKit server: tests/livekit/ffi_room_live_test.cpp
runs as two participants of one lesson (student and teacher) with tokens minted here."""

import os
import subprocess
from pathlib import Path

import pytest

from livekit_stack import livekit_server  # noqa: F401  (fixture)

BUILD = Path(os.environ.get("ZELBRA_APP", Path(__file__).resolve().parents[2] / "build" / "zelbra-desktop")).parent
TESTS = BUILD / "zelbra_livekit_tests"


def test_room_adapter_against_the_server(livekit_server):  # noqa: F811
    if not TESTS.exists():
        pytest.skip(f"{TESTS} is missing: the build has no LiveKit adapter")
    room = "lekcja-adapter"
    env = {
        **os.environ,
        "ZELBRA_TEST_LIVEKIT_URL": livekit_server.url,
        "ZELBRA_TEST_STUDENT_IDENTITY": "uczen-ola",
        "ZELBRA_TEST_TEACHER_IDENTITY": "nauczyciel",
        "ZELBRA_TEST_STUDENT_TOKEN": livekit_server.token("uczen-ola", room),
        "ZELBRA_TEST_TEACHER_TOKEN": livekit_server.token("nauczyciel", room),
    }
    run = subprocess.run([str(TESTS), "--gtest_filter=FfiRoomLive.*", "--gtest_brief=1"], env=env,
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert "2 tests" in run.stdout and "SKIPPED" not in run.stdout, run.stdout[-2000:]
