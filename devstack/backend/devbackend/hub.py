"""Open push-channel sockets by device, and a journal of what happened on them."""
from __future__ import annotations

import asyncio
import logging
from dataclasses import dataclass
from typing import Any, Callable

from aiohttp import web

from .jsonutil import dumps, iso, now_utc

log = logging.getLogger("devbackend.push")

# Client texts kept per message; the desktop only ever sends short pongs.
MAX_JOURNAL_TEXT = 4096


@dataclass(eq=False)
class Conn:
    ws: web.WebSocketResponse
    device_id: str
    user_sub: str
    # The socket underneath, for the faults a test injects (drop, silence).
    transport: asyncio.BaseTransport | None = None


class Changes:
    """Lets a test wait until the record it polls has grown."""

    def __init__(self) -> None:
        self._cond = asyncio.Condition()

    async def notify(self) -> None:
        async with self._cond:
            self._cond.notify_all()

    async def wait_for(self, probe: Callable[[], Any], timeout: float) -> Any:
        """Returns the first truthy probe() result, or the last falsy one at the timeout."""
        async with self._cond:
            try:
                return await asyncio.wait_for(self._cond.wait_for(probe), timeout)
            except asyncio.TimeoutError:
                return probe()


class Hub:
    def __init__(self) -> None:
        self._conns: set[Conn] = set()
        self.journal: list[dict[str, Any]] = []
        self.changes = Changes()

    async def _note(self, kind: str, conn: Conn, **extra: Any) -> None:
        entry = {"seq": len(self.journal) + 1, "at": iso(now_utc()), "kind": kind, "deviceId": conn.device_id}
        entry.update(extra)
        self.journal.append(entry)
        await self.changes.notify()

    async def opened(self, conn: Conn) -> None:
        self._conns.add(conn)
        await self._note("open", conn)

    async def closed(self, conn: Conn, code: int | None) -> None:
        self._conns.discard(conn)
        await self._note("close", conn, code=code)

    async def received(self, conn: Conn, text: str) -> None:
        if len(text) > MAX_JOURNAL_TEXT:
            text = text[:MAX_JOURNAL_TEXT] + "…"
        await self._note("message", conn, text=text)

    async def refused(self, device_id: str, code: int, reason: str) -> None:
        entry = {
            "seq": len(self.journal) + 1,
            "at": iso(now_utc()),
            "kind": "refused",
            "deviceId": device_id,
            "code": code,
            "reason": reason,
        }
        self.journal.append(entry)
        await self.changes.notify()

    def for_user(self, user_sub: str) -> list[Conn]:
        return [c for c in self._conns if c.user_sub == user_sub]

    def for_device(self, device_id: str) -> list[Conn]:
        return [c for c in self._conns if c.device_id == device_id]

    def count_by_device(self) -> dict[str, int]:
        out: dict[str, int] = {}
        for c in self._conns:
            out[c.device_id] = out.get(c.device_id, 0) + 1
        return out

    async def send(self, conns: list[Conn], text: str) -> int:
        """Sends one text to each socket; returns how many took it."""
        sent = 0
        for c in conns:
            if c.ws.closed:
                continue
            try:
                await c.ws.send_str(text)
                sent += 1
            except (ConnectionError, RuntimeError) as e:
                log.warning("push to device %s failed: %s", c.device_id, type(e).__name__)
        return sent

    async def push_user(self, user_sub: str, msg: dict[str, Any]) -> int:
        n = await self.send(self.for_user(user_sub), dumps(msg))
        log.info("pushed %s to %d socket(s)", msg.get("type"), n)
        return n

    async def close_device(self, device_id: str, code: int, reason: str = "") -> int:
        conns = self.for_device(device_id)
        for c in conns:
            await c.ws.close(code=code, message=reason.encode())
        return len(conns)

    def drop_device(self, device_id: str) -> int:
        """Cuts the device's sockets without a close frame, as a dead network does."""
        conns = [c for c in self.for_device(device_id) if c.transport is not None]
        for c in conns:
            c.transport.abort()
        return len(conns)

    def pause_device(self, device_id: str, seconds: float) -> int:
        """Stops reading the device's sockets for a while: its pings go unanswered and
        nothing is sent, as behind a stalled network."""
        conns = [c for c in self.for_device(device_id) if c.transport is not None]
        for c in conns:
            c.transport.pause_reading()

            def resume(transport=c.transport) -> None:
                if not transport.is_closing():
                    transport.resume_reading()

            asyncio.get_running_loop().call_later(seconds, resume)
        return len(conns)

    async def close_all(self) -> None:
        for c in list(self._conns):
            await c.ws.close(code=1001, message=b"server shutdown")
