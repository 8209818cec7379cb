"""The exchange files' contract (vadok-exchange.json): paths, value counts and ranges, the
web server's methods and the liveness periods, as the client uses them."""
import json
from dataclasses import dataclass
from pathlib import Path

from .errors import VadokError

SUPPORTED_MAJOR = 1  # the contract's major version this client was written for
INSTALLED = Path("/usr/share/vadok/vadok-exchange.json")  # the daemon's package installs it
BUNDLED = Path(__file__).with_name("vadok-exchange.json")


@dataclass(frozen=True)
class FileSpec:
    """One exchange file. path is relative to the web folder (ramdisk/status.csv)."""
    path: str
    direction: str
    writer: str
    format: str
    count: int | None = None       # exactly this many values
    count_min: int | None = None   # at least this many
    count_max: int | None = None   # at most this many
    min: int | None = None         # the range a field may hold
    max: int | None = None
    sent_min: int | None = None    # the range of the bytes the MSP gets
    sent_max: int | None = None


class Contract:
    """The contract, loaded from a file. Raises VadokError when the file is not one."""

    def __init__(self, path: str | Path | None = None) -> None:
        if path is None:
            path = INSTALLED if INSTALLED.is_file() else BUNDLED
        self.source = str(path)
        try:
            data = json.loads(Path(path).read_text("utf-8"))
            version = data["contract_version"]
            major = int(version.split(".")[0])
        except (OSError, UnicodeDecodeError, ValueError, KeyError, TypeError, AttributeError) as e:
            raise VadokError(f"{path}: not the exchange files' contract ({e.__class__.__name__}: {e})") from None
        if major != SUPPORTED_MAJOR:
            raise VadokError(f"{path}: contract version {version}; this client knows {SUPPORTED_MAJOR}.x")
        try:
            self._read(data)
        except (KeyError, TypeError, ValueError, AttributeError) as e:
            raise VadokError(f"{path}: not the exchange files' contract ({e.__class__.__name__}: {e})") from None
        self.data = data

    def _read(self, data: dict) -> None:
        folders = data["folders"]
        self.root = str(Path(folders["ramdisk"]).parent)
        self.folders = {"ramdisk": folders["ramdisk"], "calibration": folders["calibration"]}
        self.files: dict[str, FileSpec] = {}
        for f in data["files"]:
            values = f.get("values", {})
            relative = str(Path(f["path"]).relative_to(self.root))
            self.files[relative] = FileSpec(relative, f["direction"], f["writer"], f["format"],
                                            *(values.get(k) for k in ("count", "count_min", "count_max", "min",
                                                                      "max", "sent_min", "sent_max")))
        calibration = str(Path(folders["calibration"]).relative_to(self.root))
        self.calibration_tables = {Path(p).stem: f.count_min for p, f in self.files.items()
                                   if p.startswith(calibration + "/")}
        self.readback_tables = {Path(p).stem: f.count for p, f in self.files.items()
                                if f.writer == "daemon" and f.format == "byte-list-csv" and p != "ramdisk/status.csv"}
        self.status_bytes = int(self.files["ramdisk/status.csv"].count)
        self.settings_count = int(self.files["ramdisk/sets.csv"].count_max)
        live = data["liveness"]
        self.heartbeat_s = live["heartbeat_ms"] / 1000
        self.stale_periods = int(live["stale_periods"])
        self.answer_s = live["answer_ms"] / 1000
        self.retry_s = live["retry_ms"] / 1000
        self.taken_s = live["taken_ms"] / 1000
        self.pulse_s = live["pulse_ms"] / 1000
        self.status_layout = data.get("status_frame")

    def relative(self, path: str) -> str:
        return str(Path(path).relative_to(self.root))

    def check_values(self, relative: str, values: list[int]) -> None:
        """Raises VadokError (REFUSED) unless values fit the file: the count and the bytes the MSP
        takes. Nothing is written for refused values."""
        entry = self.files[relative]
        name = Path(relative).name
        if entry.count_max is not None and len(values) > entry.count_max:
            raise VadokError(f"{name}: {len(values)} values, the MSP takes at most {entry.count_max}; not written",
                             VadokError.REFUSED)
        if entry.count_min is not None and len(values) < entry.count_min:
            raise VadokError(f"{name}: {len(values)} values, the MSP takes {entry.count_min} bytes "
                             f"{entry.sent_min}..{entry.sent_max}; not written", VadokError.REFUSED)
        low = entry.sent_min if entry.sent_min is not None else entry.min
        high = entry.sent_max if entry.sent_max is not None else entry.max
        for i, v in enumerate(values):
            if isinstance(v, bool) or not isinstance(v, int) or not low <= v <= high:
                raise VadokError(f"{name}: value {i + 1} is {v!r}, the MSP takes bytes {low}..{high}; not written",
                                 VadokError.REFUSED)
