// A user program that drives the user API's members on command, for world
// tests. Commands come one a line on UART1 (custom mode); the answers go
// there too, while the members' effects show where a user sees them: the AT
// port (Serial, UART2 on the STM32WLE5 modules), the stored settings, the
// air, a restart.
//
//   count               prints on the AT port, then the counts it was told
//   ports               each UART's truth value and a write's result to it
//   numbers             wrapped longs and huge doubles, printed
//   baud <rate>         Serial.begin(rate) in AT mode
//   wdt <ms> / hang     starts the watchdog (loop() feeds it) / stops feeding
//   timer <id> <ms> <periodic>, stoptimer <id>
//   pause <ms>          ends the loop task; a timer brings it back after ms
//   fw|cli|model <text> sets a version or model text
//   flashset <offset> <text>, flashget <offset> <length>
//   band <n>, bandget, join
//   reg <name>, unreg <name>, send <text>
//   restore, read <timeout> (a text up to '#')
#include "command_port.h"
#include "every_member.h"
#include "qiv_v3_api.h"

namespace {

String line;
bool feeding = false;
int ticks[TIMER_ID_MAX] = {};
// Names of the program's own commands: they must outlive the registration.
String names[4];

// The words of a command line.
String word(const String &text, int n) {
  int start = 0;
  for (int i = 0; i < n; ++i) {
    start = text.indexOf(' ', static_cast<unsigned int>(start));
    if (start < 0) {
      return String("");
    }
    ++start;
  }
  int end = text.indexOf(' ', static_cast<unsigned int>(start));
  return end < 0 ? text.substring(static_cast<unsigned int>(start))
                 : text.substring(static_cast<unsigned int>(start), static_cast<unsigned int>(end));
}

// Everything after the first word.
String rest(const String &text) {
  int space = text.indexOf(' ');
  return space < 0 ? String("") : text.substring(static_cast<unsigned int>(space + 1));
}

void on_tick(void *data) {
  const int id = static_cast<int>(reinterpret_cast<uintptr_t>(data));
  Serial1.printf("tick %d %d\r\n", id, ++ticks[id]);
}

void on_pause_end(void *) {
  api.system.scheduler.task.create();
  Serial1.println("loop back");
}

int on_own_command(SERIAL_PORT, char *cmd, stParam *param) {
  Serial1.print("handled ");
  Serial1.print(cmd);
  Serial1.print(" ");
  Serial1.println(static_cast<int>(param->argc));
  return AT_OK;
}

void reply(const char *what, bool ok) {
  Serial1.print(what);
  Serial1.println(ok ? " ok" : " refused");
}

void run(const String &cmd) {
  const String verb = word(cmd, 0);
  if (verb == "count") {
    const int n1 = Serial.print("ab");
    const int n2 = Serial.println("cd");
    const int n3 = Serial.write(static_cast<uint8_t>('x'));
    const int n4 = Serial.printf("%d\r\n", 42);
    Serial1.printf("counts %d %d %d %d\r\n", n1, n2, n3, n4);
  } else if (verb == "ports") {
    // Each UART's truth value beside what a write of one byte to it gives.
    HardwareSerial *ports[] = {&Serial0, &Serial1, &Serial2};
    for (int i = 0; i < 3; ++i) {
      const bool open = static_cast<bool>(*ports[i]);
      const int written = ports[i] == &Serial1 ? 0 : ports[i]->write(static_cast<uint8_t>('.'));
      Serial1.printf("port %d %d %d\r\n", i, open ? 1 : 0, written);
    }
  } else if (verb == "numbers") {
    Serial1.println(String(0UL - 2));
    // An elapsed time across the wrap of a 32-bit millisecond count, as a
    // program for the chip computes it.
    const uint32_t start = 0xFFFFFF00u, now = 0x100u;
    Serial1.println(static_cast<unsigned long>(now) - start);
    Serial1.println(1e61);
    Serial1.println(-1e300, 3);
  } else if (verb == "baud") {
    Serial.begin(static_cast<uint32_t>(word(cmd, 1).toInt()), SERIAL_8N1, ZEM_AT_MODE);
    Serial1.println("baud done");
  } else if (verb == "wdt") {
    feeding = api.system.wdt.enable(static_cast<uint32_t>(word(cmd, 1).toInt()));
    reply("wdt", feeding);
  } else if (verb == "hang") {
    feeding = false;
    Serial1.println("hanging");
  } else if (verb == "timer") {
    const TimerID_E id = static_cast<TimerID_E>(word(cmd, 1).toInt());
    const bool periodic = word(cmd, 3) == "1";
    const bool ok = api.system.timer.create(id, on_tick, periodic ? HTMR_PERIODIC : HTMR_ONESHOT) &&
                    api.system.timer.start(id, static_cast<uint32_t>(word(cmd, 2).toInt()),
                                           reinterpret_cast<void *>(static_cast<uintptr_t>(id)));
    reply("timer", ok);
  } else if (verb == "stoptimer") {
    reply("stoptimer", api.system.timer.stop(static_cast<TimerID_E>(word(cmd, 1).toInt())));
  } else if (verb == "pause") {
    const bool ok = api.system.timer.create(TIMER_4, on_pause_end, HTMR_ONESHOT) &&
                    api.system.timer.start(TIMER_4, static_cast<uint32_t>(word(cmd, 1).toInt()));
    reply("pause", ok && api.system.scheduler.task.destroy());
  } else if (verb == "fw") {
    reply("fw", api.system.firmwareVersion.set(rest(cmd)));
  } else if (verb == "cli") {
    reply("cli", api.system.cliVersion.set(rest(cmd)));
  } else if (verb == "model") {
    reply("model", api.system.modelId.set(rest(cmd)));
  } else if (verb == "flashset") {
    const String text = rest(rest(cmd));
    reply("flashset",
          api.system.flash.set(static_cast<uint32_t>(word(cmd, 1).toInt()),
                               reinterpret_cast<const uint8_t *>(text.c_str()), text.length()));
  } else if (verb == "flashget") {
    char text[65] = {};
    const uint32_t length = static_cast<uint32_t>(word(cmd, 2).toInt());
    if (length < sizeof text && api.system.flash.get(static_cast<uint32_t>(word(cmd, 1).toInt()),
                                                     reinterpret_cast<uint8_t *>(text), length)) {
      Serial1.print("flash ");
      Serial1.println(text);
    } else {
      Serial1.println("flashget refused");
    }
#ifdef QIV_LORA_SERVICES_LINKED
  } else if (verb == "band") {
    reply("band", api.lorawan.band.set(static_cast<uint8_t>(word(cmd, 1).toInt())));
  } else if (verb == "bandget") {
    Serial1.print("band ");
    Serial1.println(static_cast<int>(api.lorawan.band.get()));
  } else if (verb == "join") {
    reply("join", api.lorawan.join());
#endif
  } else if (verb == "reg") {
    for (String &name : names) {
      if (name.length() == 0) {
        name = word(cmd, 1);
        reply("reg", api.apiMode.registerHandler(name.c_str(), on_own_command, "own"));
        return;
      }
    }
    reply("reg", false);
  } else if (verb == "unreg") {
    reply("unreg", api.apiMode.deregisterHandler(word(cmd, 1).c_str()));
  } else if (verb == "send") {
    String text = rest(cmd) + "\r\n";
    reply("send", api.apiMode.send(reinterpret_cast<const uint8_t *>(text.c_str()), text.length()));
  } else if (verb == "restore") {
    reply("restore", api.system.restoreDefault());
  } else if (verb == "read") {
    Serial1.setTimeout(static_cast<uint32_t>(word(cmd, 1).toInt()));
    Serial1.println("reading");
    String text = Serial1.readStringUntil('#');
    Serial1.print("got ");
    Serial1.println(text);
  } else if (verb == "everything") {
    // Only a value nobody types runs it.
    api_every_member(static_cast<int>(word(cmd, 1).toInt()));
  } else {
    Serial1.println("unknown");
  }
}

}  // namespace

void setup() {
  Serial.begin(Serial.getBaudrate(), SERIAL_8N1, ZEM_DEFAULT_MODE);
  test_program::open_command_port();
}

void loop() {
  if (feeding) {
    api.system.wdt.reset();
  }
  test_program::run_command_lines(line, run);
}
