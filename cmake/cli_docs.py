#!/usr/bin/env python3
"""Man page extras and bash completion of a program, made from its own help.

    cli_docs.py man-include PROGRAM OUT   help2man --include file: one section
                                          per command with that command's --help
    cli_docs.py completion PROGRAM OUT    a bash completion file for PROGRAM
    cli_docs.py man-sections PAGE         help2man's page with the help's
                                          "Commands:", "Example:" and "Exit
                                          status:" parts as sections of their own

The help pages of scenehost, mobtool and mot2mob share one shape (cmdline/): a
"Commands:" part with "  NAME ARGS  summary" lines, an "Options:" part with
"  -s,--long VALUE  text" lines (continuations indented further), and parts
such as "Example:" and "Exit status:". Everything here is read from that
output, so a new command or option reaches the man page and the completion
without being written down twice.
"""
import os
import re
import subprocess
import sys

OPTION = re.compile(r"^  (-[^\s,]+(?:,-[^\s,]+)*)(?: ([^\s]+))?(?:\s{2,}|$)")
COMMAND = re.compile(r"^  ([a-z][a-z0-9-]*)((?: [^\s]+)*?)(?:\s{2,}|$)")


def run_help(program, *command):
    out = subprocess.run([program, *command, "--help"], check=True, capture_output=True, text=True).stdout
    return out


def parts(text):
    """{heading: [lines]} of a help page; the usage and intro under ""."""
    result, current = {"": []}, ""
    for line in text.splitlines():
        if line and not line.startswith(" ") and line.endswith(":") and len(line) < 40:
            current = line[:-1]
            result[current] = []
        else:
            result[current].append(line)
    return result


def options(lines):
    """[(names, value)] of an "Options:" part; value is None for a flag."""
    return [(m.group(1).split(","), m.group(2)) for m in map(OPTION.match, lines) if m]


def commands(lines):
    """[(name, args)] of a "Commands:" part."""
    return [(m.group(1), m.group(2).split()) for m in map(COMMAND.match, lines) if m]


def usage_args(text):
    """The arguments of the usage line ("Usage: mot2mob BASE" -> ["BASE"])."""
    for line in text.splitlines():
        if line.startswith("Usage: "):
            words = line.split()[2:]
            return [w for w in words if w not in ("[OPTIONS]", "COMMAND")]
    return []


def roff_block(text):
    out = [".nf"]
    for line in text.rstrip("\n").splitlines():
        line = line.replace("\\", "\\e")
        if line.startswith((".", "'")):
            line = "\\&" + line
        out.append(line)
    out.append(".fi")
    return "\n".join(out) + "\n"


def man_include(program, out_path):
    name = os.path.basename(program)
    text = run_help(program)
    chunks = []
    for command, _ in commands(parts(text).get("Commands", [])):
        chunks.append("[%s %s]\n" % (name.upper(), command.upper()) + roff_block(run_help(program, command)))
    chunks.append("[SEE ALSO]\n" + ", ".join(
        "\\fB%s\\fR(1)" % other for other in ("scenehost", "mobtool", "mot2mob") if other != name) +
        "; the documents in /usr/share/doc/morvath.\n")
    with open(out_path, "w") as f:
        f.write("\n".join(chunks))


# help2man makes subsections of the parts it does not know; these are the
# page's own sections (EXIT STATUS where man pages keep it).
SECTIONS = {"Commands:": "COMMANDS", "Example:": "EXAMPLES", "Examples:": "EXAMPLES", "Exit status:": "EXIT STATUS"}


def man_sections(path):
    with open(path) as f:
        lines = f.read().splitlines()
    out = []
    for line in lines:
        m = re.match(r'^\.SS "(.*)"$', line)
        out.append('.SH "%s"' % SECTIONS[m.group(1)] if m and m.group(1) in SECTIONS else line)
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def completer(value):
    """The compgen arguments for an option's value or an argument."""
    if value is None:
        return None
    if "=" in value:
        return ""
    if "|" in value:
        return "-W '%s'" % " ".join(value.split("|"))
    if value.endswith("DIR"):
        return "-d"
    if value in ("N", "T", "S", "DEG", "F", "BYTES", "URL"):
        return ""
    return "-f"


def reply(how):
    """Sets COMPREPLY to compgen's words, one per line (names may hold spaces)."""
    return "mapfile -t COMPREPLY < <(compgen %s -- \"$cur\")" % how


def completion(program, out_path):
    name = os.path.basename(program)
    func = "_" + re.sub(r"\W", "_", name)
    text = run_help(program)
    top = parts(text)
    cmds = commands(top.get("Commands", []))
    lines = [
        "# bash completion for %s, made from its --help (cmake/cli_docs.py)." % name,
        "%s() {" % func,
        "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}",
        "  COMPREPLY=()",
    ]
    if cmds:
        lines += [
            "  local command= i",
            "  for ((i = 1; i < COMP_CWORD; i++)); do",
            "    case ${COMP_WORDS[i]} in -*) ;; *) command=${COMP_WORDS[i]}; break ;; esac",
            "  done",
        ]

    def option_cases(opts):
        body = []
        for names, value in opts:
            how = completer(value)
            if how is None:
                continue
            pattern = "|".join(names)
            if how == "":
                body.append("    %s) return ;;" % pattern)
            else:
                body.append("    %s) %s; return ;;" % (pattern, reply(how)))
        return body

    def words(opts):
        return " ".join(n for names, _ in opts for n in names)

    top_opts = options(top.get("Options", []))
    if cmds:
        lines.append("  case $command in")
        for cmd, args in cmds:
            sub = parts(run_help(program, cmd))
            opts = options(sub.get("Options", []))
            lines.append("  %s)" % cmd)
            cases = option_cases(opts)
            if cases:
                lines.append("    case $prev in")
                lines += ["  " + c for c in cases]
                lines.append("    esac")
            lines.append("    if [[ $cur == -* ]]; then %s; return; fi" % reply("-W '%s'" % words(opts)))
            if args:
                # An argument written "a|b|c" is one of those words.
                how = "-W '%s'" % " ".join(args[0].split("|")) if "|" in args[0] else "-f"
                lines.append("    " + reply(how))
            lines.append("    return ;;")
        lines.append("  esac")
        lines.append("  if [[ $cur == -* ]]; then %s; return; fi" % reply("-W '%s'" % words(top_opts)))
        lines.append("  " + reply("-W '%s'" % " ".join(c for c, _ in cmds)))
    else:
        # One argument: BASE, a .mot file's name without its extension.
        lines.append("  if ((COMP_CWORD > 1)); then return; fi")
        lines.append("  if [[ $cur == -* ]]; then %s; return; fi" % reply("-W '%s'" % words(top_opts)))
        if usage_args(text) == ["BASE"]:
            lines.append("  local f")
            lines.append("  while IFS= read -r f; do COMPREPLY+=(\"${f%.mot}\"); done < <(compgen -f -X '!*.mot' -- \"$cur\")")
            lines.append("  while IFS= read -r f; do COMPREPLY+=(\"$f\"); done < <(compgen -d -- \"$cur\")")
        else:
            lines.append("  " + reply("-f"))
    lines.append("}")
    lines.append("complete -o filenames -F %s %s" % (func, name))
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "man-sections":
        return man_sections(sys.argv[2])
    if len(sys.argv) != 4 or sys.argv[1] not in ("man-include", "completion"):
        sys.exit("usage: cli_docs.py man-include|completion PROGRAM OUT | man-sections PAGE")
    (man_include if sys.argv[1] == "man-include" else completion)(sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    main()
