#!/usr/bin/python3
"""The demo page in a real browser, against the demo served by lighttpd.

  page_test.py VADOK_DEMO SOURCE_DIR SCREENSHOT

Starts vadok-demo with its lighttpd on a fresh web folder holding the page, checks what the
server lets a client write and which methods each path answers with, then drives the page in
headless chromium: the numbers shown are those of a status frame the daemon wrote, and new
frames keep coming; settings entered in the form reach the MSP and come back in the frame;
one press of the pulse button gives exactly one pulse; a calibration table written with the
page's writer, a download and a read-back raised from the simulated MSP's controls fill the
table plots with the values of the read-back files, and the browser's console stays free of
errors meanwhile. The page fits a phone's screen, with touch targets of 44 px, text of 12 px
and the state in view beside each control, and shows long uptimes whole. The table editor
refuses a short table before writing. With vadok stopped, killed or with the page reloaded
just after, the page says so within three heartbeats and its controls follow; a pulse asked
for is withdrawn, also when its tab is closed, and fires at no later start; with the web
server hung or refusing connections the page names it within three heartbeats and a second,
with at most about one console error a second; it recovers from each by itself. Saves a
screenshot of the page at desktop and phone size, stops the demo the way Ctrl-C does, and
checks that no process of the demo, the server or the browser is left.

Every text can be read by everyone: the state and each step's result are live regions, failures
assertive ones; each chart is a labelled image with its numbers also in a table; the settings
are a labelled group of fields named by their byte; stale values are marked in words; a refused
table's outcome differs in words and icon from a sent one; a restart of vadok is shown. axe-core
finds no violation of WCAG 2.1 A and AA at desktop and phone size, live and in each failure
state. A table written by the page carries If-Match, and one changed by another writer since it
was loaded is not overwritten: the page says so and offers to reload it. With the web server
hung, a pulse request or a settings write that got no answer is made good once it answers: the
request withdrawn, sets.csv read back before the page says anything of the write.

VADOK_BROWSER_PAGE=DIR takes the page's files from DIR instead of demo/www (to try the
cases against another version of the page); every case is run and its result printed.
"""
import http.client
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules/axe-core/axe.min.js")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]
WINDOW = (1280, 1000)
PHONE = (390, 844)
WAIT_S = 60            # generous bound for every condition
STOP_S = 60
HEARTBEAT_S = 1.0      # the MSP raises line 4 once a second
STALE_S = 3 * HEARTBEAT_S
TAKEN_S = 5            # the page's limit for vadok to take a request
ANSWER_S = 3           # the page's limit for the web server's answer to one request
NOTICE_S = 2           # a few of the page's reads (4 a second) and their retries
TABLES = {"sc": 234, "lc": 234, "ph": 72, "calTrg": 36}
READ_BACK = ("sc", "lc", "ph")
SETTINGS = [255, 0, 1, 2, 4, 8, 16, 32, 64, 128, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31]


class Failure(Exception):
    pass


def wait_for(what, check, limit=WAIT_S):
    """Polls check() until it returns something true, and returns that."""
    end = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"no {what} within {limit} s")
        time.sleep(0.1)


def byte_values(text):
    """The bytes of a CSV file as the daemon reads them: each field's leading integer, low 8 bits."""
    values = []
    for field in text.split(","):
        m = re.match(r"\s*([-+]?\d+)", field)
        values.append(int(m.group(1)) % 256 if m else 0)
    return values


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


class Demo:
    """vadok-demo with its lighttpd, on a fresh web folder; every process it starts is tagged."""

    def __init__(self, source, work, page):
        self.www = os.path.join(work, "www")
        self.control_dir = self.www + ".vadok-demo"
        self.console = os.path.join(work, "console.txt")
        self.tag = f"VADOK_BROWSER_TEST_TAG={os.getpid()}-{time.monotonic_ns()}"
        os.makedirs(os.path.join(self.www, "ramdisk"))
        os.makedirs(os.path.join(self.www, "CalFiles"))
        for name in os.listdir(page):
            shutil.copy(os.path.join(page, name), self.www)
        self.write("ramdisk/sets.csv", "1,2,3\n")
        # Curves unlike the simulated MSP's own tables, so a read-back after the download shows them.
        for (name, n), periods in zip(TABLES.items(), (2, 5, 1, 3)):
            curve = (round(128 + 100 * math.sin(2 * math.pi * periods * i / n)) for i in range(n))
            self.write(f"CalFiles/{name}.csv", ",".join(str(v) for v in curve) + "\n")
        self.process = None
        self.stopped = set()

    def start(self, binary, source):
        lighttpd = shutil.which("lighttpd", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        if not lighttpd:
            raise Failure("lighttpd is not installed")
        env = dict(os.environ)
        key, value = self.tag.split("=")
        env[key] = value
        self.out = open(self.console, "w")
        self.process = subprocess.Popen(
            [binary, self.www, "--web", lighttpd, "-D", "-f", os.path.join(source, "demo/lighttpd.conf")],
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        url = wait_for("web page address on the demo's console",
                       lambda: re.search(r"^demo: web page at (http://127\.0\.0\.1:(\d+)/)$", self.log(), re.M))
        self.url, self.port = url.group(1), int(url.group(2))

    def path(self, name):
        return os.path.join(self.www, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def log(self):
        return read(self.console) or ""

    def frames(self):
        """Every status frame the daemon read, from its console dumps."""
        frames = set()
        for line in self.log().splitlines():
            if line.startswith("Received: "):
                values = line[len("Received: "):].split()
                if len(values) == 80:
                    frames.add(tuple(int(v) for v in values))
        return frames

    def count(self, line_start):
        return sum(1 for line in self.log().splitlines() if line.startswith(line_start))

    def control(self, name, done_line):
        """Asks the demo through its control folder, and waits for its console line saying done."""
        before = self.count(done_line)
        with open(os.path.join(self.control_dir, name), "w"):
            pass
        wait_for(f"'{done_line}' on the demo's console after {name}", lambda: self.count(done_line) > before)

    # What the demo can stop and start again while it runs, with its console lines for each.
    PARTS = {"vadok": ("demo: vadok exited with status", "demo: vadok is waiting for triggers"),
             "web": ("demo: web server stopped", "demo: web server started again")}

    def stop_part(self, part):
        self.control(f"stop-{part}", self.PARTS[part][0])
        self.stopped.add(part)

    def start_part(self, part):
        """Starts the part again if it was stopped."""
        if part in self.stopped:
            self.control(f"start-{part}", self.PARTS[part][1])
            self.stopped.discard(part)

    def request(self, method, path, body=None, headers=None):
        return self.answer(method, path, body, headers)[0]

    def answer(self, method, path, body=None, headers=None):
        """The server's status and headers (names in lower case) for one request."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}
        finally:
            connection.close()

    def server_pid(self):
        """The demo's web server, found among the processes it started."""
        for pid in self.tagged_processes():
            if read(f"/proc/{pid}/comm") == "lighttpd\n":
                return pid
        raise Failure("no lighttpd among the demo's processes")

    def tagged_processes(self):
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if self.tag.encode() in f.read().split(b"\0"):
                            found.append(int(entry))
                except OSError:
                    pass
        return found

    def stop(self):
        """Ctrl-C: SIGINT to the demo's process group. Returns the demo's exit status."""
        if self.process is None:
            return 0
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
        try:
            return self.process.wait(STOP_S)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise Failure("the demo did not stop on SIGINT")
        finally:
            self.out.close()


def check_server_writes(demo):
    """The server writes nothing but the files a front end writes: every other request is refused
    and leaves the folders as they were."""
    index = read(demo.path("index.html"))
    calibration = read(demo.path("CalFiles/sc.csv"))
    cases = [
        ("PUT", "/index.html"),
        ("PUT", "/CalFiles/sc.csv.tmp"),
        ("PUT", "/CalFiles/other.csv"),
        ("PUT", "/ramdisk/status.csv"),
        ("PUT", "/ramdisk/sets.csv.new"),
        ("PUT", "/ramdisk/../index.html"),
        ("PUT", "/ramdisk/%2e%2e/index.html"),
        ("PUT", "/simulated-msp/quit"),
        ("PUT", "/simulated-msp/../www/index.html"),
        ("DELETE", "/ramdisk/sets.csv"),
        ("DELETE", "/ramdisk/status.csv"),
        ("DELETE", "/CalFiles/sc.csv"),
        ("DELETE", "/ramdisk/sc.csv"),
        ("DELETE", "/index.html"),
        ("MOVE", "/ramdisk/sets.csv"),
        ("COPY", "/ramdisk/sets.csv"),
        ("PROPFIND", "/ramdisk/"),
        ("MKCOL", "/ramdisk/new"),
    ]
    for method, path in cases:
        status = demo.request(method, path, body="6,6,6\n",
                              headers={"Destination": demo.url + "index.html", "Overwrite": "T"})
        if status < 400:
            raise Failure(f"{method} {path} was answered {status}; it should be refused")
    if read(demo.path("index.html")) != index or read(demo.path("CalFiles/sc.csv")) != calibration:
        raise Failure("a refused request changed a file")
    if read(demo.path("ramdisk/sets.csv")) != "1,2,3\n":
        raise Failure("a refused request changed or removed sets.csv")
    for name in ("ramdisk/sets.csv.new", "ramdisk/new", "../www.vadok-demo/quit"):
        if os.path.lexists(demo.path(name)):
            raise Failure(f"a refused request created {name}")
    if demo.process.poll() is not None:
        raise Failure("the demo ended during the server checks")


def check_server_methods(demo):
    """OPTIONS names the methods each path allows; another method is refused with 405 and the
    same Allow; ramdisk/ answers are not to be stored by a cache."""
    cases = [
        ("/ramdisk/gpio17.txt", "OPTIONS, GET, HEAD, PUT, DELETE", "POST"),
        ("/ramdisk/sets.csv", "OPTIONS, GET, HEAD, PUT", "DELETE"),
        ("/ramdisk/sets.ack", "OPTIONS, GET, HEAD, DELETE", "PUT"),
        ("/CalFiles/calTrg.csv", "OPTIONS, GET, HEAD, PUT", "DELETE"),
        ("/ramdisk/status.csv", "OPTIONS, GET, HEAD", "DELETE"),
        ("/index.html", "OPTIONS, GET, HEAD", "PUT"),
    ]
    for path, allow, refused in cases:
        status, headers = demo.answer("OPTIONS", path)
        if status != 204 or headers.get("allow") != allow:
            raise Failure(f"OPTIONS {path}: {status}, Allow {headers.get('allow')!r}; expected 204, {allow!r}")
        status, headers = demo.answer(refused, path, body="1\n")
        if status != 405 or headers.get("allow") != allow:
            raise Failure(f"{refused} {path}: {status}, Allow {headers.get('allow')!r}; expected 405, {allow!r}")
    status, headers = demo.answer("GET", "/ramdisk/sets.csv")
    if status != 200 or headers.get("cache-control") != "no-store":
        raise Failure(f"GET /ramdisk/sets.csv: {status}, Cache-Control {headers.get('cache-control')!r}")


SNAPSHOT = """
const text = (id) => document.getElementById(id).textContent;
return {
  raw: text('frame-raw'),
  counter: text('v-counter'), uptime: text('v-uptime'), temperature: text('v-temp'), sine: text('v-sine'),
  settingsFrames: text('v-settings-frames'), downloads: text('v-downloads'),
  readBacks: text('v-readbacks'), pulses: text('v-pulses'),
  echo: Array.from(document.getElementById('echo').children).map((c) => c.textContent),
  trace: document.getElementById('trace').dataset.values,
  tables: Object.fromEntries(['sc', 'lc', 'ph'].map((t) => [t, document.getElementById('table-' + t).dataset.values])),
};
"""


def snapshot(driver, demo):
    """What the page shows, taken at one instant, checked against the frame it came from; that
    frame must be one the daemon wrote. Returns the shown snapshot with the frame's bytes."""
    shown = driver.execute_script(SNAPSHOT)
    frame = tuple(int(v) for v in shown["raw"].split(","))
    if len(frame) != 80:
        raise Failure(f"the page shows a frame of {len(frame)} values: {shown['raw']}")
    wait_for("frame shown by the page among the daemon's dumps", lambda: frame in demo.frames(), 10)
    expected = {
        "counter": str(frame[0]),
        "uptime": str(int.from_bytes(bytes(frame[1:5]), "big")),
        "temperature": f"{(frame[5] << 8 | frame[6]) / 10:.1f}",
        "sine": str(frame[7]),
        "settingsFrames": str(frame[8]),
        "downloads": str(frame[9]),
        "readBacks": str(frame[10]),
        "pulses": str(frame[11]),
        "echo": [str(v) for v in frame[12:32]],
        "trace": ",".join(str(v) for v in frame[32:80]),
    }
    for key, value in expected.items():
        if shown[key] != value:
            raise Failure(f"the page shows {key} {shown[key]!r}, its frame holds {value!r}: {shown['raw']}")
    shown["frame"] = frame
    return shown


def shown_frame(driver, demo, condition, what):
    """Waits for a frame shown by the page that meets condition(snapshot)."""
    def check():
        raw = driver.execute_script("return document.getElementById('frame-raw').textContent")
        if raw.count(",") != 79:
            return None
        shown = snapshot(driver, demo)
        return shown if condition(shown) else None
    return wait_for(what, check)


def step_state(driver, steps):
    return driver.execute_script(f"return document.getElementById('{steps}').dataset.state")


def wait_steps(driver, steps, final):
    def check():
        state = step_state(driver, steps)
        if state == "failed":
            error = driver.execute_script(f"return document.getElementById('{steps.split('-')[0]}-error').textContent")
            raise Failure(f"the page reports a failure in {steps}: {error}")
        return state == final
    wait_for(f"{steps} reaching '{final}'", check)


def check_parser(driver, demo):
    """The page's reader takes a file only when it holds the whole frame."""
    full = ",".join(str(i * 3) for i in range(80))
    cases = [
        ("", False),
        ("\n", False),
        ("0,3,6", False),
        (full, False),                                  # no newline yet: still being written
        (full + "\n", True),
        (full[: full.rfind(",")] + "\n", False),        # 79 values
        (full + ",7\n", False),                         # 81 values
        (full.replace("0,3,", "0,256,", 1) + "\n", False),
        (full.replace("0,3,", "0,,", 1) + "\n", False),
        (full.replace("0,3,", "0,-3,", 1) + "\n", False),
        (full + "\r\n", False),
        (full + "\n" + full + "\n", False),
    ]
    for text, complete in cases:
        got = driver.execute_script("return exchange.parseByteList(arguments[0], 80)", text)
        if (got is not None) != complete or (complete and got != [i * 3 for i in range(80)]):
            raise Failure(f"the page's reader gives {got!r} for {text[:40]!r}...")
    # Through the server: a file caught half written, after its retries, gives nothing.
    for name, text, complete in [("whole.csv", full + "\n", True), ("torn.csv", full[:100], False),
                                 ("empty.csv", "", False), ("missing.csv", None, False)]:
        if text is not None:
            demo.write(name, text)
        got = driver.execute_async_script(
            "exchange.readByteList(arguments[0], 80).then((r) => arguments[1](r && r.bytes))", name)
        if (got is not None) != complete:
            raise Failure(f"reading {name} through the server gives {got!r}")


def check_frames(driver, demo):
    first = shown_frame(driver, demo, lambda s: True, "status frame on the page")
    shown_frame(driver, demo, lambda s: s["counter"] != first["counter"], "frame counter moving on")


def check_settings(driver, demo):
    for i, v in enumerate(SETTINGS):
        field = driver.find_element("id", f"set-{i}")
        field.clear()
        field.send_keys(str(v))
    driver.find_element("id", "settings-write").click()
    wait_steps(driver, "settings-steps", "echoed")
    line = ",".join(str(v) for v in SETTINGS)
    if read(demo.path("ramdisk/sets.csv")) != line + "\n":
        raise Failure(f"sets.csv holds {read(demo.path('ramdisk/sets.csv'))!r}, not the form's values")
    wait_for("settings at the MSP", lambda: f"MSP: settings received: {line}" in demo.log().splitlines())
    shown_frame(driver, demo, lambda s: s["echo"] == [str(v) for v in SETTINGS], "settings echoed in the frame")
    for item in ("settings-step-written", "settings-step-taken", "settings-step-echoed"):
        if driver.execute_script(f"return document.getElementById('{item}').dataset.done") != "true":
            raise Failure(f"{item} not marked done")


def check_pulse(driver, demo):
    before = shown_frame(driver, demo, lambda s: True, "frame before the pulse")
    pulses = before["frame"][11]
    highs = demo.count("MSP: line 17 HIGH")
    driver.find_element("id", "pulse").click()
    wait_steps(driver, "pulse-steps", "counted")
    after = shown_frame(driver, demo, lambda s: True, "frame after the pulse")
    if after["frame"][11] != (pulses + 1) % 256:
        raise Failure(f"pulse count went from {pulses} to {after['frame'][11]}")
    wait_for("end of the pulse", lambda: "MSP: line 17 LOW after " in demo.log())
    # A few more heartbeats, and still one pulse only.
    counter = after["frame"][0]
    later = shown_frame(driver, demo, lambda s: (s["frame"][0] - counter) % 256 >= 3, "frames after the pulse")
    if later["frame"][11] != (pulses + 1) % 256 or demo.count("MSP: line 17 HIGH") != highs + 1:
        raise Failure(f"one press gave {demo.count('MSP: line 17 HIGH') - highs} pulses, count {later['frame'][11]}")
    if os.path.lexists(demo.path("ramdisk/gpio17.txt")):
        raise Failure("gpio17.txt is still there")


def check_read_back(driver, demo):
    shown = snapshot(driver, demo)
    if any(shown["tables"][t] for t in READ_BACK):
        raise Failure("table plots filled before any read-back")
    downloads, read_backs = shown["frame"][9], shown["frame"][10]
    driver.find_element("id", "msp-download").click()
    wait_steps(driver, "msp-steps", "done")
    shown_frame(driver, demo, lambda s: s["frame"][9] == (downloads + 1) % 256, "download counted")
    driver.find_element("id", "msp-readback").click()
    wait_steps(driver, "msp-steps", "done")
    shown_frame(driver, demo, lambda s: s["frame"][10] == (read_backs + 1) % 256, "read-back counted")

    def plots_hold_files():
        shown = driver.execute_script(SNAPSHOT)["tables"]
        for t in READ_BACK:
            text = read(demo.path(f"ramdisk/{t}.csv"))
            if text is None or shown[t] != text.strip():
                return False
        return True
    wait_for("table plots holding the read-back files", plots_hold_files)
    # The MSP returned what it was sent: the calibration files' values.
    shown = driver.execute_script(SNAPSHOT)["tables"]
    for t in READ_BACK:
        sent = byte_values(read(demo.path(f"CalFiles/{t}.csv")))[: TABLES[t]]
        if [int(v) for v in shown[t].split(",")] != sent:
            raise Failure(f"table {t} on the page is not CalFiles/{t}.csv")
    check_read_back_tables(driver)


def check_cal_writer(driver, demo):
    """The page's calibration writer refuses a table the MSP would take too few values of,
    before writing anything, and writes a whole one through the server for the next download."""
    write = ("exchange.writeCalTable(arguments[0], arguments[1])"
             ".then(() => arguments[2]('written'), (e) => arguments[2]('refused: ' + e.message))")
    cases = [("sc", [1, 2, 3]), ("lc", list(range(233))), ("ph", [1] * 71 + [256]), ("calTrg", [7] * 35 + [1.5])]
    for name, values in cases:
        before = read(demo.path(f"CalFiles/{name}.csv"))
        got = driver.execute_async_script(write, name, values)
        if not got.startswith("refused: ") or read(demo.path(f"CalFiles/{name}.csv")) != before:
            raise Failure(f"a {name} table of {len(values)} values: {got}, and CalFiles/{name}.csv "
                          f"{'unchanged' if read(demo.path(f'CalFiles/{name}.csv')) == before else 'changed'}")
    table = [(i * 11) % 256 for i in range(TABLES["sc"])]
    got = driver.execute_async_script(write, "sc", table)
    if got != "written" or read(demo.path("CalFiles/sc.csv")) != ",".join(map(str, table)) + "\n":
        raise Failure(f"a whole sc table: {got}; CalFiles/sc.csv holds {read(demo.path('CalFiles/sc.csv'))[:60]!r}...")


def check_cal_editor(driver, demo):
    """The page's table editor refuses a short table or a value out of range before writing
    anything; a whole table is written, and after the next download the page shows its outcome."""
    select = driver.find_element("id", "cal-name")
    values = driver.find_element("id", "cal-values")
    for name, text in [("sc", "1,2,3"), ("ph", ",".join(["7"] * 71 + ["300"])), ("lc", "1, 2, x")]:
        before = read(demo.path(f"CalFiles/{name}.csv"))
        driver.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))",
                              select, name)
        wait_for(f"CalFiles/{name}.csv loaded", lambda: values.get_attribute("value") == before.strip(), 5)
        driver.execute_script("arguments[0].value = arguments[1]", values, text)
        driver.find_element("id", "cal-write").click()
        state, error = wait_for("the editor's answer", lambda: (lambda r: r if r[0] in ("failed", "written") else None)(
            driver.execute_script("return [document.getElementById('cal-steps').dataset.state, "
                                  "document.getElementById('cal-error').textContent]")), 5)
        if state != "failed" or "not written" not in error or read(demo.path(f"CalFiles/{name}.csv")) != before:
            raise Failure(f"the editor with {text[:20]!r} for {name}: {state} {error!r}, the file "
                          f"{'unchanged' if read(demo.path(f'CalFiles/{name}.csv')) == before else 'changed'}")
    table = [(i * 5) % 256 for i in range(TABLES["calTrg"])]
    driver.execute_script("arguments[0].value = 'calTrg'; arguments[0].dispatchEvent(new Event('change'))", select)
    time.sleep(0.3)
    driver.execute_script("arguments[0].value = arguments[1]", values, "\n".join(map(str, table)))
    driver.find_element("id", "cal-write").click()
    wait_steps(driver, "cal-steps", "written")
    if read(demo.path("CalFiles/calTrg.csv")) != ",".join(map(str, table)) + "\n":
        raise Failure(f"CalFiles/calTrg.csv holds {read(demo.path('CalFiles/calTrg.csv'))[:40]!r}...")
    driver.find_element("id", "msp-download").click()
    wait_steps(driver, "cal-steps", "downloaded")
    outcome = driver.execute_script("return document.getElementById('cal-outcome').textContent")
    print(f"table editor: after the download the page says {outcome!r}")
    if "calTrg" not in outcome:
        raise Failure(f"after the download the page says {outcome!r}")


def console_errors(driver):
    return [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def check_console(driver, demo):
    """Nothing the page did since it was loaded (frames, a settings write, a table written, a
    download and a read-back) left an error in the browser's console."""
    errors = console_errors(driver)
    if errors:
        raise Failure(f"{len(errors)} errors in the browser's console, the first: {errors[0]}")


CONNECTION = """
const c = document.getElementById('connection');
return { state: c.dataset.state, text: c.textContent,
         stale: document.getElementById('status').classList.contains('stale') };
"""


def connection(driver):
    return driver.execute_script(CONNECTION)


def wait_live(driver, limit=WAIT_S):
    return wait_for("the page showing live", lambda: connection(driver)["state"] == "live"
                    and not connection(driver)["stale"], limit)


def status_written(demo):
    return os.stat(demo.path("ramdisk/status.csv")).st_mtime


def check_daemon_stopped(driver, demo):
    """vadok stopped: within three heartbeats of its last status the page says in words that no
    new status has come, and greys the values. Started again, the page is live by itself."""
    wait_live(driver)
    demo.stop_part("vadok")
    axe = None
    try:
        last = status_written(demo)
        shown = wait_for("the page saying that no new status comes",
                         lambda: (lambda c: c if c["state"] == "stale" else None)(connection(driver)), STALE_S + 10)
        late = time.time() - last
        if late > STALE_S + NOTICE_S:
            raise Failure(f"the page said so {late:.1f} s after the last status, not within {STALE_S:.0f} s")
        print(f"vadok stopped: the page said so {late:.1f} s after the last status")
        if not shown["text"].startswith("no new status from vadok since ") or not shown["stale"]:
            raise Failure(f"the page says {shown['text']!r}, values greyed: {shown['stale']}")
        check_controls(driver, live=False)
        axe = axe_violations(driver, "vadok stopped")
    finally:
        demo.start_part("vadok")
    wait_live(driver)
    check_controls(driver, live=True)
    if axe:
        raise Failure(axe)


CONTROLS = """
const $ = (id) => document.getElementById(id);
const values = document.querySelectorAll('.numbers dd, canvas, #frame-raw, #echo > *');
// A value is marked old by more than colour: text in italics, a chart faded.
const marked = (el) => el.tagName === 'CANVAS' ? Number(getComputedStyle(el).opacity) < 1
  : getComputedStyle(el).fontStyle === 'italic';
const notes = Array.from(document.querySelectorAll('#status-stale, #echo-stale'));
return { pulse: $('pulse').disabled, reason: $('pulse-reason').textContent,
         settings: $('settings-write').disabled, notice: $('settings-notice').textContent,
         unmarked: Array.from(values).filter((el) => !marked(el))
           .map((el) => el.id || el.tagName + '.' + el.parentElement.id),
         notes: notes.length === 2 && notes.every((n) => n.offsetParent !== null && /^Not new/.test(n.textContent)),
         values: values.length };
"""


def check_controls(driver, live):
    """Live: pulse and settings usable, values as they are. Not live: the pulse disabled with
    its reason beside it, settings usable with a notice, every value shown marked as old, in
    words above them and not by colour alone."""
    shown = driver.execute_script(CONTROLS)
    if live:
        if shown["pulse"] or shown["reason"] or shown["notice"] or shown["settings"]:
            raise Failure(f"live, the controls show {shown}")
    elif (not shown["pulse"] or not shown["reason"] or shown["settings"] or not shown["notice"]
          or shown["unmarked"] or not shown["notes"] or shown["values"] < 35):
        raise Failure(f"not live, the controls show {shown}")


STATE = "return document.getElementById('connection').dataset.state"


def samples(driver, until, limit):
    """The page's state every 50 ms or so, as (time, state), until until(state) or limit s."""
    seen = []
    end = time.time() + limit
    while time.time() < end:
        state = driver.execute_script(STATE)
        seen.append((time.time(), state))
        if until(state):
            return seen
        time.sleep(0.05)
    raise Failure(f"the page still says {seen[-1][1]!r} after {limit} s")


def last_live(seen):
    return max((t for t, state in seen if state == "live"), default=None)


def check_web_server_hung(driver, demo):
    """The web server stopped by SIGSTOP, its connections left unanswered: the page is not live
    within three heartbeats and a second, names the web server, and is live again by itself
    after SIGCONT."""
    wait_live(driver)
    server = demo.server_pid()
    os.kill(server, signal.SIGSTOP)
    hung = time.time()
    axe = None
    try:
        seen = samples(driver, lambda state: state == "no-server", STALE_S + 15)
        late = (last_live(seen) or hung) - hung
        print(f"web server hung: the page was live for {late:.1f} s")
        if late > STALE_S + 1:
            raise Failure(f"the page said live {late:.1f} s after the web server hung")
        text = connection(driver)["text"]
        if not text.startswith("no answer from the web server"):
            raise Failure(f"the page says {text!r} with the web server hung")
        axe = axe_violations(driver, "web server hung")
    finally:
        os.kill(server, signal.SIGCONT)
    wait_live(driver, 15)
    if axe:
        raise Failure(axe)


RELOAD_S = 1.9          # the page reloaded this long after the last status: the headers'
                        # whole seconds then differ by one or two


def check_vadok_killed(driver, demo):
    """vadok killed by SIGKILL through the demo's control, and the page reloaded just after: the
    web server goes on serving, the page is never live later than three heartbeats after the
    last status and says vadok stopped; started again at the same address, the page is live."""
    wait_live(driver)
    before = run_id(demo)
    demo.control("kill-vadok", "demo: vadok exited with status 137")
    demo.stopped.add("vadok")
    axe = None
    try:
        last = status_written(demo)
        time.sleep(max(0, last + RELOAD_S - time.time()))
        driver.refresh()
        seen = samples(driver, lambda state: state == "stale", STALE_S + 10)
        if demo.request("GET", "/ramdisk/status.csv") != 200:
            raise Failure("the web server does not serve status.csv with vadok killed")
        late = (last_live(seen) or last) - last
        print(f"vadok killed, page reloaded: live until {late:.1f} s after the last status")
        if late > STALE_S + 0.25:
            raise Failure(f"the reloaded page said live {late:.1f} s after the last status")
        text = connection(driver)["text"]
        if not text.startswith("no new status from vadok since "):
            raise Failure(f"the page says {text!r} with vadok killed")
        axe = axe_violations(driver, "vadok killed, page reloaded")
    finally:
        demo.start_part("vadok")
    wait_live(driver)
    check_restart(driver, demo, before)
    if axe:
        raise Failure(axe)


REFUSED_S = 10          # the web server refusing connections this long


def check_web_server_stopped(driver, demo):
    """The web server stopped, refusing connections for 10 s: the page names it and greys the
    values, and logs at most about one failed request a second; started again, it recovers."""
    wait_live(driver)
    console_errors(driver)  # what came before
    demo.stop_part("web")
    axe = None
    try:
        stopped = time.time()
        shown = wait_for("the page naming the web server",
                         lambda: (lambda c: c if c["state"] == "no-server" else None)(connection(driver)), 20)
        if not shown["text"].startswith("no answer from the web server") or not shown["stale"]:
            raise Failure(f"the page says {shown['text']!r}, values greyed: {shown['stale']}")
        axe = axe_violations(driver, "web server stopped")
        time.sleep(max(0, stopped + REFUSED_S - time.time()))
        errors = console_errors(driver)
        print(f"web server refusing for {REFUSED_S} s: {len(errors)} errors in the console")
        if len(errors) > REFUSED_S + 2:
            raise Failure(f"{len(errors)} errors in the console in {REFUSED_S} s, the first: {errors[0]}")
    finally:
        demo.start_part("web")
    wait_live(driver)
    if axe:
        raise Failure(axe)


def steps_ended(driver, steps, limit):
    """Waits for a request's steps to end; returns (state, error text)."""
    error = f"{steps.split('-')[0]}-error"
    script = (f"return [document.getElementById('{steps}').dataset.state, "
              f"document.getElementById('{error}').textContent]")
    try:
        return wait_for(f"{steps} ending", lambda: (lambda r: r if r[0] == "failed" else None)(
            driver.execute_script(script)), limit)
    except Failure:
        state, text = driver.execute_script(script)
        raise Failure(f"{steps} still '{state}' {limit} s after the request, message {text!r}")


def no_pulse_at_start(driver, demo, highs):
    """vadok started again: three frames later, still no pulse beyond highs."""
    demo.start_part("vadok")
    wait_live(driver)
    first = shown_frame(driver, demo, lambda s: True, "a frame from vadok started again")
    shown_frame(driver, demo, lambda s: (s["frame"][0] - first["frame"][0]) % 256 >= 3, "three more frames")
    if demo.count("MSP: line 17 HIGH") != highs:
        raise Failure("vadok started again pulsed line 17 for the request the page gave up")


def check_pulse_withdrawn(driver, demo):
    """A pulse asked just after vadok stopped (the page still live): the page reports the
    time-out, gpio17.txt is gone, and vadok started again gives no pulse."""
    wait_live(driver)
    demo.stop_part("vadok")
    axe = None
    try:
        highs = demo.count("MSP: line 17 HIGH")
        driver.find_element("id", "pulse").click()
        state, text = steps_ended(driver, "pulse-steps", TAKEN_S + 10)
        if "not taken within" not in text or "withdrawn" not in text:
            raise Failure(f"the page says {text!r} after a pulse request nobody took")
        if os.path.lexists(demo.path("ramdisk/gpio17.txt")):
            raise Failure("the page gave up the pulse, and gpio17.txt is still there")
        axe = axe_violations(driver, "pulse not taken, withdrawn")
    finally:
        no_pulse_at_start(driver, demo, highs)
    if not driver.find_element("id", "pulse").is_enabled():
        raise Failure("the pulse button stays disabled with vadok live again")
    if axe:
        raise Failure(axe)


def check_pulse_tab_closed(driver, demo):
    """A pulse asked in a second tab just after vadok stopped, and the tab closed while the
    request is pending: the request is withdrawn, and vadok started again gives no pulse."""
    wait_live(driver)
    first = driver.current_window_handle
    driver.switch_to.new_window("tab")
    try:
        driver.get(demo.url)
        wait_live(driver)
        demo.stop_part("vadok")
        highs = demo.count("MSP: line 17 HIGH")
        driver.find_element("id", "pulse").click()
        wait_for("gpio17.txt put by the page", lambda: os.path.lexists(demo.path("ramdisk/gpio17.txt")), 5)
    finally:
        driver.close()
        driver.switch_to.window(first)
    try:
        wait_for("gpio17.txt withdrawn as the tab closed",
                 lambda: not os.path.lexists(demo.path("ramdisk/gpio17.txt")), NOTICE_S)
    finally:
        no_pulse_at_start(driver, demo, highs)


def check_settings_timeout(driver, demo):
    """Settings written while vadok is stopped: a time-out message, and the form can be used again."""
    demo.stop_part("vadok")
    axe = None
    try:
        field = driver.find_element("id", "set-0")
        field.clear()
        field.send_keys("77")
        driver.find_element("id", "settings-write").click()
        state, text = steps_ended(driver, "settings-steps", TAKEN_S + 10)
        if not text.startswith("sets.ack did not appear within 5 s: is vadok running?"):
            raise Failure(f"the page says {text!r} after a settings write nobody took")
        if not (read(demo.path("ramdisk/sets.csv")) or "").startswith("77,"):
            raise Failure(f"sets.csv holds {read(demo.path('ramdisk/sets.csv'))!r} after a write with vadok stopped")
        axe = axe_violations(driver, "settings not taken")
        if not driver.find_element("id", "settings-write").is_enabled():
            raise Failure("the settings button stays disabled")
        check_controls(driver, live=False)
        # A second write, with no heartbeat since the first deleted sets.ack: nothing refused.
        console_errors(driver)
        field.clear()
        field.send_keys("78")
        driver.find_element("id", "settings-write").click()
        wait_for("the second write", lambda: (read(demo.path("ramdisk/sets.csv")) or "").startswith("78,"), 5)
        time.sleep(0.5)
        errors = console_errors(driver)
        if errors:
            raise Failure(f"a second settings write with vadok stopped logged: {errors[0]}")
    finally:
        demo.start_part("vadok")
    # The values stay in sets.csv, and reach the MSP once vadok runs.
    wait_for("the settings at the MSP after the start", lambda: any(
        line.startswith("MSP: settings received: 78,") for line in demo.log().splitlines()))
    wait_live(driver)
    if axe:
        raise Failure(axe)


UPTIME = """
const text = (id) => document.getElementById(id).textContent;
const bytes = new Array(80).fill(0);
[bytes[1], bytes[2], bytes[3], bytes[4]] = [0, 1, 0x5f, 0x90];  // 90000
showFrame(bytes, bytes.join(',') + '\\n');
const height = (id) => document.getElementById(id).closest('dd').getBoundingClientRect().height;
return { uptime: text('v-uptime'), hms: text('v-uptime-hms'), height: height('v-uptime'),
         line: height('v-counter') * 2 };
"""


def check_uptime(driver, demo):
    """90,000 s of uptime shows as one day and one hour, and the tile does not wrap the number."""
    for size in (WINDOW, PHONE):
        driver.set_window_size(*size)
        shown = driver.execute_script(UPTIME)
        if shown["uptime"] != "90000" or shown["hms"].strip("() ") != "1 d 01:00:00":
            raise Failure(f"90000 s shows as {shown['uptime']} {shown['hms']!r} at {size}")
        if shown["height"] > shown["line"]:
            raise Failure(f"the uptime tile wraps at {size}: {shown['height']} px high")
    driver.set_window_size(*WINDOW)
    wait_for("a frame from the MSP again", lambda: driver.execute_script(
        "return document.getElementById('v-uptime').textContent") != "90000")


PHONE_USE = """
const small = [], low = [];
for (const el of document.querySelectorAll('body *')) {
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0)
    continue;
  const own = Array.from(el.childNodes).some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
  if (own && parseFloat(getComputedStyle(el).fontSize) < 12)
    small.push(`${el.id || el.tagName} ${getComputedStyle(el).fontSize}`);
  if (el.matches('button, input, select, textarea') && (r.height < 44 || r.width < 44))
    low.push(`${el.id || el.tagName} ${Math.round(r.width)}x${Math.round(r.height)}`);
}
return { small, low };
"""

IN_VIEW = """
const r = document.getElementById('connection').getBoundingClientRect();
const c = arguments[0].getBoundingClientRect();
return { state: r.top >= 0 && r.bottom <= innerHeight && r.height > 0,
         control: c.top >= 0 && c.bottom <= innerHeight, covered: r.bottom > c.top && r.top < c.bottom };
"""

PHONE_LAYOUT = """
const w = arguments[0];  // the screen's width; a page wider than it makes the browser zoom out
const out = (el) => { const r = el.getBoundingClientRect(); return r.left < 0 || r.right > w + 0.5; };
return { width: document.documentElement.scrollWidth, window: w,
         outside: Array.from(document.querySelectorAll('input, button, canvas, dd')).filter(out)
           .map((el) => el.id || el.tagName) };
"""


def phone(driver, on, settle=0.5):
    if on:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": PHONE[0], "height": PHONE[1], "deviceScaleFactor": 2, "mobile": True})
    else:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    time.sleep(settle)  # let the page lay out and redraw its plots at the new size


def check_phone(driver, demo, screenshot):
    """At 390 x 844 the document is no wider than the screen, nothing to use or read lies beside
    it (the charts' newest end included), and every settings field can be filled."""
    phone(driver, True)
    try:
        shown = driver.execute_script(PHONE_LAYOUT, PHONE[0])
        if shown["width"] > shown["window"] or shown["outside"]:
            raise Failure(f"at {PHONE[0]} px the page is {shown['width']} px wide; beside the screen: "
                          f"{', '.join(shown['outside'][:12])}")
        # The charts' tables of numbers, opened, fit too.
        opened = driver.execute_script("const d = document.querySelectorAll('details'); "
                                       "d.forEach((e) => { e.open = true; }); return d.length")
        width = driver.execute_script("return document.documentElement.scrollWidth")
        driver.execute_script("document.querySelectorAll('details').forEach((e) => { e.open = false; })")
        if width > PHONE[0]:
            raise Failure(f"at {PHONE[0]} px, with the {opened} tables of numbers open, the page is {width} px wide")
        for i, v in enumerate(SETTINGS):
            field = driver.find_element("id", f"set-{i}")
            driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", field)
            field.clear()
            field.send_keys(str(v))
            if field.get_attribute("value") != str(v):
                raise Failure(f"settings field {i} takes {v!r} as {field.get_attribute('value')!r}")
        # One thumb: targets of 44 px, text of 12 px, and the state in view beside each control.
        use = driver.execute_script(PHONE_USE)
        if use["small"] or use["low"]:
            raise Failure(f"on a phone, text under 12 px: {use['small'][:8]}; targets under 44 px: {use['low'][:8]}")
        for control in ("settings-write", "pulse", "cal-write", "msp-download"):
            element = driver.find_element("id", control)
            driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
            time.sleep(0.1)
            shown = driver.execute_script(IN_VIEW, element)
            if not shown["state"] or not shown["control"] or shown["covered"]:
                raise Failure(f"scrolled to {control} on a phone: {shown}")
        driver.execute_script("window.scrollTo(0, 0)")
        time.sleep(0.3)
        driver.save_screenshot(screenshot)
        print(f"screenshot: {screenshot}")
    finally:
        phone(driver, False)


AXE_RUN = """
const done = arguments[0];
axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
                    resultTypes: ['violations'] })
  .then((r) => done(r.violations.map((v) => `${v.id} (${v.impact}, ${v.nodes.length} nodes: ` +
      v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ') + `): ${v.help}`)),
        (e) => done([`axe-core failed: ${e}`]));
"""


def axe_violations(driver, state):
    """axe-core on the page as it is now, at desktop size and in a phone's emulation: the
    violations of WCAG 2.1 A and AA as text, None when there are none. A case that finds some
    says so after its other checks, so that those still run."""
    if not driver.execute_script("return typeof axe !== 'undefined'"):
        with open(AXE) as f:
            driver.execute_script(f.read())
    found = []
    for size, on in (("desktop", False), ("phone", True)):
        if on:
            phone(driver, True, 0.05)  # axe-core reads the layout, not the plots' pixels
        try:
            started = time.monotonic()
            violations = driver.execute_async_script(AXE_RUN)
            print(f"axe-core, {state}, {size}: {len(violations)} violations in {time.monotonic() - started:.1f} s")
            found += [f"{size}: {v}" for v in violations]
        finally:
            if on:
                phone(driver, False, 0.05)
    return f"axe-core, {state}: {'; '.join(found)}" if found else None


def check_axe(driver, state):
    found = axe_violations(driver, state)
    if found:
        raise Failure(found)


READERS = """
const $ = (id) => document.getElementById(id);
const cells = (table) => Array.from(table.querySelectorAll('td')).map((c) => c.textContent).join(',');
return {
  announced: $('announce') && $('announce').textContent,
  charts: Array.from(document.querySelectorAll('canvas')).map((c) => {
    const table = $(c.id + '-numbers');
    return { id: c.id, values: c.dataset.values || null, table: table ? cells(table) : null,
             rows: table ? table.querySelectorAll('tbody tr').length : 0,
             first: table && table.querySelector('tbody td') ? table.querySelector('tbody td').textContent : null };
  }),
  temperature: $('v-temp').textContent, sine: $('v-sine').textContent,
};
"""


def check_readers(driver, demo):
    """What a screen reader gets: the header's state a polite live region, each step's result
    said in another (the settings just written), each error an assertive one; each chart an
    image with a name, its numbers in a table beside it; the settings a named group of fields
    named by their byte."""
    faults = []
    live_regions = {"connection": "status", "announce": "status", "settings-error": "alert",
                    "pulse-error": "alert", "cal-error": "alert", "msp-error": "alert"}
    for element_id, role in live_regions.items():
        found = driver.find_elements("id", element_id)
        if not found or found[0].aria_role != role:
            faults.append(f"#{element_id} is {'missing' if not found else 'of role ' + repr(found[0].aria_role)}, "
                          f"not a live region of role {role}")
    try:
        shown = wait_for("a frame drawn with its tables of numbers", lambda: (lambda r: r if all(
            c["rows"] for c in r["charts"] if not c["id"].startswith("table-")) else None)(
                driver.execute_script(READERS)), 5)
    except Failure as e:
        faults.append(str(e))
        shown = driver.execute_script(READERS)
    if "Settings" not in (shown["announced"] or "") or "echoed" not in shown["announced"]:
        faults.append(f"after the settings were echoed the page announced {shown['announced']!r}")
    for canvas in driver.find_elements("css selector", "canvas"):
        if canvas.aria_role not in ("img", "image") or not canvas.accessible_name:
            faults.append(f"chart {canvas.get_attribute('id')}: role {canvas.aria_role!r}, "
                          f"name {canvas.accessible_name!r}")
    charts = {c["id"]: c for c in shown["charts"]}
    if charts["trace"]["table"] != charts["trace"]["values"]:
        faults.append(f"the trace's table holds {charts['trace']['table']!r}, the chart {charts['trace']['values']!r}")
    for chart, now in (("history-temp", shown["temperature"]), ("history-sine", shown["sine"])):
        if charts[chart]["first"] != now:
            faults.append(f"the table of {chart} begins with {charts[chart]['first']!r}, the frame shows {now!r}")
    group = driver.find_element("css selector", "#settings-form fieldset") if driver.find_elements(
        "css selector", "#settings-form fieldset") else None
    if group is None or group.aria_role != "group" or "settings" not in group.accessible_name:
        faults.append(f"the settings fields are in no named group: "
                      f"{None if group is None else (group.aria_role, group.accessible_name)}")
    names = [driver.find_element("id", f"set-{i}").accessible_name for i in range(20)]
    if names != [f"byte {i}" for i in range(20)]:
        faults.append(f"the settings fields are named {names[:4]}..., not 'byte 0'...")
    if faults:
        raise Failure("; ".join(faults))


def check_read_back_tables(driver):
    """The read-back tables' numbers as text, beside their charts."""
    charts = {c["id"]: c for c in driver.execute_script(READERS)["charts"]}
    for t in READ_BACK:
        chart = charts.get(f"table-{t}")
        if not chart or chart["table"] != chart["values"]:
            raise Failure(f"the read-back table {t} as text: {chart and (chart['table'] or '')[:40]!r}, "
                          f"its chart {chart and (chart['values'] or '')[:40]!r}")


def run_id(demo):
    run = (read(demo.path("ramdisk/outcomes.csv")) or "").split("\n")[0].split(",")
    if run[0] != "run" or len(run) < 4:
        raise Failure(f"outcomes.csv begins {run!r}")
    return run[3]


def check_restart(driver, demo, before):
    """vadok started again (a new run in outcomes.csv): the page says it restarted, with the new run."""
    run = [None, None, None, wait_for("a new run in outcomes.csv", lambda: run_id(demo) != before and run_id(demo), 5)]
    restart = driver.find_elements("id", "restart")
    shown = wait_for("the page saying vadok restarted", lambda: restart and run[3][:8] in restart[0].text
                     and restart[0].text, 10) if restart else None
    if not shown or "restarted" not in shown:
        raise Failure(f"after a restart the page says {shown!r}")


def hang_server(demo):
    server = demo.server_pid()
    os.kill(server, signal.SIGSTOP)
    return server


SETTINGS_HUNG = [90 + i for i in range(20)]
SETTINGS_STEPS = ("return [document.getElementById('settings-steps').dataset.state, "
                  "document.getElementById('settings-error').textContent]")


def check_writes_server_hung(driver, demo):
    """A pulse asked for, settings and a table written just as the web server hung, with vadok
    hung too: no PUT is answered, and each may still be carried out when the server goes on
    (the test makes the files as the server then would). While the server is silent the page
    says nothing of the settings' fate. Once it answers again, the page withdraws the pulse
    request and says so, and reads sets.csv and the table back and goes on with each write:
    vadok going on gives no pulse, and takes the settings."""
    wait_live(driver)
    values = choose_table(driver, demo, "calTrg")
    table = ",".join(str((i * 13) % 256) for i in range(TABLES["calTrg"]))
    driver.execute_script("arguments[0].value = arguments[1]", values, table)
    for i, v in enumerate(SETTINGS_HUNG):
        field = driver.find_element("id", f"set-{i}")
        field.clear()
        field.send_keys(str(v))
    line = ",".join(map(str, SETTINGS_HUNG))
    highs = demo.count("MSP: line 17 HIGH")
    failures = []
    server = hang_server(demo)
    vadok_hung = False
    axe = None
    try:
        button = driver.find_element("id", "pulse")
        if not button.is_enabled():
            raise Failure("the pulse button is disabled with the page still live")
        button.click()
        driver.find_element("id", "settings-write").click()
        driver.find_element("id", "cal-write").click()
        asked = time.time()
        demo.control("hang-vadok", "demo: vadok hangs (SIGSTOP)")
        vadok_hung = True
        demo.write("ramdisk/gpio17.txt", "")
        replace_file(demo, "ramdisk/sets.csv", line + "\n")
        replace_file(demo, "CalFiles/calTrg.csv", table + "\n")
        while time.time() < asked + ANSWER_S + 1:
            state, text = driver.execute_script(SETTINGS_STEPS)
            if state == "failed" or text:
                failures.append(f"with the web server silent the page says {state!r} {text!r} of the settings "
                                "before reading sets.csv back")
                break
            time.sleep(0.1)
        time.sleep(max(0, asked + ANSWER_S + 0.5 - time.time()))
        pending = driver.execute_script("const e = document.getElementById('settings-pending'); "
                                        "return e ? e.textContent : ''")
        if "read" not in pending or "back" not in pending:
            failures.append(f"with the settings' PUT unanswered the page says {pending!r} beside the button")
        axe = axe_violations(driver, "web server hung, pulse, settings and a table unanswered")
    finally:
        os.kill(server, signal.SIGCONT)
    try:
        wait_for("gpio17.txt withdrawn once the web server answers",
                 lambda: not os.path.lexists(demo.path("ramdisk/gpio17.txt")), 2 * NOTICE_S + ANSWER_S)
        state, text = steps_ended(driver, "pulse-steps", 5)
        if "withdrew" not in text:
            raise Failure(f"the page says {text!r} once it withdrew the request")
    except Failure as e:
        failures.append(str(e))
    finally:
        if vadok_hung:
            demo.control("continue-vadok", "demo: vadok continues (SIGCONT)")
    state, text = wait_for("the settings' steps ending", lambda: (lambda r: r if r[0] in ("failed", "echoed") else None)(
        driver.execute_script(SETTINGS_STEPS)), TAKEN_S * 2 + 5)
    print(f"settings with the web server hung, sets.csv holding them: the page says {state} {text!r}")
    if state != "echoed":
        failures.append(f"sets.csv holds the settings written, and the page says {state!r} {text!r}")
    state, text = editor_ended(driver, ("written", "downloaded", "failed", "changed"), 5)
    if state not in ("written", "downloaded"):
        failures.append(f"CalFiles/calTrg.csv holds the table written, and the page says {state!r} {text!r}")
    wait_live(driver)
    # vadok looks for a request about once a second: two heartbeats more would have pulsed.
    first = shown_frame(driver, demo, lambda s: True, "a frame from vadok going on")
    shown_frame(driver, demo, lambda s: (s["frame"][0] - first["frame"][0]) % 256 >= 2, "two more frames")
    fired = demo.count("MSP: line 17 HIGH") - highs
    if fired:
        failures.append(f"vadok going on pulsed line 17 {fired} times for the request given up on")
    if failures:
        raise Failure("; ".join(failures))
    if axe:
        raise Failure(axe)


def replace_file(demo, name, text):
    """Another writer: a temporary file renamed into place, as a front end writes."""
    demo.write(name + ".other", text)
    os.replace(demo.path(name + ".other"), demo.path(name))


def choose_table(driver, demo, name):
    select = driver.find_element("id", "cal-name")
    values = driver.find_element("id", "cal-values")
    driver.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change'))",
                          select, name)
    text = read(demo.path(f"CalFiles/{name}.csv")).strip()
    wait_for(f"CalFiles/{name}.csv loaded", lambda: values.get_attribute("value") == text, 5)
    return values


def editor_ended(driver, finals, limit=5):
    return wait_for("the editor's answer", lambda: (lambda r: r if r[0] in finals else None)(
        driver.execute_script("return [document.getElementById('cal-steps').dataset.state, "
                              "document.getElementById('cal-error').textContent]")), limit)


def check_cal_changed(driver, demo):
    """sc loaded into the editor, then replaced by another writer: the page's write is refused
    (If-Match, 412), the other writer's table stays, and the page says the table was changed by
    someone else since it was loaded and offers to reload it; reloaded, a write goes through."""
    values = choose_table(driver, demo, "sc")
    theirs = ",".join(["5"] * TABLES["sc"]) + "\n"
    replace_file(demo, "CalFiles/sc.csv", theirs)
    mine = ",".join(str((i * 7) % 256) for i in range(TABLES["sc"]))
    driver.execute_script("arguments[0].value = arguments[1]", values, mine)
    driver.find_element("id", "cal-write").click()
    state, error = editor_ended(driver, ("failed", "written", "changed"))
    reload = driver.find_elements("id", "cal-reload")
    if read(demo.path("CalFiles/sc.csv")) != theirs:
        raise Failure(f"the page overwrote another writer's sc.csv unseen: {state} {error!r}")
    if "changed by someone else since you loaded it" not in error or not reload or not reload[0].is_displayed():
        raise Failure(f"with sc.csv changed since it was loaded the page says {state} {error!r}, "
                      f"reload button {'shown' if reload and reload[0].is_displayed() else 'missing'}")
    axe = axe_violations(driver, "table changed by another writer")
    reload[0].click()
    wait_for("the other writer's table in the editor", lambda: values.get_attribute("value") == theirs.strip(), 5)
    driver.execute_script("arguments[0].value = arguments[1]", values, mine)
    driver.find_element("id", "cal-write").click()
    editor_ended(driver, ("written",))
    if read(demo.path("CalFiles/sc.csv")) != mine + "\n":
        raise Failure("reloaded, the page's write did not reach sc.csv")
    if axe:
        raise Failure(axe)


REFUSED_STEP = """
const li = document.getElementById('cal-step-downloaded');
return { state: document.getElementById('cal-steps').dataset.state, done: li.dataset.done,
         text: li.textContent, icon: getComputedStyle(li, '::after').content,
         error: document.getElementById('cal-error').textContent };
"""


def check_refused_outcome(driver, demo):
    """A ph table written by the page and cut short by another writer before the download:
    the outcome says in words and by its icon that the table was not sent, unlike a sent one."""
    values = choose_table(driver, demo, "ph")
    whole = [(i * 3) % 256 for i in range(TABLES["ph"])]
    driver.execute_script("arguments[0].value = arguments[1]", values, ",".join(map(str, whole)))
    driver.find_element("id", "cal-write").click()
    editor_ended(driver, ("written",))
    replace_file(demo, "CalFiles/ph.csv", "1,2,3\n")
    axe = None
    try:
        driver.find_element("id", "msp-download").click()
        shown = wait_for("the download's outcome", lambda: (lambda r: r if r["state"] in ("downloaded", "refused")
                                                            else None)(driver.execute_script(REFUSED_STEP)), 10)
        print(f"refused table: the page says {shown['text']!r}, icon {shown['icon']}")
        if ("refused" not in shown["text"] or "not sent" not in shown["text"].lower() or shown["done"] == "true"
                or shown["icon"] in ("none", '" \u2713"') or not shown["error"]):
            raise Failure(f"a refused table is shown as {shown}")
        axe = axe_violations(driver, "refused table")
    finally:
        replace_file(demo, "CalFiles/ph.csv", ",".join(map(str, whole)) + "\n")
    if axe:
        raise Failure(axe)


def start_browser(env_tag, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={profile}", f"--window-size={WINDOW[0]},{WINDOW[1]}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    env = dict(os.environ)
    key, value = env_tag.split("=")
    env[key] = value
    return webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)


def save_screenshot(driver, path):
    driver.execute_script("window.scrollTo(0, 0)")
    height, chrome = driver.execute_script(
        "return [document.documentElement.scrollHeight, window.outerHeight - window.innerHeight]")
    driver.set_window_size(WINDOW[0], max(WINDOW[1], height + chrome))
    time.sleep(0.5)  # let the page lay out and redraw its plots at the new size
    driver.save_screenshot(path)
    print(f"screenshot: {path}")
    driver.set_window_size(*WINDOW)


def run_cases(cases):
    """Runs every case, printing each result; returns the failures as text."""
    failures = []
    for name, case in cases:
        try:
            case()
            print(f"ok: {name}")
        except Failure as e:
            failures.append(f"{name}: {e}")
        except Exception as e:  # the browser or its driver failed
            failures.append(f"{name}: {type(e).__name__}: {e}")
        else:
            continue
        print(f"FAIL: {failures[-1]}", file=sys.stderr)
    return "; ".join(failures) or None


def main():
    binary, source, screenshot = sys.argv[1:4]
    page = os.environ.get("VADOK_BROWSER_PAGE") or os.path.join(source, "demo/www")
    phone_screenshot = re.sub(r"(\.png)?$", "-phone.png", screenshot, count=1)
    work = tempfile.mkdtemp(prefix="vadok-browser-test-")
    demo = driver = None
    failure = None
    try:
        demo = Demo(source, work, page)
        demo.start(binary, source)
        check_server_writes(demo)
        failure = run_cases([("server methods", lambda: check_server_methods(demo))])
        driver = start_browser(demo.tag, os.path.join(work, "profile"))
        driver.get(demo.url)
        # A normal run first, for the console: nothing in it may log an error.
        failures = [failure] if failure else []
        failures.append(run_cases([
            ("frames", lambda: check_frames(driver, demo)),
            ("settings", lambda: check_settings(driver, demo)),
            ("readers, live", lambda: check_readers(driver, demo)),
            ("axe-core, live", lambda: check_axe(driver, "live")),
            ("calibration writer", lambda: check_cal_writer(driver, demo)),
            ("download and read-back", lambda: check_read_back(driver, demo)),
            ("console free of errors", lambda: check_console(driver, demo)),
            ("reader", lambda: check_parser(driver, demo)),
            ("pulse", lambda: check_pulse(driver, demo)),
            ("uptime of 90000 s", lambda: check_uptime(driver, demo)),
            ("phone", lambda: check_phone(driver, demo, phone_screenshot)),
            ("desktop screenshot", lambda: save_screenshot(driver, screenshot)),
            # The outcome file may not be there (a 404 in the console): after the console's check.
            ("calibration table editor", lambda: check_cal_editor(driver, demo)),
            ("table changed by another writer", lambda: check_cal_changed(driver, demo)),
            ("refused table", lambda: check_refused_outcome(driver, demo)),
            ("vadok stopped", lambda: check_daemon_stopped(driver, demo)),
            ("vadok killed, page reloaded", lambda: check_vadok_killed(driver, demo)),
            ("web server hung", lambda: check_web_server_hung(driver, demo)),
            ("web server stopped", lambda: check_web_server_stopped(driver, demo)),
            ("pulse while vadok is stopped", lambda: check_pulse_withdrawn(driver, demo)),
            ("pulse, tab closed while pending", lambda: check_pulse_tab_closed(driver, demo)),
            ("settings while vadok is stopped", lambda: check_settings_timeout(driver, demo)),
            ("pulse, settings and a table as the web server hangs", lambda: check_writes_server_hung(driver, demo)),
        ]))
        failure = "; ".join(f for f in failures if f) or None
    except Failure as e:
        failure = str(e)
    except Exception as e:  # the browser or its driver failed
        failure = f"{type(e).__name__}: {e}"
    finally:
        if driver:
            driver.quit()
        if demo:
            status = demo.stop()
            if failure is None and status != 0:
                failure = f"the demo exited with status {status}"
            if failure is None and "demo: web server stopped" not in demo.log():
                failure = "the demo did not report its web server stopped"
            try:
                wait_for("end of every process of the demo, the server and the browser",
                         lambda: not demo.tagged_processes(), STOP_S)
            except Failure as e:
                left = demo.tagged_processes()
                failure = failure or f"{e}: {left}"
                for pid in left:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
    if failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        if demo:
            print("---- demo console ----", file=sys.stderr)
            for line in demo.log().splitlines():
                print(line[:200], file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
