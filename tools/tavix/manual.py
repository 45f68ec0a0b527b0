#!/usr/bin/env python3
"""Writes the man page tavix(1) and the bash completion of tavix from the tool's own help.

    manual.py TOOL VERSION MAN_PAGE COMPLETION [DOC_FOLDER PLUGIN_FOLDER]

DOC_FOLDER and PLUGIN_FOLDER are where the installation puts the README and
the dissector, for the page's FILES.

Runs the built tool: 'tavix --help' gives the commands (its command table)
and the global options, 'tavix COMMAND --help' each command's usage and
options. Nothing is written by hand here, so the page and the completion
list exactly what the tool accepts. The ENVIRONMENT section comes from the
one list of the variables the library, the simulator and the tool read
(docs/environment.json).
"""

import json

import os
import re
import subprocess
import sys

ENVIRONMENT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                           "docs", "environment.json")


def run(tool, *words):
    environment = dict(os.environ, TAVIX_SIM="1", TAVIX_PROFILE="none", COLUMNS="80", NO_COLOR="1")
    result = subprocess.run([tool, *words], capture_output=True, text=True, timeout=60, env=environment)
    if result.returncode != 0:
        raise SystemExit("manual.py: %s %s failed: %s" % (tool, " ".join(words), result.stderr.strip()))
    return result.stdout


def parse_help(text):
    """(summary line, [(command, summary)], [(option lines)], rest) of 'tavix --help'."""
    commands, options, rest = [], [], []
    section = None
    for line in text.splitlines():
        if line.startswith("Commands:"):
            section = "commands"
            continue
        if line.startswith("Global options"):
            section = "options"
            continue
        if section == "commands":
            match = re.match(r"^  (\S+)\s+(.*)$", line)
            if match:
                commands.append((match.group(1), match.group(2)))
            elif line.strip():
                section = None
        elif section == "options":
            if line.startswith("  "):
                options.append(line)
            elif line.strip():
                section = "rest"
                rest.append(line)
        elif section == "rest":
            rest.append(line)
    return commands, options, rest


def group_options(lines):
    """[(term, description)] from the indented two-column option lines."""
    items = []
    for line in lines:
        match = re.match(r"^  (--\S+(?: [A-Z][A-Z.]*)?)\s{2,}(.*)$", line)
        if match:
            items.append([match.group(1), match.group(2)])
        elif items:
            items[-1][1] += " " + line.strip()
    return items


def options_in(text):
    return sorted(set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", text)))


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join(("\\&" + line) if line.startswith((".", "'")) else line for line in text.split("\n"))


def man_page(version, commands, usages, global_options, rest, doc_folder, plugin_folder):
    out = ['.TH TAVIX 1 "" "TAVIXConnect %s" "User Commands"' % version,
           ".SH NAME", "tavix \\- drive TAVIX instruments attached over USB",
           ".SH SYNOPSIS", ".B tavix", "[\\fIglobal options\\fR] \\fICOMMAND\\fR [\\fIarguments\\fR]",
           ".SH DESCRIPTION",
           "Lists, queries and drives TAVIX instruments through the TAVIXConnect library: real instruments by",
           "default, the simulated instrument with \\fB\\-\\-sim\\fR or \\fBTAVIX_SIM=1\\fR.",
           ".SH COMMANDS"]
    for name, summary in commands:
        out += [".TP", "\\fB%s\\fR" % roff(name), roff(summary)]
        usage = usages[name].rstrip("\n")
        out += [".RS", ".nf", roff(usage), ".fi", ".RE"]
    out.append(".SH GLOBAL OPTIONS")
    for term, description in global_options:
        out += [".TP", "\\fB%s\\fR" % roff(term), roff(description)]
    text = "\n".join(line for line in rest if line.strip())
    if text:
        out += [".SH EXIT STATUS", roff(re.sub(r"^Exit status:\s*", "", text))]
    out.append(".SH ENVIRONMENT")
    with open(ENVIRONMENT, encoding="utf-8") as stream:
        for variable in json.load(stream)["variables"]:
            out += [".TP", "\\fB%s\\fR" % roff(variable["name"]),
                    roff("%s Read by the %s." % (variable["text"], " and the ".join(variable["readers"])))]
    out += [".SH FILES",
            ".TP", "\\fI%s/README.md\\fR" % roff(doc_folder),
            roff("The project's README: building, installing, the tool, real instruments on Linux, capturing the "
                 "traffic (with the other documents beside it)."),
            ".TP", "\\fI%s/tavix.lua\\fR" % roff(plugin_folder),
            roff("The dissector of the instrument's traffic, which Wireshark and tshark load by themselves."),
            ".SH SEE ALSO", "\\fBtshark\\fR(1), the header \\fITAVIXConnect.h\\fR."]
    return "\n".join(out) + "\n"


def completion(commands, command_options, global_options):
    names = " ".join(name for name, _ in commands)
    globals_ = " ".join(global_options)
    cases = "\n".join("        %s) options=\"%s\" ;;" % (name, " ".join(command_options[name]))
                      for name, _ in commands)
    return """# bash completion of tavix, written from the tool's help.
_tavix() {
    local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD-1]} word command="" options=""
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case "$word" in
        --serial | --index | --timeout | --profile | --capture) ((i++)) ;;
        -*) ;;
        *) command=$word; break ;;
        esac
    done
    case "$previous" in
    --profile | --capture | --csv) COMPREPLY=($(compgen -f -- "$current")); return ;;
    esac
    case "$command" in
%s
    esac
    if [[ -z "$command" && "$current" != -* ]]; then
        COMPREPLY=($(compgen -W "%s" -- "$current"))
    else
        COMPREPLY=($(compgen -W "$options %s" -- "$current"))
    fi
    [[ -n "$command" && "$current" != -* ]] && COMPREPLY+=($(compgen -f -- "$current"))
}
complete -F _tavix tavix
""" % (cases, names, globals_)


def main(argv):
    if len(argv) not in (5, 7):
        print(__doc__, file=sys.stderr)
        return 2
    tool, version, man_path, completion_path = argv[1:5]
    doc_folder, plugin_folder = argv[5:7] if len(argv) == 7 else ("/usr/share/doc/tavix",
                                                                  "/usr/lib/wireshark/plugins")
    commands, option_lines, rest = parse_help(run(tool, "--help"))
    if not commands:
        raise SystemExit("manual.py: no commands in the help of " + tool)
    global_options = group_options(option_lines)
    global_names = options_in("\n".join(option_lines))
    usages, command_options = {}, {}
    for name, _ in commands:
        text = run(tool, name, "--help")
        text = re.sub(r"^usage: tavix ", "", text)
        text = re.sub(r"\nGlobal options: see 'tavix --help'\.\n?$", "\n", text)
        usages[name] = text
        command_options[name] = [option for option in options_in(text) if option not in global_names]
    for path, content in ((man_path, man_page(version, commands, usages, global_options, rest, doc_folder,
                                                   plugin_folder)),
                          (completion_path, completion(commands, command_options, global_names))):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
