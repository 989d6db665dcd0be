// What the queues of the foundation need from the layer that runs them: a
// critical section against interrupt handlers, the lock of the consumer's
// thread, and the result codes they answer with. The driver layer defines
// the functions (udrv_system.cpp); the queues include nothing above them.
#pragma once

#include <stdint.h>

void fund_critical_section_begin(uint32_t *mask);
void fund_critical_section_end(uint32_t *mask);
void fund_thread_lock(void);
void fund_thread_unlock(void);

// The queues' failures, as the driver layer numbers them (a queue returns
// the negated code).
inline constexpr int32_t FUND_INTERNAL_ERR = 7;
inline constexpr int32_t FUND_BUFF_OVERFLOW = 9;
inline constexpr int32_t FUND_ADDR_NOT_ALIGNED = 10;
inline constexpr int32_t FUND_NOT_FOUND = 15;
