"""What the main window reads: lessons, live sessions and course progress."""
from __future__ import annotations

import datetime as dt

import pytest

from backend_helpers import CTRL, JAN, OLA, bearer, open_session, pair

DAY = dt.timedelta(days=1)


def iso(t: dt.datetime) -> str:
    return t.isoformat(timespec="milliseconds").replace("+00:00", "Z")  # as JavaScript writes it


def parse(s: str) -> dt.datetime:
    return dt.datetime.fromisoformat(s)


async def window(client, token, before=30, after=59):
    now = dt.datetime.now(dt.timezone.utc)
    resp = await client.get(
        "/api/sessions", params={"from": iso(now - before * DAY), "to": iso(now + after * DAY)}, headers=bearer(token)
    )
    assert resp.status == 200, await resp.text()
    return now, await resp.json()


async def test_demo_lessons_have_the_fields_the_page_uses_and_a_lesson_soon(client, mint):
    now, lessons = await window(client, mint())
    assert len(lessons) >= 6
    assert [x["startsAt"] for x in lessons] == sorted(x["startsAt"] for x in lessons)
    for lesson in lessons:
        assert {"id", "status", "startsAt", "endsAt"} <= set(lesson)
        assert parse(lesson["startsAt"]) < parse(lesson["endsAt"])
    statuses = {x["status"] for x in lessons}
    assert {"COMPLETED", "CANCELLED", "NO_SHOW", "SCHEDULED"} <= statuses

    upcoming = [x for x in lessons if x["status"] != "CANCELLED" and parse(x["endsAt"]) > now]
    nxt = min(upcoming, key=lambda x: x["startsAt"])
    assert now < parse(nxt["startsAt"]) < now + dt.timedelta(hours=1)  # "starting soon"
    assert nxt["topic"] and nxt["courseId"]
    past = [x for x in lessons if parse(x["endsAt"]) <= now and x["status"] != "CANCELLED"]
    assert past and any("courseId" not in x for x in past)  # a lesson outside the course


async def test_lessons_honour_the_window_and_other_users_have_none(client, mint):
    _, near = await window(client, mint(), before=1, after=1)
    _, wide = await window(client, mint())
    assert 0 < len(near) < len(wide)
    resp = await client.get("/api/sessions", params={"from": "0500-01-01T00:00:00Z", "to": "9999-01-01T00:00:00Z"},
                            headers=bearer(mint()))
    assert await resp.json() == wide
    _, jans = await window(client, mint(JAN, "jan"))
    assert jans == []


@pytest.mark.parametrize(
    "params",
    [
        {},
        {"from": "2026-01-01T00:00:00Z"},
        {"from": "yesterday", "to": "2026-01-01T00:00:00Z"},
        {"from": "2026-01-01T00:00:00", "to": "2026-02-01T00:00:00"},  # no offset: not an instant
        {"from": "2026-02-01T00:00:00Z", "to": "2026-01-01T00:00:00Z"},
        {"from": "0001-01-01T00:00:00+05:00", "to": "2026-01-01T00:00:00Z"},  # before year 1 in UTC
    ],
)
async def test_lessons_need_a_valid_window(client, mint, params):
    resp = await client.get("/api/sessions", params=params, headers=bearer(mint()))
    assert resp.status == 400
    assert "error" in await resp.json()


async def test_live_sessions_show_past_rooms_and_the_one_a_teacher_opened(client, mint):
    token = mint()
    now, lessons = await window(client, token)
    live = await (await client.get("/api/live-sessions", headers=bearer(token))).json()
    assert live and all(s["status"] == "ENDED" for s in live)
    ids = {x["id"] for x in lessons}
    assert {s["sessionId"] for s in live} <= ids
    for s in live:
        assert {"sessionId", "status"} <= set(s)

    await pair(client, token)
    opened = await open_session(client)  # no sessionId: the room of the coming lesson
    nxt = min((x for x in lessons if x["status"] != "CANCELLED" and parse(x["endsAt"]) > now),
              key=lambda x: x["startsAt"])
    assert opened["sessionId"] == nxt["id"]
    live = await (await client.get("/api/live-sessions", headers=bearer(token))).json()
    assert {"sessionId": nxt["id"], "status": "ACTIVE"}.items() <= next(
        s for s in live if s["sessionId"] == nxt["id"]).items()

    await client.post(f"/control/sessions/{nxt['id']}/end", headers=CTRL)
    live = await (await client.get("/api/live-sessions", headers=bearer(token))).json()
    assert next(s for s in live if s["sessionId"] == nxt["id"])["status"] == "ENDED"
    again = await open_session(client)  # the room of the same lesson can be opened again
    assert again["sessionId"] == nxt["id"] and again["status"] == "ACTIVE"


async def coverage(client, token, **params):
    return await client.get("/api/topic-coverage/tree", params=params, headers=bearer(token))


async def test_course_progress_of_the_latest_course(client, mint):
    token = mint()
    _, lessons = await window(client, token)
    course = next(x["courseId"] for x in sorted(lessons, key=lambda x: x["startsAt"], reverse=True)
                  if x.get("courseId"))
    resp = await coverage(client, token, subjectType="STUDENT", subjectId=OLA, courseId=course)
    assert resp.status == 200
    tree = await resp.json()
    nodes = tree["nodes"]
    assert all({"archived", "state", "title"} <= set(n) for n in nodes)
    assert all(isinstance(n["archived"], bool) for n in nodes)
    topics = [n for n in nodes if not n["archived"]]
    done = [n for n in topics if n["state"] == "DONE"]
    assert 0 < len(done) < len(topics) < len(nodes)
    assert tree["current"]["title"] and tree["next"]["title"]


@pytest.mark.parametrize(
    "params, status",
    [
        ({"subjectType": "STUDENT", "subjectId": OLA}, 400),
        ({"subjectType": "TEACHER", "subjectId": OLA, "courseId": "x"}, 400),
        ({"subjectType": "STUDENT", "subjectId": JAN, "courseId": "x"}, 403),
        ({"subjectType": "STUDENT", "subjectId": OLA, "courseId": "no-such-course"}, 404),
    ],
)
async def test_course_progress_errors(client, mint, params, status):
    resp = await coverage(client, mint(), **params)
    assert resp.status == status
