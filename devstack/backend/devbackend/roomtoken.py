"""Room tokens for a LiveKit server, signed the way the platform signs them: an HS256 JWT
with the API key as issuer, the participant's identity as subject and a video grant for
one room."""
from __future__ import annotations

import secrets
import time
import warnings
from dataclasses import dataclass

import jwt
from jwt.warnings import InsecureKeyLengthWarning

API_KEY_ENV = "LIVEKIT_API_KEY"
API_SECRET_ENV = "LIVEKIT_API_SECRET"
DEFAULT_TTL_S = 2 * 60 * 60


@dataclass(frozen=True)
class LiveKit:
    """Where the lesson rooms live, and the key pair their tokens are signed with."""

    url: str
    # No default: the server's well-known development pair would let anyone sign tokens.
    api_key: str
    api_secret: str
    ttl_s: int = DEFAULT_TTL_S

    def __repr__(self) -> str:
        # Settings get printed while debugging; the secret must not come along.
        return f"LiveKit(url={self.url!r}, api_key={self.api_key!r}, ttl_s={self.ttl_s})"

    def mint(self, identity: str, room: str, name: str | None = None, now: int | None = None) -> tuple[str, int]:
        """A token that lets `identity` join `room`, publish, subscribe and send data; and its expiry."""
        issued = int(time.time()) if now is None else now
        exp = issued + self.ttl_s
        claims = {
            "iss": self.api_key,
            "sub": identity,
            "nbf": issued,
            "exp": exp,
            "video": {"room": room, "roomJoin": True, "canPublish": True, "canPublishData": True,
                      "canSubscribe": True},
        }
        if name:
            claims["name"] = name
        with warnings.catch_warnings():
            # Tests sign with short made-up secrets; PyJWT warns about each of them.
            warnings.simplefilter("ignore", InsecureKeyLengthWarning)
            return jwt.encode(claims, self.api_secret, algorithm="HS256"), exp


def new_room_name() -> str:
    return f"lekcja-{secrets.token_hex(4)}"
