"""vadok-client: the exchange files from the command line.

  vadok-client [--url URL | --folder DIR] [--contract FILE] [--simulated-msp] [--heartbeat MS] COMMAND ...
    status                 the status frame (with the demo's contract, its fields); exits 3 when
                           status.csv has not changed for three heartbeat periods
    outcomes               the outcome file: the run, the last read-back, download and pulse
    settings V1,V2,...     write sets.csv (at most 20 bytes 0..255); wait for the heartbeat that takes it
    pulse                  ask for a pulse on line 17; wait until it has ended
    table NAME V1,V2,...   write one calibration table (sc, lc, ph, calTrg), whole; with
                           --simulated-msp, make the demo's MSP download and show the outcomes
    readback, download     --simulated-msp only: make the demo's MSP do one and show the outcomes
    tour                   status and outcomes; with --simulated-msp (the demo) also settings, a
                           pulse, a download of the tables there and a read-back. It never writes
                           a calibration table.

Exit status: 0 done, 1 failed, 2 usage (nothing written), 3 vadok not live. Every error is one
line on standard error."""
import argparse
import sys
import time

from .client import Client, Exchange, Outcomes, Status, parse_values
from .contract import Contract
from .errors import VadokError
from .transport import Folder

EXIT_DONE, EXIT_FAILED, EXIT_USAGE, EXIT_NOT_LIVE = 0, 1, 2, 3
EXITS = {VadokError.FAILED: EXIT_FAILED, VadokError.REFUSED: EXIT_USAGE, VadokError.NOT_LIVE: EXIT_NOT_LIVE}
NAME = "vadok-client"


class Usage(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line, not argparse's usage block
        raise Usage(message)


def clock(t: float) -> str:
    return time.strftime("%H:%M:%S", time.localtime(t))


def show_status(status: Status) -> None:
    print("status:", ",".join(map(str, status.frame)))
    if status.fields:
        print("  as the demo's simulated MSP fills it:")
        for f in status.fields:
            if f.last - f.first < 4:
                print(f"    {f.first:>2}-{f.last:<2} {f.value:>10}  {f.meaning}")


def judge(status: Status) -> None:
    if status.live is None:
        raise VadokError("the web server gives no Last-Modified and Date: one read cannot tell whether vadok runs")
    if not status.live:
        since = clock(time.time() - status.age)
        raise VadokError(f"no new status from vadok for {status.age:.1f} s (since about {since}, more than "
                         f"{status.stale_after:g} s): vadok is not live, or the MSP raises no heartbeat",
                         VadokError.NOT_LIVE)


def show_exchange(e: Exchange) -> None:
    ended = time.ctime(e.ended) if e.seq else "none yet"
    tables = ", ".join(f"{t}: {o}" for t, o in e.tables.items())
    print(f"  {e.kind} #{e.seq} ({ended}){': ' + tables if tables else ''}")


def show_outcomes(o: Outcomes) -> None:
    print(f"vadok {o.run.version}, run {o.run.run_id}, up since {time.ctime(o.run.started)}")
    for e in (o.readback, o.download, o.pulse):
        show_exchange(e)


def unsent(e: Exchange, names) -> None:
    bad = {t: o for t, o in e.tables.items() if t in names and not o.startswith("sent ")}
    if bad:
        raise VadokError(f"download #{e.seq}: not sent: " + ", ".join(f"{t}: {o}" for t, o in bad.items()))


def run(a: argparse.Namespace) -> int:
    contract = None
    if a.contract:
        try:
            contract = Contract(a.contract)
        except VadokError as e:
            raise VadokError(str(e), VadokError.REFUSED) from None
    client = Client(url=a.url, folder=a.folder, contract=contract,
                    heartbeat_s=a.heartbeat / 1000 if a.heartbeat else None)
    wants = {"status": 0, "outcomes": 0, "pulse": 0, "readback": 0, "download": 0, "tour": 0, "settings": 1, "table": 2}
    if len(a.args) != wants[a.command]:
        raise Usage(f"{a.command} takes {wants[a.command] or 'no'} argument{'s' if wants[a.command] != 1 else ''}"
                    f"{': V1,V2,...' if a.command == 'settings' else ': NAME V1,V2,...' if a.command == 'table' else ''}")
    if a.command in ("readback", "download") and not a.simulated_msp:
        raise Usage(f"{a.command} is the demo's simulated MSP's: give --simulated-msp")
    if a.command == "status":
        status = client.status()
        show_status(status)
        judge(status)
    elif a.command == "outcomes":
        show_outcomes(client.outcomes())
    elif a.command == "settings":
        taken = client.write_settings(parse_values(a.args[0]))
        print("settings taken:", ",".join(map(str, taken.values)))
    elif a.command == "pulse":
        p = client.pulse()
        print(f"pulse #{p.seq} ended at {time.ctime(p.ended)}")
    elif a.command == "table":
        name, values = a.args[0], parse_values(a.args[1])
        if a.simulated_msp and isinstance(client.files, Folder):
            if not client.files.control.is_dir():  # checked before anything is written
                raise VadokError(f"{client.files.control}: no demo control folder; --simulated-msp is for the demo only",
                                 VadokError.REFUSED)
        client.write_table(name, values)
        print(f"{name}.csv written: {len(values)} values")
        if not a.simulated_msp:
            print("  the MSP sends it at its next download; `outcomes` shows how that went")
        else:
            d = client.simulated_exchange("download")
            show_exchange(d)
            unsent(d, [name])
    elif a.command in ("readback", "download"):
        show_exchange(client.simulated_exchange(a.command))
    else:
        tour(client, a.simulated_msp)
    return EXIT_DONE


def tour(client: Client, simulated_msp: bool) -> None:
    show_outcomes(client.outcomes())
    status = client.status()
    show_status(status)
    judge(status)
    if not simulated_msp:
        print("tour: without --simulated-msp (the demo) nothing is written: settings and a pulse act on a board")
        return
    values = list(range(10, 10 + client.contract.settings_count))
    print("settings taken:", ",".join(map(str, client.write_settings(values).values)))
    p = client.pulse()
    print(f"pulse #{p.seq} ended at {time.ctime(p.ended)}")
    show_status(client.status())
    d = client.simulated_exchange("download")  # the tables the calibration folder holds
    show_exchange(d)
    r = client.simulated_exchange("readback")
    show_exchange(r)
    for name in client.contract.readback_tables:
        print(f"  read back {name}.csv: {len(client.read_table(name).values)} values")


def main(argv: list[str] | None = None) -> int:
    ap = Parser(prog=NAME, description=__doc__.split("\n\n")[0],
                epilog="Exit status: 0 done, 1 failed, 2 usage, 3 vadok not live.")
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--url", help="web server serving /var/www/html, e.g. http://127.0.0.1:8080/")
    where.add_argument("--folder", help="the folder vadok sees as /var/www/html (the default)")
    ap.add_argument("--contract", help="vadok-exchange.json (default: the installed one, else the package's)")
    ap.add_argument("--simulated-msp", action="store_true", help="the demo: its MSP's read-back and download")
    ap.add_argument("--heartbeat", type=int, metavar="MS", help="the MSP's heartbeat period (default: the contract's)")
    ap.add_argument("command", choices=["status", "outcomes", "settings", "pulse", "table", "readback", "download",
                                        "tour"])
    ap.add_argument("args", nargs="*")
    try:
        a = ap.parse_args(argv)
        if a.heartbeat is not None and a.heartbeat <= 0:
            raise Usage("--heartbeat: a period in milliseconds, above 0")
        return run(a)
    except Usage as e:
        print(f"{NAME}: {e} (see {NAME} --help)", file=sys.stderr)
        return EXIT_USAGE
    except VadokError as e:
        print(f"{NAME}: {e}", file=sys.stderr)
        return EXITS.get(e.kind, EXIT_FAILED)
    except KeyboardInterrupt:
        print(f"{NAME}: interrupted", file=sys.stderr)
        return EXIT_FAILED
