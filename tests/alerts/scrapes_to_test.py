#!/usr/bin/env python3
"""Real scrapes of a board's node exporter, one folder per state of the board, made into a
test file for promtool test rules (tests/alerts/run runs it).

  scrapes_to_test.py DIR OUT

Each folder of DIR (in the order of their names) holds the exporter's answers 1.prom, 2.prom,
... taken one after the other, and `expected`: the alerts that state must fire, one a line,
an alert's name and, for those by exchange, the exchange. The samples the rules read (the
vadok_ families, node_textfile_scrape_error, node_time_seconds) become series with the
labels Prometheus gives a target (instance, job), the scrapes 15 s apart, the last one
repeated for 5 minutes: the board stays as the last scrape found it. At 3 minutes after the
last scrape (past every rule's `for`) the firing alerts must be exactly the expected ones."""
import re
import sys
from pathlib import Path

INTERVAL_S = 15
HOLD_STEPS = 20  # 5 minutes
EVAL_AFTER_S = 180
TARGET = 'instance="board:9100",job="node"'
KEPT = re.compile(r"^(vadok_[a-z_]+|node_textfile_scrape_error|node_time_seconds)(\{.*\})?$")


def samples(text):
    """The kept samples of one answer: series text to value."""
    out = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        series, value = line.rsplit(" ", 1)
        m = KEPT.match(series)
        if not m:
            continue
        labels = m.group(2)[1:-1] if m.group(2) else ""
        out[m.group(1) + "{" + (labels + "," if labels else "") + TARGET + "}"] = "%.17g" % float(value)
    return out


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


def state_test(folder):
    scrapes = [samples(p.read_text()) for p in sorted(folder.glob("*.prom"), key=lambda p: int(p.stem))]
    if not scrapes:
        sys.exit(f"scrapes_to_test.py: no scrapes in {folder}")
    lines = [f"  - name: {quoted(folder.name)}", f"    interval: {INTERVAL_S}s", "    input_series:"]
    for series in sorted(set().union(*scrapes)):
        values = [s.get(series, "_") for s in scrapes]
        values.append(f"{values[-1]}x{HOLD_STEPS}")
        lines += [f"      - series: {quoted(series)}", f"        values: {quoted(' '.join(values))}"]
    eval_s = (len(scrapes) - 1) * INTERVAL_S + EVAL_AFTER_S
    lines += ["    promql_expr_test:",
              "      - expr: count by (alertname, exchange) (ALERTS{alertstate=\"firing\"})",
              f"        eval_time: {eval_s}s"]
    expected = [line.split() for line in (folder / "expected").read_text().splitlines() if line.strip()]
    if not expected:
        lines.append("        exp_samples: []")
    else:
        lines.append("        exp_samples:")
        for alert in expected:
            labels = f'alertname="{alert[0]}"' + (f',exchange="{alert[1]}"' if len(alert) > 1 else "")
            lines += [f"          - labels: {quoted('{' + labels + '}')}", "            value: 1"]
    return lines


def main():
    source, out = Path(sys.argv[1]), Path(sys.argv[2])
    lines = ["# Made by tests/alerts/scrapes_to_test.py from scrapes of a real node exporter.",
             "rule_files:", "  - vadok-alerts.yml", f"evaluation_interval: {INTERVAL_S}s", "tests:"]
    for folder in sorted(p for p in source.iterdir() if p.is_dir()):
        lines += state_test(folder)
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
