"""The media test stack itself: a real livekit-server in its namespace carries a screen
share and data packets between two Python peers, as a lesson's student and teacher."""
import subprocess
import sys

import pytest

from livekit_stack import ROOT, TEACHER_IDENTITY, Peer, SolidScreen, TeacherPeer, close_to, livekit_server, mean_colour  # noqa: F401

ROOM = "lekcja-smoke"
STUDENT = "ola"


@pytest.mark.asyncio
async def test_screen_share_and_data_packets_cross_the_server(livekit_server):
    assert livekit_server.url.startswith("ws://10.77.") and livekit_server.url.endswith(":7880")
    student, teacher = Peer(), TeacherPeer()
    screen = SolidScreen(student, colour=(200, 40, 120))
    try:
        await student.connect(livekit_server.url, livekit_server.token(STUDENT, ROOM))
        await teacher.connect(livekit_server.url, livekit_server.token(TEACHER_IDENTITY, ROOM))
        await screen.publish()

        await teacher.wait_for_screen_share()
        assert teacher.screen_owner == STUDENT
        frame = await teacher.wait_for_frame(lambda f: close_to(mean_colour(f), screen.colour, 24))
        assert (frame.width, frame.height) == (screen.width, screen.height)

        # A change of picture reaches the teacher too, not only the first key frame.
        screen.colour = (30, 160, 60)
        await teacher.wait_for_frame(lambda f: close_to(mean_colour(f), screen.colour, 24))

        # The teacher publishes nothing, so the server announces it late; until then its
        # packets would arrive without a sender.
        await student.wait_for_participant(TEACHER_IDENTITY)
        await teacher.send(b'{"type":"pointer","x":0.5,"y":0.25}')
        await student.send("odpowiedź ucznia")
        [to_student] = await student.wait_for_data()
        [to_teacher] = await teacher.wait_for_data()
        assert (to_student.sender, to_student.data, to_student.topic) == (
            TEACHER_IDENTITY, b'{"type":"pointer","x":0.5,"y":0.25}', "")
        assert (to_teacher.sender, to_teacher.data.decode()) == (STUDENT, "odpowiedź ucznia")
    finally:
        await screen.stop()
        await teacher.close()
        await student.close()


def test_taking_the_server_down_leaves_no_namespace_or_link(livekit_server):
    """The fixture's teardown is checked here by doing it early, then again (idempotent)."""
    from livekit_stack import _ns

    ns = f"zlk-{livekit_server.name}"
    assert ns in subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for _ in range(2):
        down = _ns("down", "--name", livekit_server.name, "--state-dir", str(livekit_server.state_dir))
        assert down.returncode == 0, down.stderr
    assert ns not in subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert ns not in subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    assert not (livekit_server.state_dir / "livekit.yaml").exists()  # it holds the API secret


@pytest.mark.asyncio
async def test_room_tokens_of_the_dev_back_end_admit_their_holders(livekit_server):
    """The development back end signs room tokens itself; the real server must accept them."""
    sys.path.insert(0, str(ROOT / "devstack" / "backend"))
    from devbackend.roomtoken import LiveKit

    issuer = LiveKit(livekit_server.url, livekit_server.api_key, livekit_server.api_secret)
    student_token, _ = issuer.mint(STUDENT, ROOM, name="Ola Nowak")
    teacher_token, _ = issuer.mint(TEACHER_IDENTITY, ROOM)
    student, teacher = Peer(), Peer()
    try:
        await student.connect(livekit_server.url, student_token)
        await teacher.connect(livekit_server.url, teacher_token)
        await teacher.wait_for_participant(STUDENT)
        assert (student.identity, teacher.identity) == (STUDENT, TEACHER_IDENTITY)
        assert teacher.room.remote_participants[STUDENT].name == "Ola Nowak"
        assert teacher.room.name == ROOM
    finally:
        await teacher.close()
        await student.close()
