"""A plain HTML page for a human teacher: forms only, no scripts.

Browsers cannot add the control header to a form post, so each form carries the
shared secret in a password field instead; the same loopback and secret check applies."""
from __future__ import annotations

import datetime as dt
import html
from typing import Any, Callable

from aiohttp import web

from .jsonutil import ApiError, BadJson, now_utc

CSS = """
body { font-family: sans-serif; max-width: 60rem; margin: 1rem auto; padding: 0 1rem; }
form { border: 1px solid #ccc; padding: .75rem; margin: 1rem 0; }
label { display: block; margin: .25rem 0; }
label span { display: inline-block; width: 18rem; }
input { width: 24rem; }
table { border-collapse: collapse; }
td, th { border: 1px solid #ccc; padding: .2rem .4rem; font-size: .9rem; }
.error { color: #a00; }
"""

HEADERS = {
    "Content-Security-Policy": "default-src 'none'; style-src 'self'; form-action 'self'; frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}


def _page(title: str, body: str, status: int = 200) -> web.Response:
    doc = (
        '<!doctype html><html lang="pl"><head><meta charset="utf-8">'
        f'<title>{html.escape(title)}</title><link rel="stylesheet" href="/teacher.css"></head>'
        f"<body><h1>{html.escape(title)}</h1>{body}</body></html>"
    )
    return web.Response(text=doc, content_type="text/html", status=status, headers=HEADERS)


def _field(name: str, label: str, value: str = "", kind: str = "text") -> str:
    return (
        f'<label><span>{html.escape(label)}</span>'
        f'<input type="{kind}" name="{name}" value="{html.escape(value)}"></label>'
    )


def _form(action: str, title: str, fields: list[str], button: str) -> str:
    secret = _field("secret", "Sekret panelu", kind="password")
    return (
        f'<form method="post" action="/teacher/{action}"><h2>{html.escape(title)}</h2>'
        + "".join(fields)
        + secret
        + f'<button type="submit">{html.escape(button)}</button></form>'
    )


def index_html(mints_tokens: bool = False) -> str:
    exp = int((now_utc() + dt.timedelta(hours=6)).timestamp())
    if mints_tokens:
        # Empty room fields: the back end mints the student's token for its LiveKit server.
        room_fields = [
            _field("roomName", "Pokój LiveKit (puste = nowy)"),
            _field("livekitUrl", "Adres LiveKit (puste = serwer backendu)"),
            _field("livekitToken", "Token pokoju ucznia (puste = wystawi backend)", kind="password"),
            _field("livekitExp", "Ważność tokenu (tylko z własnym tokenem)"),
            _field("participantIdentity", "Tożsamość ucznia w pokoju (puste = id użytkownika)"),
        ]
    else:
        room_fields = [
            _field("roomName", "Pokój LiveKit", "lekcja-demo"),
            _field("livekitUrl", "Adres LiveKit", "ws://127.0.0.1:7880"),
            _field("livekitToken", "Token pokoju ucznia", kind="password"),
            _field("livekitExp", "Ważność tokenu (s od epoki)", str(exp)),
            _field("participantIdentity", "Tożsamość ucznia w pokoju", "ola-desktop"),
        ]
    return "".join(
        [
            "<p>Lokalny zastępca backendu zelbra. Każda akcja wymaga sekretu panelu "
            "(zmienna ZELBRA_DEV_CONTROL_SECRET; bez niej backend losuje go przy każdym starcie "
            "i wypisuje na standardowe wyjście błędów).</p>",
            _form(
                "open-session",
                "Otwórz pokój lekcji",
                [
                    _field("username", "Uczeń (login)", "ola"),
                    _field("sessionId", "Id sesji (puste = najbliższa lekcja)"),
                    _field("lessonName", "Nazwa lekcji", "Równania liniowe"),
                    *room_fields,
                ],
                "Otwórz pokój",
            ),
            _form(
                "request-control",
                "Poproś o sterowanie",
                [
                    _field("sessionId", "Id sesji"),
                    _field("controllerName", "Imię nauczyciela", "Anna Kowalczyk"),
                    _field("controllerUserId", "Tożsamość nauczyciela w pokoju", "nauczyciel"),
                    _field("timeoutSec", "Czas na odpowiedź (s)", "30"),
                ],
                "Poproś",
            ),
            _form(
                "revoke-control",
                "Odbierz sterowanie",
                [_field("sessionId", "Id sesji"), _field("reason", "Powód", "controller_revoked")],
                "Odbierz",
            ),
            _form("end-session", "Zakończ lekcję", [_field("sessionId", "Id sesji")], "Zakończ"),
            _form("state", "Stan", [], "Pokaż urządzenia, sesje i wywołania"),
        ]
    )


def _table(rows: list[dict[str, Any]]) -> str:
    if not rows:
        return "<p>—</p>"
    keys = list(rows[0].keys())
    head = "".join(f"<th>{html.escape(k)}</th>" for k in keys)
    body = "".join(
        "<tr>" + "".join(f"<td>{html.escape('' if r[k] is None else str(r[k]))}</td>" for k in keys) + "</tr>"
        for r in rows
    )
    return f"<table><tr>{head}</tr>{body}</table>"


def add_routes(app: web.Application, actions_cls: Callable[[web.Application], Any], check: Callable) -> None:
    async def index(request: web.Request) -> web.Response:
        return _page("zelbra — panel nauczyciela (dev)", index_html(actions_cls(request.app).livekit is not None))

    async def css(request: web.Request) -> web.Response:
        return web.Response(text=CSS, content_type="text/css")

    async def act(request: web.Request) -> web.Response:
        form = await request.post()
        fields = {k: v for k, v in form.items() if isinstance(v, str)}
        action = request.match_info["action"]
        try:
            check(request, fields.pop("secret", None))
            body: dict[str, Any] = {k: v for k, v in fields.items() if v.strip()}
            for key in ("livekitExp", "timeoutSec"):
                if key in body:
                    try:
                        body[key] = int(body[key])
                    except ValueError:
                        raise ApiError(400, f'field "{key}" must be an integer') from None
            actions = actions_cls(request.app)
            session_id = body.pop("sessionId", "")
            if action == "open-session":
                if session_id:
                    body["sessionId"] = session_id
                result = await actions.open_session(body)
                out = _table([result])
            elif action == "request-control":
                out = _table([await actions.request_control(session_id, body)])
            elif action == "revoke-control":
                out = _table([await actions.revoke_control(session_id, body)])
            elif action == "end-session":
                out = _table([await actions.end_session(session_id)])
            elif action == "state":
                state = actions.state()
                out = (
                    "<h2>Urządzenia</h2>" + _table(state["devices"])
                    + "<h2>Sesje</h2>" + _table(state["sessions"])
                    + "<h2>Wywołania zgody</h2>" + _table(state["calls"])
                )
            else:
                raise ApiError(404, "nieznana akcja")
        except ApiError as e:
            return _page("Błąd", f'<p class="error">{html.escape(e.message)}</p><p><a href="/">Wróć</a></p>', e.status)
        except BadJson as e:
            return _page("Błąd", f'<p class="error">{html.escape(str(e))}</p><p><a href="/">Wróć</a></p>', 400)
        return _page("Gotowe", out + '<p><a href="/">Wróć</a></p>')

    # Stand-in for the platform's web panel, so the main window's links (dashboard,
    # privacy policy) lead somewhere on the development stack.
    async def panel(request: web.Request) -> web.Response:
        path = "/" + request.match_info["path"]
        return _page(
            "zelbra — panel platformy (dev)",
            f"<p>Tu byłaby strona panelu: <code>{html.escape(path)}</code>.</p>"
            "<p>Stos deweloperski nie ma prawdziwego panelu; ta strona tylko potwierdza, "
            "że link z aplikacji prowadzi we właściwe miejsce.</p>",
        )

    app.router.add_get("/", index)
    app.router.add_get("/panel/{path:.*}", panel)
    app.router.add_get("/teacher.css", css)
    app.router.add_post("/teacher/{action}", act)
