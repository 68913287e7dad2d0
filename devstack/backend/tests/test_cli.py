"""The one-command start: the listening line, a working server, and no token in its logs."""
from __future__ import annotations

import asyncio
import re
import signal
from pathlib import Path

import aiohttp
import jwt

from backend_helpers import CTRL, SECRET, new_device
from devbackend.app import CONTROL_SECRET_HEADER as CTRL_HEADER

RUN = Path(__file__).resolve().parents[1] / "run.sh"
LINE = re.compile(r"^zelbra dev backend listening on http://127\.0\.0\.1:(\d+)$")


async def test_run_script_starts_a_server_that_keeps_tokens_out_of_its_log(jwks, mint, tmp_path):
    db = tmp_path / "backend.sqlite"
    proc = await asyncio.create_subprocess_exec(
        str(RUN), "--port", "0", "--keycloak-url", jwks.base_url, "--db", str(db),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        env={"PATH": "/usr/bin:/bin", "ZELBRA_DEV_CONTROL_SECRET": SECRET},
    )
    try:
        line = (await asyncio.wait_for(proc.stdout.readline(), 60)).decode().rstrip("\n")
        m = LINE.match(line)
        assert m, line
        base = f"http://127.0.0.1:{m.group(1)}"
        token = mint()
        device = new_device()
        async with aiohttp.ClientSession() as http:
            body = {"deviceId": device, "deviceName": "Laptop", "platform": "linux", "appVersion": "0.1.18"}
            resp = await http.post(f"{base}/api/desktop-devices", json=body,
                                   headers={"Authorization": f"Bearer {token}"})
            assert resp.status == 201
            ws = await http.ws_connect(f"{base}/ws/desktop", params={"token": token, "deviceId": device})
            resp = await http.get(f"{base}/control/devices", headers=CTRL)
            assert [d["openSockets"] for d in await resp.json()] == [1]
            await ws.close()
    finally:
        proc.send_signal(signal.SIGTERM)
        _, err = await asyncio.wait_for(proc.communicate(), 60)
    assert proc.returncode == 0, err.decode()[-2000:]
    log = err.decode()
    assert "/ws/desktop?token=[redacted]" in log
    assert token not in log and token[:40] not in log
    assert db.exists()


async def test_without_a_secret_each_start_makes_up_its_own_and_shows_it(jwks):
    async def start() -> tuple[str, str]:
        proc = await asyncio.create_subprocess_exec(
            str(RUN), "--port", "0", "--keycloak-url", jwks.base_url,
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE, env={"PATH": "/usr/bin:/bin"},
        )
        try:
            line = (await asyncio.wait_for(proc.stdout.readline(), 60)).decode().rstrip("\n")
            base = f"http://127.0.0.1:{LINE.match(line).group(1)}"
            shown = (await asyncio.wait_for(proc.stderr.readline(), 60)).decode()
            secret = re.search(r"control secret for this run: (\S+)", shown).group(1)
            async with aiohttp.ClientSession() as http:
                for tried, status in [(secret, 200), ("zelbra-dev-control", 401)]:
                    resp = await http.get(f"{base}/control/devices", headers={CTRL_HEADER: tried})
                    assert resp.status == status, tried
            return base, secret
        finally:
            proc.send_signal(signal.SIGTERM)
            await asyncio.wait_for(proc.communicate(), 60)

    (_, first), (_, second) = await start(), await start()
    assert first != second and len(first) >= 24


async def test_run_script_refuses_bad_arguments(tmp_path):
    kc = ["--keycloak-url", "http://127.0.0.1:1"]
    for args in (["--port", "0"], [*kc, "--port", "70000"], [*kc, "--updates-dir", str(tmp_path / "none")],
                 [*kc, "--livekit-url", "http://10.77.0.2:7880"], [*kc, "--livekit-url", "ws://"],
                 [*kc, "--livekit-url", "ws://10.77.0.2:99999"], [*kc, "--livekit-url", "10.77.0.2:7880"],
                 [*kc, "--livekit-url", "ws://10.77.0.2:7880", "--livekit-api-key", " "],
                 [*kc, "--livekit-url", "ws://10.77.0.2:7880", "--livekit-api-secret", ""]):
        proc = await asyncio.create_subprocess_exec(str(RUN), *args, stdout=asyncio.subprocess.PIPE,
                                                    stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(proc.communicate(), 60)
        assert proc.returncode == 2 and out == b"" and b"usage" in err, args


async def test_a_livekit_server_needs_its_key_pair_there_is_no_built_in_one():
    kc = ["--keycloak-url", "http://127.0.0.1:1", "--livekit-url", "ws://10.77.0.2:7880"]
    for env in ({}, {"LIVEKIT_API_KEY": "zkabc"}, {"LIVEKIT_API_SECRET": "env-livekit-secret-0123456789abcdef"}):
        proc = await asyncio.create_subprocess_exec(str(RUN), *kc, stdout=asyncio.subprocess.PIPE,
                                                    stderr=asyncio.subprocess.PIPE,
                                                    env={"PATH": "/usr/bin:/bin", **env})
        out, err = await asyncio.wait_for(proc.communicate(), 60)
        assert proc.returncode == 2 and out == b"", env
        assert b"set LIVEKIT_API_KEY and LIVEKIT_API_SECRET" in err, err
        assert b"0123456789abcdef" not in err


async def test_livekit_secret_comes_from_the_environment_and_stays_out_of_the_log(jwks, mint):
    lk_key, lk_secret = "zk-env-key", "env-livekit-secret-0123456789abcdef"
    proc = await asyncio.create_subprocess_exec(
        str(RUN), "--port", "0", "--keycloak-url", jwks.base_url, "--livekit-url", "ws://10.77.0.2:7880",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
        env={"PATH": "/usr/bin:/bin", "ZELBRA_DEV_CONTROL_SECRET": SECRET, "LIVEKIT_API_KEY": lk_key,
             "LIVEKIT_API_SECRET": lk_secret},
    )
    try:
        line = (await asyncio.wait_for(proc.stdout.readline(), 60)).decode().rstrip("\n")
        base = f"http://127.0.0.1:{LINE.match(line).group(1)}"
        token, device = mint(), new_device()
        async with aiohttp.ClientSession() as http:
            body = {"deviceId": device, "deviceName": "Laptop", "platform": "linux", "appVersion": "0.1.18"}
            resp = await http.post(f"{base}/api/desktop-devices", json=body,
                                   headers={"Authorization": f"Bearer {token}"})
            assert resp.status == 201
            resp = await http.post(f"{base}/control/sessions", json={"username": "ola", "lessonName": "L"},
                                   headers=CTRL)
            assert resp.status == 201, await resp.text()
            sid = (await resp.json())["sessionId"]
            resp = await http.get(f"{base}/api/live-sessions/active-for-desktop",
                                  headers={"Authorization": f"Bearer {token}", "X-Zelbra-Device-Id": device})
            room_token = (await resp.json())[0]["livekitToken"]
            resp = await http.post(f"{base}/control/sessions/{sid}/teacher-token", json={}, headers=CTRL)
            teacher_token = (await resp.json())["token"]
    finally:
        proc.send_signal(signal.SIGTERM)
        _, err = await asyncio.wait_for(proc.communicate(), 60)
    for minted in (room_token, teacher_token):
        assert jwt.decode(minted, lk_secret, algorithms=["HS256"])["iss"] == lk_key
    log = err.decode()
    assert "ws://10.77.0.2:7880" in log
    for secret in (lk_secret, room_token, teacher_token, room_token[-20:], teacher_token[-20:]):
        assert secret not in log
