"""Helpers shared by the back end's tests."""
from __future__ import annotations

import uuid
from typing import Any

from devbackend.app import CONTROL_SECRET_HEADER

REALM = "zelbra"
SECRET = "test-control-secret"
OLA = "0b9d2c5e-0a1a-4000-8000-000000000001"
JAN = "1c8e3d6f-0a2b-4000-8000-000000000002"


def bearer(token: str, device: str | None = None) -> dict[str, str]:
    h = {"Authorization": f"Bearer {token}"}
    if device:
        h["X-Zelbra-Device-Id"] = device
    return h


CTRL = {CONTROL_SECRET_HEADER: SECRET}


def new_device() -> str:
    return str(uuid.uuid4())


async def pair(client, token: str, device_id: str | None = None) -> str:
    device_id = device_id or new_device()
    body = {"deviceId": device_id, "deviceName": "Laptop Oli", "platform": "linux", "appVersion": "0.1.18"}
    resp = await client.post("/api/desktop-devices", json=body, headers=bearer(token))
    assert resp.status == 201, await resp.text()
    return device_id


def session_body(username: str = "ola", **over: Any) -> dict[str, Any]:
    body = {
        "username": username,
        "lessonName": "Równania liniowe",
        "roomName": "lekcja-1",
        "livekitUrl": "ws://127.0.0.1:7880",
        "livekitToken": "lk-token-abcdefgh-123",
        "livekitExp": 1900000000,
        "participantIdentity": "ola-desktop",
    }
    body.update(over)
    return body


async def open_session(client, **over: Any) -> dict[str, Any]:
    resp = await client.post("/control/sessions", json=session_body(**over), headers=CTRL)
    assert resp.status == 201, await resp.text()
    return await resp.json()


async def request_control(client, session_id: str, **body: Any) -> dict[str, Any]:
    body.setdefault("controllerName", "Anna Kowalczyk")
    resp = await client.post(f"/control/sessions/{session_id}/control-requests", json=body, headers=CTRL)
    assert resp.status == 201, await resp.text()
    return await resp.json()
