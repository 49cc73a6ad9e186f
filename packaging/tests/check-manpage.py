#!/usr/bin/env python3
"""Keeps the manual page honest against the converter's own usage text.

    check-manpage.py KSF2TIFF MANPAGE

Runs `KSF2TIFF -h` and checks that the manual page's OPTIONS section has one
entry per option the usage text prints, no more, each naming the same
option names and value, with the same help words in the same order; that the
boolean values and the exit statuses are those of the usage text; and that
the version in the page's title line is the converter's.
"""
import re
import subprocess
import sys

# The roff escapes the page uses, as the reader sees them. An escape not in
# this table fails the check, so that no markup is mistaken for words.
ESCAPES = {
    r"\-": "-", r"\(aq": "'", r"\(dq": '"', r"\(lq": '"', r"\(rq": '"', r"\(bu": "",
    r"\(mu": "x", r"\e": "\\", r"\&": "", r"\fB": "", r"\fI": "", r"\fR": "", r"\fP": "",
}
ALTERNATING = {"BR", "RB", "IR", "RI", "BI", "IB"}
SAME_FONT = {"B", "I", "SM", "SB"}


def plain(text):
    out, i = [], 0
    while i < len(text):
        if text[i] != "\\":
            out.append(text[i])
            i += 1
            continue
        for escape, value in ESCAPES.items():
            if text.startswith(escape, i):
                out.append(value)
                i += len(escape)
                break
        else:
            raise SystemExit(f"unknown roff escape at: {text[i:i + 10]!r}")
    return "".join(out)


def words(text):
    return " ".join(text.split())


def macro_text(line):
    """The visible text of a macro line; None for macros that show none."""
    name, _, rest = line[1:].partition(" ")
    if name in SAME_FONT:
        return rest
    if name in ALTERNATING:
        # Arguments are set one after the other without spaces.
        return "".join(quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', rest))
    return None


def sections(page):
    """Section name -> list of (kind, text) with kind "macro" or "text"."""
    result, current = {}, None
    for line in page.splitlines():
        if line.startswith('.\\"'):
            continue
        if line.startswith(".SH "):
            current = result.setdefault(line[4:].strip().strip('"'), [])
        elif current is not None:
            current.append(line)
    return result


def entries(lines):
    """The top-level tagged paragraphs of a section, as (tag, body) texts,
    and the text before the first of them. A paragraph nested in .RS/.RE
    belongs to the body of the entry it is in."""
    intro, found, depth = [], [], 0
    expect_tag = False
    for line in lines:
        if line.startswith("."):
            name = line[1:].split(" ")[0]
            if name == "RS":
                depth += 1
                continue
            if name == "RE":
                depth -= 1
                continue
            if name == "TP" and depth == 0:
                expect_tag = True
                continue
            text = macro_text(line)
            if text is None:
                continue
            line = text
        if expect_tag:
            found.append([plain(line), []])
            expect_tag = False
        elif found:
            found[-1][1].append(plain(line))
        else:
            intro.append(plain(line))
    return words(" ".join(intro)), [(words(tag), words(" ".join(body))) for tag, body in found]


def usage_text(converter):
    run = subprocess.run([converter, "-h"], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        raise SystemExit(f"{converter} -h ended with {run.returncode}:\n{run.stderr}")
    return run.stdout


def usage_part(text, title):
    """The lines of one titled part of the usage text ("Options", then a
    line of dashes), up to the next title or the end of the usage text."""
    lines = text.splitlines()
    start = lines.index(title) + 2
    part = []
    for line in lines[start:]:
        if line and not line.startswith(" "):
            break
        part.append(line)
    return part


def usage_options(text):
    """(names, value, help words) per option: value as the page writes it,
    "[=boolean]" for an optional boolean, "[=a|b]" for another optional
    value, "=<name>" for a required value, "" for none."""
    options = []
    for line in usage_part(text, "Options"):
        if re.match(r"^  \S", line):
            m = re.match(r"^  (.*?)(<=([^>]*)>|=<([^>]*)>)?$", line)
            value = f"[={m.group(3)}]" if m.group(3) else f"={m.group(4)}" if m.group(4) else ""
            options.append([m.group(1).split("|"), value, []])
        elif line.strip():
            options[-1][2].append(line.strip())
    return [(names, value, words(" ".join(help))) for names, value, help in options]


def tag_options(tag):
    """Names and value of a manual entry's tag, for example
    "-d, --dir, --folder=directory" or "--csv-particles[=boolean]"."""
    m = re.match(r"^(.*?)(\[=[\w|]+\]|=\w+)?$", tag)
    return [n.strip() for n in m.group(1).split(",")], m.group(2) or ""


def main():
    converter, manpage = sys.argv[1], sys.argv[2]
    with open(manpage, encoding="utf-8") as f:
        page = f.read()
    usage = usage_text(converter)
    parts = sections(page)
    failures = []

    intro, man_options = entries(parts["OPTIONS"])
    options = usage_options(usage)
    if not options:
        failures.append("no options found in the usage text")
    if len(man_options) != len(options):
        failures.append(f"{len(options)} options in the usage text, {len(man_options)} entries in OPTIONS: "
                        f"{[tag for tag, _ in man_options]}")
    for names, value, help in options:
        matching = [(tag, body) for tag, body in man_options if set(tag_options(tag)[0]) == set(names)]
        if not matching:
            failures.append(f"no OPTIONS entry names exactly {'|'.join(names)}")
            continue
        tag, body = matching[0]
        if tag_options(tag)[1] != value:
            failures.append(f"{tag}: value should be {value!r}")
        if body != help:
            failures.append(f"{tag}: the help words differ\n  usage: {help}\n  page:  {body}")

    notes = [line.strip().removeprefix("- ") for line in usage_part(usage, "Notes") if line.strip()]
    for note in notes:
        if words(note) not in intro:
            failures.append(f"OPTIONS does not say: {note}")

    statuses = {}
    for line in usage_part(usage, "Return value"):
        m = re.match(r"^\s+(\d+) - (.*)$", line)
        if m:
            statuses[m.group(1)] = words(m.group(2))
    _, man_statuses = entries(parts["EXIT STATUS"])
    if not statuses or dict(man_statuses) != statuses:
        failures.append(f"EXIT STATUS differs\n  usage: {statuses}\n  page:  {dict(man_statuses)}")

    version = re.search(r"^\[I\] Version (\S+)$", usage, re.M)
    title = re.search(r'^\.TH .*"ksf2tiff ([^"]+)"', page, re.M)
    if not version or not title or version.group(1) != title.group(1):
        failures.append(f"the title line's version is not the converter's "
                        f"({title and title.group(1)} against {version and version.group(1)})")

    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    print(f"{len(options)} options, {len(statuses)} exit statuses as `ksf2tiff -h` prints them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
