#!/usr/bin/env python3
"""Names each function in the C++ files given (or the *.cpp files of the
folders given) that is longer than a limit, counted as clang-tidy's
readability-function-size counts them: the lines from its opening brace to
its closing one, less one, blank lines and comments included. For the
bodies that clang-tidy does not see, those for Windows, which the Linux
build leaves out; CTest runs it over every source of the programs.

    tools/function_lines.py [--limit 60] FILE_OR_FOLDER...

Exits with status 1 when a function is longer than the limit."""
import argparse
import glob
import os
import re
import sys

# A line that opens a function body at the left margin: a definition's head
# ends with its opening brace, after the parameters' closing parenthesis
# (and maybe const, noexcept, an override, or a trailing return type).
HEAD_END = re.compile(r"\)\s*(const\s*)?(noexcept\s*)?(override\s*)?"
                      r"(->\s*[\w:<>,\s*&]+)?\{\s*$")
NOT_A_FUNCTION = re.compile(r"^\s*(namespace|struct|class|enum|union|extern)\b")


def strip_code(text):
    """`text` with its comments, strings and characters blanked, newlines
    kept, so that braces are counted only where they are code."""
    out = []
    i = 0
    while i < len(text):
        two = text[i:i + 2]
        if two == "//":
            end = text.find("\n", i)
            end = len(text) if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif two == "/*":
            end = text.find("*/", i + 2)
            end = len(text) if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif text[i] in "\"'":
            quote = text[i]
            j = i + 1
            while j < len(text) and text[j] != quote:
                j += 2 if text[j] == "\\" else 1
            out.append(quote + re.sub(r"[^\n]", " ", text[i + 1:j]) + quote)
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def long_functions(path, limit):
    with open(path, encoding="utf-8") as file:
        lines = strip_code(file.read()).split("\n")
    found = []
    head = []  # the lines of a definition's head so far
    for number, line in enumerate(lines):
        if not line.strip():
            head = []
            continue
        head.append(line)
        if not HEAD_END.search(line) or NOT_A_FUNCTION.match(head[0]):
            if line.rstrip().endswith((";", "}")):
                head = []
            continue
        depth = 0
        for end in range(number, len(lines)):
            depth += lines[end].count("{") - lines[end].count("}")
            if depth == 0:
                break
        body = end - number
        if body > limit:
            name = re.search(r"([~\w:]+)\s*\(", " ".join(head))
            found.append((number + 1, name.group(1) if name else "?", body))
        head = []
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=int, default=60)
    parser.add_argument("paths", nargs="+")
    options = parser.parse_args()
    files = []
    for path in options.paths:
        files += (sorted(glob.glob(os.path.join(path, "*.cpp")))
                  if os.path.isdir(path) else [path])
    status = 0
    for path in files:
        for line, name, body in long_functions(path, options.limit):
            print(f"{path}:{line}: {name} is {body} lines long "
                  f"(at most {options.limit})")
            status = 1
    if status == 0:
        print(f"{len(files)} files, no function over {options.limit} lines")
    return status


if __name__ == "__main__":
    sys.exit(main())
