// The runtime skeleton every application image shares: the main loop and the
// dispatcher of the system events (qiv_main_loop.cpp), the serial drain of
// one port, the main-loop state and the entry points into the user program
// linked into the image. A port's start-up runs its bring-up, then
// qiv_main_loop(); what differs per chip or board is given by the port hooks
// below. The user program itself (setup() and loop()) lives in app/.
#pragma once

#include <stdint.h>

#include "qiv_app.h"
#include "udrv_serial.h"
#include "udrv_system.h"

// Set once the user program has turned busy looping off: the main loop then
// no longer calls loop() and sleeps instead when an auto-sleep time is stored.
extern volatile bool no_busy_loop;
// How the user program turns busy looping on (true) or off (false).
void qiv_set_busy_loop(bool on);

// One drain step of the main loop: the image's background work, then every
// queued system event.
void qiv_running(void);

// Waits ms milliseconds of the UDRV_RTC_2 time base while serving the system
// events (timers, the MAC's step, the radio, other ports' lines), after
// stopping the user application timer: for a handler that waits on hardware
// without holding the rest of the module back. The events are served on the
// caller's stack, and a handler served by the wait may wait again; only
// QIV_SERVING_WAIT_DEPTH such waits nest, a deeper one lets its time pass
// without serving anything, so the stack and the re-entry of the event queue
// stay bounded.
void qiv_wait_serving_events(uint32_t ms);
#define QIV_SERVING_WAIT_DEPTH 2

// One pass of the main loop: the port's background work, the drain step,
// then the user's loop(), or once busy looping is off the sleep (when an
// auto-sleep time is stored and the port allows it) or the port's wait.
void qiv_loop_pass(void);
// The main loop every image runs after its start-up: passes for ever.
[[noreturn]] void qiv_main_loop(void);

// Hands the bytes received on a port to the AT interpreter (unlocked port in
// AT mode) or the password line (locked port); a port in custom mode is left
// to the user program.
void qiv_serial_drain(SERIAL_PORT port);
// The same for one turn of a dispatcher that serves several ports in
// rotation: it stops after the first line end it handed on, so a host that
// keeps one port busy cannot hold the other ports' lines back (their
// receive queues are small). Returns true when bytes are left for the
// port's next turn; the caller then queues that turn behind the events
// already waiting. A line stays whole within its turn as far as it has
// arrived, so lines of different ports do not mix in the shared line buffer.
bool qiv_serial_drain_line(SERIAL_PORT port);
// One turn of a port in the dispatcher, the way every image takes its
// lines: one line (qiv_serial_drain_line), and when bytes are left, `again`
// queues the port's next turn once the current drain step has served the
// events waiting (udrv_system_event_after_consume). Between two lines of a
// host that always has one more, the loop serves everything else: the MAC's
// step, timers, the radio's processing, the other ports.
void qiv_serial_turn(SERIAL_PORT port, udrv_system_turn_t again);
// A command is only ever built from one port's bytes: while the line
// editor holds part of another port's line, a port's turn reads nothing
// and waits (qiv_serial_turn does so itself; a port drained another way
// calls this with the function that asks for its next turn). The turn is
// asked for again after the drain step in which that line has ended.
void qiv_serial_wait_for_line(SERIAL_PORT port, udrv_system_turn_t again);
// One received byte of a port the shared way: to the line editor when the
// port is in AT mode and unlocked, to the password line when it is locked,
// dropped otherwise.
void qiv_serial_byte(SERIAL_PORT port, uint8_t ch);

// The work a blocking wait on the main line serves (a serial write waiting
// for its UART): the MAC's step of a LoRaWAN event posted meanwhile, so that
// a receive window, a TX done or a received frame is served at its time
// however long the answer being written is. It does nothing when called
// from inside the MAC's step, the MAC or one of its callbacks, or from work
// it serves itself; what that step prints is held until the line being
// written has ended. Does nothing on images without LoRa.
void qiv_serve_in_wait(void);

// ---- Port hooks: what the shared loop and dispatcher leave to the port ----
// The port's start-up (or the board's, where the board has its own) defines
// them; the ones marked "default" have a definition in the runtime that does
// nothing (or allows), which a port overrides by defining its own.
//
// Serial data events (UART, and USB, BLE, NFC where the image has them): how
// the port's receive paths hand their bytes on (qiv_serial_drain and
// qiv_serial_drain_line for the common ways). Required.
void qiv_port_serial_event(const udrv_system_event_t *event);
// Waits for the next interrupt or task to bring work, when busy looping is
// off and the loop does not sleep. Required.
void qiv_port_wait(void);
// Before each drain step: the pending background work that has to come
// before the queue, and whatever the port holds while the loop drains.
// Default: nothing.
void qiv_port_background(void);
// After each drain step: releases what qiv_port_background took, flushes
// what the drain left to write. Default: nothing.
void qiv_port_drained(void);
// The radio's interrupt processing, where the port leaves it to the loop
// rather than to the radio's interrupt: run before the MAC's step of every
// LoRaWAN event. Default: nothing.
void qiv_port_radio_process(void);
// Before each call of the user's loop(). Default: nothing.
void qiv_port_before_loop(void);
// Whether the loop may sleep now (busy looping off, an auto-sleep time
// stored); when not, it waits. Default: true.
bool qiv_port_may_sleep(void);
// After a sleep asked with udrv_sleep_ms(0), with its result (0 when the
// chip slept, negative when the sleep was refused). Default: nothing.
void qiv_port_slept(int32_t result);

// Entry points with plain linkage into the user program.
extern "C" void qiv_setup(void);
extern "C" void qiv_loop(void);
