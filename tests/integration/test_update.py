"""Self-update of the real app: installed in the updater's layout, signed in through
Keycloak, it finds a signed release of the next version on the development back end,
installs it when the user clicks the update bar, and comes back as that version.
Needs KEYCLOAK_URL (the test command starts Keycloak)."""

import base64
import os
import subprocess
import time
from pathlib import Path

import pytest
from conftest import APP, fake_browser, sign_in_button

ROOT = Path(__file__).resolve().parents[2]
KEYCLOAK_URL = os.environ.get("KEYCLOAK_URL", "")

pytestmark = pytest.mark.skipif(not KEYCLOAK_URL, reason="KEYCLOAK_URL not set: run through scripts/test.sh")


def build_versions() -> dict:
    """ZELBRA_VERSION and ZELBRA_NEXT_VERSION, written by the build next to the app."""
    lines = (APP.parent / "versions.env").read_text().splitlines()
    return dict(line.split("=", 1) for line in lines if "=" in line)


# "Zaktualizuj" in the update bar under the top bar of the 460-pixel-wide main window.
INSTALL_BUTTON = (330, 80)
# The "i" at the right end of the top bar opens the settings view.
ABOUT_ICON = (428, 26)


def click(env: dict, x: int, y: int) -> None:
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], env=env, check=True)


def test_update_is_found_installed_and_the_app_restarts_as_the_new_version(app, session_bus, dev_backend, tmp_path):
    versions = build_versions()
    current, following = versions["ZELBRA_VERSION"], versions["ZELBRA_NEXT_VERSION"]
    root = tmp_path / "install"
    program = Path(subprocess.run(
        [str(ROOT / "devstack/updates/install-layout.sh"), "--binary", str(APP), "--version", current,
         "--root", str(root)],
        capture_output=True, text=True, check=True,
    ).stdout.strip())
    subprocess.run(
        [str(ROOT / "devstack/updates/make-release.sh"), "--binary", str(APP.parent / "zelbra-desktop-next"),
         "--version", following, "--key-dir", str(tmp_path / "update-key"), "--out", str(tmp_path / "updates"),
         "--base-url", f"{dev_backend}/updates"],
        check=True,
    )
    public_key = base64.b64encode((tmp_path / "update-key" / "minisign.pub").read_bytes()).decode()
    env = {**session_bus, **fake_browser(app, tmp_path), "VITE_KEYCLOAK_URL": KEYCLOAK_URL,
           "VITE_BACKEND_URL": dev_backend, "ZELBRA_UPDATE_MANIFEST_URL": f"{dev_backend}/updates/latest.json",
           "ZELBRA_UPDATE_PUBLIC_KEY": public_key}

    app.start(env=env, program=program)
    app.wait_for_log(f"zelbra-desktop starting v{current}")
    # The check at start finds the release and tells the window.
    app.wait_for_log(f"aktualizacja: dostepna nowa wersja - zglaszam do okna current={current} available={following}", timeout=60)
    app.wait_for_log("command command=get_current_user window=main")
    sign_in_button(env)
    app.wait_for_log("PKCE flow complete user=ola", timeout=120)
    # The home view reads the lessons, the live lessons and the course from the back end.
    wait_until(lambda: app.log_text().count("command command=api_get window=main") >= 3, "the home view's reads")
    app.screenshot("home-with-lessons-and-update.png")

    click(env, *INSTALL_BUTTON)
    app.wait_for_log("aktualizacja: zainstalowana, restartuje", timeout=120)
    log = app.wait_for_log(f"zelbra-desktop starting v{following}", timeout=60)
    assert "aktualizacja: instalacja nieudana" not in log
    assert os.readlink(root / "current") == f"versions/{following}"
    # Remembered, so no release up to it is ever offered again.
    assert (root / "highest-version").read_text() == f"{following}\n"
    # The previous version stays next to the new one.
    assert (root / "versions" / current / "bin" / "zelbra-desktop").is_file()
    # The new version restores the session silently and is not offered itself again.
    after_restart = lambda: app.log_text().split(f"zelbra-desktop starting v{following}", 1)[1]
    wait_until(lambda: "current user known user=ola" in after_restart(), "the new version's silent sign-in")
    app.screenshot("after-update.png")
    assert "dostepna nowa wersja" not in after_restart()

    # The settings view reads the release notes from the same manifest, from the page.
    manifest_reads = lambda: (tmp_path / "backend.log").read_text().count('"GET /updates/latest.json"')
    before = manifest_reads()
    click(env, *ABOUT_ICON)
    wait_until(lambda: manifest_reads() > before, "the settings view's manifest read")
    app.screenshot("settings-after-update.png")


def wait_until(condition, what: str, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.2)
