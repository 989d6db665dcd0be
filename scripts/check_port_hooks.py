#!/usr/bin/env python3
"""Port hooks cannot be misspelt silently.

The shared main loop and dispatcher call the port hooks (qiv_port_* in
component/core/runtime/qiv_runtime.h); a port defines the ones it needs, and
the runtime has a definition that does nothing for the optional ones. A port
that misspells an optional hook defines a function nobody calls, and the
runtime's empty one runs instead. This compiles every firmware source of the
build (each once, as the build compiles it) with -Wmissing-declarations and
fails on a qiv_port_* function defined without a declaration: a hook the
runtime does not know. Other functions are not its business.

  scripts/check_port_hooks.py <build folder>
"""
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

build = sys.argv[1]
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
entries, seen = [], set()
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    f = os.path.relpath(e["file"], root)
    if not (f.startswith("component/") or f.startswith("app/")) or "/test/" in f:
        continue
    # Only a source that names a hook can define one.
    if "qiv_port" not in open(e["file"], errors="replace").read():
        continue
    # Each source once per set of definitions it is compiled with.
    args = shlex.split(e["command"])
    key = (f, tuple(a for a in args if a.startswith("-D")))
    if key in seen:
        continue
    seen.add(key)
    kept, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True  # and its value
        elif a not in ("-c", "-Werror", "-MD", "-MMD"):
            kept.append(a)
    args = kept
    entries.append((f, e["directory"], args + ["-fsyntax-only", "-Wmissing-declarations"]))

hook = re.compile(r"^(\S+): warning: no previous declaration for .*\bqiv_port\w*\(")


def check(entry):
    f, directory, args = entry
    r = subprocess.run(args, cwd=directory, capture_output=True, text=True)
    found = [l for l in r.stderr.splitlines() if hook.match(l)]
    if r.returncode != 0:
        found.append(f"{f}: does not compile: {r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ''}")
    return found


with ThreadPoolExecutor(os.cpu_count() or 4) as pool:
    findings = sorted({l for found in pool.map(check, entries) for l in found})
for l in findings:
    print(l)
print(f"port hooks: {len(entries)} compilations checked, {len(findings)} undeclared hooks", file=sys.stderr)
sys.exit(1 if findings else 0)
