// Watchdog class: forwarded to the port. Once enabled, the chip's watchdog
// restarts the MCU unless it is fed within its time-out; nothing stops it
// again until a reset.
#pragma once

#include <stdint.h>

#include "udrv_errno.h"

// ---- Port contract: what every port provides for this class ----
// Start the watchdog with a time-out of reload_ms ms: 0; -3 for a time-out
// the chip's watchdog cannot make; -6 when it already runs with another
// time-out (the chips cannot change it while it runs).
int32_t uhal_wdt_enable(uint32_t reload_ms);
// Start the time-out again (nothing when the watchdog does not run).
void uhal_wdt_feed(void);

inline int32_t udrv_wdt_enable(uint32_t reload_ms) { return uhal_wdt_enable(reload_ms); }
inline void udrv_wdt_feed(void) { uhal_wdt_feed(); }
