"""The push channel: refusals by close code, pushes driven by the control API, pings."""
from __future__ import annotations

import asyncio
import json

import pytest
from aiohttp import WSMsgType

from backend_helpers import CTRL, JAN, OLA, new_device, open_session, pair, request_control

T = 30  # generous upper bound for anything to arrive


async def connect(client, token: str | None, device: str | None):
    params = {}
    if token is not None:
        params["token"] = token
    if device is not None:
        params["deviceId"] = device
    return await client.ws_connect("/ws/desktop", params=params, autoping=True)


async def closed_with(ws) -> int:
    msg = await asyncio.wait_for(ws.receive(), T)
    assert msg.type == WSMsgType.CLOSE, msg
    return msg.data


async def next_json(ws) -> tuple[str, dict]:
    msg = await asyncio.wait_for(ws.receive(), T)
    assert msg.type == WSMsgType.TEXT, msg
    return msg.data, json.loads(msg.data)


@pytest.mark.parametrize(
    "case, code",
    [
        ("no_token", 4401),
        ("garbage_token", 4401),
        ("expired", 4401),
        ("wrong_issuer", 4401),
        ("unknown_device", 4403),
        ("no_device", 4403),
        ("malformed_device", 4403),
        ("other_users_device", 4403),
    ],
)
async def test_refusals_close_with_the_right_code(client, mint, case, code):
    own = await pair(client, mint())
    token, device = {
        "no_token": (None, own),
        "garbage_token": ("abc", own),
        "expired": (mint(exp_in=-10), own),
        "wrong_issuer": (mint(iss="http://127.0.0.1:1/realms/zelbra"), own),
        "unknown_device": (mint(), new_device()),
        "no_device": (mint(), None),
        "malformed_device": (mint(), "../../etc"),
        "other_users_device": (mint(JAN, "jan"), own),
    }[case]
    ws = await connect(client, token, device)
    assert await closed_with(ws) == code
    log = await (await client.get("/control/push-log", params={"kind": "refused"}, headers=CTRL)).json()
    assert [e["code"] for e in log["entries"]] == [code]
    if token:
        assert token not in json.dumps(log)


async def test_pushes_arrive_with_the_exact_keys_in_order(client, mint):
    token = mint()
    device = await pair(client, token)
    jan_token = mint(JAN, "jan")
    jan_ws = await connect(client, jan_token, await pair(client, jan_token))
    ws = await connect(client, token, device)
    await (await client.get("/control/push-log/wait", params={"kind": "open", "count": 2}, headers=CTRL)).json()

    opened = await open_session(client, sessionId="s1")
    assert opened["pushedTo"] == 1
    raw, msg = await next_json(ws)
    assert list(msg) == ["type", "sessionId", "lessonName", "roomName", "livekitUrl", "livekitToken", "livekitExp",
                         "participantIdentity"]
    assert msg == {"type": "session_active", "sessionId": "s1", "lessonName": "Równania liniowe",
                   "roomName": "lekcja-1", "livekitUrl": "ws://127.0.0.1:7880",
                   "livekitToken": "lk-token-abcdefgh-123", "livekitExp": 1900000000,
                   "participantIdentity": "ola-desktop"}
    assert "Równania" in raw  # UTF-8 text, not escapes

    req = await request_control(client, "s1", timeoutSec=0, controllerUserId="teacher-7")
    _, msg = await next_json(ws)
    assert list(msg) == ["type", "sessionId", "controllerUserId", "controllerName", "requestId", "timeoutSec"]
    assert msg == {"type": "control_request", "sessionId": "s1", "controllerUserId": "teacher-7",
                   "controllerName": "Anna Kowalczyk", "requestId": req["requestId"], "timeoutSec": 0}

    await request_control(client, "s1")  # defaults
    _, msg = await next_json(ws)
    assert (msg["controllerUserId"], msg["timeoutSec"]) == ("nauczyciel", 30)

    resp = await client.post("/control/sessions/s1/revoke", json={"reason": "teacher_done"}, headers=CTRL)
    assert (await resp.json())["pushedTo"] == 1
    raw, msg = await next_json(ws)
    assert raw == '{"type":"control_revoke","sessionId":"s1","reason":"teacher_done"}'

    await client.post("/control/sessions/s1/revoke", headers=CTRL)
    _, msg = await next_json(ws)
    assert msg["reason"] == "controller_revoked"

    resp = await client.post("/control/sessions/s1/end", headers=CTRL)
    assert resp.status == 200
    raw, _ = await next_json(ws)
    assert raw == '{"type":"session_ended","sessionId":"s1"}'

    # jan's socket got none of ola's lesson
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(jan_ws.receive(), 0.2)
    await ws.close()
    await jan_ws.close()


async def test_server_ping_is_answered_and_client_texts_are_recorded(client, mint):
    token = mint()
    device = await pair(client, token)
    ws = await connect(client, token, device)
    resp = await client.post(f"/control/devices/{device}/push", json={"message": {"type": "ping"}}, headers=CTRL)
    assert (await resp.json())["pushedTo"] == 1
    raw, _ = await next_json(ws)
    assert raw == '{"type":"ping"}'
    await ws.send_str('{"type":"pong"}')
    got = await (await client.get("/control/push-log/wait",
                                  params={"deviceId": device, "kind": "message", "timeout": T},
                                  headers=CTRL)).json()
    assert [e["text"] for e in got["entries"]] == ['{"type":"pong"}']

    # A client's own ping gets exactly a pong back.
    await ws.send_str('{"type":"ping"}')
    raw, _ = await next_json(ws)
    assert raw == '{"type":"pong"}'

    # Raw texts for testing the desktop's parser.
    await client.post(f"/control/devices/{device}/push", json={"text": "{not json"}, headers=CTRL)
    raw = (await asyncio.wait_for(ws.receive(), T)).data
    assert raw == "{not json"
    await ws.close()


async def test_unpairing_closes_4403_and_a_test_can_close_with_any_code(client, mint):
    token = mint()
    device = await pair(client, token)
    ws = await connect(client, token, device)
    await client.get("/control/push-log/wait", params={"kind": "open"}, headers=CTRL)
    resp = await client.post(f"/control/devices/{device}/close", json={"code": 4401}, headers=CTRL)
    assert (await resp.json())["closedSockets"] == 1
    assert await closed_with(ws) == 4401

    ws = await connect(client, token, device)
    await client.get("/control/push-log/wait", params={"kind": "open", "count": 2}, headers=CTRL)
    devices = await (await client.get("/control/devices", headers=CTRL)).json()
    assert devices[0]["openSockets"] == 1
    resp = await client.delete(f"/control/devices/{device}", headers=CTRL)
    assert (await resp.json())["closedSockets"] == 1
    assert await closed_with(ws) == 4403
    ws = await connect(client, token, device)
    assert await closed_with(ws) == 4403

    bad = await client.post(f"/control/devices/{device}/close", json={"code": 1006}, headers=CTRL)
    assert bad.status == 400


async def test_a_test_can_drop_a_socket_or_make_it_silent(client, mint):
    token = mint()
    device = await pair(client, token)
    ws = await connect(client, token, device)
    resp = await client.post(f"/control/devices/{device}/pause", json={"seconds": 2}, headers=CTRL)
    assert (await resp.json())["pausedSockets"] == 1
    # Silent: a ping gets no answer while paused, and its pong once reading resumes.
    await ws.send_str('{"type":"ping"}')
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(ws.receive(), 1)
    raw, _ = await next_json(ws)
    assert raw == '{"type":"pong"}'

    # Dropped: the socket ends without a close frame.
    resp = await client.post(f"/control/devices/{device}/drop", headers=CTRL)
    assert (await resp.json())["droppedSockets"] == 1
    msg = await asyncio.wait_for(ws.receive(), T)
    assert msg.type in (WSMsgType.CLOSED, WSMsgType.ERROR), msg
    assert ws.close_code != 1000

    bad = await client.post(f"/control/devices/{device}/pause", json={"seconds": 0}, headers=CTRL)
    assert bad.status == 400


async def test_control_api_checks_its_input(client, mint):
    await pair(client, mint())
    cases = [
        ("post", "/control/sessions", {"username": "nobody", "lessonName": "x"}, 404),
        ("post", "/control/sessions", {"username": "ola"}, 400),
        ("post", "/control/sessions", {"username": "ola", "lessonName": "a", "roomName": "r", "livekitUrl": "u",
                                       "livekitToken": "t", "participantIdentity": "p", "livekitExp": "soon"}, 400),
        ("post", "/control/sessions", {"username": "ola", "lessonName": "a", "roomName": "r", "livekitUrl": "u",
                                       "livekitToken": "t", "participantIdentity": "p", "livekitExp": 2**63}, 400),
        ("post", "/control/sessions/nope/end", None, 404),
        ("post", "/control/sessions/nope/control-requests", {"controllerName": "A"}, 404),
        ("post", "/control/devices/x/push", {}, 400),
    ]
    for method, path, body, status in cases:
        resp = await client.request(method, path, json=body, headers=CTRL)
        assert resp.status == status, (path, await resp.text())

    await open_session(client, sessionId="s1")
    dup = await client.post("/control/sessions", json={"username": "ola", "sessionId": "s1", "lessonName": "a",
                                                       "roomName": "r", "livekitUrl": "u", "livekitToken": "t",
                                                       "participantIdentity": "p", "livekitExp": 1}, headers=CTRL)
    assert dup.status == 409
    for body in ({}, {"controllerName": "A", "timeoutSec": -1}, {"controllerName": "A", "timeoutSec": 2**32},
                 {"controllerName": "A", "timeoutSec": True}):
        resp = await client.post("/control/sessions/s1/control-requests", json=body, headers=CTRL)
        assert resp.status == 400, body
    listed = await (await client.get("/control/sessions", headers=CTRL)).json()
    assert [(s["sessionId"], s["username"], s["userId"], s["status"]) for s in listed] == [("s1", "ola", OLA, "ACTIVE")]
