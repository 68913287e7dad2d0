"""Memory and start-up figures of the real app, idle and signed in, on a virtual display:
- proportional (PSS) and resident (RSS) memory of every process of the app's tree (the
  app, WebKit's network process and its web processes), from /proc/PID/smaps_rollup;
- from the start to the main window shown, and to the main page's script running (its
  first bridge command);
- the tree's CPU while idle, over ZELBRA_IDLE_SECONDS (60 by default);
- the tree's memory again once the student has closed the main window (idle in the tray).
A benchmark, not a test: it prints figures for docs/performance.md. scripts/measure.sh
starts Keycloak and runs it; by hand, with KEYCLOAK_URL of a running development Keycloak:
    .venv/bin/python -m pytest -q -s -p no:cacheprovider bench/memory_bench.py
"""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "integration"))
from conftest import (app, close_like_window_manager, cpu_seconds, dev_backend, display,  # noqa: E402,F401
                      fake_browser, memory_kb, process_name, process_tree, session_bus, sign_in_button)

IDLE_SECONDS = float(os.environ.get("ZELBRA_IDLE_SECONDS", "60"))
SETTLE_SECONDS = float(os.environ.get("ZELBRA_SETTLE_SECONDS", "20"))
# A folder to keep each process's /proc/PID/smaps in, to see where the memory is.
SMAPS_DIR = os.environ.get("ZELBRA_SMAPS_DIR")


def report_memory(state: str, pids: list[int]) -> None:
    total = {"Pss": 0, "Rss": 0, "Uss": 0}
    for pid in pids:
        figures = memory_kb(pid)
        if SMAPS_DIR:
            folder = Path(SMAPS_DIR) / state.replace(" ", "-")
            folder.mkdir(parents=True, exist_ok=True)
            (folder / f"{process_name(pid)}.smaps").write_text(Path(f"/proc/{pid}/smaps").read_text())
        total = {key: total[key] + figures[key] for key in total}
        print(f"BENCH memory ({state}) {process_name(pid)} pid={pid}: pss={figures['Pss'] / 1024:.1f} MB "
              f"uss={figures['Uss'] / 1024:.1f} MB rss={figures['Rss'] / 1024:.1f} MB")
    print(f"BENCH memory ({state}) tree of {len(pids)} processes: pss={total['Pss'] / 1024:.1f} MB "
          f"uss={total['Uss'] / 1024:.1f} MB rss={total['Rss'] / 1024:.1f} MB")


def app_processes(app) -> list[int]:
    """The app and what it started; not dbus-run-session, the bus or the keyring."""
    apps = app.processes_named("zelbra-desktop")
    assert apps, "zelbra-desktop is not running"
    return process_tree(apps[0])


def main_windows_shown(env: dict) -> list[str]:
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^zelbra$"],
                           env=env, capture_output=True, text=True)
    return found.stdout.split()


def test_memory_and_start_up(app, session_bus, dev_backend, tmp_path):  # noqa: F811
    if "KEYCLOAK_URL" not in os.environ:
        pytest.skip("KEYCLOAK_URL not set")
    env = {**session_bus, **fake_browser(app, tmp_path), "VITE_KEYCLOAK_URL": os.environ["KEYCLOAK_URL"],
           "VITE_BACKEND_URL": dev_backend}
    # Switches of WebKit, JavaScriptCore, GDK and the GL stack pass through, to try them here.
    env.update({key: value for key, value in os.environ.items()
                if key.startswith(("WEBKIT_", "JSC_", "GDK_", "__EGL_", "LIBGL_", "GALLIUM_", "MESA_"))})
    started = time.monotonic()
    app.start(env=env)
    shown_after = page_after = None
    deadline = started + 60
    while (shown_after is None or page_after is None) and time.monotonic() < deadline:
        now = time.monotonic()
        if shown_after is None and main_windows_shown(env):
            shown_after = now - started
        if page_after is None and "command command=get_current_user window=main" in app.log_text():
            page_after = now - started
        time.sleep(0.01)
    assert shown_after is not None and page_after is not None, "the main window or its page never came"

    sign_in_button(env)
    app.wait_for_log("coordinator connected", timeout=120)
    time.sleep(SETTLE_SECONDS)

    pids = app_processes(app)
    print()
    report_memory("main window open", pids)
    print(f"BENCH start-up: window shown after {shown_after:.2f} s, page script after {page_after:.2f} s")

    before = sum(cpu_seconds(pid) for pid in pids)
    time.sleep(IDLE_SECONDS)
    after = sum(cpu_seconds(pid) for pid in app_processes(app) if pid in pids)
    print(f"BENCH idle CPU over {IDLE_SECONDS:.0f} s: {after - before:.2f} s "
          f"({100 * (after - before) / IDLE_SECONDS:.2f} % of one core)")

    # Idle in the tray: the student closed the main window.
    close_like_window_manager(env["DISPLAY"], main_windows_shown(env)[0])
    deadline = time.monotonic() + 30
    while app.processes_named("WebKitWebProcess"):
        assert time.monotonic() < deadline, "the web process outlived the main window"
        time.sleep(0.2)
    time.sleep(SETTLE_SECONDS)
    report_memory("main window closed", app_processes(app))
