"""The teacher's console in headless Chromium through driver.mjs, for the back end's and
the integration tests: the built page, the browser, and what they read from the page."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

CONSOLE = Path(__file__).resolve().parents[1]
WAIT_S = 20.0


class Browser:
    """The console's page in Chromium, through devstack/console/tests/driver.mjs."""

    def __init__(self, proc: asyncio.subprocess.Process) -> None:
        self.proc = proc

    async def do(self, command: str, **args):
        self.proc.stdin.write((json.dumps({"do": command, **args}) + "\n").encode())
        await self.proc.stdin.drain()
        line = await asyncio.wait_for(self.proc.stdout.readline(), 60)
        assert line, f"the browser driver ended (exit {self.proc.returncode})"
        answer = json.loads(line)
        assert answer["ok"], f"{command}: {answer['error']}"
        return answer["value"]

    async def eval(self, expression: str):
        return await self.do("eval", expression=expression)

    async def until(self, expression: str, check, what: str, timeout: float = WAIT_S):
        """Evaluates until check(value) holds; bounded."""
        deadline = time.monotonic() + timeout
        while True:
            value = await self.eval(expression)
            if check(value):
                return value
            if time.monotonic() > deadline:
                logs = await self.do("console")
                raise AssertionError(f"{what} not within {timeout}s; last {value!r}; page said {logs}")
            await asyncio.sleep(0.2)


@pytest.fixture
def built_console(tmp_path) -> Path:
    vite = CONSOLE / "node_modules" / ".bin" / "vite"
    if not vite.exists():
        pytest.skip("the console's npm packages are missing: scripts/setup.sh installs them")
    if not os.access("/usr/bin/chromium", os.X_OK) and not os.environ.get("CHROMIUM"):
        pytest.skip("no Chromium at /usr/bin/chromium")
    out = tmp_path / "console"
    subprocess.run([str(vite), "build", "--outDir", str(out), "--emptyOutDir", "--logLevel", "error"],
                   cwd=CONSOLE, check=True, timeout=180)
    return out


async def start_browser():
    """Starts the driver and yields its Browser; stops it afterwards."""
    proc = await asyncio.create_subprocess_exec(
        "node", str(CONSOLE / "tests" / "driver.mjs"), cwd=CONSOLE,
        stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
    yield Browser(proc)
    if proc.returncode is None:
        proc.stdin.close()
        try:
            await asyncio.wait_for(proc.wait(), 20)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()


# Where the picture sits inside the <video> (object-fit: contain), worked out here on its
# own so a mistake in the page's arithmetic shows.
PICTURE = """(() => {
  const v = document.getElementById('screen'); const r = v.getBoundingClientRect();
  if (!v.videoWidth) return null;
  const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
  const w = v.videoWidth * s, h = v.videoHeight * s;
  return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h,
           videoWidth: v.videoWidth, videoHeight: v.videoHeight };
})()"""

# The mean colour of the middle of the newest frame the page shows.
MEAN_COLOUR = """(() => {
  const v = document.getElementById('screen');
  if (!v.videoWidth) return null;
  const c = document.createElement('canvas'); c.width = v.videoWidth; c.height = v.videoHeight;
  const g = c.getContext('2d'); g.drawImage(v, 0, 0);
  const d = g.getImageData(c.width / 4 | 0, c.height / 4 | 0, c.width / 2 | 0, c.height / 2 | 0).data;
  let r = 0, gr = 0, b = 0, n = 0;
  for (let i = 0; i < d.length; i += 16) { r += d[i]; gr += d[i + 1]; b += d[i + 2]; n++; }
  return [r / n, gr / n, b / n];
})()"""


@pytest.fixture
async def browser():
    async for started in start_browser():
        yield started
