#!/usr/bin/env python3
"""Checks the installed man page and bash completion of tavix against the tool's own help.

    check-manual.py TOOL MAN_PAGE COMPLETION

Every command that 'tavix --help' lists and every option that it or
'tavix COMMAND --help' names must appear in the man page (as a command
entry, an option in roff's escaped form) and in the completion (the command
list, and the command's or the global options' words). Then bash loads the
completion and completes a few words, as an interactive shell does.
"""

import gzip
import os
import re
import subprocess
import sys


def run(*words, **kwargs):
    env = dict(os.environ, TAVIX_SIM="1", TAVIX_PROFILE="none")
    return subprocess.run(words, capture_output=True, text=True, timeout=60, check=True, env=env, **kwargs).stdout


def options(text):
    return set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", text))


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    tool, man_path, completion_path = argv
    with (gzip.open(man_path, "rt") if man_path.endswith(".gz") else open(man_path)) as stream:
        man = stream.read()
    with open(completion_path) as stream:
        completion = stream.read()
    tool_help = run(tool, "--help")
    commands = re.findall(r"^  (\S+) +\S", tool_help.split("Commands:")[1].split("Global options")[0], re.M)
    global_options = options(tool_help.split("Global options")[1])
    problems = []
    if len(commands) < 5:
        problems.append("only %d commands found in the help" % len(commands))
    command_list = re.search(r'compgen -W "([^"$]+)"', completion)
    listed = set(command_list.group(1).split()) if command_list else set()
    for name in commands:
        if "\n\\fB%s\\fR\n" % name.replace("-", "\\-") not in man:
            problems.append("man page: no entry for command %s" % name)
        if name not in listed:
            problems.append("completion: command %s not offered" % name)
        case = re.search(r"^ *%s\) options=\"([^\"]*)\"" % re.escape(name), completion, re.M)
        offered = set(case.group(1).split()) if case else set()
        if not case:
            problems.append("completion: no case for command %s" % name)
        for option in sorted(options(run(tool, name, "--help")) - global_options):
            if option.replace("-", "\\-") not in man:
                problems.append("man page: option %s of %s missing" % (option, name))
            if option not in offered:
                problems.append("completion: option %s of %s not offered" % (option, name))
    for option in sorted(global_options):
        if "\\fB%s" % option.replace("-", "\\-") not in man:
            problems.append("man page: global option %s has no entry" % option)
        if option not in completion:
            problems.append("completion: global option %s not offered" % option)

    # The completion as bash runs it: the commands after 'tavix ', a
    # command's options after 'tavix move --'.
    script = ('source "%s"; COMP_WORDS=(tavix %s); COMP_CWORD=1; _tavix; echo "${COMPREPLY[*]}"; '
              'COMP_WORDS=(tavix %s --); COMP_CWORD=2; _tavix; echo "${COMPREPLY[*]}"')
    first = commands[0]
    lines = run("bash", "-c", script % (completion_path, first[:2], first)).splitlines()
    if len(lines) != 2 or first not in lines[0].split():
        problems.append("completion: bash does not complete '%s' to %s (got %r)" % (first[:2], first, lines))
    elif not global_options <= set(lines[1].split()):
        problems.append("completion: bash does not offer the global options after 'tavix %s --'" % first)

    for problem in problems:
        print("check-manual: " + problem)
    count = len(commands)
    print("check-manual: %s, %d commands and their options in the man page and the completion"
          % ("FAILED" if problems else "OK", count))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
