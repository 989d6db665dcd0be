#!/usr/bin/env bash
# Builds everything and runs every check: the whole suite on the normal build,
# then again on a build with AddressSanitizer and UndefinedBehaviorSanitizer;
# the code format, the cross-build for the chips, the static analysis of the
# firmware and the fuzz targets.
#
# Steps that do not depend on each other run side by side (the sanitized
# build and the static analysis while the normal build's suite runs; the fuzz
# targets while the sanitized suite runs). Each step that
# runs beside others writes to build/test-logs/<step>.log; its output is
# shown whole under its heading once it has ended. The run fails when any
# step failed, and the steps that failed are listed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
# The bootloader's system tests mostly wait on the wall clock: run at least
# eight tests at a time even on a small machine.
test_jobs=$(( jobs > 8 ? jobs : 8 ))
# The sanitized build also checks for leaks at exit (LeakSanitizer, on by
# default with AddressSanitizer).
export UBSAN_OPTIONS=print_stacktrace=1

logs=build/test-logs
status=0
failed=()
declare -A pid=()

# step NAME COMMAND...: runs a step in the foreground, under its heading.
step() {
  local name=$1 rc=0
  shift
  echo "=== $name ==="
  "$@" || rc=$?
  if [ "$rc" -ne 0 ]; then
    status=1
    failed+=("$name")
  fi
}
# start NAME COMMAND...: starts a step in the background, its output to its
# log.
start() {
  local name=$1
  shift
  "$@" >"$logs/$name.log" 2>&1 &
  pid[$name]=$!
}
# finish NAME: waits for a step started with `start` and shows its output;
# its exit status is left in last_status.
last_status=0
finish() {
  local name=$1 rc=0
  wait "${pid[$name]}" || rc=$?
  last_status=$rc
  echo "=== $name ==="
  cat "$logs/$name.log"
  if [ "$rc" -ne 0 ]; then
    echo "=== $name: FAILED (exit status $rc) ==="
    status=1
    failed+=("$name")
  fi
}

# The bootloader's system tests that drive lrzsz's sb on a pseudo-terminal
# are paced by the wall clock: on their own ctest run, a failure counts the
# first time.
wallclock='^BootModule\.'
suite() { ctest --test-dir "build/$1" -j "$test_jobs" --output-on-failure -E "$wallclock"; }
wallclock_tests() { ctest --test-dir "build/$1" -j "$test_jobs" --output-on-failure -R "$wallclock"; }
build() { cmake --build "build/$1" -j "$jobs"; }

for preset in default asan; do
  scripts/setup.sh "$preset"
done
rm -rf "$logs"
mkdir -p "$logs"

echo "=== build (default) ==="
build default
# The sanitized build takes what the normal build's checks leave of the
# machine.
start "build (asan)" build asan
step "code format" scripts/format.sh --check
step "layers include only down" scripts/check_layers.py
# Before the suites: the bootloader's start-up is tested over the images the
# cross-build makes.
step "cross-build for the chips" scripts/cross.sh
start "static analysis of the firmware" scripts/tidy.sh build/default
step "tests (default build)" suite default
finish "static analysis of the firmware"
finish "build (asan)"
asan_built=$last_status

# Fuzz targets (their own clang configuration, only the targets built): a
# few seconds of fuzzing each, then every seed and regression input once.
fuzz() { scripts/fuzz.sh 5 && ctest --preset fuzz; }
start "fuzz targets" fuzz
if [ "$asan_built" -eq 0 ]; then
  step "tests (asan build)" suite asan
fi
finish "fuzz targets"

# Last, with nothing else running: sb and the simulated bootloader keep
# to the bootloader's 500 ms packet time-out on the wall clock, and a host
# that starves either of them for that long makes a transfer fail.
step "bootloader with sb (default build)" wallclock_tests default
if [ "$asan_built" -eq 0 ]; then
  step "bootloader with sb (asan build)" wallclock_tests asan
fi

if [ "$status" -ne 0 ]; then
  echo "=== FAILED: ${failed[*]} ==="
fi
exit $status
