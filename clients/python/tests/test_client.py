"""The client against the demo, by HTTP and in the folder, and its command line's errors.
Each case runs the command line (VADOK_CLIENT, default this tree's python3 -m vadok); the
library's own types are checked where they are the point."""
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import HERE, SOURCE, run

CAL = ("sc", 234), ("lc", 234), ("ph", 72), ("calTrg", 36)


def one_error_line(result: subprocess.CompletedProcess) -> str:
    lines = result.stderr.splitlines()
    assert "Traceback" not in result.stderr, result.stderr
    assert len(lines) == 1, result.stderr
    return lines[0]


def snapshot(folder: Path) -> dict:
    return {p.relative_to(folder): (p.stat().st_mtime_ns, p.read_bytes()) for p in folder.rglob("*") if p.is_file()}


@pytest.fixture
def folder(tmp_path):
    """A web folder without vadok: what the client writes there, and nothing else."""
    (tmp_path / "ramdisk").mkdir()
    (tmp_path / "CalFiles").mkdir()
    return tmp_path


# ------------------------------------------------------------------ without the demo
@pytest.mark.parametrize("args", [
    ["settings", "1,2,x"],
    ["settings"],
    ["settings", "1,2", "3"],
    ["settings", "300"],
    ["settings", "-1"],
    ["settings", ",".join(["1"] * 21)],
    ["table", "ph", "1,2,3"],
    ["table", "calTrg", ",".join(["300"] * 36)],
    ["table", "xx", "1"],
    ["pulse", "now"],
    ["--heartbeat", "0", "status"],
    ["--simulated-msp", "table", "calTrg", ",".join(["1"] * 36)],   # no demo beside the folder
    ["nonsense"],
], ids=lambda a: " ".join(a)[:40])
def test_wrong_input_is_one_line_and_exit_2_with_nothing_written(folder, args):
    before = snapshot(folder)
    result = run("--folder", str(folder), *args)
    one_error_line(result)
    assert result.returncode == 2, result.stderr
    assert snapshot(folder) == before


def test_a_file_that_is_not_a_contract_is_one_line_and_exit_2(folder):
    result = run("--folder", str(folder), "--contract", "/dev/null", "status")
    assert "/dev/null" in one_error_line(result) and result.returncode == 2


def test_folder_writes_are_0640_by_a_rename(folder):
    values = ",".join(str(i) for i in range(72))
    result = run("--folder", str(folder), "table", "ph", values)
    assert result.returncode == 0, result.stderr
    written = folder / "CalFiles/ph.csv"
    assert written.read_text() == values + "\n"
    assert written.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in (folder / "CalFiles").iterdir()) == ["ph.csv"]


def test_the_library_raises_its_one_error_type_with_a_kind(folder):
    if os.environ.get("VADOK_CLIENT"):
        pytest.skip("VADOK_CLIENT names a command; the module vadok is this tree's")
    sys.path.insert(0, str(HERE.parent))
    try:
        import vadok
    except ImportError:
        pytest.fail("no module vadok")
    client = vadok.Client(folder=folder, contract=vadok.Contract(SOURCE / "docs/contract/vadok-exchange.json"))
    with pytest.raises(vadok.VadokError) as refused:
        client.write_settings([1, 256])
    assert refused.value.kind == vadok.VadokError.REFUSED
    with pytest.raises(vadok.VadokError) as missing:
        client.status()
    assert missing.value.kind == vadok.VadokError.FAILED and "status.csv" in str(missing.value)
    with pytest.raises(vadok.VadokError):
        vadok.parse_values("1,,2")
    assert vadok.parse_outcomes("run,0.1.0,1.5,ab\nreadback,0,0\ndownload,1,2.5,sc=sent 234 values\npulse,0,0\n"
                                "future,1\n") == vadok.Outcomes(
        vadok.Run("0.1.0", 1.5, "ab"), vadok.Exchange("readback", 0, 0.0), vadok.Exchange(
            "download", 1, 2.5, {"sc": "sent 234 values"}), vadok.Exchange("pulse", 0, 0.0))


# ------------------------------------------------------------------ against the demo
def test_tour_over_http_with_the_simulated_msp(demo):
    result = run("--url", demo.url, "--simulated-msp", "tour")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert "settings taken: 10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29" in out
    assert "pulse #" in out and " ended at " in out
    assert "sc: sent 234 values, lc: sent 234 values, ph: sent 72 values, calTrg: sent 36 values" in out
    assert "sc: written, lc: written, ph: written" in out
    status = run("--url", demo.url, "status")
    assert status.returncode == 0, status.stderr
    # The frame's settings bytes (12-31) hold what was sent, as the demo's MSP echoes them.
    frame = status.stdout.splitlines()[0].removeprefix("status: ").split(",")
    assert frame[12:32] == [str(v) for v in range(10, 30)]


def test_tour_without_the_simulated_msp_writes_nothing(demo):
    watched = ("CalFiles/sc.csv", "CalFiles/lc.csv", "CalFiles/ph.csv", "CalFiles/calTrg.csv", "ramdisk/sets.csv")
    before = {p: (demo.www / p).read_bytes() if (demo.www / p).exists() else None for p in watched}
    marks = {p: (demo.www / p).stat().st_mtime_ns for p in watched if (demo.www / p).exists()}
    for where in (["--url", demo.url], ["--folder", str(demo.www)]):
        result = run(*where, "tour")
        assert result.returncode == 0, result.stdout + result.stderr
    assert {p: (demo.www / p).read_bytes() if (demo.www / p).exists() else None for p in watched} == before
    assert {p: (demo.www / p).stat().st_mtime_ns for p in marks} == marks


def test_settings_and_outcomes_in_the_folder(demo):
    result = run("--folder", str(demo.www), "settings", "1,2,3")
    assert result.returncode == 0, result.stderr
    assert (demo.www / "ramdisk/sets.csv").stat().st_mode & 0o777 == 0o640
    outcomes = run("--folder", str(demo.www), "outcomes")
    assert outcomes.returncode == 0 and outcomes.stdout.startswith("vadok "), outcomes.stderr


def test_a_table_written_and_downloaded_in_the_folder(demo):
    values = ",".join(str(100 + i) for i in range(36))
    result = run("--folder", str(demo.www), "--simulated-msp", "table", "calTrg", values)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "calTrg: sent 36 values" in result.stdout
    assert (demo.www / "CalFiles/calTrg.csv").stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("where", ["url", "folder"])
def test_status_of_a_live_vadok_exits_0(demo, where):
    result = run(f"--{where}", demo.url if where == "url" else str(demo.www), "status")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("status: ")


def test_status_of_a_stopped_vadok_exits_3_within_three_periods(demo):
    """Judged from one read: Last-Modified against Date, or the file's time in the folder."""
    demo.touch("stop-vadok")
    stopped = time.monotonic()
    try:
        seen = {}
        while len(seen) < 2 and time.monotonic() - stopped < 10:
            for where in ("url", "folder"):
                if where not in seen:
                    asked = time.monotonic()
                    result = run(f"--{where}", demo.url if where == "url" else str(demo.www), "status")
                    assert time.monotonic() - asked < 2.5, "a single status call waited"
                    if result.returncode != 0:
                        seen[where] = (result, time.monotonic() - stopped)
            time.sleep(0.1)
        for where, (result, after) in seen.items():
            assert result.returncode == 3, f"{where}: {result.returncode}: {result.stderr}"
            assert "not live" in one_error_line(result)
            # Three periods of 1 s, plus the demo's stop and a client's start.
            assert after < 4.5, f"{where}: exit 3 only {after:.1f} s after the stop"
        assert sorted(seen) == ["folder", "url"], "status still exits 0 with vadok stopped"
    finally:
        demo.touch("start-vadok")
        demo.wait_live()


def stop_state(pid: int) -> bool:
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] in ("T", "t")


def continue_after(pid: int, seconds: float, then: list) -> threading.Thread:
    def go():
        end = time.monotonic() + 10
        while not stop_state(pid) and time.monotonic() < end:
            time.sleep(0.01)
        time.sleep(seconds)
        os.kill(pid, signal.SIGCONT)
        then.append(time.monotonic())
    t = threading.Thread(target=go)
    t.start()
    return t


def test_settings_given_up_on_are_read_back_once_the_server_answers(demo):
    web = demo.web_pid()
    resumed = []
    os.kill(web, signal.SIGSTOP)
    t = continue_after(web, 4.0, resumed)
    try:
        result = run("--url", demo.url, "settings", "8,8,8")
        ended = time.monotonic()
    finally:
        t.join()
    line = one_error_line(result)
    assert result.returncode != 0
    assert ended > resumed[0], f"the client spoke before the web server answered again: {line}"
    time.sleep(1)  # a write the server held has landed by now
    if (demo.www / "ramdisk/sets.csv").read_text() == "8,8,8\n":
        assert "held the new settings" in line, line
    else:
        assert "not written" in line, line
    assert run("--url", demo.url, "settings", "10,20").returncode == 0


def pulses(demo) -> int:
    return demo.text().count("GPIO17 HIGH")


def test_a_pulse_given_up_on_is_withdrawn_once_the_server_answers(demo):
    web = demo.web_pid()
    before = pulses(demo)
    resumed = []
    t = continue_after(web, 4.0, resumed)
    try:
        result = run("--url", demo.url, "pulse", env={
            "PYTHONPATH": f"{HERE / 'hang'}{os.pathsep}{HERE.parent}", "VADOK_TEST_HANG_ON": "PUT ramdisk/gpio17.txt",
            "VADOK_TEST_HANG_PID": "1", "VADOK_TEST_HANG_SERVER": str(web)})
    finally:
        if not resumed:
            os.kill(web, signal.SIGCONT)
        t.join()
    line = one_error_line(result) if result.returncode else ""
    time.sleep(3)  # vadok looks for the request about once a second
    assert not (demo.www / "ramdisk/gpio17.txt").exists()
    if "a pulse ran" in line or result.returncode == 0:
        assert pulses(demo) == before + 1  # taken in the moment before the delete: said so
    else:
        assert pulses(demo) == before, f"a pulse nobody waits for, after: {line}"
        assert "withdrawn" in line, line
