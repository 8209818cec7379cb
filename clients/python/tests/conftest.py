"""The demo for the client's tests: vadok on the simulated board with its lighttpd, in a
fresh web folder, as tests/demo/python_client.sh starts them.

  VADOK_DEMO_COMMAND  the demo's command, one word a line (a launcher first in a cross build)
  VADOK_LIGHTTPD      lighttpd; VADOK_SOURCE the source tree (its demo/lighttpd.conf)
  VADOK_CLIENT        the client's command, one word a line (default: this tree's python3 -m vadok)"""
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ.get("VADOK_SOURCE", HERE.parent.parent.parent))
CONTRACT = SOURCE / "docs/contract/vadok-exchange.json"


def client_command() -> list[str]:
    given = os.environ.get("VADOK_CLIENT")
    words = given.splitlines() if given else [sys.executable, "-m", "vadok"]
    return words + ["--contract", str(CONTRACT)]


class Demo:
    def __init__(self, work: Path) -> None:
        self.www = work / "www"
        self.control = work / "www.vadok-demo"
        self.console = work / "console.txt"
        self.www.mkdir()
        # The example tables scripts/demo leaves in a fresh folder.
        cal = self.www / "CalFiles"
        cal.mkdir()
        for name, n, f in (("sc", 234, lambda i: i * 7 % 256), ("lc", 234, lambda i: 255 - i),
                           ("ph", 72, lambda i: i * 3), ("calTrg", 36, lambda i: 100 + i)):
            (cal / f"{name}.csv").write_text(",".join(str(f(i)) for i in range(n)) + "\n")
        (self.www / "ramdisk").mkdir()
        command = os.environ["VADOK_DEMO_COMMAND"].splitlines()
        self.process = subprocess.Popen(
            command + [str(self.www), "--seconds", "600", "--web", os.environ["VADOK_LIGHTTPD"], "-D", "-f",
                       str(SOURCE / "demo/lighttpd.conf")],
            stdout=open(self.console, "w"), stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.url = None
        for _ in range(300):
            m = re.search(r"^demo: web page at (http://127\.0\.0\.1:\d+/)$", self.console.read_text(), re.M)
            if m:
                self.url = m.group(1)
                break
            if self.process.poll() is not None:
                raise RuntimeError("the demo ended before its web server came up:\n" + self.console.read_text())
            time.sleep(0.1)
        if not self.url:
            raise RuntimeError("no web page address on the demo's console")
        self.wait_live()

    def text(self) -> str:
        return self.console.read_text(errors="replace")

    def web_pid(self) -> int:
        """The demo's lighttpd, a child of the demo."""
        for child in Path(f"/proc/{self.process.pid}/task").glob("*/children"):
            for pid in child.read_text().split():
                if Path(f"/proc/{pid}/comm").read_text().strip() == "lighttpd":
                    return int(pid)
        raise RuntimeError("the demo's lighttpd is not running")

    def touch(self, name: str) -> None:
        (self.control / name).touch()

    def wait_live(self, limit: float = 20) -> None:
        status = self.www / "ramdisk/status.csv"
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if status.exists() and time.time() - status.stat().st_mtime < 1.5 and (self.www / "ramdisk/outcomes.csv").exists():
                return
            time.sleep(0.1)
        raise RuntimeError("vadok wrote no status.csv:\n" + self.text()[-2000:])

    def stop(self) -> None:
        if self.process.poll() is None:
            try:
                os.kill(self.web_pid(), signal.SIGCONT)
            except (RuntimeError, OSError):
                pass
            self.touch("quit")
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    if not os.environ.get("VADOK_DEMO_COMMAND") or not os.environ.get("VADOK_LIGHTTPD"):
        pytest.skip("no demo: run by tests/demo/python_client.sh")
    d = Demo(tmp_path_factory.mktemp("demo"))
    yield d
    d.stop()


def run(*args: str, env: dict | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
    environment = dict(os.environ, PYTHONPATH=str(HERE.parent))
    environment.update(env or {})
    return subprocess.run(client_command() + list(args), capture_output=True, text=True, timeout=timeout,
                          env=environment)
