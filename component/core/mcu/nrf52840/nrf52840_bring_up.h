// The nRF52840 images' bring-up, shared by the chip's own start-up and by a
// board's start-up on the chip (which adds its own steps after it).
#pragma once

#include <stdint.h>

// Brings up the clocks, the log, the timers, USB, the BLE stack and its
// advertising, flash and the stored configuration, the RTC and the serial
// ports (every port in AT mode starts its line editor), then the system
// event queue; returns that queue's result. UART1 runs at `uart1_baudrate`,
// or at the stored rate when it is 0 (a board whose device on UART1 has a
// fixed rate gives that rate).
int32_t nrf52840_bring_up(uint32_t uart1_baudrate);
