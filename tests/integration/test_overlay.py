"""The bar shown while a teacher controls the student's computer, in the real app: the
student allows control in the consent window while the app is in a lesson's real LiveKit
room, the bar appears across the top and names the teacher every time, its STOP ends
control, and a bar closed by a window manager's close request or destroyed by another
client ends control too, the app going on. Needs KEYCLOAK_URL and root
(for the room's network namespace)."""

import subprocess
import time

import pytest

from conftest import ARTIFACTS, close_like_window_manager, control, start_backend, start_signed_in
from livekit_stack import API_KEY, API_SECRET, livekit_server  # noqa: F401
from test_consent import allow_control, calls, wait_until

SCREEN_WIDTH = 1280  # the display fixture's screen
BAR_HEIGHT = 48
# Long enough that the label's text reaches far further right with it than with the
# placeholder "…", whatever the font: about 300 px more at 13 px.
TEACHER_NAME = "Aleksandra Małgorzata Wiśniewska-Kowalczyk"


@pytest.fixture
def livekit_backend(tmp_path, livekit_server):  # noqa: F811
    yield from start_backend(tmp_path, "--livekit-url", livekit_server.url,
                             env={"LIVEKIT_API_KEY": API_KEY, "LIVEKIT_API_SECRET": API_SECRET})


def bar_ids(env: dict) -> list[str]:
    # Found by its place and size: across the top of the screen, 48 px tall.
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    return [line.split()[0] for line in tree.splitlines() if f" {SCREEN_WIDTH}x{BAR_HEIGHT}+0+0 " in line]


def label_right_edge(env: dict, name: str) -> int:
    """Where the bar's white text ends, in pixels from the bar's left: the label's text
    between the pulsing dot and the STOP button (both white too, both left out)."""
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    shot = ARTIFACTS / name
    subprocess.run(["import", "-window", "root", "-crop", f"{SCREEN_WIDTH}x{BAR_HEIGHT}+0+0", str(shot)],
                   env=env, check=True)
    left, right = 34, SCREEN_WIDTH - 100
    box = subprocess.run(
        ["convert", str(shot), "-crop", f"{right - left}x{BAR_HEIGHT - 8}+{left}+4", "+repage",
         "-fuzz", "25%", "-fill", "black", "+opaque", "white", "-trim", "-format", "%w %X", "info:"],
        capture_output=True, text=True, check=True).stdout.split()
    width, offset = int(box[0]), int(box[1].lstrip("+"))
    return left + offset + width


def test_the_bar_names_the_teacher_and_cannot_be_closed_away(app, session_bus, livekit_backend,
                                                              livekit_server, tmp_path):  # noqa: F811
    env = start_signed_in(app, session_bus, livekit_backend, tmp_path)
    lesson = control(livekit_backend, "POST", "/control/sessions", {"username": "ola", "lessonName": "Ułamki"})
    session = lesson["sessionId"]
    app.wait_for_log("LiveKit room connected", timeout=60)

    def grant() -> str:
        allow_control(app, env, livekit_backend, session, "nauczyciel", TEACHER_NAME)
        wait_until(lambda: bar_ids(env), "the bar did not open")
        return bar_ids(env)[0]

    def revoked(count: int) -> None:
        calls(livekit_backend, "revoke", count)
        wait_until(lambda: not bar_ids(env), "the bar stayed open")

    # Five grants in a row: the bar names the teacher every time, and its STOP ends control.
    for round_ in range(1, 6):
        grant()
        time.sleep(1.5)  # let the page draw what it got
        edge = label_right_edge(env, f"overlay-bar-{round_}.png")
        assert edge > 560, f"round {round_}: the bar's label ends at x={edge}: the teacher's name is missing"
        subprocess.run(["xdotool", "mousemove", "--sync", str(SCREEN_WIDTH - 40), str(BAR_HEIGHT // 2),
                        "click", "1"], env=env, check=True)
        revoked(round_)
        assert app.log_text().count("control session revoked reason=controllee_clicked_stop") == round_

    # Closed the way a window manager closes it (what the controller's Alt+F4 asks for):
    # control ends with it, and the app goes on.
    bar = grant()
    close_like_window_manager(app.display, bar)
    revoked(6)
    app.wait_for_log("control session revoked reason=overlay_closed")
    assert all(proc.poll() is None for proc in app.procs)

    # Destroyed by another client (xdotool windowclose, as xkill without the kill): the
    # requests GTK still had on their way for the bar fail, and the app must not end over
    # them. Three times: each is a race with what the toolkit was doing at that moment.
    for round_ in range(7, 10):
        bar = grant()
        time.sleep(1)
        subprocess.run(["xdotool", "windowclose", bar], env=env, check=True)
        revoked(round_)
        wait_until(lambda: app.log_text().count("control session revoked reason=overlay_closed") == round_ - 5,
                   f"round {round_}: control did not end as the bar closing")
        time.sleep(1)
        assert all(proc.poll() is None for proc in app.procs), f"round {round_}: the app ended"
