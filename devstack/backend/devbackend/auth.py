"""Bearer-token validation against the identity server's published signing keys."""
from __future__ import annotations

import asyncio
import logging
import time
from dataclasses import dataclass
from typing import Any, Callable

import aiohttp
import jwt

log = logging.getLogger("devbackend.auth")

# Only RS256: Keycloak signs access tokens with it, and accepting anything else
# (alg=none, or HS256 with the public key as the secret) is the classic forgery.
ALLOWED_ALGS = ("RS256",)


class TokenRejected(Exception):
    """The token is missing, malformed, forged, expired or from another issuer.

    The text never quotes the token itself."""


class IdentityUnavailable(Exception):
    """The signing keys could not be fetched, so no token can be judged."""


@dataclass(frozen=True)
class Principal:
    sub: str
    preferred_username: str
    name: str


def realm_urls(keycloak_url: str, realm: str) -> tuple[str, str]:
    """The issuer and the JWKS address of a Keycloak realm."""
    base = keycloak_url.rstrip("/")
    issuer = f"{base}/realms/{realm}"
    return issuer, f"{issuer}/protocol/openid-connect/certs"


class JwksVerifier:
    """Verifies signature, expiry and issuer; keys are cached by kid.

    An unknown kid triggers one refetch (the identity server may have rotated its
    keys), but at most once per `min_refetch_interval` seconds so that a stream of
    made-up kids cannot turn this server into a request pump against Keycloak."""

    def __init__(
        self,
        jwks_url: str,
        issuer: str,
        *,
        client_id: str = "zelbra-desktop",
        min_refetch_interval: float = 10.0,
        fetch_timeout: float = 10.0,
        leeway: float = 0.0,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.jwks_url = jwks_url
        self.issuer = issuer
        self.client_id = client_id
        self._min_refetch = min_refetch_interval
        self._fetch_timeout = fetch_timeout
        self._leeway = leeway
        self._clock = clock
        self._keys: dict[str, Any] = {}
        self._last_fetch: float | None = None
        self._lock = asyncio.Lock()
        self._session: aiohttp.ClientSession | None = None
        self.fetch_count = 0

    async def close(self) -> None:
        if self._session is not None:
            await self._session.close()
            self._session = None

    async def _fetch(self) -> None:
        if self._session is None:
            self._session = aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=self._fetch_timeout))
        self._last_fetch = self._clock()
        self.fetch_count += 1
        try:
            async with self._session.get(self.jwks_url) as resp:
                if resp.status != 200:
                    raise IdentityUnavailable(f"JWKS answered {resp.status}")
                data = await resp.json(content_type=None)
        except (aiohttp.ClientError, asyncio.TimeoutError, ValueError) as e:
            raise IdentityUnavailable(f"JWKS fetch failed: {type(e).__name__}") from None
        keys: dict[str, Any] = {}
        for entry in data.get("keys", []) if isinstance(data, dict) else []:
            if not isinstance(entry, dict) or entry.get("kty") != "RSA":
                continue
            if entry.get("use") not in (None, "sig") or entry.get("alg") not in (None, "RS256"):
                continue  # Keycloak also publishes an encryption key
            kid = entry.get("kid")
            if not isinstance(kid, str):
                continue
            try:
                keys[kid] = jwt.PyJWK(entry, algorithm="RS256").key
            except jwt.PyJWKError:
                log.warning("JWKS: skipping unusable key kid=%s", kid)
        self._keys = keys
        log.info("JWKS fetched: %d signing key(s)", len(keys))

    async def _key(self, kid: str) -> Any:
        key = self._keys.get(kid)
        if key is not None:
            return key
        async with self._lock:
            key = self._keys.get(kid)
            if key is not None:
                return key
            recent = self._last_fetch is not None and self._clock() - self._last_fetch < self._min_refetch
            if not recent:
                await self._fetch()
            return self._keys.get(kid)

    async def verify(self, token: str | None) -> Principal:
        if not token:
            raise TokenRejected("missing bearer token")
        try:
            header = jwt.get_unverified_header(token)
        except jwt.InvalidTokenError:
            raise TokenRejected("malformed token") from None
        if header.get("alg") not in ALLOWED_ALGS:
            raise TokenRejected("token algorithm not accepted")
        kid = header.get("kid")
        if not isinstance(kid, str) or not kid:
            raise TokenRejected("token has no key id")
        key = await self._key(kid)
        if key is None:
            raise TokenRejected("token signed with an unknown key")
        try:
            claims = jwt.decode(
                token,
                key,
                algorithms=list(ALLOWED_ALGS),
                issuer=self.issuer,
                leeway=self._leeway,
                options={"require": ["exp", "iss", "sub"], "verify_aud": False},
            )
        except jwt.ExpiredSignatureError:
            raise TokenRejected("token expired") from None
        except jwt.InvalidIssuerError:
            raise TokenRejected("token from another issuer") from None
        except jwt.InvalidSignatureError:
            raise TokenRejected("token signature invalid") from None
        except jwt.InvalidTokenError as e:
            raise TokenRejected(f"token invalid ({type(e).__name__})") from None
        # Another client's token from the same realm must not pass for the app's: the
        # token names the app as its authorised party or among its audiences.
        audience = claims.get("aud")
        audiences = audience if isinstance(audience, list) else [audience]
        if claims.get("azp") != self.client_id and self.client_id not in audiences:
            raise TokenRejected("token issued to another client")
        sub = claims.get("sub")
        if not isinstance(sub, str) or not sub:
            raise TokenRejected("token has no subject")
        username = claims.get("preferred_username")
        username = username if isinstance(username, str) and username else sub
        name = claims.get("name")
        name = name if isinstance(name, str) and name else username
        return Principal(sub=sub, preferred_username=username, name=name)


def bearer_token(authorization: str | None) -> str | None:
    if not authorization:
        return None
    scheme, _, value = authorization.partition(" ")
    if scheme.lower() != "bearer":
        return None
    value = value.strip()
    return value or None
