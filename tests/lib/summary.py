#!/usr/bin/env python3
"""The test command's report: merges the umbrella's JUnit report (build/umbrella), each inner
suite's and the scenario runners' (VADOK_JUNIT_DIR) into one file, and prints one line per part:
passed, FAILED or skipped (with the reason), its time, and the cases of its inner reports.

  summary.py --merge OUT --umbrella FILE [--since EPOCH] [--ci] [--ctest-status N] INNER...
  summary.py --skipped FILE      the names of the cases that skipped themselves, one a line

One rule for a part, as for the scenarios' runs: any failure makes it fail (a test not run
because a fixture failed counts as failed), else any skip makes it skipped, else it passed.
Ends 1 when anything failed, and with --ci (CI=true) when anything skipped; 0 otherwise."""
import os
import re
import sys
import xml.etree.ElementTree as ET

PARTS = ["setup", "warnings", "sanitizers", "arm64", "other-release", "fuzz", "browser",
         "package", "boot", "kernel", "kernel-arm64", "boot-arm64"]


def cases(path):
    """(name, outcome, seconds, message, output) of each testcase of a JUnit file."""
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        name = case.get("name", "")
        seconds = float(case.get("time") or 0)
        out = case.findtext("system-out") or ""
        failure = case.find("failure")
        if failure is None:
            failure = case.find("error")
        skipped = case.find("skipped")
        status = case.get("status", "")
        if status == "disabled":
            continue
        if failure is not None:
            yield name, "failed", seconds, failure.get("message") or "", out
        elif skipped is not None:
            message = skipped.get("message") or ""
            # ctest: a test not run because a setup of its fixtures failed
            outcome = "failed" if message == "Fixture dependency failed" else "skipped"
            yield name, outcome, seconds, message, out
        elif status == "notrun":
            yield name, "failed", seconds, "not run", out
        else:
            yield name, "passed", seconds, "", out


def combine(outcomes):
    """Any failure fails; else any skip skips; only all passed (or nothing) passes."""
    if "failed" in outcomes:
        return "failed"
    if "skipped" in outcomes:
        return "skipped"
    return "passed"


def inner_part(path):
    """The part an inner report belongs to, by its file's place and name."""
    base = os.path.basename(path)
    folder = os.path.basename(os.path.dirname(path))
    match = re.fullmatch(r"(?:(\w+)-)?test-(warnings|sanitizers|arm64)", folder)
    if base == "junit.xml" and match:
        return "other-release" if match.group(1) else match.group(2)
    if base.startswith("boot-"):
        return "boot-arm64" if "-arm64" in base else "boot"
    if base.startswith(("service-", "repository")):
        return "package"
    return os.path.splitext(base)[0]


def reason_of(logs, name, message, output):
    """The last "SKIPPED: reason" line of a test's log, else of its output, else ctest's."""
    texts = []
    log = os.path.join(logs, name.replace("/", "-") + ".log")
    if os.path.exists(log):
        with open(log, errors="replace") as f:
            texts.append(f.read())
    texts.append(output)
    for text in texts:
        found = re.findall(r"^SKIPPED: (.*)$", text, re.M)
        if found:
            return found[-1]
    return message or "no reason given"


def span(logs, steps):
    """Seconds in which at least one of the steps ran (their starts and ends in
    tests/umbrella/step's NAME.time: steps side by side count once, the time a step waited
    for its turn not at all), plus ctest's time of each step that left no such file."""
    starts, ends, untimed = [], [], 0.0
    for name, _, seconds, _ in steps:
        try:
            with open(os.path.join(logs, name.replace("/", "-") + ".time")) as f:
                start, end = (float(v) for v in f.read().split())
        except (OSError, ValueError):
            untimed += seconds
            continue
        starts.append(start)
        ends.append(end)
    busy, last = 0.0, None
    for start, end in sorted(zip(starts, ends)):
        if last is None or start > last:
            busy += end - start
            last = end
        elif end > last:
            busy += end - last
            last = end
    return busy + untimed


def report(args):
    out, umbrella, since, ci, status, inner = args
    merged = ET.Element("testsuites")
    parts = {}
    logs = os.path.join(os.path.dirname(umbrella), "logs")
    if os.path.exists(umbrella):
        tree = ET.parse(umbrella).getroot()
        tree.set("name", "umbrella")
        merged.append(tree)
        for name, outcome, seconds, message, output in cases(umbrella):
            part = name.split("/", 1)[0]
            entry = parts.setdefault(part, {"steps": [], "cases": []})
            reason = reason_of(logs, name, message, output) if outcome == "skipped" else message
            entry["steps"].append((name, outcome, seconds, reason))
    for path in inner:
        if not os.path.exists(path) or os.path.getmtime(path) < since:
            continue
        try:
            tree = ET.parse(path).getroot()
        except ET.ParseError as error:
            parts.setdefault(inner_part(path), {"steps": [], "cases": []})["steps"].append(
                (path, "failed", 0, "unreadable JUnit report: %s" % error))
            continue
        tree.set("name", inner_part(path) + ": " + os.path.relpath(path))
        merged.append(tree)
        entry = parts.setdefault(inner_part(path), {"steps": [], "cases": []})
        entry["cases"].extend(outcome for _, outcome, _, _, _ in cases(path))
    ET.ElementTree(merged).write(out, encoding="UTF-8", xml_declaration=True)

    outcomes = []
    lines = []
    for part in sorted(parts, key=lambda p: PARTS.index(p) if p in PARTS else len(PARTS)):
        steps = parts[part]["steps"]
        inner_cases = parts[part]["cases"]
        result = combine([s[1] for s in steps] + inner_cases)
        outcomes.append(result)
        seconds = span(logs, steps)
        counts = ""
        if inner_cases:
            counts = " (%d cases: %d passed, %d failed, %d skipped)" % (
                len(inner_cases), inner_cases.count("passed"), inner_cases.count("failed"),
                inner_cases.count("skipped"))
        lines.append("%s: %s in %.0f s%s" % (part, "FAILED" if result == "failed" else result,
                                             seconds, counts))
        for name, outcome, _, reason in steps:
            if outcome == "failed":
                lines.append("    %s: FAILED%s; its output: %s" % (
                    name, ": " + reason if reason else "",
                    os.path.join(logs, name.replace("/", "-") + ".log")))
            elif outcome == "skipped":
                lines.append("    %s: skipped: %s" % (name, reason))
    if status and "failed" not in outcomes:
        lines.append("ctest ended with status %d" % status)
        outcomes.append("failed")
    if not parts:
        lines.append("no test ran")
        outcomes.append("failed")
    print("\n".join(lines))
    print("report of every case: %s" % out)
    if "failed" in outcomes:
        print("=== FAILED ===")
        return 1
    if "skipped" in outcomes:
        if ci:
            print("=== CI=true: a skipped part fails the run ===")
            return 1
        print("=== passed, but some skipped ===")
        return 0
    print("=== all passed ===")
    return 0


def main(argv):
    if len(argv) == 2 and argv[0] == "--skipped":
        for name, outcome, _, _, _ in cases(argv[1]):
            if outcome == "skipped":
                print(name)
        return 0
    out = umbrella = None
    since = 0.0
    ci = False
    status = 0
    inner = []
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg in ("--merge", "--umbrella", "--since", "--ctest-status") and i + 1 < len(argv):
            value = argv[i + 1]
            if arg == "--merge":
                out = value
            elif arg == "--umbrella":
                umbrella = value
            elif arg == "--since":
                since = float(value)
            else:
                status = int(value)
            i += 2
        elif arg == "--ci":
            ci = True
            i += 1
        else:
            inner.append(arg)
            i += 1
    if not out or not umbrella:
        print(__doc__, file=sys.stderr)
        return 2
    return report((out, umbrella, since, ci, status, inner))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
