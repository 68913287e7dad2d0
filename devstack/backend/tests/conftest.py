"""Fixtures: RSA keys, a tiny JWKS server on loopback, token minting and the back end."""
from __future__ import annotations

import base64
import sys
import time
from pathlib import Path
from typing import Any

import jwt
import pytest
from aiohttp import web
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from devbackend.app import Settings, create_app  # noqa: E402

from backend_helpers import OLA, REALM, SECRET  # noqa: E402



def _b64(n: int) -> str:
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


class Key:
    def __init__(self, kid: str) -> None:
        self.kid = kid
        self.private = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.pem = self.private.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
        self.public_pem = self.private.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
        )

    def jwk(self) -> dict[str, Any]:
        pub = self.private.public_key().public_numbers()
        return {"kid": self.kid, "kty": "RSA", "alg": "RS256", "use": "sig", "n": _b64(pub.n), "e": _b64(pub.e)}


@pytest.fixture(scope="session")
def keys() -> dict[str, Key]:
    # 2048-bit generation is slow-ish: once per test session.
    return {"main": Key("k-main"), "other": Key("k-other"), "rotated": Key("k-rotated")}


class Jwks:
    """The identity server's key endpoint, with the keys a test chooses."""

    def __init__(self, published: list[Key]) -> None:
        self.published = published
        self.fetches = 0
        self.fail = False
        self.base_url = ""

    @property
    def issuer(self) -> str:
        return f"{self.base_url}/realms/{REALM}"

    async def certs(self, request: web.Request) -> web.Response:
        self.fetches += 1
        if self.fail:
            return web.Response(status=500)
        # Keycloak also lists an encryption key; the verifier must skip it.
        enc = dict(self.published[0].jwk(), kid="k-enc", use="enc", alg="RSA-OAEP") if self.published else None
        keys = [k.jwk() for k in self.published] + ([enc] if enc else [])
        return web.json_response({"keys": keys})


@pytest.fixture
async def jwks(aiohttp_server, keys) -> Jwks:
    state = Jwks([keys["main"]])
    app = web.Application()
    app.router.add_get(f"/realms/{REALM}/protocol/openid-connect/certs", state.certs)
    server = await aiohttp_server(app)
    state.base_url = str(server.make_url("")).rstrip("/")
    return state


@pytest.fixture
def mint(jwks, keys):
    def make(
        sub: str = OLA,
        username: str = "ola",
        *,
        key: str = "main",
        kid: str | None = None,
        exp_in: float = 300,
        iss: str | None = None,
        alg: str = "RS256",
        drop: tuple[str, ...] = (),
        azp: str = "zelbra-desktop",
        aud: str | list[str] = "account",
    ) -> str:
        k = keys[key]
        now = int(time.time())
        claims = {
            "sub": sub,
            "preferred_username": username,
            "name": "Ola Nowak" if username == "ola" else username,
            "iss": iss if iss is not None else jwks.issuer,
            "iat": now,
            "exp": int(now + exp_in),
            "typ": "Bearer",
            # As Keycloak issues them for the desktop client.
            "azp": azp,
            "aud": aud,
        }
        for c in drop:
            claims.pop(c, None)
        return jwt.encode(claims, k.pem, algorithm=alg, headers={"kid": kid if kid is not None else k.kid})

    return make


@pytest.fixture
def settings(jwks) -> Settings:
    return Settings(keycloak_url=jwks.base_url, control_secret=SECRET, jwks_min_refetch_s=0)


@pytest.fixture
async def client(aiohttp_client, settings):
    return await aiohttp_client(create_app(settings))


