#!/usr/bin/env bash
# Static analysis of the firmware: clang-tidy (the checks in .clang-tidy) over
# the firmware sources of one image per chip, as the default build compiles
# them, with the bootloader, the Wi-Fi co-processor's code and what each of
# those images compiles itself (the default user program, the version texts).
# Stand-ins, simulated hardware, tools and tests are not firmware and are
# left out. A finding is fixed, or suppressed at its line with
# NOLINT(check) and the reason beside it. Exits non-zero on any finding.
#   scripts/tidy.sh [build folder]      (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"

if ! command -v clang-tidy-14 >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q clang-tidy-14
fi
[ -f "$build/compile_commands.json" ] || { echo "tidy: build $build first (scripts/setup.sh)" >&2; exit 1; }

# One configuration per chip: the firmware libraries compiled for it (their
# objects sit in <library>.<configuration>.dir) and the configuration-free
# ones; the libraries of one image only, in its configuration; and the
# programs that compile firmware themselves (objects in <program>.dir).
configs="brisola_t tarnelka minacor vostrel common chip_stm32wle5 chip_apollo3"
libraries="wifi_coprocessor.saffrond"
programs="brisola-t tarnelka minacor vostrel qiv-boot"
db="$build/tidy"
mkdir -p "$db"
python3 - "$build" "$db" "$configs" "$libraries" "$programs" <<'EOF'
import json, os, re, shlex, sys

build, db = sys.argv[1], sys.argv[2]
configs, libraries, programs = (set(a.split()) for a in sys.argv[3:6])
root = os.getcwd()
# GCC-only flags clang does not know.
gcc_only = {"-fno-toplevel-reorder"}
out, seen = [], set()
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    m = re.search(r"CMakeFiles/([A-Za-z0-9_.-]+)\.dir/", e["command"])
    if not m:
        continue
    lib, _, cfg = m.group(1).partition(".")
    if not (cfg in configs or m.group(1) in libraries or (not cfg and lib in programs)):
        continue
    f = os.path.relpath(e["file"], root)
    if not (f.startswith("component/") or f.startswith("app/")) or "/test/" in f:
        continue
    seen.add(f)
    args = [a for a in shlex.split(e["command"]) if a not in gcc_only]
    out.append({"directory": e["directory"], "file": e["file"], "arguments": args})
json.dump(out, open(os.path.join(db, "compile_commands.json"), "w"), indent=0)
print(f"tidy: {len(out)} compilations of {len(seen)} firmware sources", file=sys.stderr)
EOF

# Each entry on its own (a source compiled for two chips is checked with
# each chip's flags), several at a time; a finding counts once.
python3 - "$db" "$(nproc)" <<'EOF'
import json, re, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

db, jobs = sys.argv[1], int(sys.argv[2])
entries = json.load(open(db + "/compile_commands.json"))

def run(i):
    one = f"{db}/{i}"
    subprocess.run(["mkdir", "-p", one], check=True)
    json.dump([entries[i]], open(one + "/compile_commands.json", "w"))
    r = subprocess.run(["clang-tidy-14", "-p", one, "--quiet", "--extra-arg=-Wno-unknown-warning-option",
                        entries[i]["file"]], capture_output=True, text=True)
    return r.stdout

findings, log = set(), []
with ThreadPoolExecutor(jobs) as pool:
    for text in pool.map(run, range(len(entries))):
        log.append(text)
        findings.update(l for l in text.splitlines() if re.match(r"^/.*:\d+:\d+: (warning|error): ", l))
open(db + "/findings.log", "w").write("".join(log))
for f in sorted(findings):
    print(f)
print(f"tidy: {len(findings)} findings (whole text: {db}/findings.log)", file=sys.stderr)
sys.exit(1 if findings else 0)
EOF
