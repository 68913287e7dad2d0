"""Pairing, the session snapshot and the consent calls, as the desktop makes them."""
from __future__ import annotations

import pytest

from backend_helpers import CTRL, JAN, OLA, bearer, open_session, pair, request_control

DTO_KEYS = ["sessionId", "lessonName", "roomName", "livekitUrl", "livekitToken", "livekitExp", "participantIdentity"]


async def test_pairing_201_then_409_for_the_same_id_whoever_asks(client, mint):
    device = await pair(client, mint())
    body = {"deviceId": device, "deviceName": "Inny", "platform": "linux", "appVersion": "0.1.18"}
    again = await client.post("/api/desktop-devices", json=body, headers=bearer(mint()))
    assert again.status == 409
    other = await client.post("/api/desktop-devices", json=body, headers=bearer(mint(JAN, "jan")))
    assert other.status == 409
    listed = await (await client.get("/control/devices", headers=CTRL)).json()
    assert [(d["deviceId"], d["username"], d["deviceName"], d["platform"]) for d in listed] == [
        (device, "ola", "Laptop Oli", "linux")
    ]


GOOD = {"deviceId": "3f2b8c1e-7d4a-4b9e-8c2f-1a2b3c4d5e6f", "deviceName": "MacBook", "platform": "macos",
        "appVersion": "0.1.18"}


@pytest.mark.parametrize(
    "raw, why",
    [
        ("not json", "valid JSON"),
        ("[1,2]", "JSON object"),
        ('{"deviceId":"3f2b8c1e-7d4a-4b9e-8c2f-1a2b3c4d5e6f","deviceId":"3f2b8c1e-7d4a-4b9e-8c2f-1a2b3c4d5e6e",'
         '"deviceName":"x","platform":"macos","appVersion":"1"}', "duplicate"),
        ({k: v for k, v in GOOD.items() if k != "deviceName"}, '"deviceName"'),
        ({**GOOD, "deviceId": "3F2B8C1E-7D4A-4B9E-8C2F-1A2B3C4D5E6F"}, '"deviceId"'),
        ({**GOOD, "deviceId": "3f2b8c1e-7d4a-1b9e-8c2f-1a2b3c4d5e6f"}, '"deviceId"'),  # version 1
        ({**GOOD, "deviceId": 42}, '"deviceId"'),
        ({**GOOD, "deviceName": ""}, '"deviceName"'),
        ({**GOOD, "platform": None}, '"platform"'),
        ({**GOOD, "appVersion": ["0.1.18"]}, '"appVersion"'),
        ({**GOOD, "deviceName": "x" * 201}, '"deviceName"'),
    ],
)
async def test_pairing_rejects_bad_bodies_with_400(client, mint, raw, why):
    import json

    text = raw if isinstance(raw, str) else json.dumps(raw)
    resp = await client.post(
        "/api/desktop-devices", data=text, headers={**bearer(mint()), "Content-Type": "application/json"}
    )
    assert resp.status == 400
    assert why in (await resp.json())["error"]
    assert await (await client.get("/control/devices", headers=CTRL)).json() == []


async def test_pairing_needs_json_and_a_token(client, mint):
    resp = await client.post("/api/desktop-devices", data="deviceId=x", headers={**bearer(mint()),
                             "Content-Type": "application/x-www-form-urlencoded"})
    assert resp.status == 415
    resp = await client.post("/api/desktop-devices", json=GOOD)
    assert resp.status == 401
    extra = {**GOOD, "serverTime": 1}  # unknown keys are fine
    resp = await client.post("/api/desktop-devices", json=extra, headers=bearer(mint()))
    assert resp.status == 201


@pytest.mark.parametrize(
    "device_header, status",
    [(None, 400), ("not-a-uuid", 400), ("3f2b8c1e-7d4a-4b9e-8c2f-1a2b3c4d5e6f", 404), ("jan's", 403)],
)
async def test_snapshot_checks_the_device_header(client, mint, device_header, status):
    if device_header == "jan's":
        device_header = await pair(client, mint(JAN, "jan"))
    headers = bearer(mint())
    if device_header:
        headers["X-Zelbra-Device-Id"] = device_header
    resp = await client.get("/api/live-sessions/active-for-desktop", headers=headers)
    assert resp.status == status


async def test_snapshot_lists_the_users_active_sessions_with_exactly_the_seven_keys(client, mint):
    token = mint()
    device = await pair(client, token)
    url = "/api/live-sessions/active-for-desktop"
    assert await (await client.get(url, headers=bearer(token, device))).json() == []
    opened = await open_session(client, sessionId="lekcja-a", livekitExp=-5)
    await pair(client, mint(JAN, "jan"))
    await open_session(client, username="jan", sessionId="lekcja-jana")

    resp = await client.get(url, headers=bearer(token, device))
    assert resp.status == 200
    answer = await resp.json()
    assert [list(s.keys()) for s in answer] == [DTO_KEYS]
    assert answer[0] == {
        "sessionId": "lekcja-a",
        "lessonName": "Równania liniowe",
        "roomName": "lekcja-1",
        "livekitUrl": "ws://127.0.0.1:7880",
        "livekitToken": "lk-token-abcdefgh-123",
        "livekitExp": -5,
        "participantIdentity": "ola-desktop",
    }
    assert opened["livekitToken"] == "lk-token…"  # listings never show the room token whole

    await client.post("/control/sessions/lekcja-a/end", headers=CTRL)
    assert await (await client.get(url, headers=bearer(token, device))).json() == []


async def calls(client, **query):
    return (await (await client.get("/control/calls", params=query, headers=CTRL)).json())["calls"]


async def test_grant_then_revoke_are_answered_and_recorded_in_order(client, mint):
    token = mint()
    device = await pair(client, token)
    await open_session(client, sessionId="s1")
    req = await request_control(client, "s1")
    rid = req["requestId"]

    resp = await client.post(f"/api/live-sessions/s1/control-requests/{rid}/grant", headers=bearer(token, device))
    assert resp.status == 200
    granted = await resp.json()
    assert set(granted) == {"controlSessionId", "startedAt"}
    csid = granted["controlSessionId"]

    again = await client.post(f"/api/live-sessions/s1/control-requests/{rid}/grant", headers=bearer(token, device))
    assert again.status == 409

    for _ in range(2):  # revoking twice is idempotent
        resp = await client.post(f"/api/live-sessions/s1/control-sessions/{csid}/revoke",
                                 headers=bearer(token, device), data="ignored body")
        assert resp.status == 200

    rec = await calls(client)
    assert [(c["kind"], c["status"], c["outcome"]) for c in rec] == [
        ("grant", 200, "granted"),
        ("grant", 409, "control request is GRANTED"),
        ("revoke", 200, "revoked"),
        ("revoke", 200, "already REVOKED"),
    ]
    assert [c["seq"] for c in rec] == sorted(c["seq"] for c in rec)
    first = rec[0]
    assert (first["sessionId"], first["requestId"], first["controlSessionId"], first["deviceId"], first["userId"]) == (
        "s1", rid, csid, device, OLA)
    assert first["path"] == f"/api/live-sessions/s1/control-requests/{rid}/grant"
    assert rec[2]["body"] == "ignored body" and first["body"] == ""
    assert [c["kind"] for c in await calls(client, kind="revoke", after=rec[2]["seq"])] == ["revoke"]


async def test_deny_and_failed_calls_are_recorded_too(client, mint):
    token = mint()
    device = await pair(client, token)
    jan_device = await pair(client, mint(JAN, "jan"))
    await open_session(client, sessionId="s1")
    rid = (await request_control(client, "s1"))["requestId"]
    base = f"/api/live-sessions/s1/control-requests/{rid}"

    cases = [
        (f"{base}/deny", bearer(mint(exp_in=-5), device), 401),
        (f"{base}/deny", bearer(token), 400),  # no device header
        (f"{base}/deny", bearer(token, jan_device), 403),
        (f"{base}/deny", bearer(mint(JAN, "jan"), jan_device), 404),  # not jan's lesson
        ("/api/live-sessions/s1/control-requests/nope/deny", bearer(token, device), 404),
        (f"{base}/deny", bearer(token, device), 200),
        (f"{base}/grant", bearer(token, device), 409),  # denied already
        ("/api/live-sessions/s1/control-sessions/nope/revoke", bearer(token, device), 404),
    ]
    for path, headers, status in cases:
        resp = await client.post(path, headers=headers)
        assert resp.status == status, (path, await resp.text())
        assert "Bearer" not in await resp.text()
    rec = await calls(client)
    assert [c["status"] for c in rec] == [s for _, _, s in cases]
    assert [c["kind"] for c in rec] == ["deny"] * 6 + ["grant", "revoke"]
    assert rec[0]["userId"] is None and rec[5]["userId"] == OLA and rec[5]["deviceId"] == device


async def test_grant_after_the_lesson_ended_is_refused(client, mint):
    token = mint()
    device = await pair(client, token)
    await open_session(client, sessionId="s1")
    rid = (await request_control(client, "s1"))["requestId"]
    await client.post("/control/sessions/s1/end", headers=CTRL)
    resp = await client.post(f"/api/live-sessions/s1/control-requests/{rid}/grant", headers=bearer(token, device))
    assert resp.status == 409


async def test_waiting_for_calls_returns_when_enough_arrived(client, mint):
    import asyncio

    token = mint()
    device = await pair(client, token)
    await open_session(client, sessionId="s1")
    rid = (await request_control(client, "s1"))["requestId"]

    waiter = asyncio.create_task(client.get("/control/calls/wait", params={"count": 1, "timeout": 30}, headers=CTRL))
    await asyncio.sleep(0.05)
    assert not waiter.done()
    await client.post(f"/api/live-sessions/s1/control-requests/{rid}/deny", headers=bearer(token, device))
    got = await (await asyncio.wait_for(waiter, 30)).json()
    assert got["timedOut"] is False and [c["kind"] for c in got["calls"]] == ["deny"]

    late = await (await client.get("/control/calls/wait", params={"after": got["calls"][0]["seq"], "timeout": 0},
                                   headers=CTRL)).json()
    assert late == {"calls": [], "timedOut": True}
    bad = await client.get("/control/calls/wait", params={"timeout": 3600}, headers=CTRL)
    assert bad.status == 400
