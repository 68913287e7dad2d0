"""Room tokens minted by the control API for the back end's LiveKit server: the student's,
when a lesson is opened without one, and the teacher's for the same room."""
from __future__ import annotations

import logging
import re
import time

import jwt
import pytest

from backend_helpers import CTRL, OLA, SECRET, bearer, pair
from devbackend.app import create_app
from devbackend.roomtoken import LiveKit

LK_URL = "ws://10.77.0.2:7880"
LK_SECRET = "test-livekit-secret-0123456789abcdef"


def claims_of(token: str, secret: str = LK_SECRET) -> dict:
    return jwt.decode(token, secret, algorithms=["HS256"], options={"require": ["iss", "sub", "nbf", "exp"]})


@pytest.fixture
async def lk_client(aiohttp_client, settings):
    settings.livekit = LiveKit(LK_URL, "test-key", LK_SECRET)
    return await aiohttp_client(create_app(settings))


async def open_lesson(client, status: int = 201, **body) -> dict:
    resp = await client.post("/control/sessions", json={"username": "ola", "lessonName": "Ułamki", **body},
                             headers=CTRL)
    answer = await resp.json()
    assert resp.status == status, answer
    return answer


async def desktop_sessions(client, token: str, device: str) -> list[dict]:
    resp = await client.get("/api/live-sessions/active-for-desktop", headers=bearer(token, device))
    assert resp.status == 200
    return await resp.json()


async def test_opening_a_lesson_without_a_token_mints_the_students(lk_client, mint):
    access = mint()
    device = await pair(lk_client, access)
    before = int(time.time())
    opened = await open_lesson(lk_client)
    [session] = await desktop_sessions(lk_client, access, device)

    assert re.fullmatch(r"lekcja-[0-9a-f]{8}", session["roomName"])
    assert session["livekitUrl"] == LK_URL
    assert session["participantIdentity"] == OLA
    claims = claims_of(session["livekitToken"])
    assert claims["iss"] == "test-key" and claims["sub"] == OLA and claims["name"] == "Ola Nowak"
    assert claims["video"] == {"room": session["roomName"], "roomJoin": True, "canPublish": True,
                               "canPublishData": True, "canSubscribe": True}
    assert before <= claims["nbf"] <= int(time.time())
    assert claims["exp"] == session["livekitExp"] == claims["nbf"] + 2 * 3600
    # The teacher's listing shows only the start of the credential.
    assert opened["livekitToken"] == session["livekitToken"][:8] + "…"

    # Another lesson gets another room.
    await lk_client.post(f"/control/sessions/{opened['sessionId']}/end", headers=CTRL)
    again = await open_lesson(lk_client)
    assert again["roomName"] != session["roomName"]


async def test_room_and_identity_can_be_chosen_and_a_given_token_is_kept(lk_client, mint):
    await pair(lk_client, mint())
    chosen = await open_lesson(lk_client, sessionId="s1", roomName="lekcja-7", participantIdentity="ola-desktop")
    assert (chosen["roomName"], chosen["participantIdentity"]) == ("lekcja-7", "ola-desktop")
    row = await (await lk_client.get("/control/sessions", headers=CTRL)).json()
    assert row[0]["livekitUrl"] == LK_URL

    # A caller that brings its own room keeps it, even with a LiveKit server configured.
    own = await open_lesson(lk_client, sessionId="s2", roomName="r", livekitUrl="ws://127.0.0.1:7880",
                            livekitToken="own-token-123456", livekitExp=1900000000, participantIdentity="p")
    assert (own["livekitUrl"], own["livekitToken"], own["livekitExp"]) == ("ws://127.0.0.1:7880", "own-toke…",
                                                                          1900000000)


@pytest.mark.parametrize(
    "body, message",
    [
        ({"livekitExp": 1900000000}, '"livekitExp" comes with a "livekitToken"'),
        ({"livekitUrl": "ws://127.0.0.1:7880"}, '"livekitUrl" and "livekitToken" together'),
        ({"livekitToken": "t-123456789"}, '"livekitUrl" and "livekitToken" together'),
        ({"livekitUrl": "ws://127.0.0.1:7880", "livekitToken": "t-123456789"}, 'missing field "roomName"'),
        ({"roomName": ""}, '"roomName" must not be empty'),
        ({"roomName": 7}, '"roomName" must be a string'),
        ({"participantIdentity": "x" * 201}, '"participantIdentity" is longer than 200'),
        ({"lessonName": None}, 'missing field "lessonName"'),
    ],
)
async def test_bad_room_fields_are_refused(lk_client, mint, body, message):
    await pair(lk_client, mint())
    answer = await open_lesson(lk_client, status=400, **body)
    assert message in answer["error"]
    assert (await (await lk_client.get("/control/sessions", headers=CTRL)).json()) == []


async def test_without_a_livekit_server_the_caller_must_bring_the_token(client, mint):
    await pair(client, mint())
    answer = await open_lesson(client, status=400, roomName="r")
    assert 'missing field "livekitToken"' in answer["error"] and "--livekit-url" in answer["error"]


async def test_teacher_token_joins_the_lessons_room_as_the_controller(lk_client, mint, caplog):
    caplog.set_level(logging.DEBUG)
    await pair(lk_client, mint())
    opened = await open_lesson(lk_client)
    sid = opened["sessionId"]
    cases = [
        ({}, "nauczyciel", None),
        ({"identity": "anna", "name": "Anna Kowalczyk"}, "anna", "Anna Kowalczyk"),
    ]
    for body, identity, name in cases:
        resp = await lk_client.post(f"/control/sessions/{sid}/teacher-token", json=body, headers=CTRL)
        answer = await resp.json()
        assert resp.status == 200, answer
        assert (answer["url"], answer["identity"], answer["roomName"]) == (LK_URL, identity, opened["roomName"])
        claims = claims_of(answer["token"])
        assert claims["sub"] == identity and claims.get("name") == name and claims["exp"] == answer["exp"]
        assert claims["video"]["room"] == opened["roomName"] and claims["video"]["roomJoin"] is True
        assert answer["token"] not in caplog.text and answer["token"][:40] not in caplog.text

    # The controller named in a control request is the identity the teacher token carries.
    resp = await lk_client.post(f"/control/sessions/{sid}/control-requests", json={"controllerName": "Anna"},
                                headers=CTRL)
    assert (await resp.json())["controllerUserId"] == "nauczyciel"


async def test_teacher_token_refusals(lk_client, aiohttp_client, settings, mint):
    await pair(lk_client, mint())
    opened = await open_lesson(lk_client, participantIdentity="ola-desktop")
    foreign = await open_lesson(lk_client, sessionId="foreign", roomName="r", livekitUrl="ws://127.0.0.1:7880",
                                livekitToken="own-token-123456", livekitExp=1900000000, participantIdentity="p")
    ended = await open_lesson(lk_client, sessionId="ended")
    await lk_client.post("/control/sessions/ended/end", headers=CTRL)
    sid = opened["sessionId"]
    cases = [
        (sid, {"identity": "ola-desktop"}, 400, "identity is the student's"),
        (sid, {"identity": 5}, 400, '"identity" must be a string'),
        (sid, {"identity": ""}, 400, '"identity" must not be empty'),
        (sid, {"name": "x" * 201}, 400, '"name" is longer than 200'),
        ("no-such-lesson", {}, 404, "live session not found"),
        (ended["sessionId"], {}, 409, "live session has ended"),
        (foreign["sessionId"], {}, 409, "another LiveKit server"),
    ]
    for session_id, body, status, message in cases:
        resp = await lk_client.post(f"/control/sessions/{session_id}/teacher-token", json=body, headers=CTRL)
        assert resp.status == status, (session_id, body)
        assert message in (await resp.json())["error"]
    bad = await lk_client.post(f"/control/sessions/{sid}/teacher-token", data=b"[1]", headers=CTRL)
    assert bad.status == 400
    assert (await lk_client.post(f"/control/sessions/{sid}/teacher-token", json={})).status == 401

    # A back end without a LiveKit server cannot mint any.
    plain = await aiohttp_client(create_app(settings.__class__(keycloak_url=settings.keycloak_url,
                                                               control_secret=settings.control_secret)))
    resp = await plain.post("/control/sessions/x/teacher-token", json={}, headers=CTRL)
    assert resp.status == 404  # no lesson there either; with one it is 409, below
    await pair(plain, mint())
    await open_lesson(plain, sessionId="p1", roomName="r", livekitUrl=LK_URL, livekitToken="own-token-123456",
                      livekitExp=1900000000, participantIdentity="p")
    resp = await plain.post("/control/sessions/p1/teacher-token", json={}, headers=CTRL)
    assert resp.status == 409 and "--livekit-url" in (await resp.json())["error"]


def test_settings_never_show_the_secret():
    assert LK_SECRET not in repr(LiveKit(LK_URL, "k", LK_SECRET))


async def test_teacher_page_leaves_the_room_to_the_back_end(lk_client, mint):
    page = await (await lk_client.get("/")).text()
    assert 'name="livekitUrl" value=""' in page and 'name="livekitExp" value=""' in page
    await pair(lk_client, mint())
    # A browser sends every field, the empty ones too.
    form = {"username": "ola", "sessionId": "", "lessonName": "Ułamki", "roomName": "", "livekitUrl": "",
            "livekitToken": "", "livekitExp": "", "participantIdentity": "", "secret": SECRET}
    resp = await lk_client.post("/teacher/open-session", data=form)
    assert resp.status == 200, await resp.text()
    [row] = await (await lk_client.get("/control/sessions", headers=CTRL)).json()
    assert (row["livekitUrl"], row["participantIdentity"]) == (LK_URL, OLA)
