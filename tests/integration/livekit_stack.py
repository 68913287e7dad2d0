"""A real LiveKit server for a test, room tokens, and the teacher's side of a lesson as a
Python LiveKit peer.

The server runs in a network namespace of its own (devstack/livekit/livekit-ns.sh) behind a
veth pair in a private /30, since WebRTC ignores loopback interfaces; this process reaches
it through the host end of the pair, so nothing leaves the machine."""
from __future__ import annotations

import asyncio
import datetime as dt
import ipaddress
import os
import random
import secrets
import shutil
import subprocess
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from jwt.warnings import InsecureKeyLengthWarning
from livekit import api, rtc

ROOT = Path(__file__).resolve().parents[2]
NS_SCRIPT = ROOT / "devstack" / "livekit" / "livekit-ns.sh"
SERVER_VERSION = "v1.13.5"
# A key pair of this test run's own: the server listens on an address every local user
# can reach, so a well-known pair (the server's own devkey / secret) would let anyone on
# the machine mint a teacher's token. Handed to the server through the environment.
API_KEY = f"zk{secrets.token_hex(6)}"
API_SECRET = secrets.token_urlsafe(32)
# The controller identity the development back end puts in control requests by default.
TEACHER_IDENTITY = "nauczyciel"
WAIT_S = 20.0


def server_binary() -> Path:
    """Where scripts/fetch-livekit-server.sh keeps the server (it builds it once, in set-up)."""
    if os.environ.get("LIVEKIT_SERVER"):
        return Path(os.environ["LIVEKIT_SERVER"])
    cache = os.environ.get("ZELBRA_DEV_CACHE") or str(
        Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "zelbra-dev")
    return Path(cache) / f"livekit-server-{SERVER_VERSION}" / "livekit-server"


def subnets_in_use() -> set[ipaddress.IPv4Network]:
    out = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True, check=True).stdout
    nets = set()
    for line in out.splitlines():
        for word in line.split():
            if "/" in word and word[0].isdigit():
                nets.add(ipaddress.ip_interface(word).network)
    return nets


def free_subnet() -> ipaddress.IPv4Network:
    """A /30 in 10.77.0.0/16 that no interface here overlaps; random, so two runs on one
    machine rarely race for one (the script refuses a taken one, and the fixture retries)."""
    used = subnets_in_use()
    for _ in range(200):
        candidate = ipaddress.ip_network(f"10.77.{random.randrange(32, 256)}.{random.randrange(64) * 4}/30")
        if not any(candidate.overlaps(n) for n in used):
            return candidate
    raise RuntimeError("no free /30 left in 10.77.0.0/16")


def mint_token(identity: str, room: str, *, ttl: dt.timedelta = dt.timedelta(hours=2),
               api_key: str = API_KEY, api_secret: str = API_SECRET, name: str | None = None,
               can_publish: bool = True, can_subscribe: bool = True, can_publish_data: bool = True) -> str:
    """A room-join token as the platform issues them."""
    token = (
        api.AccessToken(api_key, api_secret)
        .with_identity(identity)
        .with_ttl(ttl)
        .with_grants(api.VideoGrants(room_join=True, room=room, can_publish=can_publish,
                                     can_subscribe=can_subscribe, can_publish_data=can_publish_data))
    )
    if name:
        token = token.with_name(name)
    with warnings.catch_warnings():
        # Tests also sign with short made-up secrets; PyJWT warns about every use of one.
        warnings.simplefilter("ignore", InsecureKeyLengthWarning)
        return token.to_jwt()


@dataclass
class LiveKitServer:
    url: str  # ws://10.77.A.B:7880, reachable from this machine
    name: str
    state_dir: Path
    api_key: str = API_KEY
    api_secret: str = API_SECRET

    @property
    def log(self) -> str:
        path = self.state_dir / "livekit.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def token(self, identity: str, room: str, **kwargs) -> str:
        return mint_token(identity, room, api_key=self.api_key, api_secret=self.api_secret, **kwargs)

    def kill(self) -> None:
        """SIGKILL to the server, as a crash; its address stays."""
        done = _ns("kill", "--name", self.name, "--state-dir", str(self.state_dir))
        assert done.returncode == 0, f"livekit-ns.sh kill failed: {done.stderr}"

    def start(self) -> None:
        """The server again at the same address, with no rooms (as after a crash)."""
        env = {**os.environ, "LIVEKIT_SERVER": str(server_binary())}
        done = _ns("start", "--name", self.name, "--state-dir", str(self.state_dir), env=env)
        assert done.returncode == 0, f"livekit-ns.sh start failed: {done.stderr}"

    async def participants(self, room: str) -> dict[str, list]:
        """The server's own listing of a room: each participant's identity and tracks."""
        service = api.LiveKitAPI(url=self.url.replace("ws://", "http://", 1), api_key=self.api_key,
                                 api_secret=self.api_secret)
        try:
            listed = await service.room.list_participants(api.ListParticipantsRequest(room=room))
        finally:
            await service.aclose()
        return {p.identity: list(p.tracks) for p in listed.participants}


def _ns(*args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([str(NS_SCRIPT), *args], capture_output=True, text=True, timeout=120, env=env)


@pytest.fixture
def livekit_server(tmp_path):
    """livekit-server in a fresh network namespace for one test; taken down afterwards,
    namespace and veth pair included."""
    if os.geteuid() != 0:
        pytest.skip("livekit-server runs in a network namespace: needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN)")
    if shutil.which("ip") is None:
        pytest.skip("the ip tool (iproute2) is missing")
    binary = server_binary()
    if not os.access(binary, os.X_OK):
        pytest.skip(f"livekit-server missing at {binary}: scripts/setup.sh builds it")
    name = secrets.token_hex(4)
    state = tmp_path / "livekit"
    env = {**os.environ, "LIVEKIT_SERVER": str(binary), "LIVEKIT_API_KEY": API_KEY, "LIVEKIT_API_SECRET": API_SECRET}
    common = ["--name", name, "--state-dir", str(state)]
    try:
        for _ in range(5):
            up = _ns("up", *common, "--subnet", str(free_subnet()), env=env)
            if up.returncode == 0 or "in use" not in up.stderr:
                break
        if up.returncode != 0 and "cannot create network namespace" in up.stderr:
            pytest.skip(up.stderr.strip())
        assert up.returncode == 0, f"livekit-ns.sh up failed: {up.stderr}"
        yield LiveKitServer(url=up.stdout.strip().splitlines()[-1], name=name, state_dir=state)
    finally:
        down = _ns("down", *common, env=env)
        assert down.returncode == 0, f"livekit-ns.sh down failed: {down.stderr}"


# --- peers ----------------------------------------------------------------------------------
@dataclass
class Received:
    sender: str
    data: bytes
    topic: str


class Peer:
    """One participant: connects with a token, sends data packets and keeps every data packet
    it receives, with its sender's identity. Every wait is bounded.

    The server announces a participant that publishes nothing to the others in batches, up
    to about 3 s after it joined; a data packet from it that arrives before then carries no
    sender identity (sender ""). Wait for the receiver to know the sender first
    (wait_for_participant) when the identity matters."""

    def __init__(self) -> None:
        self.room = rtc.Room()
        self.received: list[Received] = []
        self._changed = asyncio.Event()
        self.room.on("data_received", self._on_data)

    @property
    def identity(self) -> str:
        return self.room.local_participant.identity

    async def connect(self, url: str, token: str, timeout: float = WAIT_S) -> None:
        await asyncio.wait_for(self.room.connect(url, token, rtc.RoomOptions(auto_subscribe=True)), timeout)

    async def close(self) -> None:
        await asyncio.wait_for(self.room.disconnect(), WAIT_S)

    def _on_data(self, packet: rtc.DataPacket) -> None:
        sender = packet.participant.identity if packet.participant else ""
        self.received.append(Received(sender, bytes(packet.data), packet.topic or ""))
        self._changed.set()

    async def wait_for_participant(self, identity: str, timeout: float = WAIT_S) -> None:
        """Until the server has announced `identity` to this peer."""
        deadline = time.monotonic() + timeout
        while identity not in self.room.remote_participants:
            if time.monotonic() > deadline:
                raise AssertionError(f"{identity} not announced within {timeout}s; "
                                     f"known: {list(self.room.remote_participants)}")
            await asyncio.sleep(0.05)

    async def send(self, payload: bytes | str, *, to: list[str] | None = None) -> None:
        """A reliable data packet without a topic, to everyone or to the given identities."""
        await self.room.local_participant.publish_data(payload, reliable=True, destination_identities=to or [])

    async def wait_for_data(self, count: int = 1, *, sender: str | None = None,
                            timeout: float = WAIT_S) -> list[Received]:
        """The first `count` packets received (from `sender`, when given)."""
        async def enough() -> list[Received]:
            while True:
                got = [r for r in self.received if sender is None or r.sender == sender]
                if len(got) >= count:
                    return got[:count]
                self._changed.clear()
                await self._changed.wait()

        try:
            return await asyncio.wait_for(enough(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"{count} data packet(s) from {sender or 'anyone'} not received within "
                                 f"{timeout}s; got {self.received!r}") from None


class TeacherPeer(Peer):
    """The teacher's side: watches the student's screen share and exchanges data packets."""

    def __init__(self) -> None:
        super().__init__()
        self.frame: rtc.VideoFrame | None = None  # the newest decoded frame, RGBA
        self.frames = 0
        self._frame_event = asyncio.Event()
        self._track_event = asyncio.Event()
        self.screen_track: rtc.RemoteVideoTrack | None = None
        self.screen_owner = ""
        self._reader: asyncio.Task | None = None
        self.room.on("track_subscribed", self._on_track)

    def _on_track(self, track, publication, participant) -> None:
        if track.kind == rtc.TrackKind.KIND_VIDEO and publication.source == rtc.TrackSource.SOURCE_SCREENSHARE:
            self.screen_track, self.screen_owner = track, participant.identity
            self._track_event.set()

    async def wait_for_screen_share(self, timeout: float = WAIT_S) -> rtc.RemoteVideoTrack:
        """Waits for a remote screen-share video track and starts reading its frames."""
        try:
            await asyncio.wait_for(self._track_event.wait(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"no screen-share track within {timeout}s") from None
        if self._reader is None:
            self._reader = asyncio.create_task(self._read(self.screen_track))
        return self.screen_track

    async def follow_screen_share(self, timeout: float = WAIT_S) -> rtc.RemoteVideoTrack:
        """After the screen was published anew (a quality change): reads the new track."""
        old, deadline = self.screen_track, time.monotonic() + timeout
        while self.screen_track is old:
            assert time.monotonic() < deadline, f"no new screen-share track within {timeout}s"
            await asyncio.sleep(0.05)
        if self._reader is not None:
            self._reader.cancel()
        self._reader = asyncio.create_task(self._read(self.screen_track))
        return self.screen_track

    async def _read(self, track: rtc.RemoteVideoTrack) -> None:
        stream = rtc.VideoStream(track, format=rtc.VideoBufferType.RGBA)
        try:
            async for event in stream:
                self.frame = event.frame
                self.frames += 1
                self.on_frame(event.frame)
                self._frame_event.set()
        finally:
            await stream.aclose()

    def on_frame(self, frame: rtc.VideoFrame) -> None:
        """Called with each decoded frame as it arrives (for subclasses that time them)."""

    async def wait_for_frame(self, predicate=lambda frame: True, timeout: float = WAIT_S) -> rtc.VideoFrame:
        """The first decoded frame (RGBA) for which predicate holds, from now on or the newest."""
        async def match() -> rtc.VideoFrame:
            while True:
                if self.frame is not None and predicate(self.frame):
                    return self.frame
                self._frame_event.clear()
                await self._frame_event.wait()

        if self._reader is None:
            await self.wait_for_screen_share(timeout)
        try:
            return await asyncio.wait_for(match(), timeout)
        except asyncio.TimeoutError:
            last = mean_colour(self.frame) if self.frame is not None else None
            raise AssertionError(f"no matching frame within {timeout}s ({self.frames} frames, last mean {last})") from None

    async def close(self) -> None:
        if self._reader is not None:
            self._reader.cancel()
            await asyncio.gather(self._reader, return_exceptions=True)
        await super().close()


def mean_colour(frame: rtc.VideoFrame, box: tuple[float, float, float, float] = (0.25, 0.25, 0.75, 0.75),
                step: int = 4) -> tuple[int, int, int]:
    """The mean RGB of an RGBA frame inside box (fractions x0, y0, x1, y1), sampling every step-th pixel."""
    assert frame.type == rtc.VideoBufferType.RGBA, frame.type
    w, h, data = frame.width, frame.height, bytes(frame.data)
    x0, y0, x1, y1 = int(box[0] * w), int(box[1] * h), max(int(box[2] * w), 1), max(int(box[3] * h), 1)
    total, n = [0, 0, 0], 0
    for y in range(y0, y1, step):
        row = y * w * 4
        for x in range(x0, x1, step):
            i = row + x * 4
            total[0] += data[i]
            total[1] += data[i + 1]
            total[2] += data[i + 2]
            n += 1
    return tuple(round(t / max(n, 1)) for t in total)


def close_to(actual, expected, tolerance: int) -> bool:
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


@dataclass
class SolidScreen:
    """A screen share of one solid colour, as the student's desktop would publish it."""

    peer: Peer
    width: int = 320
    height: int = 180
    colour: tuple[int, int, int] = (200, 40, 120)
    fps: float = 15.0
    source: rtc.VideoSource | None = None
    _task: asyncio.Task | None = field(default=None, repr=False)

    async def publish(self) -> rtc.LocalTrackPublication:
        self.source = rtc.VideoSource(self.width, self.height, is_screencast=True)
        track = rtc.LocalVideoTrack.create_video_track("screen", self.source)
        options = rtc.TrackPublishOptions(source=rtc.TrackSource.SOURCE_SCREENSHARE, simulcast=False,
                                          video_codec=rtc.VideoCodec.VP8)
        publication = await asyncio.wait_for(self.peer.room.local_participant.publish_track(track, options), WAIT_S)
        self._task = asyncio.create_task(self._pump())
        return publication

    async def _pump(self) -> None:
        start = time.monotonic()
        while True:
            r, g, b = self.colour
            pixels = bytes((r, g, b, 255)) * (self.width * self.height)
            frame = rtc.VideoFrame(self.width, self.height, rtc.VideoBufferType.RGBA, pixels)
            self.source.capture_frame(frame, timestamp_us=int((time.monotonic() - start) * 1e6))
            await asyncio.sleep(1 / self.fps)

    async def stop(self) -> None:
        if self._task is not None:
            self._task.cancel()
            await asyncio.gather(self._task, return_exceptions=True)
        if self.source is not None:
            await self.source.aclose()
