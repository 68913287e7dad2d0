"""JSON helpers shared by the REST, push and control handlers."""
from __future__ import annotations

import datetime as dt
import functools
import json
from typing import Any

from aiohttp import web

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
UINT32_MAX = 2**32 - 1

dumps = functools.partial(json.dumps, ensure_ascii=False, separators=(",", ":"))


class ApiError(Exception):
    """An answer other than success, with its status and a text for the caller."""

    def __init__(self, status: int, message: str, headers: dict[str, str] | None = None) -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = headers


class BadJson(ValueError):
    """A request body that is not the JSON object the handler expects."""


def _no_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for key, value in pairs:
        if key in out:
            raise BadJson(f"duplicate key {key!r}")
        out[key] = value
    return out


def parse_object(text: str) -> dict[str, Any]:
    """Parses one JSON object; duplicate keys are an error rather than last-wins."""
    try:
        value = json.loads(text, object_pairs_hook=_no_duplicates)
    except BadJson:
        raise
    except (ValueError, RecursionError) as e:
        raise BadJson(f"body is not valid JSON: {e}") from None
    if not isinstance(value, dict):
        raise BadJson("body must be a JSON object")
    return value


def json_response(data: Any, status: int = 200, headers: dict[str, str] | None = None) -> web.Response:
    return web.json_response(data, status=status, headers=headers, dumps=dumps)


def error(status: int, message: str, headers: dict[str, str] | None = None) -> web.Response:
    return json_response({"error": message}, status=status, headers=headers)


def iso(t: dt.datetime) -> str:
    """An instant as ISO 8601 in UTC with a Z, which every JavaScript engine parses."""
    # isoformat pads the year to four digits, so these texts also sort as instants.
    return t.astimezone(dt.timezone.utc).replace(tzinfo=None).isoformat(timespec="seconds") + "Z"


def parse_instant(text: str) -> dt.datetime:
    """Parses an ISO 8601 instant; a time without an offset is ambiguous and refused."""
    t = dt.datetime.fromisoformat(text)
    if t.tzinfo is None:
        raise ValueError("the instant has no time-zone offset")
    return t


def now_utc() -> dt.datetime:
    return dt.datetime.now(dt.timezone.utc)


def require_str(body: dict[str, Any], key: str, *, optional: bool = False, max_len: int = 1000) -> str | None:
    if key not in body or body[key] is None:
        if optional:
            return None
        raise BadJson(f'missing field "{key}"')
    value = body[key]
    if not isinstance(value, str):
        raise BadJson(f'field "{key}" must be a string')
    if not value.strip():
        raise BadJson(f'field "{key}" must not be empty')
    if len(value) > max_len:
        raise BadJson(f'field "{key}" is longer than {max_len} characters')
    return value


def require_int(body: dict[str, Any], key: str, lo: int, hi: int, *, optional: bool = False) -> int | None:
    if key not in body or body[key] is None:
        if optional:
            return None
        raise BadJson(f'missing field "{key}"')
    value = body[key]
    # bool is an int subclass in Python; true/false are not numbers on the wire.
    if isinstance(value, bool) or not isinstance(value, int):
        raise BadJson(f'field "{key}" must be an integer')
    if not lo <= value <= hi:
        raise BadJson(f'field "{key}" is out of range')
    return value
