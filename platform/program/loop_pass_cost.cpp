// What a pass of the user program's loop() costs on the chip. The simulated
// chip runs the firmware in no time and moves its clock only where the
// firmware waits; a loop() that polls (a port's available(), a pin) and
// returns at once never waits, so without a cost no interrupt would ever
// come and the module would stand still, its AT ports with it. On the chip
// such a pass takes some hundred instructions: the host program charges it
// here, around the firmware's own call, so the firmware reads as it does on
// the chip.
#include "sim/sim.h"

namespace {
// Some hundred instructions at the cores' clock (48 to 64 MHz), with the
// runtime's event check that each pass makes.
constexpr sim::time_us kLoopPassUs = 4;
}  // namespace

// The linker sends the runtime's call of qiv_loop() here (--wrap) and this
// call to the real one.
extern "C" void __real_qiv_loop(void);

extern "C" void __wrap_qiv_loop(void) {
  __real_qiv_loop();
  sim::cpu_spend(kLoopPassUs);
}
