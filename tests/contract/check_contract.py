#!/usr/bin/env python3
"""The exchange files' contract (docs/contract) against what else states it: its schema, the
front-end and service docs' tables, the page's constants and the daemon's own lists.

  check_contract.py ROOT schema     the schema is valid and the description meets it
  check_contract.py ROOT strict     the same with ajv in strict mode (tests/contract/node_modules)
  check_contract.py ROOT meaning    the description means something: frames, counts, ranges, paths
  check_contract.py ROOT mutations  each rule of meaning fails on a contract changed to break it,
                                    which still meets the schema
  check_contract.py ROOT agreement  docs, page, web server and daemon agree with the description

Exits 0 when all holds, 1 naming each disagreement, 77 when the schema checker is missing."""
import copy
import json
import re
import subprocess
import sys
from pathlib import Path

CONTRACT = "docs/contract/vadok-exchange.json"
SCHEMA = "docs/contract/vadok-exchange.schema.json"
FRONT_END_DOCS = "docs/front-end.md"
SERVICE_DOCS = "docs/service.md"
PAGE_CONSTANTS = "demo/www/exchange.js"  # the page's exchange module
DAEMON_PATHS = "src/exchange/paths.h"
DAEMON_OUTCOMES = ["src/exchange/outcome_file.h", "src/msp/cal_download.cpp"]
DAEMON_METRICS = ["src/daemon/metrics_file.h", "src/daemon/metrics_file.cpp"]

WEB_CONF = "debian/examples/lighttpd-vadok.conf"
WEB_METHODS = "debian/examples/lighttpd-vadok-methods.lua"
INT32 = (-2**31, 2**31 - 1)
BYTE = (0, 255)

FOLDER_MACROS = {"VADOK_RAMDISK_DIR": "ramdisk", "VADOK_CALIBRATION_DIR": "calibration"}

faults = []


def expect(what, found, wanted):
    if found != wanted:
        faults.append(f"{what}:\n    found:    {found}\n    contract: {wanted}")


def md_table(text, header):
    """The rows of the Markdown table whose header row has these cells, as lists of cells."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("|") and cells == header:
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith("|"):
                    break
                rows.append([c.strip() for c in row.strip().strip("|").split("|")])
            return rows
    faults.append(f"no table with the header {header}")
    return []


def numbers(text):
    return [int(n) for n in re.findall(r"(?<![\w.])\d+(?![\w.])", text)]


def check_schema(root):
    try:
        import jsonschema
    except ImportError:
        print("SKIPPED: contract schema: no jsonschema module (Debian's python3-jsonschema)")
        return 77
    schema = json.loads((root / SCHEMA).read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    contract = json.loads((root / CONTRACT).read_text())
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(contract), key=str)
    for e in errors:
        faults.append(f"{'/'.join(map(str, e.absolute_path))}: {e.message}")
    return 0


def check_strict(root):
    node = subprocess.run(["sh", "-c", "command -v node"], capture_output=True, text=True).stdout.strip()
    if not node or not (root / "tests/contract/node_modules/ajv").is_dir():
        print("SKIPPED: contract strict: needs node and ajv in tests/contract/node_modules (scripts/install-deps)")
        return 77
    result = subprocess.run([node, str(root / "tests/contract/ajv_strict.js"), str(root / SCHEMA), str(root / CONTRACT)],
                            capture_output=True, text=True)
    if result.returncode:
        faults.append((result.stdout + result.stderr).strip())
    return 0


def check_meaning(contract):
    """The rules a schema cannot state: each adds its faults and returns them."""
    found = []

    def fault(text):
        found.append(text)
        faults.append(text)

    folders = contract["folders"]
    inside = tuple(f.rstrip("/") + "/" for f in folders.values())
    paths = [f["path"] for f in contract["files"]]
    for p in sorted({p for p in paths if paths.count(p) > 1}):
        fault(f"files: {p} is listed {paths.count(p)} times")
    for p in paths:
        if not p.startswith(inside) or "/" in p[len(next((i for i in inside if p.startswith(i)), "")):]:
            fault(f"files: {p} is not a file of the ramdisk or the calibration folder")
    for f in contract["files"]:
        v = f.get("values")
        if not v:
            continue
        lo, hi = BYTE if f["format"] == "byte-list-csv" else INT32
        if v["min"] > v["max"]:
            fault(f"files: {f['path']}: min {v['min']} is above max {v['max']}")
        if not (lo <= v["min"] <= hi and lo <= v["max"] <= hi):
            fault(f"files: {f['path']}: the range {v['min']}..{v['max']} is not within {f['format']}'s {lo}..{hi}")
        if "sent_min" in v or "sent_max" in v:
            s_lo, s_hi = v.get("sent_min", 0), v.get("sent_max", 255)
            if not (BYTE[0] <= s_lo <= s_hi <= BYTE[1] and v["min"] <= s_lo and s_hi <= v["max"]):
                fault(f"files: {f['path']}: the bytes sent, {s_lo}..{s_hi}, are not bytes within {v['min']}..{v['max']}")
    by_path = {relative(contract, f["path"]): f for f in contract["files"]}

    frame = contract["status_frame"]
    status_count = count_of(by_path.get("ramdisk/status.csv", {}))
    if status_count != frame["bytes"]:
        fault(f"status.csv holds {status_count} values, the status frame {frame['bytes']} bytes")
    fields = frame["fields"]
    for i, field in enumerate(fields):
        if field["last"] < field["first"]:
            fault(f"status_frame: field {i} ends at byte {field['last']}, before its first byte {field['first']}")
        if field["last"] >= frame["bytes"]:
            fault(f"status_frame: field {i} ends at byte {field['last']}, beyond the frame's {frame['bytes']} bytes")
    ends = [(f["first"], f["last"]) for f in fields]
    if ends and (ends[0][0] != 0 or any(b[0] != a[1] + 1 for a, b in zip(ends, ends[1:]))):
        fault(f"status_frame: the fields do not follow each other from byte 0: {ends}")
    if ends and ends[-1][1] - ends[0][0] + 1 != frame["bytes"]:
        fault(f"status_frame: the fields span {ends[-1][1] - ends[0][0] + 1} bytes, the frame {frame['bytes']}")
    # What the daemon reads back is what it downloads: the same tables, of the same sizes.
    for p, f in by_path.items():
        if p.startswith("ramdisk/") and f["format"] == "byte-list-csv" and p != "ramdisk/status.csv":
            cal = by_path.get("CalFiles/" + p[len("ramdisk/"):])
            if cal is None or count_of(cal) != count_of(f):
                fault(f"{p} holds {count_of(f)} values, its calibration file {cal and count_of(cal)}")

    out = contract["outcome_file"]
    entry = next((f for f in contract["files"] if f["path"] == out["path"]), None)
    if entry is None or entry["format"] != "outcome-lines" or entry["writer"] != "daemon":
        fault(f"outcome_file: {out['path']} is not a file of the daemon's in outcome-lines")
    if Path(out["temporary_path"]).parent != Path(out["path"]).parent or out["temporary_path"] in paths:
        fault(f"outcome_file: {out['temporary_path']} is not a name of its own beside {out['path']}")
    kinds = [line["kind"] for line in out["lines"]]
    if kinds[:1] != ["run"] or len(set(kinds)) != len(kinds):
        fault(f"outcome_file: its lines {kinds} do not begin with run, each once")
    tables = {Path(p).stem for p in by_path if p.startswith("CalFiles/")}
    for line in out["lines"]:
        if not set(line.get("tables", [])) <= tables:
            fault(f"outcome_file: line {line['kind']} names tables {line['tables']} beyond {sorted(tables)}")
    for o in out["outcomes"]:
        if o["exchange"] not in kinds:
            fault(f"outcome_file: outcome {o['outcome']!r} of {o['exchange']}, which has no line")
    counters = contract["counters"]
    if counters["path"].startswith(inside) or counters["path"] in paths:
        fault(f"counters: {counters['path']} lies in the web folders")
    names = [m["name"] for m in counters["metrics"]]
    for n in sorted({n for n in names if names.count(n) > 1}):
        fault(f"counters: {n} is listed {names.count(n)} times")

    if "http" not in contract or "liveness" not in contract:
        fault("the contract has no http or no liveness section: the web server's facts are not in it")
        return found
    http = contract["http"]
    if Path(folders["ramdisk"]).parent != Path(http["root"]) or Path(folders["calibration"]).parent != Path(http["root"]):
        fault(f"http: the root {http['root']} does not hold both folders")
    writable = {w["path"]: w["allow"] for w in http["writable"]}
    if len(writable) != len(http["writable"]):
        fault("http: a writable path is listed twice")
    for f in contract["files"]:
        allow = writable.get(f["path"], http["read_only_methods"])
        if f["writer"] == "front end" and "PUT" not in allow:
            fault(f"http: the front end cannot PUT {f['path']}")
        if f["writer"] == "daemon" and "PUT" in allow:
            fault(f"http: {f['path']} is the daemon's, but takes PUT")
    for p, allow in writable.items():
        if p not in paths:
            fault(f"http: {p} is not an exchange file")
        if not set(http["read_only_methods"]) <= set(allow):
            fault(f"http: {p} does not allow {http['read_only_methods']}")
    live = contract["liveness"]
    if live["stale_periods"] * live["heartbeat_ms"] <= live["pulse_ms"]:
        fault("liveness: a pulse would make vadok look stopped: stale_periods heartbeats are not longer than it")
    if live["answer_ms"] >= live["taken_ms"]:
        fault("liveness: a request's answer may take as long as its being taken")
    return found


# A contract changed to break one rule each: it still meets the schema, and the rule names it.
def _files(c, rel):
    return next(f for f in c["files"] if f["path"].endswith(rel))


MUTATIONS = [
    ("a count of 79", lambda c: _files(c, "ramdisk/status.csv")["values"].update(count=79), "holds 79 values"),
    ("a max of 256", lambda c: _files(c, "ramdisk/status.csv")["values"].update(max=256), "not within byte-list-csv"),
    ("a min above the max", lambda c: _files(c, "CalFiles/ph.csv")["values"].update(min=5, max=4), "is above max"),
    ("a bytes' range beyond a byte", lambda c: _files(c, "ramdisk/sets.csv")["values"].update(sent_max=300),
     "are not bytes"),
    ("a path twice", lambda c: c["files"].append(copy.deepcopy(_files(c, "CalFiles/lc.csv"))), "listed 2 times"),
    ("a path outside the two folders", lambda c: _files(c, "CalFiles/ph.csv").update(path="/var/www/ph.csv"),
     "is not a file of the ramdisk or the calibration folder"),
    ("a path in a folder below", lambda c: _files(c, "CalFiles/ph.csv").update(path="/var/www/html/CalFiles/old/ph.csv"),
     "is not a file of the ramdisk or the calibration folder"),
    ("a field whose last byte comes before its first",
     lambda c: c["status_frame"]["fields"][1].update(first=4, last=1), "before its first byte"),
    ("a last byte beyond 80", lambda c: c["status_frame"]["fields"][-1].update(last=80), "beyond the frame's 80"),
    ("a gap between fields", lambda c: c["status_frame"]["fields"][2].update(first=6), "do not follow each other"),
    ("a read-back table of another size", lambda c: _files(c, "ramdisk/lc.csv")["values"].update(count=233),
     "its calibration file 234"),
    ("the outcome file's path off its files entry",
     lambda c: c["outcome_file"].update(path="/var/www/html/ramdisk/outcome.csv"), "is not a file of the daemon's"),
    ("the outcome file's temporary name elsewhere",
     lambda c: c["outcome_file"].update(temporary_path="/tmp/.outcomes.csv.new"), "is not a name of its own"),
    ("an outcome of an exchange without a line",
     lambda c: c["outcome_file"]["lines"].pop(1), "which has no line"),
    ("the counters in a web folder", lambda c: c["counters"].update(path="/var/www/html/ramdisk/vadok.prom"),
     "lies in the web folders"),
    ("a daemon's file that takes PUT",
     lambda c: c["http"]["writable"].append({"path": "/var/www/html/ramdisk/status.csv",
                                             "allow": ["OPTIONS", "GET", "HEAD", "PUT"]}), "takes PUT"),
    ("a table the front end cannot PUT", lambda c: c["http"]["writable"].pop(3), "cannot PUT"),
    ("three periods no longer than a pulse", lambda c: c["liveness"].update(heartbeat_ms=600), "would make vadok look"),
]


def check_mutations(root, contract):
    try:
        import jsonschema
    except ImportError:
        jsonschema = None
    schema = json.loads((root / SCHEMA).read_text())
    global faults
    kept = faults
    if check_meaning(copy.deepcopy(contract)):
        return
    for what, change, expected in MUTATIONS:
        mutated = copy.deepcopy(contract)
        change(mutated)
        faults = []
        if jsonschema is not None:
            errors = list(jsonschema.Draft202012Validator(schema).iter_errors(mutated))
            if errors:
                kept.append(f"mutation {what!r}: the schema already refuses it ({errors[0].message}); "
                            "it shows no rule of meaning")
        found = check_meaning(mutated)
        if not any(expected in f for f in found):
            kept.append(f"mutation {what!r}: no fault saying {expected!r}; found {found}")
        else:
            print(f"{what}: {next(f for f in found if expected in f)}")
    faults = kept


def check_http(root, contract):
    """The web server's facts against its configuration, its methods script and the docs."""
    if "http" not in contract or "liveness" not in contract:
        faults.append("the contract has no http or no liveness section to hold the web server and the docs to")
        return
    http = contract["http"]
    lua = (root / WEB_METHODS).read_text()
    found = {p: [m.strip() for m in allow.split(",")]
             for p, allow in re.findall(r'\["(/[^"]+)"\] = "([A-Z, ]+)"', lua)}
    expect(f"{WEB_METHODS}: the writable paths and their methods", found,
           {"/" + relative(contract, w["path"]): w["allow"] for w in http["writable"]})
    read_only = re.findall(r'local read_only = "([A-Z, ]+)"', lua)
    expect(f"{WEB_METHODS}: the read-only methods", [m.strip() for m in read_only[0].split(",")] if read_only else None,
           http["read_only_methods"])
    conf = (root / WEB_CONF).read_text()
    kb = re.findall(r"^server\.max-request-size = (\d+)", conf, re.M)
    expect(f"{WEB_CONF}: server.max-request-size (kB)", [int(k) * 1024 for k in kb], [http["max_request_bytes"]])
    text = (root / FRONT_END_DOCS).read_text()
    rows = md_table(text, ["Status", "When"])
    expect(f"{FRONT_END_DOCS}: the status codes", [{"status": int(s), "when": w} for s, w in rows],
           http["status_codes"])
    limit = f"{http['max_request_bytes'] // 1024} kB"
    if f"limited to {limit}" not in text or f"a body over {limit}" not in text:
        faults.append(f"{FRONT_END_DOCS}: does not give the size limit as {limit}")
    # The docs name each period with its constant, e.g. "after 3 s (`ANSWER_MS`)".
    live = contract["liveness"]
    for name in ("ANSWER_MS", "SLOW_MS", "TAKEN_MS"):
        said = {int(s) * 1000 for s in re.findall(rf"(\d+) s \(`{name}`\)", text)}
        expect(f"{FRONT_END_DOCS}: {name} in the text", said, {live[name.lower()]})
    js = (root / PAGE_CONSTANTS).read_text()
    for name in ("HEARTBEAT_MS", "TAKEN_MS", "ANSWER_MS", "SLOW_MS", "RETRY_MS"):
        expect(f"{PAGE_CONSTANTS}: {name}", js_constant(js, name), str(live[name.lower()]))
    expect(f"{PAGE_CONSTANTS}: STALE_MS", js_constant(js, "STALE_MS"), f"{live['stale_periods']} * HEARTBEAT_MS")


def relative(contract, path):
    for key, folder in contract["folders"].items():
        if path.startswith(folder + "/"):
            return ("ramdisk/" if key == "ramdisk" else "CalFiles/") + path[len(folder) + 1:]
    return path


def count_of(entry):
    values = entry.get("values", {})
    for key in ("count", "count_min", "count_max"):
        if key in values:
            return values[key]
    return None


def check_daemon(root, contract):
    text = (root / DAEMON_PATHS).read_text()
    folders = {m: contract["folders"][k] for m, k in FOLDER_MACROS.items()}
    found = {folders[m].rstrip("/") + "/" + name
             for m, name in re.findall(r'constexpr char k\w+\[\] = (VADOK_\w+_DIR) "([^"]+)"', text)}
    folders_in_header = dict(re.findall(r'#define (VADOK_\w+_DIR) "([^"]+)"', text))
    expect(f"{DAEMON_PATHS}: the folders",
           {m: p.rstrip("/") for m, p in folders_in_header.items()}, {m: p for m, p in folders.items()})
    wanted = {f["path"] for f in contract["files"]} | {contract["outcome_file"]["temporary_path"]}
    expect(f"{DAEMON_PATHS}: the paths", sorted(found), sorted(wanted))

    phrases = set()
    for name in DAEMON_OUTCOMES:
        src = (root / name).read_text()
        phrases |= set(re.findall(r'kOutcome\w+\[\] = "([^"]+)"', src))
        phrases |= set(re.findall(r'"(sent \d+ values)"', src))
    counts = sorted({count_of(f) for f in contract["files"] if f["path"].startswith(contract["folders"]["calibration"])})
    vocabulary = set()
    for o in contract["outcome_file"]["outcomes"]:
        if "N" in o["outcome"]:
            vocabulary |= {o["outcome"].replace("N", str(n)) for n in counts}
        else:
            vocabulary.add(o["outcome"])
    expect("the daemon's outcome phrases", sorted(phrases), sorted(vocabulary))

    src = "".join((root / name).read_text() for name in DAEMON_METRICS)
    expect("the daemon's metrics", sorted(set(re.findall(r"\b(vadok_[a-z_]+[a-z])\b", src))),
           sorted(m["name"] for m in contract["counters"]["metrics"]))
    expect("the daemon's metrics path", re.findall(r'kMetricsPath\[\] = "([^"]+)"', src),
           [contract["counters"]["path"]])
    # A family's row names its label after its help; the build's labels stand in its sample.
    labels = {m: [label] for m, label in re.findall(r'\{"(vadok_[a-z_]+)",\s*"[^"]*",\s*"([a-z_]+)",', src)}
    labels.update({m: re.findall(r'([a-z_]+)=\\"', body)
                   for m, body in re.findall(r'(vadok_[a-z_]+)\{((?:[a-z_]+=\\"%s\\",?)+)\}', src)})
    expect("the daemon's metrics' labels", labels, metric_labels(contract))


def metric_labels(contract):
    return {m["name"]: m["labels"] for m in contract["counters"]["metrics"] if "labels" in m}


def check_docs(root, contract):
    text = (root / FRONT_END_DOCS).read_text()
    # The exchange files' table: each row names files, who writes them and their value counts.
    listed = {}
    for file_cell, writer, _when, content in md_table(text, ["File", "Written by", "When", "Content"]):
        names = re.findall(r"`([^`]+)`", file_cell)
        folder = names[0].rsplit("/", 1)[0] + "/"
        paths = [n if "/" in n else folder + n for n in names]
        for p in paths:
            listed[p] = writer
        counts = [count_of(f) for p in paths for f in contract["files"] if relative(contract, f["path"]) == p]
        counts = [c for c in counts if c is not None]
        if len(paths) > 1:
            expect(f"{FRONT_END_DOCS}: the counts of {', '.join(paths)}", numbers(content), counts)
        elif counts and counts[0] not in numbers(content):
            faults.append(f"{FRONT_END_DOCS}: {paths[0]} does not say {counts[0]} values: {content}")
    expect(f"{FRONT_END_DOCS}: the files and their writers", listed,
           {relative(contract, f["path"]): f["writer"] for f in contract["files"]})

    rows = md_table(text, ["Bytes", "Meaning"])
    frame = []
    for span, meaning in rows:
        ends = [int(n) for n in re.split(r"[–-]", span)]
        frame.append({"first": ends[0], "last": ends[-1], "meaning": meaning})
    expect(f"{FRONT_END_DOCS}: the demo's status frame", frame, contract["status_frame"]["fields"])

    rows = md_table(text, ["Outcome", "Exchange", "Meaning"])
    expect(f"{FRONT_END_DOCS}: the outcomes",
           [{"outcome": o.strip("`"), "exchange": e.strip("`"), "meaning": m} for o, e, m in rows],
           contract["outcome_file"]["outcomes"])
    rows = md_table(text, ["Line", "Fields", "Meaning"])
    expect(f"{FRONT_END_DOCS}: the outcome file's lines", [r[0].strip("`").split(",")[0] for r in rows],
           [line["kind"] for line in contract["outcome_file"]["lines"]])

    text = (root / SERVICE_DOCS).read_text()
    rows = md_table(text, ["Metric", "Type", "Meaning"])
    expect(f"{SERVICE_DOCS}: the counters",
           [{"name": n.strip("`").split("{")[0], "type": t} for n, t, _m in rows],
           [{"name": m["name"], "type": m["type"]} for m in contract["counters"]["metrics"]])
    labels = {}
    for n, _t, _m in rows:
        names = re.findall(r"[{,]([a-z_]+)=", n)
        if names:
            labels[n.strip("`").split("{")[0]] = list(dict.fromkeys(names))
    expect(f"{SERVICE_DOCS}: the counters' labels", labels, metric_labels(contract))


def js_constant(text, name):
    m = re.search(rf"const {name} = (.*?);\n", text, re.S)
    if not m:
        faults.append(f"{PAGE_CONSTANTS}: no constant {name}")
        return None
    return m.group(1)


def check_page(root, contract):
    text = (root / PAGE_CONSTANTS).read_text()
    by_path = {relative(contract, f["path"]): f for f in contract["files"]}
    expect(f"{PAGE_CONSTANTS}: STATUS_BYTES", js_constant(text, "STATUS_BYTES"),
           str(count_of(by_path["ramdisk/status.csv"])))
    expect(f"{PAGE_CONSTANTS}: SETTINGS_COUNT", js_constant(text, "SETTINGS_COUNT"),
           str(count_of(by_path["ramdisk/sets.csv"])))
    tables = re.findall(r"\{ name: '(\w+)', bytes: (\d+) \}", js_constant(text, "TABLES") or "")
    expect(f"{PAGE_CONSTANTS}: TABLES", [(n, int(b)) for n, b in tables],
           [(p[len("ramdisk/"):-4], count_of(f)) for p, f in by_path.items()
            if f["writer"] == "daemon" and p.endswith(".csv") and p not in ("ramdisk/status.csv", "ramdisk/outcomes.csv")])
    cal = re.findall(r"(\w+): (\d+)", js_constant(text, "CAL_TABLES") or "")
    expect(f"{PAGE_CONSTANTS}: CAL_TABLES", [(n, int(b)) for n, b in cal],
           [(p[len("CalFiles/"):-4], count_of(f)) for p, f in by_path.items() if p.startswith("CalFiles/")])


def main():
    root, part = Path(sys.argv[1]), sys.argv[2]
    if part == "schema":
        status = check_schema(root)
        if status:
            return status
    elif part == "strict":
        status = check_strict(root)
        if status:
            return status
    elif part == "meaning":
        check_meaning(json.loads((root / CONTRACT).read_text()))
    elif part == "mutations":
        check_mutations(root, json.loads((root / CONTRACT).read_text()))
    else:
        contract = json.loads((root / CONTRACT).read_text())
        check_daemon(root, contract)
        check_docs(root, contract)
        check_page(root, contract)
        check_http(root, contract)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
