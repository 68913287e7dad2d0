"""SQLite state of the stand-in: users seen, paired devices, live sessions,
control requests and sessions, and the record of the desktop's consent calls.

The queries are tiny and run on the event loop thread; a thread pool would only add
ordering problems to a single-user development server."""
from __future__ import annotations

import sqlite3
import uuid
from typing import Any

from .jsonutil import iso, now_utc

SCHEMA = """
CREATE TABLE IF NOT EXISTS users (
  sub TEXT PRIMARY KEY,
  preferred_username TEXT NOT NULL,
  name TEXT NOT NULL,
  last_seen TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS users_by_name ON users(preferred_username);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY,
  user_sub TEXT NOT NULL,
  device_name TEXT NOT NULL,
  platform TEXT NOT NULL,
  app_version TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS live_sessions (
  session_id TEXT PRIMARY KEY,
  user_sub TEXT NOT NULL,
  lesson_name TEXT NOT NULL,
  room_name TEXT NOT NULL,
  livekit_url TEXT NOT NULL,
  livekit_token TEXT NOT NULL,
  livekit_exp INTEGER NOT NULL,
  participant_identity TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE TABLE IF NOT EXISTS control_requests (
  request_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  controller_user_id TEXT NOT NULL,
  controller_name TEXT NOT NULL,
  timeout_sec INTEGER NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS control_sessions (
  control_session_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE TABLE IF NOT EXISTS calls (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  session_id TEXT,
  request_id TEXT,
  control_session_id TEXT,
  device_id TEXT,
  user_sub TEXT,
  body TEXT NOT NULL,
  status INTEGER NOT NULL,
  outcome TEXT NOT NULL
);
"""

# Recorded bodies are for inspection, not storage of arbitrary uploads.
MAX_RECORDED_BODY = 4096


class Store:
    def __init__(self, path: str = ":memory:") -> None:
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.row_factory = sqlite3.Row
        self.db.executescript(SCHEMA)

    def close(self) -> None:
        self.db.close()

    def _one(self, sql: str, *args: Any) -> sqlite3.Row | None:
        return self.db.execute(sql, args).fetchone()

    def _all(self, sql: str, *args: Any) -> list[sqlite3.Row]:
        return self.db.execute(sql, args).fetchall()

    # --- users ---------------------------------------------------------------------
    def touch_user(self, sub: str, preferred_username: str, name: str) -> None:
        self.db.execute(
            "INSERT INTO users(sub, preferred_username, name, last_seen) VALUES(?,?,?,?) "
            "ON CONFLICT(sub) DO UPDATE SET preferred_username=excluded.preferred_username, "
            "name=excluded.name, last_seen=excluded.last_seen",
            (sub, preferred_username, name, iso(now_utc())),
        )

    def user_by_username(self, username: str) -> sqlite3.Row | None:
        return self._one("SELECT * FROM users WHERE preferred_username=? ORDER BY last_seen DESC", username)

    def user(self, sub: str) -> sqlite3.Row | None:
        return self._one("SELECT * FROM users WHERE sub=?", sub)

    # --- devices -------------------------------------------------------------------
    def add_device(self, device_id: str, user_sub: str, name: str, platform: str, version: str) -> bool:
        """Registers a device; False when the id is already known (to anyone)."""
        cur = self.db.execute(
            "INSERT OR IGNORE INTO devices(device_id, user_sub, device_name, platform, app_version, created_at) "
            "VALUES(?,?,?,?,?,?)",
            (device_id, user_sub, name, platform, version, iso(now_utc())),
        )
        return cur.rowcount == 1

    def device(self, device_id: str) -> sqlite3.Row | None:
        return self._one("SELECT * FROM devices WHERE device_id=?", device_id)

    def devices(self) -> list[sqlite3.Row]:
        return self._all(
            "SELECT d.*, u.preferred_username FROM devices d LEFT JOIN users u ON u.sub=d.user_sub "
            "ORDER BY d.created_at, d.device_id"
        )

    def delete_device(self, device_id: str) -> bool:
        return self.db.execute("DELETE FROM devices WHERE device_id=?", (device_id,)).rowcount == 1

    # --- live sessions ---------------------------------------------------------------
    def open_session(self, session_id: str, user_sub: str, fields: dict[str, Any]) -> bool:
        """Creates the session, or reopens an ended one with the same id; False when
        a session with that id is active already."""
        row = self.session(session_id)
        if row is not None and row["status"] == "ACTIVE":
            return False
        self.db.execute("DELETE FROM live_sessions WHERE session_id=?", (session_id,))
        self.db.execute(
            "INSERT INTO live_sessions VALUES(?,?,?,?,?,?,?,?,?,?,NULL)",
            (
                session_id,
                user_sub,
                fields["lessonName"],
                fields["roomName"],
                fields["livekitUrl"],
                fields["livekitToken"],
                fields["livekitExp"],
                fields["participantIdentity"],
                "ACTIVE",
                iso(now_utc()),
            ),
        )
        return True

    def session(self, session_id: str) -> sqlite3.Row | None:
        return self._one(
            "SELECT s.*, u.preferred_username FROM live_sessions s LEFT JOIN users u ON u.sub=s.user_sub "
            "WHERE s.session_id=?",
            session_id,
        )

    def sessions(self, user_sub: str | None = None, active_only: bool = False) -> list[sqlite3.Row]:
        sql = "SELECT s.*, u.preferred_username FROM live_sessions s LEFT JOIN users u ON u.sub=s.user_sub WHERE 1=1"
        args: list[Any] = []
        if user_sub is not None:
            sql += " AND s.user_sub=?"
            args.append(user_sub)
        if active_only:
            sql += " AND s.status='ACTIVE'"
        return self._all(sql + " ORDER BY s.started_at, s.session_id", *args)

    def end_session(self, session_id: str) -> None:
        at = iso(now_utc())
        self.db.execute(
            "UPDATE live_sessions SET status='ENDED', ended_at=? WHERE session_id=? AND status='ACTIVE'",
            (at, session_id),
        )
        self.db.execute(
            "UPDATE control_requests SET status='CANCELLED' WHERE session_id=? AND status='PENDING'", (session_id,)
        )
        self.db.execute(
            "UPDATE control_sessions SET status='ENDED', ended_at=? WHERE session_id=? AND status='ACTIVE'",
            (at, session_id),
        )

    # --- control requests and control sessions -------------------------------------------
    def add_request(self, session_id: str, controller_user_id: str, controller_name: str, timeout_sec: int) -> str:
        request_id = str(uuid.uuid4())
        self.db.execute(
            "INSERT INTO control_requests VALUES(?,?,?,?,?,?,?)",
            (request_id, session_id, controller_user_id, controller_name, timeout_sec, "PENDING", iso(now_utc())),
        )
        return request_id

    def request(self, request_id: str) -> sqlite3.Row | None:
        return self._one("SELECT * FROM control_requests WHERE request_id=?", request_id)

    def set_request_status(self, request_id: str, status: str) -> None:
        self.db.execute("UPDATE control_requests SET status=? WHERE request_id=?", (status, request_id))

    def start_control(self, session_id: str, request_id: str, device_id: str) -> sqlite3.Row:
        control_id = str(uuid.uuid4())
        self.db.execute(
            "INSERT INTO control_sessions VALUES(?,?,?,?,?,?,NULL)",
            (control_id, session_id, request_id, device_id, "ACTIVE", iso(now_utc())),
        )
        self.set_request_status(request_id, "GRANTED")
        row = self.control_session(control_id)
        assert row is not None
        return row

    def control_session(self, control_session_id: str) -> sqlite3.Row | None:
        return self._one("SELECT * FROM control_sessions WHERE control_session_id=?", control_session_id)

    def end_control(self, control_session_id: str, status: str) -> None:
        self.db.execute(
            "UPDATE control_sessions SET status=?, ended_at=? WHERE control_session_id=? AND status='ACTIVE'",
            (status, iso(now_utc()), control_session_id),
        )

    def withdraw_control(self, session_id: str) -> None:
        """The teacher takes control back: pending requests lapse, active control ends."""
        self.db.execute(
            "UPDATE control_requests SET status='CANCELLED' WHERE session_id=? AND status='PENDING'", (session_id,)
        )
        self.db.execute(
            "UPDATE control_sessions SET status='REVOKED', ended_at=? WHERE session_id=? AND status='ACTIVE'",
            (iso(now_utc()), session_id),
        )

    def control_sessions(self, session_id: str) -> list[sqlite3.Row]:
        return self._all("SELECT * FROM control_sessions WHERE session_id=? ORDER BY started_at", session_id)

    # --- the record of consent calls ------------------------------------------------------
    def record_call(self, **fields: Any) -> dict[str, Any]:
        body = fields.get("body", "")
        if len(body) > MAX_RECORDED_BODY:
            body = body[:MAX_RECORDED_BODY] + "…"
        cur = self.db.execute(
            "INSERT INTO calls(at, kind, path, session_id, request_id, control_session_id, device_id, user_sub, "
            "body, status, outcome) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
            (
                iso(now_utc()),
                fields["kind"],
                fields["path"],
                fields.get("session_id"),
                fields.get("request_id"),
                fields.get("control_session_id"),
                fields.get("device_id"),
                fields.get("user_sub"),
                body,
                fields["status"],
                fields["outcome"],
            ),
        )
        return self.calls(after=cur.lastrowid - 1)[0]

    def calls(self, after: int = 0, kind: str | None = None) -> list[dict[str, Any]]:
        sql = "SELECT * FROM calls WHERE seq>?"
        args: list[Any] = [after]
        if kind:
            sql += " AND kind=?"
            args.append(kind)
        return [call_json(r) for r in self._all(sql + " ORDER BY seq", *args)]


def call_json(r: sqlite3.Row) -> dict[str, Any]:
    return {
        "seq": r["seq"],
        "at": r["at"],
        "kind": r["kind"],
        "path": r["path"],
        "sessionId": r["session_id"],
        "requestId": r["request_id"],
        "controlSessionId": r["control_session_id"],
        "deviceId": r["device_id"],
        "userId": r["user_sub"],
        "body": r["body"],
        "status": r["status"],
        "outcome": r["outcome"],
    }
