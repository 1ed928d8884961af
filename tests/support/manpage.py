"""Reads the lists a man page documents (commands, options, result words,
columns) out of its roff source, so that a test can hold them to what the
program defines: the words set in bold, section by section."""

import re

# roff escapes that stand for one plain character.
_ESCAPES = {r"\-": "-", r"\(dq": '"', r"\(em": "-", r"\&": "", r"\e": "\\"}
# The font macros: which fonts their arguments alternate between.
_FONTS = {".B": "B", ".I": "I", ".R": "R", ".BR": "BR", ".RB": "RB", ".BI": "BI",
          ".IB": "IB", ".IR": "IR", ".RI": "RI"}


def _plain(text):
    for escape, char in _ESCAPES.items():
        text = text.replace(escape, char)
    return re.sub(r"\\f[BIRP]", "", text)


def _arguments(rest):
    """A macro line's arguments: words, or quoted texts with spaces."""
    return [quoted if quoted else word
            for quoted, word in re.findall(r'"([^"]*)"|(\S+)', rest)]


def bold_words(line):
    """The words a font-macro line sets in bold ([] for any other line)."""
    macro, _, rest = line.partition(" ")
    fonts = _FONTS.get(macro)
    if fonts is None:
        return []
    args = _arguments(rest)
    if len(fonts) == 1:
        args = [" ".join(args)]
    return [_plain(arg).strip() for i, arg in enumerate(args) if fonts[i % len(fonts)] == "B"]


def sections(path):
    """{heading: its lines up to the next heading of any level}, for every
    .SH and .SS heading of the page (headings in plain text)."""
    found, current = {}, None
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith((".SH ", ".SS ")):
                current = _plain(line[4:]).strip('"')
                found[current] = []
            elif current is not None:
                found[current].append(line)
    return found


def section(path, *headings):
    """The lines of the first of headings the page has (a page may name a
    section in more than one way); KeyError naming them if it has none."""
    found = sections(path)
    for heading in headings:
        if heading in found:
            return found[heading]
    raise KeyError(f"{path} has none of the sections {headings}")


def tags(lines):
    """The bold words of each .TP entry's tag line, in the page's order."""
    return [bold_words(lines[i + 1]) for i, line in enumerate(lines[:-1]) if line == ".TP"]


def bold_between(lines, after, before=None):
    """The bold words of the lines after the first one that contains `after`
    and before the next one that contains `before` (or the section's end),
    leaving out those of a parenthesised aside, as "(with --resume: ...)"."""
    start = next(i for i, line in enumerate(lines) if after in _plain(line)) + 1
    end = next((i for i in range(start, len(lines)) if before and before in _plain(lines[i])),
               len(lines))
    words, depth = [], 0
    for line in lines[start:end]:
        if depth == 0:
            words += bold_words(line)
        text = _plain(line)
        depth = max(0, depth + text.count("(") - text.count(")"))
    return words
