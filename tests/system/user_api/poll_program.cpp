// A user program whose loop() only polls: UART1 (custom mode) echoed byte
// by byte, and back at once when nothing came. It waits for nothing, so
// only the time a pass takes on the chip lets the bytes in.
#include "command_port.h"

void setup() { test_program::open_command_port(); }

void loop() {
  while (Serial1.available()) Serial1.write(Serial1.read());
}
