"""The aiohttp application: the platform REST calls the desktop makes, the push
channel, the control API for tests and teachers, and the update files."""
from __future__ import annotations

import datetime as dt
import hmac
import ipaddress
import logging
import os
import re
import secrets
import uuid
from dataclasses import dataclass, field
from typing import Any, Awaitable, Callable

from aiohttp import WSMsgType, hdrs, web
from aiohttp.abc import AbstractAccessLogger

from . import console, pages
from .auth import IdentityUnavailable, JwksVerifier, Principal, TokenRejected, bearer_token, realm_urls
from .demo import Demo
from .hub import Conn, Hub
from .jsonutil import (
    INT64_MAX,
    INT64_MIN,
    UINT32_MAX,
    ApiError,
    BadJson,
    dumps,
    error,
    iso,
    json_response,
    now_utc,
    parse_instant,
    parse_object,
    require_int,
    require_str,
)
from .roomtoken import LiveKit, new_room_name
from .store import Store

log = logging.getLogger("devbackend")

DEVICE_HEADER = "X-Zelbra-Device-Id"
CONTROL_SECRET_HEADER = "X-Zelbra-Dev-Secret"
CONTROL_SECRET_ENV = "ZELBRA_DEV_CONTROL_SECRET"
# The desktop app's OpenID Connect client: tokens must be issued to it.
DEFAULT_CLIENT_ID = "zelbra-desktop"
DEFAULT_CONTROLLER_USER_ID = "nauczyciel"
DEFAULT_TIMEOUT_SEC = 30
DEFAULT_REVOKE_REASON = "controller_revoked"
MAX_WAIT_S = 60.0

UUID_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
UUID4_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


@dataclass
class Settings:
    keycloak_url: str
    realm: str = "zelbra"
    issuer: str | None = None  # defaults to {keycloak_url}/realms/{realm}
    db_path: str = ":memory:"
    updates_dir: str | None = None
    # Random per start unless given: a known default would let any local program
    # impersonate the platform.
    control_secret: str = field(default_factory=lambda: secrets.token_urlsafe(24))
    client_id: str = DEFAULT_CLIENT_ID
    jwks_min_refetch_s: float = 10.0
    token_leeway_s: float = 0.0
    # The LiveKit server whose room tokens the control API mints; without it the caller
    # brings the room's URL and token.
    livekit: LiveKit | None = None
    # The built teacher's console (devstack/console/dist), served under /console/.
    console_dir: str | None = None


STORE = web.AppKey("store", Store)
HUB = web.AppKey("hub", Hub)
VERIFIER = web.AppKey("verifier", JwksVerifier)
DEMO = web.AppKey("demo", Demo)
SETTINGS = web.AppKey("settings", Settings)


@web.middleware
async def errors_as_json(request: web.Request, handler: Callable[[web.Request], Awaitable[web.StreamResponse]]):
    try:
        return await handler(request)
    except ApiError as e:
        return error(e.status, e.message, e.headers)
    except BadJson as e:
        return error(400, str(e))


class RedactingAccessLog(AbstractAccessLogger):
    """The push channel carries the access token in its query: never write it out."""

    def log(self, request: web.BaseRequest, response: web.StreamResponse, time: float) -> None:
        query = "&".join(
            f"{k}={'[redacted]' if k.lower() in ('token', 'access_token') else v}" for k, v in request.query.items()
        )
        target = request.path + (f"?{query}" if query else "")
        self.logger.info('%s "%s %s" %s %.3fs', request.remote, request.method, target, response.status, time)


# --- identity -------------------------------------------------------------------------
async def principal(request: web.Request) -> Principal:
    token = bearer_token(request.headers.get("Authorization"))
    try:
        p = await request.app[VERIFIER].verify(token)
    except TokenRejected as e:
        raise ApiError(401, str(e), {"WWW-Authenticate": 'Bearer error="invalid_token"'}) from None
    except IdentityUnavailable as e:
        log.warning("identity server unavailable: %s", e)
        raise ApiError(503, "identity server unavailable") from None
    request.app[STORE].touch_user(p.sub, p.preferred_username, p.name)
    return p


def own_device(request: web.Request, p: Principal) -> str:
    raw = request.headers.get(DEVICE_HEADER)
    if raw is None:
        raise ApiError(400, f"missing {DEVICE_HEADER} header")
    if not UUID_RE.fullmatch(raw):
        raise ApiError(400, f"{DEVICE_HEADER} is not a lower-case UUID")
    device = request.app[STORE].device(raw)
    if device is None:
        raise ApiError(404, "device not paired")
    if device["user_sub"] != p.sub:
        raise ApiError(403, "device is paired to another user")
    return raw


# --- shapes -----------------------------------------------------------------------------
def session_dto(r: Any) -> dict[str, Any]:
    return {
        "sessionId": r["session_id"],
        "lessonName": r["lesson_name"],
        "roomName": r["room_name"],
        "livekitUrl": r["livekit_url"],
        "livekitToken": r["livekit_token"],
        "livekitExp": r["livekit_exp"],
        "participantIdentity": r["participant_identity"],
    }


def session_admin(r: Any) -> dict[str, Any]:
    out = session_dto(r)
    # Room tokens are credentials: listings show enough to tell them apart.
    out["livekitToken"] = r["livekit_token"][:8] + "…"
    out.update(
        {
            "userId": r["user_sub"],
            "username": r["preferred_username"],
            "status": r["status"],
            "startedAt": r["started_at"],
            "endedAt": r["ended_at"],
        }
    )
    return out


# --- device pairing ------------------------------------------------------------------------
async def pair_device(request: web.Request) -> web.Response:
    p = await principal(request)
    if request.content_type != "application/json":
        raise ApiError(415, "Content-Type must be application/json")
    try:
        text = await request.text()
    except UnicodeDecodeError:
        raise ApiError(400, "body is not UTF-8") from None
    body = parse_object(text)
    device_id = require_str(body, "deviceId", max_len=36)
    if not UUID4_RE.fullmatch(device_id):
        raise ApiError(400, 'field "deviceId" must be a lower-case hyphenated UUID version 4')
    name = require_str(body, "deviceName", max_len=200)
    platform = require_str(body, "platform", max_len=32)
    version = require_str(body, "appVersion", max_len=64)
    if not request.app[STORE].add_device(device_id, p.sub, name, platform, version):
        log.info("pairing: device %s already known", device_id)
        raise ApiError(409, "device already registered")
    log.info("paired device %s (%s, %s %s) for %s", device_id, name, platform, version, p.preferred_username)
    return json_response(
        {"deviceId": device_id, "deviceName": name, "platform": platform, "appVersion": version,
         "createdAt": iso(now_utc())},
        status=201,
    )


async def active_for_desktop(request: web.Request) -> web.Response:
    p = await principal(request)
    own_device(request, p)
    rows = request.app[STORE].sessions(p.sub, active_only=True)
    return json_response([session_dto(r) for r in rows])


# --- consent calls --------------------------------------------------------------------------
class CallRecord:
    """Collects what is known about one consent call and records it however it ends."""

    def __init__(self, request: web.Request, kind: str, body: str, **ids: str) -> None:
        self.request = request
        self.fields: dict[str, Any] = {"kind": kind, "path": request.path, "body": body, **ids}

    async def finish(self, status: int, outcome: str) -> None:
        self.request.app[STORE].record_call(status=status, outcome=outcome, **self.fields)
        await self.request.app[HUB].changes.notify()


async def consent_call(request: web.Request, kind: str, act: Callable[[CallRecord, Principal, str], Any]):
    body = (await request.read()).decode("utf-8", errors="replace")
    ids = {k: v for k, v in (("session_id", request.match_info.get("session_id")),
                             ("request_id", request.match_info.get("request_id")),
                             ("control_session_id", request.match_info.get("control_session_id"))) if v}
    rec = CallRecord(request, kind, body, **ids)
    try:
        p = await principal(request)
        rec.fields["user_sub"] = p.sub
        device_id = own_device(request, p)
        rec.fields["device_id"] = device_id
        response, outcome = act(rec, p, device_id)
    except ApiError as e:
        await rec.finish(e.status, e.message)
        raise
    await rec.finish(response.status, outcome)
    log.info("%s call for session %s: %s", kind, ids.get("session_id"), outcome)
    return response


def users_session(request: web.Request, p: Principal, session_id: str) -> Any:
    s = request.app[STORE].session(session_id)
    if s is None or s["user_sub"] != p.sub:
        raise ApiError(404, "live session not found")
    return s


def pending_request(request: web.Request, session_id: str, request_id: str) -> Any:
    r = request.app[STORE].request(request_id)
    if r is None or r["session_id"] != session_id:
        raise ApiError(404, "control request not found")
    if r["status"] != "PENDING":
        raise ApiError(409, f"control request is {r['status']}")
    return r


async def grant(request: web.Request) -> web.Response:
    def act(rec: CallRecord, p: Principal, device_id: str):
        sid, rid = request.match_info["session_id"], request.match_info["request_id"]
        s = users_session(request, p, sid)
        pending_request(request, sid, rid)
        if s["status"] != "ACTIVE":
            raise ApiError(409, "live session has ended")
        cs = request.app[STORE].start_control(sid, rid, device_id)
        rec.fields["control_session_id"] = cs["control_session_id"]
        answer = {"controlSessionId": cs["control_session_id"], "startedAt": cs["started_at"]}
        return json_response(answer), "granted"

    return await consent_call(request, "grant", act)


async def deny(request: web.Request) -> web.Response:
    def act(rec: CallRecord, p: Principal, device_id: str):
        sid, rid = request.match_info["session_id"], request.match_info["request_id"]
        users_session(request, p, sid)
        pending_request(request, sid, rid)
        request.app[STORE].set_request_status(rid, "DENIED")
        return json_response({"requestId": rid, "status": "DENIED"}), "denied"

    return await consent_call(request, "deny", act)


async def revoke(request: web.Request) -> web.Response:
    def act(rec: CallRecord, p: Principal, device_id: str):
        sid, csid = request.match_info["session_id"], request.match_info["control_session_id"]
        users_session(request, p, sid)
        store = request.app[STORE]
        cs = store.control_session(csid)
        if cs is None or cs["session_id"] != sid:
            raise ApiError(404, "control session not found")
        if cs["status"] != "ACTIVE":
            # The teacher or the end of the lesson may have ended it first; the
            # desktop's revoke is then already satisfied.
            return json_response({"controlSessionId": csid, "status": cs["status"]}), f"already {cs['status']}"
        store.end_control(csid, "REVOKED")
        return json_response({"controlSessionId": csid, "status": "REVOKED"}), "revoked"

    return await consent_call(request, "revoke", act)


# --- what the main window reads --------------------------------------------------------------
def query_instant(request: web.Request, key: str):
    raw = request.query.get(key)
    if raw is None:
        raise ApiError(400, f'missing query parameter "{key}"')
    try:
        # In UTC at once: an offset can push year 1 or 9999 out of range.
        return parse_instant(raw).astimezone(dt.timezone.utc)
    except (ValueError, OverflowError):
        raise ApiError(400, f'query parameter "{key}" is not an ISO 8601 instant') from None


async def lessons(request: web.Request) -> web.Response:
    p = await principal(request)
    start, end = query_instant(request, "from"), query_instant(request, "to")
    if start > end:
        raise ApiError(400, '"from" is after "to"')
    lo, hi = iso(start), iso(end)
    items = [
        lesson
        for lesson in request.app[DEMO].data(p.preferred_username, now_utc()).lessons
        if lesson["endsAt"] >= lo and lesson["startsAt"] <= hi
    ]
    return json_response(sorted(items, key=lambda lesson: lesson["startsAt"]))


async def live_sessions(request: web.Request) -> web.Response:
    p = await principal(request)
    by_id = {s["sessionId"]: s for s in request.app[DEMO].data(p.preferred_username, now_utc()).live_sessions}
    for r in request.app[STORE].sessions(p.sub):
        by_id[r["session_id"]] = {
            "sessionId": r["session_id"],
            "status": r["status"],
            "lessonName": r["lesson_name"],
            "roomName": r["room_name"],
            "startedAt": r["started_at"],
            "endedAt": r["ended_at"],
        }
    return json_response(sorted(by_id.values(), key=lambda s: s["startedAt"]))


async def topic_coverage(request: web.Request) -> web.Response:
    p = await principal(request)
    q = request.query
    for key in ("subjectType", "subjectId", "courseId"):
        if not q.get(key):
            raise ApiError(400, f'missing query parameter "{key}"')
    if q["subjectType"] != "STUDENT":
        raise ApiError(400, 'subjectType must be "STUDENT"')
    if q["subjectId"] != p.sub:
        raise ApiError(403, "a student may read only their own progress")
    tree = Demo.coverage(p.preferred_username, q["courseId"], p.sub)
    if tree is None:
        raise ApiError(404, "course not found")
    return json_response(tree)


# --- push channel -----------------------------------------------------------------------------
async def ws_desktop(request: web.Request) -> web.StreamResponse:
    ws = web.WebSocketResponse(max_msg_size=64 * 1024)
    if not ws.can_prepare(request).ok:
        raise ApiError(400, "WebSocket upgrade expected")
    await ws.prepare(request)
    hub, store = request.app[HUB], request.app[STORE]
    device_id = request.query.get("deviceId", "")[:64]
    try:
        p = await request.app[VERIFIER].verify(request.query.get("token"))
    except TokenRejected as e:
        log.info("push channel refused (4401) for device %s: %s", device_id, e)
        await hub.refused(device_id, 4401, str(e))
        await ws.close(code=4401, message=b"token rejected")
        return ws
    except IdentityUnavailable as e:
        log.warning("push channel: identity server unavailable: %s", e)
        await hub.refused(device_id, 1011, "identity server unavailable")
        await ws.close(code=1011, message=b"identity server unavailable")
        return ws
    store.touch_user(p.sub, p.preferred_username, p.name)
    device = store.device(device_id) if UUID_RE.fullmatch(device_id) else None
    if device is None or device["user_sub"] != p.sub:
        reason = "device not paired" if device is None else "device paired to another user"
        log.info("push channel refused (4403) for device %s: %s", device_id, reason)
        await hub.refused(device_id, 4403, reason)
        await ws.close(code=4403, message=reason.encode())
        return ws

    conn = Conn(ws, device_id, p.sub, request.transport)
    await hub.opened(conn)
    log.info("push channel open: device %s of %s", device_id, p.preferred_username)
    try:
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                await hub.received(conn, msg.data)
                if is_ping(msg.data):
                    await ws.send_str(dumps({"type": "pong"}))
            elif msg.type == WSMsgType.BINARY:
                await hub.received(conn, f"<binary frame, {len(msg.data)} bytes>")
    finally:
        await hub.closed(conn, ws.close_code)
        log.info("push channel closed: device %s, code %s", device_id, ws.close_code)
    return ws


def is_ping(text: str) -> bool:
    try:
        return parse_object(text) == {"type": "ping"}
    except BadJson:
        return False


# --- control API (tests and the teacher page) ------------------------------------------------------
def is_loopback_host(host: str) -> bool:
    """True for "localhost" and loopback literals, with or without a port."""
    name = host.rsplit("]", 1)[0].lstrip("[") if host.startswith("[") else host.rsplit(":", 1)[0]
    if name.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return False


def control_allowed(request: web.Request, secret: str | None) -> None:
    """Loopback peers with the shared secret only: this API impersonates the platform.
    A browser could still be steered here by another site (a cross-site form post, or a
    name that resolves to loopback), so the Host must name loopback and an Origin, when
    sent, must be this server's own."""
    try:
        loopback = ipaddress.ip_address(request.remote or "").is_loopback
    except ValueError:
        loopback = False
    if not loopback:
        raise ApiError(403, "control API answers loopback clients only")
    host = request.headers.get(hdrs.HOST, "")
    if not is_loopback_host(host):
        raise ApiError(403, "control API answers requests addressed to loopback only (Host)")
    origin = request.headers.get(hdrs.ORIGIN)
    if origin is not None and origin != f"{request.scheme}://{host}":
        raise ApiError(403, "control API answers this server's own pages only (Origin)")
    expected = request.app[SETTINGS].control_secret
    if secret is None or not hmac.compare_digest(secret.encode(), expected.encode()):
        raise ApiError(401, f"missing or wrong {CONTROL_SECRET_HEADER}")


def control(handler: Callable[[web.Request], Awaitable[web.StreamResponse]]):
    async def wrapped(request: web.Request) -> web.StreamResponse:
        control_allowed(request, request.headers.get(CONTROL_SECRET_HEADER))
        return await handler(request)

    return wrapped


async def json_body(request: web.Request) -> dict[str, Any]:
    raw = await request.read()
    if not raw.strip():
        return {}
    try:
        return parse_object(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise ApiError(400, "body is not UTF-8") from None


class Actions:
    """What a teacher can do; shared by the JSON control API and the HTML page."""

    def __init__(self, app: web.Application) -> None:
        self.store, self.hub, self.demo = app[STORE], app[HUB], app[DEMO]
        self.livekit = app[SETTINGS].livekit

    def _room_fields(self, body: dict[str, Any], user: Any) -> dict[str, Any]:
        """The room, its URL, the student's token and identity: as given, or with a token
        minted here when the caller leaves the URL and the token out."""
        given = [key for key in ("livekitUrl", "livekitToken") if key in body]
        if self.livekit is not None and len(given) == 1:
            raise ApiError(400, 'give "livekitUrl" and "livekitToken" together, or neither to have the back end '
                                'mint the token')
        if given or self.livekit is None:
            fields: dict[str, Any] = {"lessonName": require_str(body, "lessonName", max_len=1000)}
            if self.livekit is None and "livekitToken" not in body:
                raise ApiError(400, 'missing field "livekitToken" (start the back end with --livekit-url '
                                    'to have room tokens minted)')
            for key in ("roomName", "livekitUrl", "livekitToken", "participantIdentity"):
                fields[key] = require_str(body, key, max_len=8192 if key == "livekitToken" else 1000)
            fields["livekitExp"] = require_int(body, "livekitExp", INT64_MIN, INT64_MAX)
            return fields
        if "livekitExp" in body:
            raise ApiError(400, 'field "livekitExp" comes with a "livekitToken"; a minted token has its own')
        lesson = require_str(body, "lessonName", max_len=1000)
        room = require_str(body, "roomName", optional=True, max_len=200) or new_room_name()
        identity = require_str(body, "participantIdentity", optional=True, max_len=200) or user["sub"]
        token, exp = self.livekit.mint(identity, room, name=user["name"])
        return {"lessonName": lesson, "roomName": room, "livekitUrl": self.livekit.url, "livekitToken": token,
                "livekitExp": exp, "participantIdentity": identity}

    async def open_session(self, body: dict[str, Any]) -> dict[str, Any]:
        username = require_str(body, "username", max_len=200)
        user = self.store.user_by_username(username)
        if user is None:
            raise ApiError(404, f"unknown user {username!r}: the user has to sign in to the desktop first")
        fields = self._room_fields(body, user)
        session_id = require_str(body, "sessionId", optional=True, max_len=200)
        if session_id is None:
            # A teacher opens the room of the coming lesson, so the main window links them.
            lesson = self.demo.next_lesson(username, now_utc())
            session_id = lesson["id"] if lesson else None
            if session_id is not None and (s := self.store.session(session_id)) and s["status"] == "ACTIVE":
                session_id = None
        if session_id is None:
            session_id = str(uuid.uuid4())
        if not self.store.open_session(session_id, user["sub"], fields):
            raise ApiError(409, "live session is active already")
        row = self.store.session(session_id)
        pushed = await self.hub.push_user(user["sub"], {"type": "session_active", **session_dto(row)})
        return {**session_admin(row), "pushedTo": pushed}

    def teacher_token(self, session_id: str, body: dict[str, Any]) -> dict[str, Any]:
        """A token for the teacher to join the lesson's room, under the identity control
        requests name as the controller (the desktop takes input from that identity only)."""
        s = self._session(session_id)
        if self.livekit is None:
            raise ApiError(409, "no LiveKit server configured: start the back end with --livekit-url")
        if s["livekit_url"] != self.livekit.url:
            raise ApiError(409, f"the lesson's room is on another LiveKit server ({s['livekit_url']})")
        identity = require_str(body, "identity", optional=True, max_len=200) or DEFAULT_CONTROLLER_USER_ID
        if identity == s["participant_identity"]:
            raise ApiError(400, "identity is the student's: the server would disconnect one of them")
        name = require_str(body, "name", optional=True, max_len=200)
        token, exp = self.livekit.mint(identity, s["room_name"], name=name)
        log.info("teacher token for session %s: room %s, identity %s", session_id, s["room_name"], identity)
        return {"url": self.livekit.url, "token": token, "identity": identity, "roomName": s["room_name"],
                "exp": exp}

    def _session(self, session_id: str, active: bool = True) -> Any:
        s = self.store.session(session_id)
        if s is None:
            raise ApiError(404, "live session not found")
        if active and s["status"] != "ACTIVE":
            raise ApiError(409, "live session has ended")
        return s

    async def end_session(self, session_id: str) -> dict[str, Any]:
        s = self._session(session_id)
        self.store.end_session(session_id)
        pushed = await self.hub.push_user(s["user_sub"], {"type": "session_ended", "sessionId": session_id})
        return {"sessionId": session_id, "status": "ENDED", "pushedTo": pushed}

    async def request_control(self, session_id: str, body: dict[str, Any]) -> dict[str, Any]:
        s = self._session(session_id)
        name = require_str(body, "controllerName", max_len=200)
        controller = require_str(body, "controllerUserId", optional=True, max_len=200) or DEFAULT_CONTROLLER_USER_ID
        timeout = require_int(body, "timeoutSec", 0, UINT32_MAX, optional=True)
        timeout = DEFAULT_TIMEOUT_SEC if timeout is None else timeout
        request_id = self.store.add_request(session_id, controller, name, timeout)
        msg = {
            "type": "control_request",
            "sessionId": session_id,
            "controllerUserId": controller,
            "controllerName": name,
            "requestId": request_id,
            "timeoutSec": timeout,
        }
        pushed = await self.hub.push_user(s["user_sub"], msg)
        return {**{k: v for k, v in msg.items() if k != "type"}, "pushedTo": pushed}

    async def revoke_control(self, session_id: str, body: dict[str, Any]) -> dict[str, Any]:
        s = self._session(session_id)
        reason = require_str(body, "reason", optional=True, max_len=200) or DEFAULT_REVOKE_REASON
        self.store.withdraw_control(session_id)
        msg = {"type": "control_revoke", "sessionId": session_id, "reason": reason}
        pushed = await self.hub.push_user(s["user_sub"], msg)
        return {"sessionId": session_id, "reason": reason, "pushedTo": pushed}

    def state(self) -> dict[str, list[dict[str, Any]]]:
        return {
            "devices": self.devices(),
            "sessions": [session_admin(r) for r in self.store.sessions()],
            "calls": self.store.calls(),
        }

    def devices(self) -> list[dict[str, Any]]:
        online = self.hub.count_by_device()
        return [
            {
                "deviceId": d["device_id"],
                "userId": d["user_sub"],
                "username": d["preferred_username"],
                "deviceName": d["device_name"],
                "platform": d["platform"],
                "appVersion": d["app_version"],
                "createdAt": d["created_at"],
                "openSockets": online.get(d["device_id"], 0),
            }
            for d in self.store.devices()
        ]


async def c_devices(request: web.Request) -> web.Response:
    return json_response(Actions(request.app).devices())


async def c_unpair(request: web.Request) -> web.Response:
    device_id = request.match_info["device_id"]
    if not request.app[STORE].delete_device(device_id):
        raise ApiError(404, "device not found")
    closed = await request.app[HUB].close_device(device_id, 4403, "device revoked")
    return json_response({"deviceId": device_id, "closedSockets": closed})


async def c_close(request: web.Request) -> web.Response:
    body = await json_body(request)
    code = require_int(body, "code", 1000, 4999)
    if not (code == 1000 or code >= 3000):
        raise ApiError(400, 'field "code" must be 1000 or 3000–4999')
    reason = require_str(body, "reason", optional=True, max_len=120) or ""
    closed = await request.app[HUB].close_device(request.match_info["device_id"], code, reason)
    return json_response({"closedSockets": closed})


async def c_drop(request: web.Request) -> web.Response:
    return json_response({"droppedSockets": request.app[HUB].drop_device(request.match_info["device_id"])})


async def c_pause(request: web.Request) -> web.Response:
    body = await json_body(request)
    seconds = require_int(body, "seconds", 1, 600)
    return json_response({"pausedSockets": request.app[HUB].pause_device(request.match_info["device_id"], seconds)})


async def c_push(request: web.Request) -> web.Response:
    body = await json_body(request)
    if ("text" in body) == ("message" in body):
        raise ApiError(400, 'give exactly one of "text" (sent as it is) or "message" (sent as JSON)')
    if "text" in body:
        if not isinstance(body["text"], str):
            raise ApiError(400, 'field "text" must be a string')
        text = body["text"]
    else:
        text = dumps(body["message"])
    hub = request.app[HUB]
    pushed = await hub.send(hub.for_device(request.match_info["device_id"]), text)
    return json_response({"pushedTo": pushed})


async def c_sessions(request: web.Request) -> web.Response:
    return json_response([session_admin(r) for r in request.app[STORE].sessions()])


async def c_open_session(request: web.Request) -> web.Response:
    return json_response(await Actions(request.app).open_session(await json_body(request)), status=201)


async def c_end_session(request: web.Request) -> web.Response:
    return json_response(await Actions(request.app).end_session(request.match_info["session_id"]))


async def c_teacher_token(request: web.Request) -> web.Response:
    actions = Actions(request.app)
    return json_response(actions.teacher_token(request.match_info["session_id"], await json_body(request)))


async def c_request_control(request: web.Request) -> web.Response:
    actions = Actions(request.app)
    result = await actions.request_control(request.match_info["session_id"], await json_body(request))
    return json_response(result, status=201)


async def c_revoke_control(request: web.Request) -> web.Response:
    actions = Actions(request.app)
    return json_response(await actions.revoke_control(request.match_info["session_id"], await json_body(request)))


def query_int(request: web.Request, key: str, default: int, lo: int, hi: int) -> int:
    raw = request.query.get(key)
    if raw is None:
        return default
    try:
        value = int(raw)
    except ValueError:
        raise ApiError(400, f'query parameter "{key}" must be an integer') from None
    if not lo <= value <= hi:
        raise ApiError(400, f'query parameter "{key}" is out of range')
    return value


def query_timeout(request: web.Request) -> float:
    raw = request.query.get("timeout", "10")
    try:
        value = float(raw)
    except ValueError:
        raise ApiError(400, 'query parameter "timeout" must be a number of seconds') from None
    if not 0 <= value <= MAX_WAIT_S:
        raise ApiError(400, f'query parameter "timeout" must be between 0 and {MAX_WAIT_S:g}')
    return value


async def c_calls(request: web.Request) -> web.Response:
    after = query_int(request, "after", 0, 0, 2**62)
    return json_response({"calls": request.app[STORE].calls(after, request.query.get("kind"))})


async def c_calls_wait(request: web.Request) -> web.Response:
    after = query_int(request, "after", 0, 0, 2**62)
    count = query_int(request, "count", 1, 1, 1000)
    timeout = query_timeout(request)
    kind = request.query.get("kind")
    store = request.app[STORE]

    def probe():
        calls = store.calls(after, kind)
        return calls if len(calls) >= count else None

    calls = await request.app[HUB].changes.wait_for(probe, timeout)
    if calls is None:
        return json_response({"calls": store.calls(after, kind), "timedOut": True})
    return json_response({"calls": calls, "timedOut": False})


def journal_entries(request: web.Request, after: int) -> list[dict[str, Any]]:
    device, kind = request.query.get("deviceId"), request.query.get("kind")
    return [
        e
        for e in request.app[HUB].journal[after:]
        if (device is None or e["deviceId"] == device) and (kind is None or e["kind"] == kind)
    ]


async def c_push_log(request: web.Request) -> web.Response:
    return json_response({"entries": journal_entries(request, query_int(request, "after", 0, 0, 2**62))})


async def c_push_log_wait(request: web.Request) -> web.Response:
    after = query_int(request, "after", 0, 0, 2**62)
    count = query_int(request, "count", 1, 1, 1000)
    timeout = query_timeout(request)

    def probe():
        entries = journal_entries(request, after)
        return entries if len(entries) >= count else None

    entries = await request.app[HUB].changes.wait_for(probe, timeout)
    if entries is None:
        return json_response({"entries": journal_entries(request, after), "timedOut": True})
    return json_response({"entries": entries, "timedOut": False})


# --- update files ----------------------------------------------------------------------------------
UPDATE_TYPES = {
    ".json": "application/json",
    ".minisig": "text/plain; charset=utf-8",
    ".sig": "text/plain; charset=utf-8",
    ".txt": "text/plain; charset=utf-8",
    ".gz": "application/gzip",
    ".tgz": "application/gzip",
    ".xz": "application/x-xz",
    ".zst": "application/zstd",
    ".tar": "application/x-tar",
    ".zip": "application/zip",
}


def make_updates_handler(directory: str):
    base = os.path.realpath(directory)

    async def serve(request: web.Request) -> web.Response:
        rel = request.match_info["path"]
        if "\x00" in rel:
            raise ApiError(404, "not found")
        target = os.path.realpath(os.path.join(base, rel))
        # realpath resolves ".." and symlinks, so anything outside the directory shows here.
        if os.path.commonpath([base, target]) != base or not os.path.isfile(target):
            raise ApiError(404, "not found")
        _, ext = os.path.splitext(target)
        with open(target, "rb") as f:
            data = f.read()
        # Public files: the app's settings page reads the manifest's notes from its own origin.
        return web.Response(body=data, headers={"Content-Type": UPDATE_TYPES.get(ext.lower(), "application/octet-stream"),
                                                "Access-Control-Allow-Origin": "*"})

    return serve


# --- assembly ------------------------------------------------------------------------------------------
def create_app(settings: Settings, verifier: JwksVerifier | None = None) -> web.Application:
    app = web.Application(middlewares=[errors_as_json])
    app[SETTINGS] = settings
    if verifier is None:
        issuer, jwks = realm_urls(settings.keycloak_url, settings.realm)
        verifier = JwksVerifier(
            jwks,
            settings.issuer or issuer,
            client_id=settings.client_id,
            min_refetch_interval=settings.jwks_min_refetch_s,
            leeway=settings.token_leeway_s,
        )
    app[VERIFIER] = verifier
    app[STORE] = Store(settings.db_path)
    app[HUB] = Hub()
    app[DEMO] = Demo(now_utc())

    r = app.router
    r.add_post("/api/desktop-devices", pair_device)
    r.add_get("/api/live-sessions/active-for-desktop", active_for_desktop)
    r.add_post("/api/live-sessions/{session_id}/control-requests/{request_id}/grant", grant)
    r.add_post("/api/live-sessions/{session_id}/control-requests/{request_id}/deny", deny)
    r.add_post("/api/live-sessions/{session_id}/control-sessions/{control_session_id}/revoke", revoke)
    r.add_get("/api/sessions", lessons)
    r.add_get("/api/live-sessions", live_sessions)
    r.add_get("/api/topic-coverage/tree", topic_coverage)
    r.add_get("/ws/desktop", ws_desktop)

    r.add_get("/control/devices", control(c_devices))
    r.add_delete("/control/devices/{device_id}", control(c_unpair))
    r.add_post("/control/devices/{device_id}/close", control(c_close))
    r.add_post("/control/devices/{device_id}/push", control(c_push))
    r.add_post("/control/devices/{device_id}/drop", control(c_drop))
    r.add_post("/control/devices/{device_id}/pause", control(c_pause))
    r.add_get("/control/sessions", control(c_sessions))
    r.add_post("/control/sessions", control(c_open_session))
    r.add_post("/control/sessions/{session_id}/end", control(c_end_session))
    r.add_post("/control/sessions/{session_id}/control-requests", control(c_request_control))
    r.add_post("/control/sessions/{session_id}/teacher-token", control(c_teacher_token))
    r.add_post("/control/sessions/{session_id}/revoke", control(c_revoke_control))
    r.add_get("/control/calls", control(c_calls))
    r.add_get("/control/calls/wait", control(c_calls_wait))
    r.add_get("/control/push-log", control(c_push_log))
    r.add_get("/control/push-log/wait", control(c_push_log_wait))

    pages.add_routes(app, Actions, control_allowed)

    if settings.console_dir:
        console.add_routes(app, settings.console_dir, settings.livekit.url if settings.livekit else None)

    if settings.updates_dir:
        r.add_get("/updates/{path:.+}", make_updates_handler(settings.updates_dir))

    async def on_shutdown(app: web.Application) -> None:
        await app[HUB].close_all()

    async def on_cleanup(app: web.Application) -> None:
        await app[VERIFIER].close()
        app[STORE].close()

    app.on_shutdown.append(on_shutdown)
    app.on_cleanup.append(on_cleanup)
    return app
