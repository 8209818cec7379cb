#!/usr/bin/env python3
"""The priorities of the daemon's lines on standard error (docs/contract/vadok-log-priorities.json)
against the daemon: every text that src/ writes to standard error is read out of the source
and must be listed, every listed text must still be written there, and the level prefix the
daemon gives each one where standard error is the journal (its real writer, run by the
probe) must be the listed priority.

  check_log_priorities.py ROOT [EMULATOR...] PROBE

PROBE writes each line of its input to standard error the daemon's way, with standard error
as the journal's stream. Exits 0 when all holds, 1 naming each disagreement."""
import json
import re
import subprocess
import sys
from pathlib import Path

LIST = "docs/contract/vadok-log-priorities.json"
# The writer itself (the prefixes, the streams' buffers) writes no text of its own.
WRITER = "src/daemon/log_priority.cpp"
PREFIXES = {"err": "<3>", "warning": "<4>"}
# What the placeholders of the list stand for in the probe's lines.
SAMPLES = {"{N}": "17", "{ERROR}": "Input/output error"}
INTEGRAL = {"int", "unsigned", "long", "short", "size_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t",
            "int32_t", "int64_t"}

faults = []

TOKEN = re.compile(r'''
    (?P<space>\s+) | (?P<comment>//[^\n]*|/\*.*?\*/) | (?P<preprocessor>\#[^\n]*) |
    (?P<string>"(?:\\.|[^"\\\n])*") | (?P<char>'(?:\\.|[^'\\\n])+') |
    (?P<word>[A-Za-z_0-9]+) | (?P<punct>::|<<|->|.)''', re.S | re.X)
ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


class Tok:
    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def value(self):  # a string literal's bytes, as text
        return re.sub(r"\\(x[0-9a-fA-F]{2}|.)",
                      lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == "x" else ESCAPES[m.group(1)],
                      self.text[1:-1])


def tokens(text):
    out, line = [], 1
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind not in ("space", "comment", "preprocessor"):
            out.append(Tok(kind, m.group(), line))
        line += m.group().count("\n")
    return out


def split_top(toks, separator):
    """toks split at separator where no bracket is open."""
    parts, depth, part = [], 0, []
    for t in toks:
        if t.text in "([{":
            depth += 1
        elif t.text in ")]}":
            depth -= 1
        if depth == 0 and t.text == separator:
            parts.append(part)
            part = []
        else:
            part.append(t)
    parts.append(part)
    return parts


def closing(toks, i):
    """The index of the bracket that closes the one at i."""
    depth = 0
    for j in range(i, len(toks)):
        if toks[j].text in "([{":
            depth += 1
        elif toks[j].text in ")]}":
            depth -= 1
            if depth == 0:
                return j
    raise ValueError("unbalanced brackets")


def literal(toks):
    """The text of adjacent string literals, or None."""
    if toks and all(t.kind == "string" for t in toks):
        return "".join(t.value() for t in toks)
    return None


class Source:
    def __init__(self, root):
        self.files = {p.relative_to(root).as_posix(): tokens(p.read_text(encoding="utf-8"))
                      for p in sorted((root / "src").rglob("*")) if p.suffix in (".cpp", ".h")}

    def members(self, name, prefer):
        """(file, struct, index, type) of each struct member called name, prefer's file first."""
        found = []
        for path in sorted(self.files, key=lambda p: p != prefer):
            toks = self.files[path]
            for i, t in enumerate(toks[:-2]):
                if t.text != "struct" or toks[i + 2].text != "{":
                    continue
                body = toks[i + 3:closing(toks, i + 2)]
                for index, member in enumerate(m for m in split_top(body, ";") if m):
                    if member[-1].text == name:
                        found.append((path, toks[i + 1].text, index, " ".join(x.text for x in member[:-1])))
        return found

    def rows(self, path, struct):
        """The initializer rows, as lists of fields, of every array of struct in path."""
        toks, rows = self.files[path], []
        for i, t in enumerate(toks[:-3]):
            if t.text == struct and toks[i + 1].kind == "word" and toks[i + 2].text == "[":
                j = closing(toks, i + 2) + 1
                if toks[j].text == "=" and toks[j + 1].text == "{":
                    body = toks[j + 2:closing(toks, j + 1)]
                    for row in split_top(body, ","):
                        if row:
                            rows.append(split_top(row[1:-1], ","))
        return rows


def operand_texts(src, path, toks, at, operand):
    """The texts one operand of '<<' can give, or None when this check cannot tell."""
    text = literal(operand)
    if text is not None:
        return [text]
    words = [t.text for t in operand]
    if words == ["std", "::", "endl"]:
        return ["\n"]
    if len(operand) == 1 and operand[0].kind == "word":
        # A local buffer: every snprintf that fills it between its declaration and this line
        # (one per branch where the text depends on a condition).
        name = operand[0].text
        texts = []
        for i in range(at - 1, 1, -1):
            if toks[i].text == name and toks[i + 1].text == "[" and toks[i - 1].text == "char":
                break
            if toks[i].text == "snprintf" and toks[i + 1].text == "(" and toks[i + 2].text == name:
                args = split_top(toks[i + 2:closing(toks, i + 1)], ",")
                fmt = literal(args[2]) if len(args) > 2 else None
                if fmt is None or re.search(r"%[-0-9.]*[sc]", fmt):
                    return None
                texts.append(re.sub(r"%[-0-9.]*(hh|h|ll|l|z|j)?[diux]", "{N}", fmt).replace("%%", "%"))
        return texts or None
    if len(operand) >= 3 and operand[-2].text in (".", "->"):
        # A member: of a table of texts (every row's), or a number.
        decls = src.members(operand[-1].text, path)
        if not decls:
            return None
        decl_path, struct, index, kind = decls[0]
        if kind in ("const char *", "const char * const"):
            texts = [literal(row[index]) for row in src.rows(decl_path, struct) if len(row) > index]
            return texts if texts and None not in texts else None
        if kind.replace("std ::", "").split()[-1] in INTEGRAL:
            return ["{N}"]
    return None


def daemon_texts(root):
    """Every text src/ writes to standard error, with where it is written."""
    src, texts = Source(root), {}
    for path, toks in src.files.items():
        if path == WRITER:
            continue
        for i, t in enumerate(toks):
            where = f"{path}:{t.line}"
            if t.text in ("stderr", "STDERR_FILENO", "clog", "wcerr"):
                faults.append(f"{where}: writes to standard error in a way this check cannot read ({t.text})")
            if t.text == "perror":
                arg = literal(toks[i + 2:closing(toks, i + 1)])
                if arg is None:
                    faults.append(f"{where}: perror with a word this check cannot read")
                else:
                    texts.setdefault(arg + ": {ERROR}\n", where)
            if t.text != "cerr":
                continue
            after = toks[i + 1].text
            if after == "." or (after == ")" and toks[i - 4].text in ("flushLog", "endLogLine")):
                continue  # the stream's state, a flush or a line's end (below): no text of its own
            if after != "<<":
                faults.append(f"{where}: std::cerr handed on in a way this check cannot read")
                continue
            end = i
            while toks[end].text != ";":
                end += 1
            written = [""]
            for operand in split_top(toks[i + 2:end], "<<"):
                got = operand_texts(src, path, toks, i, operand)
                if got is None:
                    faults.append(f"{where}: a text this check cannot read: {' '.join(x.text for x in operand)}")
                    got = ["?"]
                written = [w + g for w in written for g in got]
            ends_line = [x.text for x in toks[end + 1:end + 6]] == ["endLogLine", "(", "std", "::", "cerr"]
            for text in written:
                if ends_line:
                    text += "\n"
                if not text.endswith("\n"):
                    faults.append(f"{where}: a line written in pieces, which this check cannot read: {text!r}")
                texts.setdefault(text, where)
    return texts


def main():
    root, probe = Path(sys.argv[1]), sys.argv[2:]
    listed = json.loads((root / LIST).read_text(encoding="utf-8"))["lines"]
    priority = {}
    for row in listed:
        if row["text"] in priority:
            faults.append(f"listed twice: {row['text']!r}")
        if row["priority"] not in PREFIXES:
            faults.append(f"{row['text']!r}: priority {row['priority']!r} is neither err nor warning")
        priority[row["text"]] = row["priority"]

    texts = daemon_texts(root)
    if not texts:
        faults.append("no text written to standard error found in src/")
    for text, where in sorted(texts.items(), key=lambda x: x[1]):
        if text not in priority:
            faults.append(f"{where}: not in {LIST}: {text!r}")
    for text in priority:
        if text not in texts:
            faults.append(f"in {LIST} but written nowhere in src/: {text!r}")

    samples = []
    for text in priority:
        line = text
        for placeholder, sample in SAMPLES.items():
            line = line.replace(placeholder, sample)
        samples.append(line)
    run = subprocess.run(probe, input="".join(samples).encode(), capture_output=True)
    got = run.stderr.decode("utf-8", "replace").splitlines(keepends=True)
    if run.returncode != 0 or len(got) != len(samples):
        faults.append(f"the probe ended with status {run.returncode} and {len(got)} lines for {len(samples)}:\n"
                      + run.stderr.decode("utf-8", "replace"))
    else:
        for text, sample, line in zip(priority, samples, got):
            if line != PREFIXES.get(priority[text], "?") + sample:
                faults.append(f"the daemon writes {line!r} for {text!r}, listed at {priority[text]} "
                              f"({PREFIXES.get(priority[text])})")

    for fault in faults:
        print("FAILED:", fault)
    if faults:
        return 1
    print(f"{len(texts)} texts on standard error, each listed with its priority, and given it by the daemon")
    return 0


if __name__ == "__main__":
    sys.exit(main())
