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


@pytest.mark.asyncio
async def test_the_well_known_development_key_pair_signs_nothing_here(livekit_server):
    """livekit-server's --dev pair (devkey / secret) is public, and every local user reaches the
    server: a token signed with it, or with this run's key and another secret, must be refused."""
    from livekit import api

    from livekit_stack import mint_token

    assert livekit_server.api_key != "devkey" and len(livekit_server.api_secret) >= 32
    for key, secret in (("devkey", "secret"), (livekit_server.api_key, "secret"), ("devkey", livekit_server.api_secret)):
        forged = Peer()
        with pytest.raises(Exception):
            await forged.connect(livekit_server.url, mint_token(TEACHER_IDENTITY, ROOM, api_key=key, api_secret=secret),
                                 timeout=15)
        service = api.LiveKitAPI(url=livekit_server.url.replace("ws://", "http://", 1), api_key=key, api_secret=secret)
        try:
            with pytest.raises(api.TwirpError) as refused:
                await service.room.list_rooms(api.ListRoomsRequest())
            assert refused.value.status == 401, refused.value
        finally:
            await service.aclose()
    # This run's own pair still works, so the refusals above are the key's doing.
    service = api.LiveKitAPI(url=livekit_server.url.replace("ws://", "http://", 1), api_key=livekit_server.api_key,
                             api_secret=livekit_server.api_secret)
    try:
        await service.room.list_rooms(api.ListRoomsRequest())
    finally:
        await service.aclose()


def test_the_key_pair_reaches_the_server_by_a_private_file_never_a_command_line(livekit_server):
    secret = livekit_server.api_secret
    pids = subprocess.run(["ip", "netns", "pids", f"zlk-{livekit_server.name}"], capture_output=True, text=True,
                          check=True).stdout.split()
    assert pids, "no process in the server's namespace"
    for pid in pids:
        cmdline = open(f"/proc/{pid}/cmdline", "rb").read().decode(errors="replace")
        assert secret not in cmdline and livekit_server.api_key not in cmdline, cmdline
    config = livekit_server.state_dir / "livekit.yaml"
    assert secret in config.read_text()
    assert config.stat().st_mode & 0o077 == 0 and livekit_server.state_dir.stat().st_mode & 0o077 == 0


@pytest.mark.parametrize("key, secret, refusal", [
    ("devkey", "secret", "well-known key pair"),
    ("devkey", "s" * 40, "well-known key pair"),
    ("zkown", "", "set both"),
    ("zkown", "short-secret", "at least 32 characters"),
    ("zkown", "with space " * 4, "may hold only"),
])
def test_the_namespace_script_refuses_a_weak_or_public_key_pair(tmp_path, key, secret, refusal):
    import os

    from livekit_stack import _ns, server_binary

    if os.geteuid() != 0:
        pytest.skip("livekit-ns.sh up needs root")
    if not os.access(server_binary(), os.X_OK):
        pytest.skip(f"livekit-server missing at {server_binary()}: scripts/setup.sh builds it")
    env = {**os.environ, "LIVEKIT_SERVER": str(server_binary()), "LIVEKIT_API_KEY": key, "LIVEKIT_API_SECRET": secret}
    up = _ns("up", "--name", "weakkeys", "--state-dir", str(tmp_path / "lk"), env=env)
    assert up.returncode != 0 and refusal in up.stderr, up.stderr
    assert up.stdout == ""
    assert "zlk-weakkeys" not in subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
