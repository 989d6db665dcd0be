// The port's blocking wait. A wait that keeps serving the system events is
// the runtime's (qiv_wait_serving_events): the driver layer does not run the
// layers above it.
#pragma once

#include <stdint.h>

void udrv_delay_ms(uint32_t ms_time);

// ---- Port contract: what every port provides for this class ----
// Block for ms_time ms; interrupts keep running (virtual time moves).
void uhal_delay_ms(uint32_t ms_time);
