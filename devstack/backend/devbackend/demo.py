"""Demo lessons, past live sessions and course progress for the demo user.

Times are laid out around an anchor instant so the upcoming lesson is always in the
future: once the lesson that was "starting soon" is over, the whole set moves to a
new anchor."""
from __future__ import annotations

import datetime as dt
import uuid
from dataclasses import dataclass, field
from typing import Any

from .jsonutil import iso

DEMO_USER = "ola"
NS = uuid.UUID("6f1c2c8e-5b7a-4d1e-9a57-2f2b1f0c9d10")
COURSE_ID = str(uuid.uuid5(NS, "course:matematyka-8"))
COURSE_NAME = "Matematyka — klasa 8"
TEACHER = "Anna Kowalczyk"
TENANT = "t1"

# (offset from the anchor, length in minutes, status, topic or None, in the course)
_LESSONS: list[tuple[dt.timedelta, int, str, str | None, bool]] = [
    (dt.timedelta(days=-28), 60, "COMPLETED", "Liczby wymierne", True),
    (dt.timedelta(days=-21), 60, "COMPLETED", "Ułamki zwykłe i dziesiętne", True),
    (dt.timedelta(days=-14), 60, "NO_SHOW", "Procenty", True),
    (dt.timedelta(days=-7), 60, "COMPLETED", "Procenty — zadania tekstowe", True),
    (dt.timedelta(days=-3), 45, "COMPLETED", None, False),  # a trial lesson outside the course
    (dt.timedelta(days=2), 60, "CANCELLED", "Potęgi", True),
    (dt.timedelta(minutes=10), 60, "SCHEDULED", "Równania liniowe", True),  # starting soon
    (dt.timedelta(days=7), 60, "SCHEDULED", "Układy równań", True),
    (dt.timedelta(days=14), 60, "SCHEDULED", "Funkcja liniowa", True),
]
_SOON = 6

# (title, state, archived)
_TOPICS: list[tuple[str, str, bool]] = [
    ("Liczby wymierne", "DONE", False),
    ("Ułamki zwykłe i dziesiętne", "DONE", False),
    ("Procenty", "DONE", False),
    ("Procenty — zadania tekstowe", "IN_PROGRESS", False),
    ("Potęgi i pierwiastki", "NOT_STARTED", True),
    ("Równania liniowe", "NOT_STARTED", False),
    ("Układy równań", "NOT_STARTED", False),
    ("Funkcja liniowa", "NOT_STARTED", False),
]


@dataclass
class DemoSet:
    lessons: list[dict[str, Any]] = field(default_factory=list)
    live_sessions: list[dict[str, Any]] = field(default_factory=list)


def _lessons(username: str, anchor: dt.datetime) -> DemoSet:
    out = DemoSet()
    stamp = int(anchor.timestamp())
    for i, (offset, minutes, status, topic, in_course) in enumerate(_LESSONS):
        start = anchor + offset
        end = start + dt.timedelta(minutes=minutes)
        lesson: dict[str, Any] = {
            "id": str(uuid.uuid5(NS, f"lesson:{username}:{stamp}:{i}")),
            "status": status,
            "startsAt": iso(start),
            "endsAt": iso(end),
            "teacherName": TEACHER,
            "tenantId": TENANT,
        }
        if in_course:
            lesson["courseId"] = COURSE_ID
            lesson["courseName"] = COURSE_NAME
        if topic is not None:
            lesson["topic"] = topic
        out.lessons.append(lesson)
        if status == "COMPLETED":
            out.live_sessions.append(
                {
                    "sessionId": lesson["id"],
                    "status": "ENDED",
                    "lessonName": topic or "Lekcja próbna",
                    "roomName": f"lekcja-{lesson['id'][:8]}",
                    "startedAt": iso(start),
                    "endedAt": iso(end),
                }
            )
    return out


class Demo:
    def __init__(self, now: dt.datetime) -> None:
        self._anchor = now.replace(second=0, microsecond=0)

    def _current(self, now: dt.datetime) -> dt.datetime:
        soon_offset, soon_minutes = _LESSONS[_SOON][0], _LESSONS[_SOON][1]
        if now >= self._anchor + soon_offset + dt.timedelta(minutes=soon_minutes):
            self._anchor = now.replace(second=0, microsecond=0)
        return self._anchor

    def data(self, username: str, now: dt.datetime) -> DemoSet:
        if username != DEMO_USER:
            return DemoSet()
        return _lessons(username, self._current(now))

    def next_lesson(self, username: str, now: dt.datetime) -> dict[str, Any] | None:
        """The lesson a teacher would open a room for: the earliest not cancelled one
        that has not ended yet."""
        upcoming = [
            lesson
            for lesson in self.data(username, now).lessons
            if lesson["status"] != "CANCELLED" and lesson["endsAt"] > iso(now)
        ]
        return min(upcoming, key=lambda lesson: lesson["startsAt"], default=None)

    @staticmethod
    def coverage(username: str, course_id: str, user_id: str) -> dict[str, Any] | None:
        if username != DEMO_USER or course_id != COURSE_ID:
            return None
        nodes = [
            {
                "id": str(uuid.uuid5(NS, f"topic:{i}")),
                "parentId": None,
                "position": i,
                "title": title,
                "state": state,
                "archived": archived,
            }
            for i, (title, state, archived) in enumerate(_TOPICS)
        ]
        current = next(n for n in nodes if n["state"] == "IN_PROGRESS")
        following = next(n for n in nodes if n["state"] == "NOT_STARTED" and not n["archived"])
        return {
            "subjectType": "STUDENT",
            "subjectId": user_id,
            "courseId": course_id,
            "courseName": COURSE_NAME,
            "nodes": nodes,
            "current": {"id": current["id"], "title": current["title"]},
            "next": {"id": following["id"], "title": following["title"]},
        }
