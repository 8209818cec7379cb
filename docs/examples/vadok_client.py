#!/usr/bin/env python3
"""A vadok front end in Python, standard library only, built on the exchange files' contract
(vadok-exchange.json) and the outcome file.

It reaches the files either over HTTP, through a web server that serves /var/www/html and takes
PUT and DELETE for the front end's files (the demo's lighttpd does), or straight in the folders
on the board (--folder /var/www/html, as a user of the vadok group).

  vadok_client.py [--url URL | --folder DIR] [--contract FILE] COMMAND ...
    status                     the status frame (and, with the demo's contract, its fields)
    outcomes                   the outcome file, line by line
    settings V1,V2,...         write sets.csv; wait for the heartbeat that takes it
    pulse                      ask for a pulse; wait until it has ended
    table NAME V1,V2,...       write a calibration table; with --simulated-msp, raise the
                               demo's download and print every table's outcome
                               (the other tables must be there already)
    tour                       all of the above in turn, with made-up values

Exits 0 when all went as the contract says, 1 otherwise, saying what happened."""
import argparse
import json
import os
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

CONTRACT_PLACES = [Path("/usr/share/vadok/vadok-exchange.json"),
                   Path(__file__).resolve().parent.parent / "contract" / "vadok-exchange.json"]
SUPPORTED_MAJOR = 1  # the contract's major version this client was written for
TAKEN_S = 5.0        # a heartbeat, or a pulse, held up once by a 2 s pulse, and a busy board
PULSE_DONE_S = 10.0  # the pulse's 2 s, once it was taken
DOWNLOAD_S = 10.0
POLL_S = 0.1


class Failed(Exception):
    pass


class Contract:
    def __init__(self, path):
        self.data = json.loads(Path(path).read_text())
        major = int(self.data["contract_version"].split(".")[0])
        if major != SUPPORTED_MAJOR:
            raise Failed(f"contract version {self.data['contract_version']}: this client knows {SUPPORTED_MAJOR}.x")
        self.folders = self.data["folders"]

    def relative(self, path):
        """A contract path as the web server sees it: below /var/www/html."""
        root = os.path.dirname(self.folders["ramdisk"])
        return os.path.relpath(path, root)

    def file(self, relative):
        for f in self.data["files"]:
            if self.relative(f["path"]) == relative:
                return f
        raise Failed(f"{relative}: not in the contract")

    def count(self, relative):
        values = self.file(relative)["values"]
        return values.get("count", values.get("count_min", values.get("count_max")))

    def calibration_tables(self):
        return {Path(f["path"]).stem: f for f in self.data["files"]
                if f["path"].startswith(self.folders["calibration"] + "/")}


class Http:
    def __init__(self, url):
        self.url = url.rstrip("/") + "/"

    def _ask(self, method, relative, body=None):
        req = urllib.request.Request(self.url + relative, data=body, method=method,
                                     headers={"Cache-Control": "no-store"})
        try:
            with urllib.request.urlopen(req, timeout=3) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, b""
        except (urllib.error.URLError, OSError) as e:
            raise Failed(f"no answer from the web server ({method} {self.url}{relative}): {e}")

    def read(self, relative):
        status, body = self._ask("GET", relative)
        return body.decode("ascii", "replace") if status == 200 else None

    def exists(self, relative):
        return self._ask("HEAD", relative)[0] == 200

    def write(self, relative, text):
        status, _ = self._ask("PUT", relative, text.encode("ascii"))
        if status not in (200, 201, 204):
            raise Failed(f"PUT {relative}: {status}")

    def delete(self, relative):
        status, _ = self._ask("DELETE", relative)
        if status not in (200, 204, 404):
            raise Failed(f"DELETE {relative}: {status}")


class Folder:
    """The folders themselves: writes go by a temporary file and a rename, as the contract asks."""

    def __init__(self, root):
        self.root = Path(root)

    def read(self, relative):
        try:
            return (self.root / relative).read_text("ascii", "replace")
        except (FileNotFoundError, IsADirectoryError):
            return None

    def exists(self, relative):
        return os.path.lexists(self.root / relative)

    def write(self, relative, text):
        target = self.root / relative
        fd, temporary = tempfile.mkstemp(dir=target.parent, prefix=".client-")
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(temporary, 0o664)
        os.rename(temporary, target)

    def delete(self, relative):
        try:
            os.unlink(self.root / relative)
        except FileNotFoundError:
            pass


def parse_byte_list(text, n):
    """A file the daemon writes: n values 0..255, commas, one newline; else None (caught mid-write)."""
    if text is None or not text.endswith("\n"):
        return None
    fields = text[:-1].split(",")
    if len(fields) != n or not all(f.isdigit() and (f == "0" or f[0] != "0") and int(f) <= 255 for f in fields):
        return None
    return [int(f) for f in fields]


def read_outcomes(files):
    """The outcome file as {kind: {"seq", "ended", "fields", "tables"}}; it is always whole."""
    text = files.read("ramdisk/outcomes.csv")
    if text is None:
        raise Failed("no ramdisk/outcomes.csv: is vadok running, and new enough to write it?")
    records = {}
    for line in text.splitlines():
        fields = line.split(",")
        kind = fields[0]
        if kind == "run":
            records["run"] = {"version": fields[1], "started": float(fields[2]), "run_id": fields[3]}
            continue
        tables = dict(f.split("=", 1) for f in fields[3:] if "=" in f)
        records[kind] = {"seq": int(fields[1]), "ended": float(fields[2]), "tables": tables}
    return records


def wait_until(what, limit, test):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        result = test()
        if result:
            return result
        time.sleep(POLL_S)
    raise Failed(f"{what} within {limit:.0f} s: is vadok running?")


def show_status(files, contract):
    n = contract.count("ramdisk/status.csv")
    frame = None
    for _ in range(5):  # status.csv is rewritten in place: a read may catch it short
        frame = parse_byte_list(files.read("ramdisk/status.csv"), n)
        if frame:
            break
        time.sleep(0.04)
    if not frame:
        raise Failed("no complete ramdisk/status.csv")
    print("status:", ",".join(map(str, frame)))
    layout = contract.data.get("status_frame")
    if layout:
        print(f"  as the {layout['source']}'s simulated MSP fills it:")
        for field in layout["fields"]:
            value = int.from_bytes(bytes(frame[field["first"]:field["last"] + 1]), "big")
            if field["last"] - field["first"] < 4:
                print(f"    {field['first']:>2}-{field['last']:<2} {value:>10}  {field['meaning']}")
    return frame


def show_outcomes(files):
    records = read_outcomes(files)
    run = records["run"]
    print(f"vadok {run['version']}, run {run['run_id']}, up since {time.ctime(run['started'])}")
    for kind in ("readback", "download", "pulse"):
        r = records.get(kind)
        if r is None:
            continue
        ended = time.ctime(r["ended"]) if r["seq"] else "none yet"
        tables = ", ".join(f"{t}: {o}" for t, o in r["tables"].items())
        print(f"  {kind} #{r['seq']} ({ended}){': ' + tables if tables else ''}")
    return records


def write_settings(files, contract, values):
    most = contract.count("ramdisk/sets.csv")
    if len(values) > most:
        raise Failed(f"{len(values)} settings: the MSP takes {most}")
    files.write("ramdisk/sets.csv", ",".join(map(str, values)) + "\n")
    files.delete("ramdisk/sets.ack")  # after the write: the next marker comes from a heartbeat that read it
    wait_until("sets.ack did not come back", TAKEN_S, lambda: files.exists("ramdisk/sets.ack"))
    print("settings taken:", ",".join(map(str, values)))


def pulse(files):
    before = read_outcomes(files)
    files.write("ramdisk/gpio17.txt", "")
    try:
        wait_until("gpio17.txt was not taken", TAKEN_S, lambda: not files.exists("ramdisk/gpio17.txt"))
    except Failed:
        files.delete("ramdisk/gpio17.txt")  # withdrawn: a request left behind fires at vadok's next start
        raise
    after = wait_until("the pulse did not end", PULSE_DONE_S,
                       lambda: (lambda r: r if r["pulse"]["seq"] > before["pulse"]["seq"] or
                                r["run"]["run_id"] != before["run"]["run_id"] else None)(read_outcomes(files)))
    print(f"pulse #{after['pulse']['seq']} ended at {time.ctime(after['pulse']['ended'])}")


def write_tables(files, contract, values_by_name, simulated_msp):
    """Writes whole calibration tables only; with the demo's MSP, downloads them and reads how."""
    tables = contract.calibration_tables()
    for name, values in values_by_name.items():
        if name not in tables:
            raise Failed(f"{name}: not a calibration table ({', '.join(tables)})")
        n = tables[name]["values"]["count_min"]
        if len(values) < n or not all(0 <= v <= 255 for v in values):
            raise Failed(f"{name}.csv: {len(values)} values, the MSP takes {n} bytes 0..255; not written")
    for name, values in values_by_name.items():
        files.write(f"CalFiles/{name}.csv", ",".join(map(str, values)) + "\n")
        print(f"{name}.csv written: {len(values)} values")
    if not simulated_msp:
        print("  the MSP sends it at its next download; `outcomes` shows how that went")
        return None
    before = read_outcomes(files)
    files.write("simulated-msp/download", "")  # the demo only: on a board only the MSP raises line 27
    after = wait_until("no download ended", DOWNLOAD_S,
                       lambda: (lambda r: r if r["download"]["seq"] > before["download"]["seq"] else None)(
                           read_outcomes(files)))
    download = after["download"]
    for table, outcome in download["tables"].items():
        print(f"  download #{download['seq']}: {table}: {outcome}")
    unsent = {t: o for t, o in download["tables"].items() if t in values_by_name and not o.startswith("sent ")}
    if unsent:
        raise Failed(f"not sent: {unsent}")
    return download


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--url", help="web server serving /var/www/html, e.g. http://127.0.0.1:8080/")
    where.add_argument("--folder", help="the folder vadok sees as /var/www/html")
    ap.add_argument("--contract", help="vadok-exchange.json (default: the installed one)")
    ap.add_argument("--simulated-msp", action="store_true", help="raise the demo's download after a table write")
    ap.add_argument("command", choices=["status", "outcomes", "settings", "pulse", "table", "tour"])
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()
    try:
        place = a.contract or next((str(p) for p in CONTRACT_PLACES if p.exists()), None)
        if place is None:
            raise Failed("no contract found; give --contract")
        contract = Contract(place)
        files = Http(a.url) if a.url else Folder(a.folder or os.path.dirname(contract.folders["ramdisk"]))
        numbers = lambda text: [int(v) for v in text.split(",") if v.strip()]
        if a.command == "status":
            show_status(files, contract)
        elif a.command == "outcomes":
            show_outcomes(files)
        elif a.command == "settings":
            write_settings(files, contract, numbers(a.args[0]))
        elif a.command == "pulse":
            pulse(files)
        elif a.command == "table":
            write_tables(files, contract, {a.args[0]: numbers(a.args[1])}, a.simulated_msp)
        else:
            show_outcomes(files)
            write_settings(files, contract, list(range(10, 30)))
            pulse(files)
            show_status(files, contract)
            made_up = {name: [(7 * i + len(name)) % 256 for i in range(t["values"]["count_min"])]
                       for name, t in contract.calibration_tables().items()}
            write_tables(files, contract, made_up, a.simulated_msp)
            show_outcomes(files)
    except Failed as e:
        print(f"vadok_client: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
