"""A teacher's control request through the development back end reaches the real app:
the consent window opens over the desktop, the student's answers from the page reach the
back end, and a revoke from the back end closes it. Needs KEYCLOAK_URL."""

import subprocess
import time

from conftest import close_like_window_manager, control, is_viewable, start_signed_in



def calls(backend: str, kind: str, count: int, after: int = 0) -> list:
    answer = control(backend, "GET", f"/control/calls/wait?after={after}&count={count}&kind={kind}&timeout=60")
    assert not answer["timedOut"], f"expected {count} {kind} call(s), got {answer['calls']}"
    return answer["calls"]


def wait_until(predicate, what: str, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.2)


def consent_window_ids(env: dict) -> list[str]:
    # Found by its fixed size: its Polish title's legacy WM_NAME is compound text, which the
    # X tools here do not decode.
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    return [line.split()[0] for line in tree.splitlines() if " 420x250+" in line]


def click_in_consent_window(env: dict, x: int, y: int) -> None:
    """Clicks at (x, y) of the consent window's page (no window manager: no frame)."""
    window = consent_window_ids(env)[0]
    geometry = dict(line.split("=") for line in subprocess.run(
        ["xdotool", "getwindowgeometry", "--shell", window], env=env, capture_output=True, text=True,
        check=True).stdout.split())
    subprocess.run(["xdotool", "mousemove", "--sync", str(int(geometry["X"]) + x), str(int(geometry["Y"]) + y),
                    "click", "1"], env=env, check=True)


ALLOW = (306, 198)
DENY = (113, 198)


def ask_for_control(app, env: dict, send) -> None:
    """Sends a control request with `send()` and waits until the consent window shows it.
    A window still open (left open by a revoke, or opened ahead) takes the request as an
    event; a new one loads its page first."""
    page_loads = lambda: app.log_text().count("command command=get_pending_consent window=consent")
    already_open = bool(consent_window_ids(env))
    loaded = page_loads()
    send()
    wait_until(lambda: consent_window_ids(env), "the consent window did not open")
    # A click before the page has asked for the request would land on an empty window
    # (a busy machine loads it slowly).
    if already_open:
        time.sleep(1.5)  # the event carries no trace in the log: give it time to arrive
    else:
        wait_until(lambda: page_loads() > loaded, "the consent page did not load")
    time.sleep(0.5)  # let it draw the request


def test_control_requests_answered_in_the_consent_window(app, session_bus, dev_backend, tmp_path):
    env = start_signed_in(app, session_bus, dev_backend, tmp_path)

    # The student closes the main window: the app goes on in the background, its push
    # channel open, and every request below still reaches it.
    main_window = app.windows_named("zelbra")[0].split()[0]
    close_like_window_manager(env["DISPLAY"], main_window)
    wait_until(lambda: not is_viewable(env, main_window), "the main window did not go away")
    time.sleep(2)
    assert all(proc.poll() is None for proc in app.procs)
    devices = control(dev_backend, "GET", "/control/devices")
    assert [d["openSockets"] for d in devices] == [1], devices

    lesson = control(dev_backend, "POST", "/control/sessions", {
        "username": "ola", "lessonName": "Równania liniowe", "roomName": "lekcja-consent",
        "livekitUrl": "ws://127.0.0.1:9", "livekitToken": "room-token-consent", "livekitExp": 4102444800,
        "participantIdentity": "ola-desktop"})
    session = lesson["sessionId"]

    def request_control(timeout_sec: int = 60) -> None:
        ask_for_control(app, env, lambda: control(
            dev_backend, "POST", f"/control/sessions/{session}/control-requests",
            {"controllerName": "Anna Kowalska", "timeoutSec": timeout_sec}))

    def consent_window_closed() -> None:
        wait_until(lambda: not consent_window_ids(env), "the consent window stayed open")

    # Allowed in the window: the grant reaches the back end. The lesson's room is not
    # reachable here (nothing listens at its address), so the app cannot share the screen,
    # ends the control session itself, and says so.
    request_control()
    # The main window is closed: the consent page has a web process of its own, the only one.
    assert len(app.processes_named("WebKitWebProcess")) == 1
    app.screenshot("consent-window.png")
    time.sleep(1)  # "Pozwól" ignores clicks in its first second
    click_in_consent_window(env, *ALLOW)
    grant = calls(dev_backend, "grant", 1)[-1]
    revoke = calls(dev_backend, "revoke", 1)[-1]
    assert revoke["seq"] > grant["seq"]
    consent_window_closed()
    app.wait_for_log("udostępnianie ekranu nie ruszyło mimo zgody ucznia")

    # Denied in the window.
    request_control()
    click_in_consent_window(env, *DENY)
    deny = calls(dev_backend, "deny", 1)[-1]
    consent_window_closed()

    # Left unanswered: the time-out denies it.
    request_control(timeout_sec=2)
    timed_out = calls(dev_backend, "deny", 1, after=deny["seq"])[-1]
    consent_window_closed()
    app.wait_for_log("consent timeout — auto-deny")

    # Revoked by the back end while the student still decides: the app is idle again
    # (the window stays open, counting down) and takes the next request, which the
    # student then denies.
    request_control()
    control(dev_backend, "POST", f"/control/sessions/{session}/revoke", {"reason": "controller_revoked"})
    app.wait_for_log("control session revoked reason=controller_revoked")
    request_control()
    click_in_consent_window(env, *DENY)
    denied = calls(dev_backend, "deny", 1, after=timed_out["seq"])[-1]
    consent_window_closed()

    # Closed with the window manager's close button: denied by the student at once, not
    # left to time out.
    request_control(timeout_sec=60)
    close_like_window_manager(env["DISPLAY"], consent_window_ids(env)[0])
    closed_at = time.monotonic()
    calls(dev_backend, "deny", 1, after=denied["seq"])
    assert time.monotonic() - closed_at < 30
    consent_window_closed()
    assert app.log_text().count("consent timeout — auto-deny") == 1

    # A second launch brings the closed main window back.
    app.start(env=env).communicate(timeout=30)
    wait_until(lambda: any(is_viewable(env, w.split()[0]) for w in app.windows_named("zelbra")),
               "the main window did not come back")


def allow_control(app, env: dict, backend: str, session: str, controller: str,
                  name: str = "Anna Kowalska") -> None:
    """The back end asks for control of the lesson `session` for `controller`, and the
    student clicks "Pozwól" in the consent window."""
    ask_for_control(app, env, lambda: control(backend, "POST", f"/control/sessions/{session}/control-requests",
                                              {"controllerName": name, "controllerUserId": controller,
                                               "timeoutSec": 60}))
    time.sleep(1.1)  # "Pozwól" ignores clicks in its first second
    click_in_consent_window(env, *ALLOW)
