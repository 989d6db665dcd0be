#!/usr/bin/env bash
# Runs one image on the simulated chip with its AT port on this terminal.
#   scripts/run.sh [image] [image options...]     (default image: brisola-t)
# Flash is kept in build/default/<image>.flash (beside the program, so the
# settings outlast a restart and the checkout stays clean) unless --flash
# FILE is given; delete that file for a factory-new module.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
image="brisola-t"
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then image="$1"; shift; fi
"$root/scripts/setup.sh" default >&2
cmake --build "$root/build/default" --target "$image" >&2
flash=(--flash "$root/build/default/$image.flash")
for a in "$@"; do
  [ "$a" != "--flash" ] || flash=()
done
exec "$root/build/default/$image" ${flash[@]+"${flash[@]}"} "$@"
