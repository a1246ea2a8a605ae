"""Copies the reference of vezor's classes that the build writes (<build>/reference.md, from
src/objects/reference.cpp) into README.md, between its two marker lines, replacing what was
there. tests/python/test_readme_reference.py fails while the two differ.

Usage: .venv/bin/python tools/readme_reference.py [BUILD]   (BUILD: the build folder, default build)
"""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
BEGIN = ("<!-- The reference below is written by the build (src/objects/reference.cpp); refresh it"
         " with: .venv/bin/python tools/readme_reference.py build -->\n")
END = "<!-- End of the reference written by the build. -->\n"


def split(text):
    """(before, section, after) of the README's text, the markers in before and after."""
    start, stop = text.find(BEGIN), text.find(END)
    if start < 0 or stop < start:
        raise ValueError("README.md has no reference section between its two marker lines")
    start += len(BEGIN)
    # The section is set off by a blank line on each side, as Markdown wants around a table.
    return text[:start] + "\n", text[start:stop].strip("\n") + "\n", "\n" + text[stop:]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with open(os.path.join(build, "reference.md"), encoding="utf-8") as f:
        section = f.read()
    with open(README, encoding="utf-8") as f:
        before, old, after = split(f.read())
    if old == section:
        print("README.md: the reference is up to date")
        return
    with open(README, "w", encoding="utf-8") as f:
        f.write(before + section + after)
    print("README.md: the reference rewritten from " + os.path.join(build, "reference.md"))


if __name__ == "__main__":
    main()
