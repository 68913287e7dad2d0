"""Bearer tokens are judged by signature, expiry and issuer against the realm's JWKS."""
from __future__ import annotations

import base64
import json

import jwt
import pytest

from devbackend.auth import IdentityUnavailable, JwksVerifier, TokenRejected, realm_urls

from backend_helpers import REALM, bearer


def verifier_for(jwks, **kw) -> JwksVerifier:
    issuer, url = realm_urls(jwks.base_url, REALM)
    kw.setdefault("min_refetch_interval", 0)
    return JwksVerifier(url, issuer, **kw)


def unsigned(claims: dict, header: dict) -> str:
    enc = lambda d: base64.urlsafe_b64encode(json.dumps(d).encode()).rstrip(b"=").decode()  # noqa: E731
    return f"{enc(header)}.{enc(claims)}."


async def test_valid_token_gives_the_subject_and_display_names(jwks, mint):
    v = verifier_for(jwks)
    p = await v.verify(mint())
    assert (p.sub, p.preferred_username, p.name) == ("0b9d2c5e-0a1a-4000-8000-000000000001", "ola", "Ola Nowak")
    await v.close()


@pytest.mark.parametrize("claims", [{"azp": "zelbra-desktop"}, {"azp": "other", "aud": ["account", "zelbra-desktop"]},
                                    {"azp": "other", "aud": "zelbra-desktop"}])
async def test_tokens_issued_to_the_app_pass_by_party_or_audience(jwks, mint, claims):
    v = verifier_for(jwks)
    assert (await v.verify(mint(**claims))).preferred_username == "ola"
    await v.close()


@pytest.mark.parametrize(
    "case, expected",
    [
        ("expired", "token expired"),
        ("wrong_key_same_kid", "token signature invalid"),
        ("unknown_kid", "token signed with an unknown key"),
        ("wrong_issuer", "token from another issuer"),
        ("no_sub", "token invalid"),
        ("no_exp", "token invalid"),
        ("alg_none", "token algorithm not accepted"),
        ("hs256_with_public_key", "token algorithm not accepted"),
        ("another_client", "token issued to another client"),
        ("another_client_no_audience", "token issued to another client"),
        ("no_kid", "token has no key id"),
        ("garbage", "malformed token"),
        ("empty", "missing bearer token"),
    ],
)
async def test_bad_tokens_are_rejected_without_quoting_them(jwks, mint, keys, case, expected):
    iss = jwks.issuer
    token = {
        "expired": lambda: mint(exp_in=-30),
        "wrong_key_same_kid": lambda: mint(key="other", kid="k-main"),
        "unknown_kid": lambda: mint(key="other"),
        "wrong_issuer": lambda: mint(iss="http://127.0.0.1:1/realms/other"),
        "no_sub": lambda: mint(drop=("sub",)),
        "no_exp": lambda: mint(drop=("exp",)),
        "another_client": lambda: mint(azp="teacher-panel", aud=["account", "teacher-panel"]),
        "another_client_no_audience": lambda: mint(drop=("azp", "aud")),
        "alg_none": lambda: unsigned({"sub": "x", "iss": iss, "exp": 9999999999}, {"alg": "none", "kid": "k-main"}),
        # Key confusion: an HMAC token must not pass whatever its secret was.
        "hs256_with_public_key": lambda: jwt.encode(
            {"sub": "x", "iss": iss, "exp": 9999999999}, "an-hmac-secret-that-is-long-enough-for-sha256", algorithm="HS256", headers={"kid": "k-main"}
        ),
        "no_kid": lambda: jwt.encode({"sub": "x", "iss": iss, "exp": 9999999999}, keys["main"].pem, algorithm="RS256"),
        "garbage": lambda: "not.a.jwt",
        "empty": lambda: "",
    }[case]()
    v = verifier_for(jwks)
    with pytest.raises(TokenRejected) as err:
        await v.verify(token)
    assert str(err.value).startswith(expected)
    if token:
        assert token not in str(err.value)
    await v.close()


async def test_keys_are_cached_and_refetched_for_an_unknown_kid(jwks, mint, keys):
    v = verifier_for(jwks)
    await v.verify(mint())
    await v.verify(mint())
    assert jwks.fetches == 1
    jwks.published = [keys["main"], keys["rotated"]]  # the identity server rotates
    p = await v.verify(mint(key="rotated"))
    assert p.preferred_username == "ola"
    assert jwks.fetches == 2
    await v.close()


async def test_unknown_kids_refetch_at_most_once_per_interval(jwks, mint, keys):
    now = [1000.0]
    v = verifier_for(jwks, min_refetch_interval=60, clock=lambda: now[0])
    await v.verify(mint())
    jwks.published = [keys["main"], keys["rotated"]]
    now[0] += 5
    for _ in range(3):
        with pytest.raises(TokenRejected):
            await v.verify(mint(key="rotated"))
    assert jwks.fetches == 1
    now[0] += 60
    await v.verify(mint(key="rotated"))
    assert jwks.fetches == 2
    await v.close()


async def test_unreachable_key_endpoint_is_not_a_token_verdict(jwks, mint):
    jwks.fail = True
    v = verifier_for(jwks)
    with pytest.raises(IdentityUnavailable):
        await v.verify(mint())
    await v.close()


@pytest.mark.parametrize(
    "headers",
    [
        {},
        {"Authorization": "Basic b2xhOm9sYS1oYXNsbw=="},
        {"Authorization": "Bearer "},
        {"Authorization": "Bearer not.a.jwt"},
    ],
)
async def test_rest_calls_without_a_valid_token_get_401(client, headers):
    resp = await client.get("/api/live-sessions", headers=headers)
    assert resp.status == 401
    assert resp.headers["WWW-Authenticate"].startswith("Bearer")
    assert "error" in await resp.json()


async def test_expired_token_gets_401_and_identity_outage_503(client, jwks, mint):
    resp = await client.get("/api/live-sessions", headers=bearer(mint(exp_in=-5)))
    assert resp.status == 401
    assert (await resp.json())["error"] == "token expired"
    # Known keys stay usable; a new kid needs the endpoint, which is down.
    jwks.fail = True
    resp = await client.get("/api/live-sessions", headers=bearer(mint()))
    assert resp.status == 200
    resp = await client.get("/api/live-sessions", headers=bearer(mint(key="rotated")))
    assert resp.status == 503
