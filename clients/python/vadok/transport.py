"""How the client reaches the exchange files: over HTTP from the board's web server, or straight
in the folders. Both give the same small interface; paths are relative to the web folder."""
import email.utils
import http.client
import os
import tempfile
import time
import urllib.error
import urllib.request
from dataclasses import dataclass
from pathlib import Path

from .errors import NoAnswer, VadokError


@dataclass(frozen=True)
class Read:
    """A file as read: its text, and how old it is at most, in seconds (None where unknown)."""
    text: str
    age: float | None
    tag: str | None = None


class Http:
    """A web server that serves the web folder and takes the front end's PUT and DELETE (the
    board's lighttpd configuration, the demo's)."""

    def __init__(self, url: str, answer_s: float) -> None:
        if not url.startswith(("http://", "https://")):
            raise VadokError(f"{url}: not an http:// or https:// address", VadokError.REFUSED)
        self.url = url.rstrip("/") + "/"
        self.answer_s = answer_s

    def where(self, relative: str) -> str:
        return self.url + relative

    def _ask(self, method: str, relative: str, body: bytes | None = None):
        request = urllib.request.Request(self.url + relative, data=body, method=method,
                                         headers={"Cache-Control": "no-store"})
        try:
            with urllib.request.urlopen(request, timeout=self.answer_s) as answer:
                return answer.status, answer.read(), answer.headers
        except urllib.error.HTTPError as e:
            return e.code, b"", e.headers
        except (urllib.error.URLError, OSError, ValueError, http.client.HTTPException) as e:
            reason = getattr(e, "reason", e)
            raise NoAnswer(f"no answer from the web server within {self.answer_s:g} s "
                           f"({method} {self.url}{relative}: {reason})") from None

    def read(self, relative: str) -> Read | None:
        status, body, headers = self._ask("GET", relative)
        if status == 404:
            return None
        if status != 200:
            raise VadokError(f"GET {relative}: {status}")
        age = None
        modified, date = headers.get("Last-Modified"), headers.get("Date")
        if modified and date:
            try:
                # Both to the second: the file is less than their difference plus one second old.
                age = max(0.0, (email.utils.parsedate_to_datetime(date) -
                                email.utils.parsedate_to_datetime(modified)).total_seconds()) + 1
            except (TypeError, ValueError):
                age = None
        return Read(body.decode("ascii", "replace"), age, headers.get("ETag"))

    def exists(self, relative: str) -> bool:
        status, _, _ = self._ask("HEAD", relative)
        if status not in (200, 404):
            raise VadokError(f"HEAD {relative}: {status}")
        return status == 200

    def write(self, relative: str, text: str) -> None:
        status, _, _ = self._ask("PUT", relative, text.encode("ascii"))
        if status not in (200, 201, 204):
            raise VadokError(f"PUT {relative}: {status}")

    def delete(self, relative: str) -> bool:
        """Deletes the file; False when it was not there (404)."""
        status, _, _ = self._ask("DELETE", relative)
        if status not in (200, 204, 404):
            raise VadokError(f"DELETE {relative}: {status}")
        return status != 404

    def simulated_msp(self, line: str) -> None:
        """The demo's own path that makes its simulated MSP raise a line (readback, download)."""
        self.write(f"simulated-msp/{line}", "")


class Folder:
    """The folders themselves, as a user of the vadok group on the board. Writes go by a
    temporary file in the same folder, mode 0640, and a rename."""

    def __init__(self, root: str | Path) -> None:
        self.root = Path(root)
        if not self.root.is_dir():
            raise VadokError(f"{root}: no such folder", VadokError.REFUSED)
        # The demo's control files for its simulated MSP live beside the web folder.
        self.control = self.root.parent / (self.root.name + ".vadok-demo")

    def where(self, relative: str) -> str:
        return str(self.root / relative)

    def read(self, relative: str) -> Read | None:
        path = self.root / relative
        try:
            with open(path, "rb") as f:
                modified = os.fstat(f.fileno()).st_mtime
                text = f.read().decode("ascii", "replace")
        except (FileNotFoundError, IsADirectoryError):
            return None
        except OSError as e:
            raise VadokError(f"{path}: {e.strerror}") from None
        return Read(text, max(0.0, time.time() - modified))

    def exists(self, relative: str) -> bool:
        return os.path.lexists(self.root / relative)

    def write(self, relative: str, text: str) -> None:
        target = self.root / relative
        try:
            fd, temporary = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.")
        except OSError as e:
            raise VadokError(f"{target}: {e.strerror}") from None
        try:
            with os.fdopen(fd, "w", encoding="ascii") as f:
                os.fchmod(f.fileno(), 0o640)  # mkstemp makes 0600, which vadok could not read
                f.write(text)
            os.rename(temporary, target)
        except OSError as e:
            try:
                os.unlink(temporary)
            except OSError:
                pass
            raise VadokError(f"{target}: {e.strerror}") from None

    def delete(self, relative: str) -> bool:
        try:
            os.unlink(self.root / relative)
        except FileNotFoundError:
            return False
        except OSError as e:
            raise VadokError(f"{self.root / relative}: {e.strerror}") from None
        return True

    def simulated_msp(self, line: str) -> None:
        if not self.control.is_dir():
            raise VadokError(f"{self.control}: no demo control folder beside {self.root}; "
                             "--simulated-msp is for the demo only", VadokError.REFUSED)
        try:
            (self.control / line).touch()
        except OSError as e:
            raise VadokError(f"{self.control / line}: {e.strerror}") from None
