#!/usr/bin/env python3
"""Runs the command blocks of README.md and docs/*.md that are marked runnable
and checks that each ends as the document says.

    run_docs.py SOURCE_DIR BIN_DIR WORK_DIR

Markers (an HTML comment alone on the line before a code block, blank lines
between allowed; a block is indented by four spaces or fenced with ```):

    <!-- runnable -->            every command of the block ends with status 0
    <!-- runnable: status N --> the last command ends with status N, the others 0
    <!-- output of: COMMAND -->  the block is what COMMAND (run as below)
                                 prints on standard output, seconds ("0.00 s")
                                 aside; it must end with status 0

Each line of a runnable block is one command, run by bash in WORK_DIR (a copy
of examples/ and an empty out/), with build/bin leading to BIN_DIR and BIN_DIR
first on PATH; a comment after two spaces ("  # ...") is the reader's, not the
shell's. The blocks run in document order, README.md first, so a later block
may use what an earlier one wrote.
"""
import os
import re
import shutil
import subprocess
import sys

MARKER = re.compile(r"^<!--\s*(runnable(?::\s*status\s+(\d+))?|output of:\s*(.+?))\s*-->\s*$")
SECONDS = re.compile(r"\b\d+\.\d\d s\b")


def blocks(path):
    """[(line number, kind, status or command, [lines])] of the marked blocks of a file."""
    lines = open(path, encoding="utf-8").read().splitlines()
    found = []
    i = 0
    while i < len(lines):
        m = MARKER.match(lines[i])
        if not m:
            i += 1
            continue
        kind = "output" if m.group(3) else "runnable"
        status = m.group(3) if m.group(3) else int(m.group(2) or 0)
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        body = []
        start = j + 1
        if j < len(lines) and lines[j].startswith("```"):
            j += 1
            while j < len(lines) and not lines[j].startswith("```"):
                body.append(lines[j])
                j += 1
        else:
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                if lines[j].strip():
                    body.append(lines[j][4:])
                j += 1
            while body and not body[-1].strip():
                body.pop()
        if not body:
            sys.exit("%s:%d: a %s marker without a code block after it" % (path, i + 1, kind))
        found.append((start, kind, status, body))
        i = j
    return found


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, bin_dir, work = (os.path.abspath(a) for a in sys.argv[1:])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "out"))
    os.makedirs(os.path.join(work, "build"))
    shutil.copytree(os.path.join(source, "examples"), os.path.join(work, "examples"))
    os.symlink(bin_dir, os.path.join(work, "build", "bin"))
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))

    docs = [os.path.join(source, "README.md")]
    docs += sorted(os.path.join(source, "docs", f) for f in os.listdir(os.path.join(source, "docs")) if f.endswith(".md"))
    failures, commands, outputs = [], 0, 0

    caches = [0]

    def run(command):
        # An export cache of each block's own: what another block or run
        # stored never answers it.
        caches[0] += 1
        own = dict(env, MORVATH_CACHE=os.path.join(work, "cache", str(caches[0])))
        return subprocess.run(["bash", "-c", command], cwd=work, env=own, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=120)

    for doc in docs:
        name = os.path.relpath(doc, source)
        for line, kind, status, body in blocks(doc):
            where = "%s:%d" % (name, line)
            if kind == "output":
                outputs += 1
                r = run(status)
                want = [SECONDS.sub("S s", l) for l in body]
                got = [SECONDS.sub("S s", l) for l in r.stdout.splitlines()]
                if r.returncode != 0 or want != got:
                    failures.append("%s: the document shows\n  %s\nbut '%s' printed (status %d)\n  %s" %
                                    (where, "\n  ".join(want), status, r.returncode, "\n  ".join(got)))
                continue
            for k, text in enumerate(body):
                command = re.sub(r"\s{2,}#.*$", "", text).strip()
                wanted = status if k == len(body) - 1 else 0
                r = run(command)
                commands += 1
                if r.returncode != wanted:
                    failures.append("%s: '%s' ended with status %d, the document says %d\n%s" %
                                    (where, command, r.returncode, wanted, r.stderr.rstrip()))
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    if commands == 0:
        sys.exit("FAIL: no runnable block found")
    print("docs: %d commands and %d outputs as documented, %d failures" % (commands, outputs, len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
