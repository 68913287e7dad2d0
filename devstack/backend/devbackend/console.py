"""Serves the teacher's console (devstack/console, built by Vite) under /console/.

The page itself holds no secret: the teacher types the control secret into it and the
page sends it in the control API's header, to this same origin. The policy below keeps
the page from loading anything from elsewhere; it may talk to this server and to the
lesson rooms' LiveKit server only."""
from __future__ import annotations

import mimetypes
import os
from urllib.parse import urlsplit

from aiohttp import web

from .jsonutil import ApiError


def livekit_origins(url: str | None) -> str:
    """The LiveKit server's WebSocket origin and the HTTP one its client checks it with."""
    if not url:
        return ""
    parts = urlsplit(url)
    http = "https" if parts.scheme == "wss" else "http"
    return f" {parts.scheme}://{parts.netloc} {http}://{parts.netloc}"


def policy(livekit_url: str | None) -> str:
    return (
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self' blob:; "
        f"connect-src 'self'{livekit_origins(livekit_url)}; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'"
    )


def add_routes(app: web.Application, directory: str, livekit_url: str | None) -> None:
    base = os.path.realpath(directory)
    headers = {
        "Content-Security-Policy": policy(livekit_url),
        "X-Content-Type-Options": "nosniff",
        "Referrer-Policy": "no-referrer",
        "Cache-Control": "no-cache",
    }

    async def serve(request: web.Request) -> web.StreamResponse:
        rel = request.match_info.get("path") or "index.html"
        if "\x00" in rel:
            raise ApiError(404, "not found")
        target = os.path.realpath(os.path.join(base, rel))
        # realpath resolves ".." and symbolic links: anything outside the folder shows here.
        if os.path.commonpath([base, target]) != base or not os.path.isfile(target):
            if rel == "index.html":
                raise ApiError(404, "the console is not built: run `npm run build` in devstack/console")
            raise ApiError(404, "not found")
        kind = mimetypes.guess_type(target)[0] or "application/octet-stream"
        if kind.startswith("text/") or kind in ("application/javascript", "text/javascript"):
            kind += "; charset=utf-8"
        with open(target, "rb") as f:
            return web.Response(body=f.read(), headers={**headers, "Content-Type": kind})

    async def redirect(request: web.Request) -> web.Response:
        raise web.HTTPFound("/console/")

    app.router.add_get("/console", redirect)
    app.router.add_get("/console/", serve)
    app.router.add_get("/console/{path:.+}", serve)
