/*
 * Forwards the blocking wait to the port unchanged.
 */
#include "udrv_delay.h"

void udrv_delay_ms(uint32_t ms_time) { uhal_delay_ms(ms_time); }
