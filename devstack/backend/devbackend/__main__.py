"""Command line: python -m devbackend --keycloak-url URL [--host H] [--port N] [--db PATH] [--updates-dir DIR]
[--client-id ID] [--console-dir DIR] [--livekit-url URL [--livekit-api-key KEY] [--livekit-api-secret SECRET]]"""
from __future__ import annotations

import argparse
import asyncio
import ipaddress
import logging
import os
import secrets
import signal
import sys
from urllib.parse import urlsplit

from aiohttp import web

from .app import CONTROL_SECRET_ENV, DEFAULT_CLIENT_ID, RedactingAccessLog, Settings, create_app
from .roomtoken import API_KEY_ENV, API_SECRET_ENV, LiveKit


def parse_args(argv: list[str]) -> argparse.Namespace:
    ap = argparse.ArgumentParser(prog="devstack/backend/run.sh", description="zelbra development back end")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=8080, help="port; 0 picks a free one (default 8080)")
    ap.add_argument("--keycloak-url", required=True, help="identity server base URL, e.g. http://127.0.0.1:8180")
    ap.add_argument("--realm", default="zelbra", help="Keycloak realm (default zelbra)")
    ap.add_argument("--issuer", help="expected token issuer (default {keycloak-url}/realms/{realm})")
    ap.add_argument("--client-id", default=DEFAULT_CLIENT_ID,
                    help=f"client the tokens must be issued to (default {DEFAULT_CLIENT_ID})")
    ap.add_argument("--db", default=":memory:", help="SQLite file (default: in memory)")
    ap.add_argument("--updates-dir", help="serve this directory under /updates/")
    ap.add_argument("--console-dir", help="serve the built teacher's console (devstack/console/dist) under /console/")
    ap.add_argument("--livekit-url", help="LiveKit server (ws:// or wss://) whose room tokens the control API mints")
    ap.add_argument("--livekit-api-key", default=os.environ.get(API_KEY_ENV),
                    help=f"its API key (default ${API_KEY_ENV})")
    ap.add_argument("--livekit-api-secret", default=os.environ.get(API_SECRET_ENV),
                    help=f"its API secret (default ${API_SECRET_ENV}; prefer the variable: a command line is "
                         "visible to every local user)")
    args = ap.parse_args(argv)
    if not 0 <= args.port <= 65535:
        ap.error("--port must be between 0 and 65535")
    if args.updates_dir and not os.path.isdir(args.updates_dir):
        ap.error(f"--updates-dir {args.updates_dir!r} is not a directory")
    if args.console_dir and not os.path.isfile(os.path.join(args.console_dir, "index.html")):
        ap.error(f"--console-dir {args.console_dir!r} has no index.html: run `npm run build` in devstack/console")
    if args.livekit_url is not None:
        try:
            parts = urlsplit(args.livekit_url)
            valid = parts.scheme in ("ws", "wss") and bool(parts.hostname) and parts.port != 0
        except ValueError:
            valid = False
        if not valid:
            ap.error(f"--livekit-url {args.livekit_url!r} is not a ws:// or wss:// URL with a host")
    if args.livekit_api_key is not None and not args.livekit_api_key.strip():
        ap.error("--livekit-api-key must not be empty")
    if args.livekit_api_secret is not None and not args.livekit_api_secret.strip():
        # Never repeated back: it may have come from the environment.
        ap.error("--livekit-api-secret must not be empty")
    if args.livekit_url is not None and (args.livekit_api_key is None or args.livekit_api_secret is None):
        # No built-in pair: livekit-server's development one would let anyone sign tokens.
        ap.error(f"--livekit-url needs the server's key pair: set {API_KEY_ENV} and {API_SECRET_ENV}")
    return args


async def serve(args: argparse.Namespace) -> None:
    settings = Settings(
        keycloak_url=args.keycloak_url,
        realm=args.realm,
        issuer=args.issuer,
        db_path=args.db,
        updates_dir=args.updates_dir,
        console_dir=args.console_dir,
        control_secret=os.environ.get(CONTROL_SECRET_ENV) or secrets.token_urlsafe(24),
        client_id=args.client_id,
        livekit=LiveKit(args.livekit_url, args.livekit_api_key, args.livekit_api_secret) if args.livekit_url else None,
    )
    app = create_app(settings)
    runner = web.AppRunner(app, access_log_class=RedactingAccessLog)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port)
    await site.start()
    host, port = runner.addresses[0][:2]
    shown = f"[{host}]" if ":" in host else host
    print(f"zelbra dev backend listening on http://{shown}:{port}", flush=True)
    try:
        loopback = ipaddress.ip_address(host).is_loopback
    except ValueError:
        loopback = False
    if not loopback:
        logging.warning("listening beyond loopback: the control API still answers loopback clients only")
    if not os.environ.get(CONTROL_SECRET_ENV):
        # Made up for this run: the teacher page and any tool need it, so it is shown
        # once here (never in the access log).
        print(f"control secret for this run: {settings.control_secret} (set {CONTROL_SECRET_ENV} to choose one)",
              file=sys.stderr, flush=True)
    if settings.livekit is not None:
        logging.info("room tokens are minted for %s (API key %s)", settings.livekit.url, settings.livekit.api_key)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await runner.cleanup()


def main(argv: list[str] | None = None) -> None:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
