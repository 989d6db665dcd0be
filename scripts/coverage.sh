#!/usr/bin/env bash
# Line coverage of the firmware by the default suite, per folder: builds the
# tree with GCC's coverage counters (build/coverage), runs the suite but for
# the wall-clock bootloader tests, and prints the lines run of the lines that
# can run in each folder of component/ and app/ (gcovr). A figure to read,
# not a gate: it exits 0 whatever it shows.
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

gcovr --root . --filter 'component/' --filter 'app/' --exclude '.*/test/.*' \
  --json-summary "$build/coverage.json" "$build" >/dev/null
python3 - "$build/coverage.json" "$depth" <<'EOF'
import json, sys
from collections import defaultdict

summary = json.load(open(sys.argv[1]))
depth = int(sys.argv[2])
folders = defaultdict(lambda: [0, 0])
total = [0, 0]
for f in summary["files"]:
    folder = "/".join(f["filename"].split("/")[:depth])
    folders[folder][0] += f["line_covered"]
    folders[folder][1] += f["line_total"]
    total[0] += f["line_covered"]
    total[1] += f["line_total"]
print(f"{'folder':40} {'lines run':>10} {'of':>7} {'':>7}")
for folder in sorted(folders):
    run, all_ = folders[folder]
    print(f"{folder:40} {run:10} {all_:7} {100.0 * run / max(all_, 1):6.1f}%")
print(f"{'all firmware':40} {total[0]:10} {total[1]:7} {100.0 * total[0] / max(total[1], 1):6.1f}%")
EOF
