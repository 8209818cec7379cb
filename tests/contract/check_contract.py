#!/usr/bin/env python3
"""The exchange files' contract (docs/contract) against what else states it: its schema, the
front-end and service docs' tables, the page's constants and the daemon's own lists.

  check_contract.py ROOT schema     the schema is valid and the description meets it
  check_contract.py ROOT agreement  docs, page and daemon agree with the description

Exits 0 when all holds, 1 naming each disagreement, 77 when the schema checker is missing."""
import json
import re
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
    else:
        contract = json.loads((root / CONTRACT).read_text())
        check_daemon(root, contract)
        check_docs(root, contract)
        check_page(root, contract)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
