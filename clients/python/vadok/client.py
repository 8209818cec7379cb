"""The client's operations: each returns a typed value or raises VadokError."""
import time
from dataclasses import dataclass, field
from pathlib import Path

from .contract import Contract
from .errors import NoAnswer, VadokError
from .transport import Folder, Http

POLL_S = 0.1
READ_TRIES = 5        # status.csv is rewritten in place: a read may catch it short
READ_RETRY_S = 0.04
EXCHANGE_S = 10.0     # a read-back or a download of the simulated MSP, or a pulse once taken
WITHDRAW_S = 30.0     # how long a request given up on is kept in mind for the server's return
SETTLE_S = 0.5        # after the server's return, the time its late requests take to land


@dataclass(frozen=True)
class StatusField:
    """A field of the demo's status frame: bytes first..last, big-endian."""
    first: int
    last: int
    value: int
    meaning: str


@dataclass(frozen=True)
class Status:
    """The status frame. age: how old status.csv is at most, in seconds (None where the web
    server gives no dates); live: whether it changed within three heartbeat periods."""
    frame: tuple[int, ...]
    age: float | None
    live: bool | None
    stale_after: float
    fields: tuple[StatusField, ...] = ()


@dataclass(frozen=True)
class Run:
    version: str
    started: float
    run_id: str


@dataclass(frozen=True)
class Exchange:
    """The last exchange of a kind: how many since start, when the last ended (0: none yet),
    and each table's outcome."""
    kind: str
    seq: int
    ended: float
    tables: dict[str, str] = field(default_factory=dict)


@dataclass(frozen=True)
class Outcomes:
    run: Run
    readback: Exchange
    download: Exchange
    pulse: Exchange


@dataclass(frozen=True)
class Table:
    """A read-back table from the ramdisk folder."""
    name: str
    values: tuple[int, ...]


@dataclass(frozen=True)
class Settings:
    """Settings that vadok took: the heartbeat after the write made sets.ack."""
    values: tuple[int, ...]


def parse_byte_list(text: str | None, n: int) -> tuple[int, ...] | None:
    """A file the daemon writes: n values 0..255, commas, one newline; else None (caught mid-write)."""
    if text is None or not text.endswith("\n"):
        return None
    fields = text[:-1].split(",")
    if len(fields) != n or not all(f.isdigit() and (f == "0" or f[0] != "0") and int(f) <= 255 for f in fields):
        return None
    return tuple(int(f) for f in fields)


def parse_values(text: str) -> list[int]:
    """Values as a user types them: integers separated by commas (blanks allowed)."""
    values = []
    for i, v in enumerate(text.split(",")):
        try:
            values.append(int(v.strip()))
        except ValueError:
            raise VadokError(f"value {i + 1} is {v.strip()!r}: not an integer", VadokError.REFUSED) from None
    return values


def parse_outcomes(text: str) -> Outcomes:
    """The outcome file; unknown lines and fields are skipped, as the contract asks."""
    records: dict[str, object] = {}
    try:
        for line in text.splitlines():
            fields = line.split(",")
            if fields[0] == "run":
                records["run"] = Run(fields[1], float(fields[2]), fields[3])
            elif fields[0] in ("readback", "download", "pulse"):
                tables = dict(f.split("=", 1) for f in fields[3:] if "=" in f)
                records[fields[0]] = Exchange(fields[0], int(fields[1]), float(fields[2]), tables)
        return Outcomes(records["run"], records["readback"], records["download"], records["pulse"])
    except (IndexError, ValueError, KeyError):
        raise VadokError("ramdisk/outcomes.csv is not an outcome file") from None


class Client:
    """vadok's exchange files, over HTTP (url) or in the folders (folder; default: the
    contract's /var/www/html). heartbeat_s overrides the contract's heartbeat period."""

    def __init__(self, url: str | None = None, folder: str | Path | None = None,
                 contract: Contract | None = None, heartbeat_s: float | None = None,
                 withdraw_s: float = WITHDRAW_S) -> None:
        self.contract = contract or Contract()
        self.heartbeat_s = heartbeat_s or self.contract.heartbeat_s
        self.withdraw_s = withdraw_s
        if url is not None:
            self.files: Http | Folder = Http(url, self.contract.answer_s)
        else:
            self.files = Folder(folder or self.contract.root)

    # ------------------------------------------------------------------ reads
    def status(self) -> Status:
        """One read of status.csv (again after a few ms where it is caught mid-write)."""
        n = self.contract.status_bytes
        for attempt in range(READ_TRIES):
            if attempt:
                time.sleep(READ_RETRY_S)
            read = self.files.read("ramdisk/status.csv")
            frame = parse_byte_list(read.text if read else None, n)
            if frame:
                stale_after = self.contract.stale_periods * self.heartbeat_s
                live = None if read.age is None else read.age <= stale_after
                return Status(frame, read.age, live, stale_after, self._fields(frame))
        raise VadokError("no complete ramdisk/status.csv")

    def _fields(self, frame: tuple[int, ...]) -> tuple[StatusField, ...]:
        layout = self.contract.status_layout
        if not layout:
            return ()
        return tuple(StatusField(f["first"], f["last"], int.from_bytes(bytes(frame[f["first"]:f["last"] + 1]), "big"),
                                 f["meaning"]) for f in layout["fields"])

    def outcomes(self) -> Outcomes:
        read = self.files.read("ramdisk/outcomes.csv")
        if read is None:
            raise VadokError("no ramdisk/outcomes.csv: is vadok running, and new enough to write it?")
        return parse_outcomes(read.text)

    def read_table(self, name: str) -> Table:
        """A read-back table from the ramdisk folder (sc, lc, ph)."""
        if name not in self.contract.readback_tables:
            raise VadokError(f"{name}: not a read-back table ({', '.join(self.contract.readback_tables)})",
                             VadokError.REFUSED)
        for attempt in range(READ_TRIES):
            if attempt:
                time.sleep(READ_RETRY_S)
            read = self.files.read(f"ramdisk/{name}.csv")
            if read is None:
                raise VadokError(f"no ramdisk/{name}.csv: no read-back yet")
            values = parse_byte_list(read.text, self.contract.readback_tables[name])
            if values:
                return Table(name, values)
        raise VadokError(f"no complete ramdisk/{name}.csv")

    # ------------------------------------------------------------------ writes
    def write_settings(self, values: list[int]) -> Settings:
        """Writes sets.csv and waits for the heartbeat that reads it (sets.ack made after the write)."""
        self.contract.check_values("ramdisk/sets.csv", values)
        line = ",".join(map(str, values)) + "\n"
        try:
            self.files.write("ramdisk/sets.csv", line)
        except NoAnswer as e:
            # The write may still land when the server answers again: say what the file holds then.
            held = self._read_back("ramdisk/sets.csv")
            if held is None:
                raise VadokError(f"{e}; it did not answer again within {self.withdraw_s:g} s: "
                                 "the write may still land when it does") from None
            if held == line:
                raise VadokError(f"{e}; once it answered again, sets.csv held the new settings: vadok sends "
                                 "them at its heartbeats, not confirmed") from None
            raise VadokError(f"{e}; once it answered again, sets.csv held {held.strip() or 'nothing'}: "
                             "the new settings were not written") from None
        end = time.monotonic() + self.contract.taken_s
        try:
            self.files.delete("ramdisk/sets.ack")  # after the write: the next marker comes from a heartbeat that read it
            while time.monotonic() < end:
                if self.files.exists("ramdisk/sets.ack"):
                    return Settings(tuple(values))
                time.sleep(POLL_S)
        except NoAnswer as e:
            raise VadokError(f"sets.csv holds the new settings, but then: {e}") from None
        raise VadokError(f"sets.ack did not appear within {self.contract.taken_s:g} s: vadok is not live; "
                         "sets.csv holds the new settings, and vadok sends them once it runs", VadokError.NOT_LIVE)

    def _until_answered(self) -> bool:
        """Waits until the web server answers again, at most withdraw_s; False when it did not."""
        end = time.monotonic() + self.withdraw_s
        while time.monotonic() < end:
            try:
                self.files.exists("ramdisk/status.csv")
            except NoAnswer:
                time.sleep(self.contract.retry_s)
                continue
            return True
        return False

    def _read_back(self, relative: str) -> str | None:
        """A file's text once the server answers again ("" for none); None when it did not answer."""
        while self._until_answered():
            time.sleep(SETTLE_S)  # the write the server held lands as it resumes
            try:
                read = self.files.read(relative)
            except NoAnswer:
                continue
            return read.text if read else ""
        return None

    def pulse(self) -> Exchange:
        """Asks for a pulse and waits until it has ended. A request not taken in time is withdrawn."""
        before = self.outcomes()
        try:
            self.files.write("ramdisk/gpio17.txt", "")
            end = time.monotonic() + self.contract.taken_s
            while self.files.exists("ramdisk/gpio17.txt"):
                if time.monotonic() >= end:
                    if self.files.delete("ramdisk/gpio17.txt"):
                        raise VadokError(f"gpio17.txt was not taken within {self.contract.taken_s:g} s: vadok is "
                                         "not live; the request was withdrawn", VadokError.NOT_LIVE)
                    break  # vadok took it just then: that pulse runs
                time.sleep(POLL_S)
        except NoAnswer as e:
            return self._withdraw_pulse(before, e)
        return self._pulse_ended(before)

    def _pulse_moved(self, before: Outcomes) -> bool:
        now = self.outcomes()
        return now.pulse.seq > before.pulse.seq or now.run.run_id != before.run.run_id

    def _pulse_ended(self, before: Outcomes) -> Exchange:
        end = time.monotonic() + EXCHANGE_S
        try:
            while time.monotonic() < end:
                now = self.outcomes()
                if now.pulse.seq > before.pulse.seq or now.run.run_id != before.run.run_id:
                    return now.pulse
                time.sleep(POLL_S)
        except NoAnswer as e:
            raise VadokError(f"the pulse was taken, but then: {e}") from None
        raise VadokError(f"the pulse did not end within {EXCHANGE_S:g} s of being taken")

    def _withdraw_pulse(self, before: Outcomes, error: NoAnswer) -> Exchange:
        """A pulse request given up on may still land when the server answers again: once it
        does, delete gpio17.txt, unless the pulse was taken meanwhile."""
        while self._until_answered():
            try:
                if self._pulse_moved(before):
                    return self._pulse_ended(before)
                self.files.delete("ramdisk/gpio17.txt")
                time.sleep(SETTLE_S)
                if self.files.exists("ramdisk/gpio17.txt"):  # the held request landed after the delete
                    self.files.delete("ramdisk/gpio17.txt")
                if self._pulse_moved(before):
                    raise VadokError(f"{error}; once it answered again vadok had taken the request: a pulse ran")
            except NoAnswer:
                continue
            raise VadokError(f"{error}; the pulse request was withdrawn once it answered again")
        raise VadokError(f"{error}; it did not answer again within {self.withdraw_s:g} s: the pulse request may "
                         "still fire when it does (delete ramdisk/gpio17.txt then)")

    def write_table(self, name: str, values: list[int]) -> None:
        """Writes one calibration table, whole; the MSP gets it at its next download."""
        if name not in self.contract.calibration_tables:
            raise VadokError(f"{name}: not a calibration table ({', '.join(self.contract.calibration_tables)})",
                             VadokError.REFUSED)
        relative = f"{self.contract.relative(self.contract.folders['calibration'])}/{name}.csv"
        self.contract.check_values(relative, values)
        line = ",".join(map(str, values)) + "\n"
        try:
            self.files.write(relative, line)
        except NoAnswer as e:
            held = self._read_back(relative)
            if held is None:
                raise VadokError(f"{e}; it did not answer again within {self.withdraw_s:g} s: "
                                 "the table may still be written when it does") from None
            said = "the new table" if held == line else "not the new table: it was not written"
            raise VadokError(f"{e}; once it answered again, {name}.csv held {said}") from None

    # ------------------------------------------------------------------ the demo's simulated MSP
    def simulated_exchange(self, kind: str) -> Exchange:
        """Makes the demo's simulated MSP raise its read-back or download line, and waits for
        the outcome file to show that exchange's end. The demo only: on a board only the MSP
        raises those lines."""
        if kind not in ("readback", "download"):
            raise VadokError(f"{kind}: the simulated MSP does readback or download", VadokError.REFUSED)
        before = self.outcomes()
        self.files.simulated_msp(kind)
        end = time.monotonic() + EXCHANGE_S
        while time.monotonic() < end:
            now = getattr(self.outcomes(), kind)
            if now.seq > getattr(before, kind).seq:
                return now
            time.sleep(POLL_S)
        raise VadokError(f"no {kind} ended within {EXCHANGE_S:g} s: vadok is not live", VadokError.NOT_LIVE)
