#!/usr/bin/env bash
# Line coverage of the firmware by the default suite, per folder: builds the
# tree with GCC's coverage counters (build/coverage), runs the suite but for
# the wall-clock bootloader tests, and prints the lines run of the lines that
# can run in each folder of component/ and app/ (gcovr). The image programs
# the tests start count: the simulated chip writes their counters when they
# end and before a reset replaces them (sim::host::write_coverage), which
# their _Exit and exec would otherwise skip. A figure to read, not a gate: it
# exits 0 whatever it shows.
#   scripts/coverage.sh [folder depth, default 2]
set -euo pipefail
cd "$(dirname "$0")/.."
depth="${1:-2}"

if ! command -v gcovr >/dev/null; then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q gcovr
fi
scripts/setup.sh default >/dev/null

build=build/coverage
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage \
    -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
find "$build" -name '*.gcda' -delete
ctest --test-dir "$build" -j "$(nproc)" -E '^BootModule\.' --output-on-failure || true

# One gcovr run per target, with gcov run beside the build folder: the
# objects name their sources relative to it (../../component/...), and each
# run has a folder of its own at that depth for gcov's files, which parallel
# runs would otherwise overwrite. Every target with firmware objects counts,
# run or not (a target no test ran shows its lines as not run). A source
# compiled in several configurations has its functions on other lines in
# each, which gcovr cannot merge; the lines are merged below (a line counts
# as run when any configuration ran it, and as one that can run when any
# configuration compiled code for it).
json="$build/coverage-json"
rm -rf "$json" "$build"-gcov-*
mkdir -p "$json"
find "$build" -name '*.gcno' | sed 's|/CMakeFiles/\([^/]*\.dir\)/.*|/CMakeFiles/\1|' | sort -u |
  awk -v out="$json" '{ printf "%s %s/%d.json %d\n", $0, out, NR, NR }' |
  xargs -P "$(nproc)" -L 1 sh -c 'work="$0-gcov-$3"; mkdir -p "$work" &&
    gcovr --root . --filter "component/" --filter "app/" --exclude ".*/test/.*" \
      --object-directory "$work" --json "$2" "$1" >/dev/null 2>&1 || echo "gcovr: $1 left out" >&2
    rm -rf "$work"' "$build"
python3 - "$json" "$depth" <<'EOF'
import glob, json, os, sys
from collections import defaultdict

depth = int(sys.argv[2])
lines = defaultdict(dict)  # file -> line -> run at least once
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    for f in json.load(open(path))["files"]:
        seen = lines[f["file"]]
        for ln in f["lines"]:
            if ln.get("gcovr/noncode"):
                continue
            n = ln["line_number"]
            seen[n] = seen.get(n, False) or ln["count"] > 0
folders = defaultdict(lambda: [0, 0])
total = [0, 0]
for name, seen in lines.items():
    folder = "/".join(name.split("/")[:depth])
    run = sum(seen.values())
    for acc in (folders[folder], total):
        acc[0] += run
        acc[1] += len(seen)
print(f"{'folder':40} {'lines run':>10} {'of':>7} {'':>7}")
for folder in sorted(folders):
    run, all_ = folders[folder]
    print(f"{folder:40} {run:10} {all_:7} {100.0 * run / max(all_, 1):6.1f}%")
print(f"{'all firmware':40} {total[0]:10} {total[1]:7} {100.0 * total[0] / max(total[1], 1):6.1f}%")
EOF
