// The work the loop task serves while it waits for a UART to take a long
// answer (see apollo3_port.h): the timer list after an RTC alarm, then the
// edges of the marked pads (the radio's DIO1 and its interrupt processing),
// and the MAC's step of a LoRaWAN event posted meanwhile.
#include "apollo3_port.h"
#include "qiv_runtime.h"

namespace {

// The loop task is serving its write wait: a line printed by that work
// waits for the line it interrupted and serves nothing itself.
bool serving;

}  // namespace

void apollo3_serve_in_wait(void) {
  if (serving) {
    return;
  }
  // Only the loop task: the port tasks that drain while it sleeps run on
  // small stacks, and their own events come to them without a wait.
  if (!apollo3_in_loop_task()) {
    return;
  }
  serving = true;
  if (uhal_rtc_alarm_unserved() || uhal_gpio_edges_unserved()) {
    uhal_rtc_serve_alarm();
    uhal_gpio_serve_edges();
  }
  // Then the MAC's step those may have asked for (a window's timeout that
  // opens the next one, a TX done, a received frame).
  qiv_serve_in_wait();
  serving = false;
}
