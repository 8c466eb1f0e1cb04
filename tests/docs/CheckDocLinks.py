#!/usr/bin/env python3
"""Every relative link of the README and docs/ leads to a file of the tree, and its #anchor to
a heading of that file, as the hosting sites make anchors from headings.

    CheckDocLinks.py <source root>
"""
import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def Anchor(heading):
    # Lower case, punctuation dropped, each space a hyphen ("Sending: `zke send`" ->
    # "sending-zke-send").
    text = re.sub(r"[^\w\- ]", "", heading.lower())
    return text.replace(" ", "-")


def Prose(path):
    """The lines outside fenced code blocks, with inline code taken out, and their numbers."""
    fenced = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if not fenced:
            yield number, re.sub(r"`[^`]*`", "", line)


def Anchors(path):
    anchors = set()
    fenced = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and (m := HEADING.match(line)):
            anchors.add(Anchor(m.group(1)))
    return anchors


def Problems(root, checked):
    documents = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    for document in documents:
        for number, line in Prose(document):
            for target in LINK.findall(line):
                if re.match(r"[a-z]+:", target):
                    continue  # a web address, not a file of the tree
                checked.append(target)
                file, _, anchor = target.partition("#")
                linked = (document.parent / file).resolve() if file else document
                where = f"{document.relative_to(root)}:{number}: {target}"
                if not linked.exists():
                    yield f"{where}: no such file"
                elif anchor and (linked.suffix != ".md" or anchor not in Anchors(linked)):
                    yield f"{where}: no heading makes #{anchor}"


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    checked = []
    problems = list(Problems(root, checked))
    # The README links to docs/: finding no link means this check no longer reads them.
    if not checked:
        problems.append("no relative link found in README.md and docs/")
    for problem in problems:
        print("FAIL: " + problem)
    if not problems:
        print(f"{len(checked)} links of the documents, each leads to its file and heading")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
