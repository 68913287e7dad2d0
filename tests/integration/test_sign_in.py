"""Sign-in through the real window: the page's button, the system browser (headless
Chromium behind a stand-in xdg-open), Keycloak, the Secret Service, and a restart at the
next login (as the autostart entry the sign-in wrote says) that signs in silently
without a window. Needs KEYCLOAK_URL (the test command starts Keycloak)."""

import json
import os
import re
import secrets
import signal
import subprocess
import time
from pathlib import Path

import pytest
from conftest import APP, control, fake_browser, sign_in_button, terminate

ROOT = Path(__file__).resolve().parents[2]
KEYCLOAK_URL = os.environ.get("KEYCLOAK_URL", "")

pytestmark = pytest.mark.skipif(not KEYCLOAK_URL, reason="KEYCLOAK_URL not set: run through scripts/test.sh")


def refresh_token_stored(env: dict) -> str:
    return subprocess.run(
        ["secret-tool", "lookup", "service", "app.zelbra.desktop", "account", "refresh_token:ola"],
        env=env, capture_output=True, text=True,
    ).stdout


def test_sign_in_from_the_window_then_restart_silently(app, session_bus, dev_backend, tmp_path):
    env = {**session_bus, **fake_browser(app, tmp_path), "VITE_KEYCLOAK_URL": KEYCLOAK_URL,
           "VITE_BACKEND_URL": dev_backend}
    first = app.start(env=env)
    app.wait_for_log("command command=get_current_user window=main")
    app.screenshot("signed-out.png")

    sign_in_button(env)
    log = app.wait_for_log("PKCE flow complete", timeout=120)
    assert "PKCE flow complete user=ola" in log
    # The bring-up: the computer is paired and the push channel connects.
    log = app.wait_for_log("coordinator connected", timeout=60)
    assert "pairing device" in log
    devices = control(dev_backend, "GET", "/control/devices")
    assert "ola" in json.dumps(devices), devices
    app.screenshot("signed-in.png")

    token = refresh_token_stored(env)
    assert token, "no refresh token in the Secret Service"
    assert (app.home / ".config" / "zelbra-desktop" / "last_user").read_text() == "ola"
    for path in app.home.rglob("*"):
        if path.is_file() and "keyrings" not in path.parts:
            assert token.encode() not in path.read_bytes(), f"refresh token written to {path}"

    # Signed in, the app starts at the next login, to the background.
    entry = (app.home / ".config" / "autostart" / "zelbra-desktop.desktop").read_text()
    exec_line = next(line for line in entry.splitlines() if line.startswith("Exec="))
    assert exec_line == f'Exec="{APP.resolve()}" --autostart', exec_line

    # The next login: the stored session is restored without asking anything, and
    # without a window.
    terminate(first)
    app.start("--autostart", env=env)
    log = app.wait_for_log("current user known user=ola", timeout=60)
    assert "started at login — restoring the session without a window" in log
    assert log.count("PKCE flow complete") == 1
    # Restored silently, the same pairing is reused (no second registration).
    deadline = time.monotonic() + 60
    while app.log_text().count("coordinator connected") < 2:
        assert time.monotonic() < deadline, "the restored session did not reconnect the push channel"
        time.sleep(0.2)
    assert app.log_text().count("pairing device") == 1
    assert not app.windows_named("zelbra"), "a start at login opened a window"
    second_run = app.log_text()[app.log_text().rfind("zelbra-desktop starting"):]
    assert "window=main" not in second_run, "a page asked for something without a window"
    # Tokens appear at most as their first 8 characters (the push channel's logged URL).
    assert token not in log and not re.search(r"eyJ[\w-]{6,}", log)
