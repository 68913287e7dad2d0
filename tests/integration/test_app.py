"""The real application under Xvfb: start-up, the page bridge and single instance."""

import json
import re
import subprocess
import time

import pytest
from conftest import APP, close_like_window_manager, is_viewable, terminate

# The main window asks for the signed-in user as soon as it starts.
READY = "command command=get_current_user window=main"


def test_starts_opens_main_window_and_page_reaches_native_side(app):
    proc = app.start()
    log = app.wait_for_log(READY)

    assert "zelbra-desktop starting v0.1.18" in log
    windows = app.windows_named("zelbra")
    assert windows, "no window titled zelbra"
    assert re.search(r"\b460x640\+", windows[0]), windows[0]
    shot = app.screenshot("main-window.png")
    assert shot.stat().st_size > 5000, "the window stayed blank"
    # The page answered: no refused command, no failure.
    assert "command refused" not in log
    assert proc.poll() is None


def test_log_path_announced_and_file_has_no_colour_codes(app):
    proc = app.start()
    app.wait_for_log(READY)
    terminate(proc)
    output = proc.stdout.read()
    assert f"zelbra-desktop logs → {app.log_file}" in output
    assert "\x1b[" not in app.log_text()
    # Only its owner may read the log.
    assert app.log_file.stat().st_mode & 0o777 == 0o600
    assert app.log_file.parent.stat().st_mode & 0o777 == 0o700


@pytest.mark.parametrize("with_bus", [True, False], ids=["session-bus", "no-session-bus"])
def test_second_launch_hands_over_and_exits(app, tmp_path, with_bus):
    first = app.start(with_bus=with_bus)
    app.wait_for_log(READY)

    second = app.start("zelbra://lesson/42", with_bus=with_bus, cwd=tmp_path)
    output, _ = second.communicate(timeout=20)
    assert second.returncode == 0, output

    log = app.wait_for_log("single-instance: druga instancja odrzucona")
    line = next(l for l in log.splitlines() if "single-instance: druga instancja odrzucona" in l)
    argv = json.loads(re.search(r"argv=(\[.*?\])(?: |$)", line).group(1))
    assert argv[1:] == ["zelbra://lesson/42"]
    assert f"cwd={tmp_path}" in line
    # Still one main window, still one running copy with one set of services.
    assert len(app.windows_named("zelbra")) == 1
    # The second copy never wrote into the running copy's log.
    assert log.count("zelbra-desktop starting v0.1.18") == 1
    assert "zelbra-desktop logs →" not in output
    assert log.count(READY) == 1
    assert first.poll() is None


def test_closing_the_main_window_frees_its_page_and_a_second_launch_opens_it_again(app, tmp_path):
    first = app.start()
    app.wait_for_log(READY)
    env = app.env()
    window = app.windows_named("zelbra")[0].split()[0]
    assert is_viewable(env, window)
    assert len(app.processes_named("WebKitWebProcess")) == 1

    close_like_window_manager(app.display, window)
    deadline = time.monotonic() + 20
    while is_viewable(env, window) or app.processes_named("WebKitWebProcess"):
        assert time.monotonic() < deadline, "the main window or its web process did not go away"
        time.sleep(0.2)
    time.sleep(2)  # an app that quits on its last window would be gone by now
    assert first.poll() is None, first.stdout.read()
    assert "zelbra-desktop exiting" not in app.log_text()

    second = app.start(cwd=tmp_path)
    output, _ = second.communicate(timeout=20)
    assert second.returncode == 0, output
    deadline = time.monotonic() + 20
    while not [w for w in app.windows_named("zelbra") if is_viewable(env, w.split()[0])]:
        assert time.monotonic() < deadline, "a second launch did not bring the main window back"
        time.sleep(0.2)
    # One window, with its page loaded afresh.
    assert len(app.windows_named("zelbra")) == 1
    app.wait_for_log(READY)
    deadline = time.monotonic() + 20
    while app.log_text().count(READY) < 2:
        assert time.monotonic() < deadline, "the main page did not load again"
        time.sleep(0.2)
    assert first.poll() is None


def test_without_display_exits_with_status_101(app):
    env = app.env()
    env.pop("DISPLAY")
    result = subprocess.run([str(APP)], env=env, capture_output=True, text=True, timeout=30)
    assert result.returncode == 101
    assert "cannot open the display" in result.stderr
