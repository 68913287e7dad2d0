"""Fixtures that run the real zelbra-desktop binary on a private virtual display."""

import ctypes
import ctypes.util
import os
import re
import secrets
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

APP = Path(os.environ.get("ZELBRA_APP", Path(__file__).resolve().parents[2] / "build" / "zelbra-desktop"))
# The development back end's control secret for this test run.
CONTROL_SECRET = secrets.token_urlsafe(24)
ARTIFACTS = Path(os.environ.get("ZELBRA_ARTIFACTS", Path(__file__).resolve().parents[2] / "build" / "test-artifacts"))


@pytest.fixture
def display():
    """A private Xvfb per test, so windows of one test never show up in another."""
    yield from xvfb("1280x800")


def xvfb(size: str):
    """Runs Xvfb with one screen of `size` and yields its display name; the number comes
    back through -displayfd."""
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    assert number, "Xvfb did not start"
    yield f":{number}"
    server.terminate()
    server.wait(timeout=10)


def terminate(proc: subprocess.Popen, timeout: float = 10) -> None:
    """Ends the process and everything it started (it leads its own process group)."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def process_tree(root_pid: int) -> list[int]:
    """A process and all its descendants, the root first."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass  # gone meanwhile
    tree, grew = [root_pid], True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.append(pid)
                grew = True
    return tree


def memory_kb(pid: int) -> dict[str, int]:
    """Rss, Pss, Uss and Private_Dirty of one process, in kB. Uss (Private_Clean +
    Private_Dirty) is the memory that is the process's alone. Judge growth by
    Private_Dirty, what the process wrote itself, where a leak shows: Pss moves whenever a
    neighbour sharing the same libraries starts or exits, and Private_Clean grows when the
    last other process mapping a library (the app's own web process) exits and its clean
    pages become ours alone. Pss and Uss are for reporting."""
    figures = {"Uss": 0}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        key, _, rest = line.partition(":")
        if key in ("Rss", "Pss", "Private_Dirty"):
            figures[key] = int(rest.split()[0])
        if key in ("Private_Clean", "Private_Dirty"):
            figures["Uss"] += int(rest.split()[0])
    return figures


def cpu_seconds(pid: int) -> float:
    """User and system CPU a process has used."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_name(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""  # gone meanwhile


class App:
    """One user's home with the app's folders, and the processes started in it."""

    def __init__(self, home: Path, display: str):
        self.home = home
        self.display = display
        self.procs: list[subprocess.Popen] = []

    @property
    def log_file(self) -> Path:
        return self.home / ".local" / "state" / "zelbra-desktop" / "main.log"

    def env(self) -> dict:
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "DISPLAY": self.display,
            "XDG_RUNTIME_DIR": str(self.home / "run"),
            "NO_AT_BRIDGE": "1",
            "NO_COLOR": "1",
            "GDK_BACKEND": "x11",
            # Nothing in these tests may leave the machine: every server is a dead loopback port.
            "VITE_KEYCLOAK_URL": "http://127.0.0.1:9",
            "VITE_BACKEND_URL": "http://127.0.0.1:9",
            "ZELBRA_UPDATE_MANIFEST_URL": "http://127.0.0.1:9/latest.json",
        }
        (self.home / "run").mkdir(mode=0o700, exist_ok=True)
        return env

    def start(self, *args: str, with_bus: bool = True, cwd: Path | None = None,
              env: dict | None = None, program: Path | None = None) -> subprocess.Popen:
        """Starts the app (the build's, unless `program` names another copy), on a session
        bus of its own unless `with_bus` is false or the given environment already names one."""
        if program is None and not APP.exists():
            pytest.fail(f"{APP} is missing: build first (scripts/build.sh)")
        command = [str(program or APP), *args]
        env = env or self.env()
        if with_bus and "DBUS_SESSION_BUS_ADDRESS" not in env:
            command = ["dbus-run-session", "--", *command]
        proc = subprocess.Popen(
            command,
            env=env,
            cwd=cwd or self.home,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            # Own process group: stopping dbus-run-session alone would leave the app running.
            start_new_session=True,
        )
        self.procs.append(proc)
        return proc

    def log_text(self) -> str:
        return self.log_file.read_text(errors="replace") if self.log_file.exists() else ""

    def wait_for_log(self, needle: str, timeout: float = 30) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log_text()
            if needle in text:
                return text
            time.sleep(0.2)
        raise AssertionError(f"log never showed {needle!r}; log was:\n{self.log_text()}")

    def windows_named(self, title: str) -> list[str]:
        tree = subprocess.run(
            ["xwininfo", "-root", "-tree"], env=self.env(), capture_output=True, text=True, check=True
        ).stdout
        # The tray's fallback status icon is a tiny window of the same title; windows
        # here are the app's real ones.
        # xwininfo writes bytes outside ASCII as octal escapes.
        escaped = "".join(c if ord(c) < 128 else "".join(f"\\{b:03o}" for b in c.encode()) for c in title)
        return [line for line in tree.splitlines()
                if (f'"{title}"' in line or f'"{escaped}"' in line) and not re.search(r"\b(\d|[12]\d|3[0-2])x(\d|[12]\d|3[0-2])\+", line)]

    def screenshot(self, name: str, timeout: float = 15) -> Path:
        """Saves the screen once the main window's picture has stopped changing."""
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / name
        deadline = time.monotonic() + timeout
        previous = None
        while True:
            subprocess.run(["import", "-window", "root", str(path)], env=self.env(), check=True)
            signature = subprocess.run(
                ["convert", str(path), "-crop", "460x640+0+0", "-format", "%#", "info:"],
                capture_output=True, text=True, check=True,
            ).stdout.strip()
            if signature == previous or time.monotonic() > deadline:
                return path
            previous = signature
            time.sleep(0.5)

    def processes_named(self, name: str) -> list[int]:
        """Processes of this name started, directly or not, by the running launches
        (/proc shortens names to 15 characters)."""
        return [pid for proc in self.procs if proc.poll() is None
                for pid in process_tree(proc.pid) if process_name(pid) == name[:15]]

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                terminate(proc)


@pytest.fixture
def app(display, tmp_path, request):
    home = tmp_path / "home"
    home.mkdir()
    instance = App(home, display)
    yield instance
    instance.stop()
    # The app's log goes with the screenshots, for a look after a failure.
    if instance.log_file.exists():
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        shutil.copy(instance.log_file, ARTIFACTS / f"{request.node.name}-main.log")
    shutil.rmtree(home, ignore_errors=True)


def start_backend(tmp_path: Path, *extra: str, env: dict | None = None):
    """The development back end on a free loopback port, checking tokens against the
    test's Keycloak and serving tmp_path/updates under /updates/. Yields its base URL."""
    keycloak = os.environ.get("KEYCLOAK_URL", "")
    if not keycloak:
        pytest.skip("KEYCLOAK_URL not set: run through scripts/test.sh")
    root = Path(__file__).resolve().parents[2]
    (tmp_path / "updates").mkdir(exist_ok=True)
    log = open(tmp_path / "backend.log", "a")  # a restarted back end adds to it
    proc = subprocess.Popen(
        [str(root / "devstack" / "backend" / "run.sh"), "--port", "0", "--keycloak-url", keycloak,
         "--updates-dir", str(tmp_path / "updates"), *extra],
        stdout=subprocess.PIPE, stderr=log, text=True, start_new_session=True,
        env={**os.environ, **(env or {}), "ZELBRA_DEV_CONTROL_SECRET": CONTROL_SECRET},
    )
    line = proc.stdout.readline().strip()
    assert line.startswith("zelbra dev backend listening on "), f"back end did not start: {line!r}"
    yield line.rsplit(" ", 1)[1]
    terminate(proc)
    log.close()


@pytest.fixture
def dev_backend(tmp_path):
    yield from start_backend(tmp_path)


def control(base_url: str, method: str, path: str, body: dict | None = None):
    """The development back end's control API, as a teacher's tool uses it."""
    import json
    import urllib.request

    request = urllib.request.Request(
        base_url + path, method=method,
        data=None if body is None else json.dumps(body).encode(),
        headers={"X-Zelbra-Dev-Secret": CONTROL_SECRET, "Content-Type": "application/json"},
    )
    with urllib.request.urlopen(request, timeout=60) as answer:
        return json.loads(answer.read() or b"null")


@pytest.fixture
def session_bus(app):
    """A private session bus with an unlocked gnome-keyring, shared by every launch of
    the app in the test so a restart finds what the first run stored."""
    env = app.env()
    env["XDG_DATA_HOME"] = str(app.home / ".local" / "share")
    bus = subprocess.run(
        ["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1", "--nopidfile"],
        env=env, capture_output=True, text=True, check=True,
    ).stdout.split()
    address, bus_pid = bus[0], int(bus[1])
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    keyring = subprocess.Popen(
        ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    keyring.stdin.write(secrets.token_hex(16).encode())
    keyring.stdin.close()
    deadline = time.monotonic() + 20
    while subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
        env=env, capture_output=True, text=True,
    ).stdout.find("boolean true") < 0:
        assert time.monotonic() < deadline, "gnome-keyring-daemon did not start"
        time.sleep(0.1)
    yield env
    keyring.terminate()
    keyring.wait(timeout=10)
    os.kill(bus_pid, signal.SIGTERM)


def fake_browser(app, tmp_path: Path) -> dict:
    """PATH with an xdg-open that hands the sign-in address to headless Chromium."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opener = bin_dir / "xdg-open"
    opener.write_text(
        "#!/bin/sh\n"
        f"exec node '{Path(__file__).resolve().parents[2]}/web/scripts/browser-login.mjs' \"$1\" ola ola-haslo "
        f"'{ARTIFACTS}/sign-in-browser.png' > '{tmp_path}/browser.log' 2>&1\n"
    )
    opener.chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"}




class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_like_window_manager(display: str, window: str) -> None:
    """Asks the window to close as a window manager's close button does: a WM_PROTOCOLS
    client message carrying WM_DELETE_WINDOW (`xdotool windowclose` destroys instead).
    Talks to Xlib, which the GTK stack brings, through ctypes."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = xlib.XOpenDisplay(display.encode())
    assert dpy, f"cannot open display {display}"
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window, 0)
        event.xclient.message_type = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.l[1] = 0  # CurrentTime
        assert xlib.XSendEvent(dpy, event.xclient.window, 0, 0, ctypes.byref(event)), "XSendEvent failed"
        xlib.XFlush(dpy)
    finally:
        xlib.XCloseDisplay(dpy)


def is_viewable(env: dict, window: str) -> bool:
    """Whether the window is shown; False also once it is gone."""
    info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
    return "Map State: IsViewable" in info


def start_signed_in(app, session_bus: dict, backend_url: str, tmp_path: Path) -> dict:
    """Starts the app against `backend_url` and the test's Keycloak, signs in through the
    window as the student does, and waits until the push channel is up. Returns the
    environment the app runs in (for the display, the bus and the browser stand-in)."""
    env = {**session_bus, **fake_browser(app, tmp_path), "VITE_KEYCLOAK_URL": os.environ["KEYCLOAK_URL"],
           "VITE_BACKEND_URL": backend_url}
    app.start(env=env)
    # A generous bound: some callers have Chromium starting beside the app.
    app.wait_for_log("command command=get_current_user window=main", timeout=90)
    sign_in_button(env)
    app.wait_for_log("coordinator connected", timeout=120)
    return env


def sign_in_button(env: dict) -> None:
    """Clicks "Zaloguj" at the right of the main window's top bar, left of the about icon."""
    subprocess.run(["xdotool", "mousemove", "--sync", "361", "26", "click", "1"], env=env, check=True)
