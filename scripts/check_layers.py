#!/usr/bin/env python3
"""Layers include only down.

The firmware is built in layers, each of which may use the ones below it
and never the ones above:

  fund  <  udrv  <  service (with the MAC stack)  <  runtime and user API  <  app (with the boards)

A layer that includes a header of a layer above it calls up, and a change
to the upper layer then breaks the lower one in ways its own tests do not
show. The simulated hardware and the vendor APIs (platform/, sim/) are below
all of the firmware: they never include a firmware header (component/,
app/). The chip ports (component/core/mcu) join the driver layer to a chip
and start an image; they are not ranked here.

Every #include "..." of a source or header outside the test folders is
resolved against the tree: the includer's own folder first, then every file
of the tree whose path ends in the included name. An include counts as going
up only if every file it can name lies above the includer (a name that also
exists at or below the includer's layer is given the benefit of the doubt).

An include listed in KNOWN is one still to be taken down; it is reported
but does not fail the check, and an entry that no longer matches fails it
(the list only shrinks).

  scripts/check_layers.py            prints each include that goes up;
                                     fails if there is a new one
"""
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Path prefix -> layer; the longest prefix that matches wins.
LAYERS = {
    "component/fund/": 0,
    "component/udrv/": 1,
    "component/service/": 2,
    "component/lorawan/": 2,
    "component/core/runtime/": 3,
    "component/qiv_v3_api/": 3,
    "component/core/board/": 4,
    "app/": 4,
}
# (includer, included name): the includes up that are still to be taken down.
KNOWN = {
    ("component/core/runtime/qiv_runtime.h", "qiv_app.h"),
    ("component/service/lora/service_lora_lorawan.cpp", "qiv_board.h"),
    ("component/service/lora/service_lora_p2p.cpp", "qiv_board.h"),
    ("component/service/mode/cli/atcmd_rftest.cpp", "qiv_board.h"),
    ("component/service/mode/cli/atcmd_table.cpp", "wifi_coprocessor.h"),
    ("component/service/mode/cli/atcmd_table.cpp", "vostrel_board.h"),
    ("platform/subghz_phy/src/radio_driver.cpp", "radio_board_if.h"),
    ("platform/subghz_phy/src/radio_driver.cpp", "radio_conf.h"),
    ("platform/sx126x_board/board.cpp", "board.h"),
    ("platform/sx126x_board/board.cpp", "gpio-board.h"),
    ("platform/sx126x_board/board.cpp", "rtc-board.h"),
    ("platform/sx126x_board/board.cpp", "spi.h"),
    ("platform/sx126x_board/board.cpp", "sx126x-board.h"),
    ("platform/sx126x_board/board.cpp", "timer.h"),
}
NAMES = ["fund", "udrv", "service", "runtime/api", "app"]
BELOW_FIRMWARE = ("platform/", "sim/")
FIRMWARE = ("component/", "app/")
SCANNED = ("component/", "app/", "platform/", "sim/")
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def is_test(path):
    return "/test/" in path or "/tests/" in path


def layer(path):
    best = None
    for prefix, rank in LAYERS.items():
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, rank)
    return None if best is None else best[1]


files = []
for top in SCANNED:
    for folder, _, names in os.walk(os.path.join(root, top)):
        for name in names:
            if name.endswith(SUFFIXES):
                files.append(os.path.relpath(os.path.join(folder, name), root))
by_name = {}
for f in files:
    by_name.setdefault(os.path.basename(f), []).append(f)

include = re.compile(r'\s*#\s*include\s*"([^"]+)"')
violations = []
for f in sorted(files):
    if is_test(f):
        continue
    own = layer(f)
    below_firmware = f.startswith(BELOW_FIRMWARE)
    if own is None and not below_firmware:
        continue
    with open(os.path.join(root, f), errors="replace") as src:
        for number, line in enumerate(src, 1):
            m = include.match(line)
            if not m:
                continue
            name = os.path.normpath(m.group(1))
            local = os.path.normpath(os.path.join(os.path.dirname(f), name))
            if local in by_name.get(os.path.basename(name), []):
                targets = [local]
            else:
                targets = [
                    t
                    for t in by_name.get(os.path.basename(name), [])
                    if not is_test(t) and ("/" + t).endswith("/" + name)
                ]
            if not targets:
                continue  # a system or third-party header
            if below_firmware:
                if all(t.startswith(FIRMWARE) for t in targets):
                    violations.append((f, number, name, targets[0], "firmware"))
                continue
            ranks = [layer(t) for t in targets]
            if all(r is not None and r > own for r in ranks):
                violations.append((f, number, name, targets[0], NAMES[min(ranks)]))

failed = False
for f, number, name, target, up in violations:
    who = "platform/sim" if f.startswith(BELOW_FIRMWARE) else NAMES[layer(f)]
    known = (f, name) in KNOWN
    failed = failed or not known
    note = " (known)" if known else ""
    print(f"{f}:{number}: {who} includes {name} ({target}, {up}){note}")
for f, name in sorted(KNOWN - {(f, name) for f, _, name, _, _ in violations}):
    print(f"{f}: no longer includes {name} up the layers: remove it from KNOWN")
    failed = True
print(f"{len(violations)} include(s) go up the layers, {len(KNOWN)} of them known")
sys.exit(1 if failed else 0)
