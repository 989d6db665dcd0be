// Every member and verb of the user API that the image's configuration
// offers, used once as a user program would use it. Built into a test image
// of every kind of module, so that each one compiles and links against the
// image's own firmware; the world tests run the program's other half
// (user_api_program.cpp). Nothing here runs unless `what` asks for it.
#include "every_member.h"

#include "qiv_v3_api.h"

namespace {

// These empty handlers exist only so that each register call below has a function of the exact
// signature it expects. on_command answers AT_OK so that the AT handler path reports success.
void on_timer(void *) {}
void on_wake() {}
int on_command(SERIAL_PORT, char *, stParam *) { return AT_OK; }
#ifdef SUPPORT_BLE
void on_ble_event() {}
void on_scan(int8_t, const uint8_t *, const uint8_t *, uint8_t) {}
void on_custom(uint16_t, const uint8_t *) {}
void on_leds(uint8_t) {}
#endif
#ifdef QIV_LORA_SERVICES_LINKED
void on_recv(SERVICE_LORA_RECEIVE_T) {}
void on_status(int32_t) {}
void on_linkcheck(SERVICE_LORA_LINKCHECK_T *) {}
#endif
#ifdef QIV_LORA_P2P_LINKED
void on_precv(qiv_lora_p2p_recv_t) {}
void on_psend() {}
void on_cad(bool) {}
#endif

}  // namespace

// Exercises the whole user API only when `what` equals kEveryMemberRun, and otherwise returns 0
// without touching any peripheral. The result is the number of `use` calls reached, which varies
// with the configuration macros. Any chain that stops early through && or || still counts as one
// call.
int api_every_member(int what) {
  if (what != kEveryMemberRun) {
    return 0;
  }
  int used = 0;
  // Counts calls and ignores the value passed. Evaluating the expression is what matters, because
  // it makes each member actually get called, and the count is what the function returns. For
  // example, a false result still adds one to `used`.
  auto use = [&used](bool) { ++used; };
  // Both buffers are zeroed and hold 32 bytes, so every length passed below (16, 8, 4, 3, 2, 1 or
  // sizeof) stays inside them.
  uint8_t bytes[32] = {};
  char text[32] = {};

  // Serial ports: Print, Stream, HardwareSerial.
  HardwareSerial *ports[] = {
    &Serial,
    &Serial0,
    &Serial1,
    &Serial2,
#if QIV_CHIP_USB_SERIAL
    &Serial3,
#endif
#ifdef SUPPORT_BLE
    &Serial6,
#endif
  };
  // The port list grows with the build, from four ports to six when both USB serial and BLE are
  // present. Every member below therefore runs once per port.
  for (HardwareSerial *s : ports) {
    // Both begin overloads are called: one with an explicit frame format and one with only a mode.
    s->begin(115200, SERIAL_8N1, ZEM_DEFAULT_MODE);
    s->begin(115200, ZEM_AT_MODE);
    use(static_cast<bool>(*s));
    s->print("t");
    s->print(String("s"));
    s->print(F("f"));
    s->print('c');
    // The byte is printed in base HEX, while the println form below uses the default base. The
    // float is printed with 3 decimal places.
    s->print(static_cast<unsigned char>(1), HEX);
    s->print(1);
    s->print(1u);
    s->print(1L);
    s->print(1UL);
    s->print(1.5, 3);
    s->println();
    s->println("t");
    s->println(String("s"));
    s->println(F("f"));
    s->println('c');
    s->println(static_cast<unsigned char>(1));
    s->println(1);
    s->println(1u);
    s->println(1L);
    s->println(1UL);
    s->println(1.5);
    s->printf("%d", 1);
    s->write(static_cast<uint8_t>(1));
    s->write(bytes, sizeof bytes);
    s->write("t");
    s->write(text, sizeof text);
    s->flush();
    use(s->peek() >= 0);
    use(s->available() > 0);
    use(s->read() >= 0);
    use(s->getBaudrate() != 0);
    // The timeout is set first so that the following getTimeout comparison has a known value, 10,
    // to match.
    s->setTimeout(10);
    use(s->getTimeout() == 10);
    use(s->find("x"));
    // This overload searches for only the first 2 characters of the target.
    use(s->find("xy", 2));
    use(s->find('x'));
    use(s->readBytes(text, sizeof text) > 0);
    use(s->readBytes(bytes, sizeof bytes) > 0);
    use(s->readBytesUntil('\n', text, sizeof text) > 0);
    use(s->readString().length() > 0);
    use(s->readStringUntil('\n').length() > 0);
    s->lock(true);
    s->lock(false);
    // The three password overloads take a C string, a pointer with an explicit length of 4, and a
    // String.
    use(s->password("12345678"));
    use(s->password("1234", 4));
    use(s->password(String("1234")));
    s->end();
  }

  // String.
  String a("a"), b(F("b")), c('c'), n1(static_cast<unsigned char>(1)), n2(-2), n3(3u), n4(-4L),
      n5(5UL, 16);
  a = b;
  a = "x";
  a = String("y");
  use(a.reserve(10));
  // Because && short-circuits, a concat that fails skips every concat to its right. Each overload
  // is still compiled and linked either way.
  use(a.concat(b) && a.concat("t") && a.concat('c') && a.concat(static_cast<unsigned char>(1)) &&
      a.concat(1) && a.concat(1u) && a.concat(1L) && a.concat(1UL));
  a += b;
  a += "t";
  a += 'c';
  a += static_cast<unsigned char>(1);
  a += 1;
  a += 1u;
  a += 1L;
  a += 1UL;
  // Here || stops at the first true comparison, so later comparisons may not run at all.
  use(a.compareTo(b) == 0 || a.equals(b) || a.equals("x") || a == b || a == "x");
  use(a.startsWith(b) || a.endsWith(b));
  use(a.charAt(0) == a[0]);
  // The four indexOf results are summed only to turn them into a single bool.
  use(a.indexOf('x') + a.indexOf(b) + a.indexOf('x', 1) + a.indexOf(b, 1) > 0);
  use(a.substring(1).length() + a.substring(1, 2).length() > 0);
  a.toUpperCase();
  a.toLowerCase();
  use(a.toInt() == 0);
  use((a + b).length() + (a + "t").length() + ("t" + a).length() > 0);
  use(a.c_str() != nullptr);

  // api.system.
  ZEMSystem &sys = api.system;
  use(sys.restoreDefault());
  use(sys.sleep.all(1));
  use(sys.sleep.cpu(1));
#ifdef QIV_LORA_SERVICES_LINKED
  use(sys.sleep.lora());
#endif
  use(sys.sleep.setup(GPIO_INTC_RISING_EDGE, 0));
  use(sys.sleep.registerWakeupCallback(on_wake));
  // The setter runs only when the getter does not already report the target value. On a module
  // already at lpm 0, set is never executed.
  use(sys.lpm.get() == 0 || sys.lpm.set(0));
  use(sys.lpmlvl.get() == 1 || sys.lpmlvl.set(1));
  use(sys.wdt.enable(1000));
  sys.wdt.reset();
  use(sys.firmwareVer.get().length() + sys.firmwareVersion.get().length() > 0);
  use(sys.firmwareVersion.set(String("v")));
  use(sys.cliVer.get().length() + sys.cliVersion.get().length() > 0);
  use(sys.cliVersion.set(String("v")));
  use(sys.apiVersion.get().length() > 0);
  use(sys.hwModel.get().length() + sys.modelId.get().length() > 0);
  use(sys.modelId.set(String("m")));
  use(sys.chipId.get().length() > 0);
  use(sys.pword.set(String("1234")) && sys.pword.lock() && sys.pword.unlock());
  use(sys.bat.get() > 0.0f);
#ifdef QIV_BOARD_VOSTREL
  // The AT command registration exists only on the QIV_BOARD_VOSTREL build.
  use(sys.atMode.add("X", "usage", "title", on_command, 3));
#endif
  use(sys.flash.get(0, bytes, sizeof bytes) && sys.flash.set(0, bytes, sizeof bytes) &&
      sys.flash.size() > 0);
  use(sys.alias.get().length() > 0 || sys.alias.set(String("alias")));
  // The timer is created before it is started, and it is started through both overloads, with and
  // without a context pointer, before being stopped.
  use(sys.timer.create(TIMER_0, on_timer, HTMR_ONESHOT) && sys.timer.start(TIMER_0, 10) &&
      sys.timer.start(TIMER_0, 10, bytes) && sys.timer.stop(TIMER_0));
  use(sys.scheduler.task.create() && sys.scheduler.task.destroy());

  // api.apiMode.
  use(api.apiMode.registerHandler("X", on_command));
  use(api.apiMode.registerHandler("Y", on_command, "usage"));
  // This removes "X", the handler registered two lines above, while "Y" stays registered.
  use(api.apiMode.deregisterHandler("X"));
  use(api.apiMode.send(bytes, sizeof bytes));

#ifdef SUPPORT_BLE
  ZEMBle &ble = api.ble;
  use(ble.uart.start(0) == 0);
  use(ble.uart.stop());
  use(ble.uart.available() > 0);
  use(ble.uart.read(bytes, sizeof bytes) > 0);
  use(ble.uart.write(bytes, sizeof bytes) > 0);
  use(ble.uart.setPIN("123456"));
  use(ble.uart.setPermission(2));
  // These public fields are read directly, not through a method.
  use(ble.uart.localData == nullptr && ble.uart.localLength == 0 && ble.uart.readCount == 0);
  ble.settings.blemode(ZEM_BLE_UART_MODE);
  use(ble.settings.txPower.set(0) && ble.settings.txPower.get() == 0);
  use(ble.settings.advertiseInterval.set(1600) && ble.settings.advertiseInterval.get() == 1600);
  use(ble.settings.broadcastName.set("n") && ble.settings.broadcastName.get() != nullptr);
  use(ble.settings.localData == nullptr && ble.settings.readCount == 0);
  use(ble.advertise.start(30) && ble.advertise.stop() && ble.advertise.status());
  use(ble.mac.get() != nullptr && ble.mac.set("0123456789AB"));
  use(ble.mac.devmac[0] == 0 && ble.mac.twomac[0] == 0);
  use(ble.beacon.custom.set(bytes, 4) && ble.beacon.custom.payload[0] == 0);
  use(ble.beacon.ibeacon.set(bytes, 1, 2, -59) && ble.beacon.ibeacon.power == -59);
  // The UUID count of 1 passed to init matches the length of this array.
  const uint16_t uuids[] = {0x1234};
  use(ble.custom.init(bytes, uuids, 1, on_custom) && ble.custom.start(0));
  use(ble.scanner.start(10) && ble.scanner.stop() && ble.scanner.setInterval(160, 80) &&
      ble.scanner.setScannerCallback(on_scan));
  use(ble.hid.start(0) && ble.hid.sendkey(bytes, 1) && ble.hid.setKeyboardCallback(on_leds));
  use(ble.stop());
  use(ble.registerCallback(ZEM_BLE_CONNECTED, on_ble_event));
#endif

#ifdef SUPPORT_NFC
  use(api.nfc.init() && api.nfc.send(bytes, 4) == 0 && api.nfc.close());
#endif

#ifdef QIV_LORA_SERVICES_LINKED
  ZEMLorawan &lw = api.lorawan;
  use(lw.join());
  use(lw.join(1, 0, 8, 0));
  use(lw.send(4, bytes, 2));
  use(lw.send(4, bytes, 2, true, 1));
  use(lw.usend(4, bytes, 2));
  use(lw.lpsend(2, true, bytes, 4));
  // The session is zero-initialized before it is added and then listed back into the same struct.
  McSession_t session = {};
  use(lw.addmulc(session) && lw.rmvmulc(0) && lw.lstmulc(&session));
  chan_rssi entry = {};
  use(lw.arssi(&entry));
  use(lw.registerRecvCallback(on_recv) && lw.registerJoinCallback(on_status) &&
      lw.registerSendCallback(on_status) && lw.registerLinkCheckCallback(on_linkcheck) &&
      lw.registerTimereqCallback(on_status));
  // The LoRaWAN getters and setters follow the same pattern: set is called only when get differs
  // from the value being compared.
  use(lw.rety.get() == 0 || lw.rety.set(0));
  use(lw.appeui.get(bytes, 8) && lw.appeui.set(bytes, 8));
  use(lw.appkey.get(bytes, 16) && lw.appkey.set(bytes, 16));
  use(lw.appskey.get(bytes, 16) && lw.appskey.set(bytes, 16));
  use(lw.daddr.get(bytes, 4) && lw.daddr.set(bytes, 4));
  use(lw.deui.get(bytes, 8) && lw.deui.set(bytes, 8));
  use(lw.netid.get(bytes, 3));
  use(lw.nwkskey.get(bytes, 16) && lw.nwkskey.set(bytes, 16));
  use(lw.cfm.get() || lw.cfm.set(false));
  use(lw.cfs.get());
  use(lw.njm.get() == 1 || lw.njm.set(1));
  use(lw.njs.get());
  use(lw.adr.get() || lw.adr.set(true));
  use(lw.deviceClass.get() == 0 || lw.deviceClass.set(0));
  use(lw.dcs.get() == 0 || lw.dcs.set(0));
  use(lw.dr.get() == 0 || lw.dr.set(0));
  use(lw.jn1dl.get() == 5000 || lw.jn1dl.set(5000));
  use(lw.jn2dl.get() == 6000 || lw.jn2dl.set(6000));
  use(lw.pnm.get() || lw.pnm.set(true));
  use(lw.rx1dl.get() == 1000 || lw.rx1dl.set(1000));
  use(lw.rx2dl.get() == 2000 || lw.rx2dl.set(2000));
  use(lw.rx2dr.get() == 0 || lw.rx2dr.set(0));
  // The frequency written, 869525000, differs from the value compared, 0, so set runs only when
  // the current value is nonzero.
  use(lw.rx2fq.get() == 0 || lw.rx2fq.set(869525000));
  use(lw.txp.get() == 0 || lw.txp.set(0));
  use(lw.pgslot.get() == 0 || lw.pgslot.set(0));
  use(lw.bfreq.get() == 0 && lw.btime.get() == 0);
  // The beacon gateway struct is returned by value. Its sizeof is always positive, so this use
  // only records that get was called.
  beacon_bgw_t bgw = lw.bgw.get();
  use(sizeof bgw > 0);
  use(lw.rssi.get() == 0 && lw.snr.get() == 0);
  use(lw.ltime.get().length() + lw.ver.get().length() > 0);
  // The channel mask is read into a local variable and written back unchanged.
  uint16_t mask = 0;
  use(lw.mask.get(&mask) && lw.mask.set(mask));
  use(lw.band.get() == 4 || lw.band.set(4));
  use(lw.linkcheck.get() == 0 || lw.linkcheck.set(0));
  use(lw.timereq.get() == 0 || lw.timereq.set(0));
  use(lw.nwm.get() == 1 || lw.nwm.set(1));
#endif

#ifdef QIV_LORA_P2P_LINKED
  // The P2P section repeats the get-or-set pattern for every radio parameter, with sample values
  // such as 868000000 Hz, spreading factor 7 and 14 for power.
  ZEMLoraP2P &p2p = api.lora;
  use(p2p.precv(0));
  use(p2p.psend(4, bytes));
  use(p2p.psend(4, bytes, true));
  use(p2p.registerPRecvCallback(on_precv) && p2p.registerPSendCallback(on_psend) &&
      p2p.registerPSendCADCallback(on_cad));
  use(p2p.iqInver.get() || p2p.iqInver.set(false));
  use(p2p.syncword.get() == 0 || p2p.syncword.set(0x1424));
  use(p2p.rfFrequency.get() == 0 || p2p.rfFrequency.set(868000000));
  use(p2p.txOutputPower.get() == 0 || p2p.txOutputPower.set(14));
  use(p2p.bandwidth.get() == 0 || p2p.bandwidth.set(125));
  use(p2p.speradingFactor.get() == 0 || p2p.speradingFactor.set(7));
  use(p2p.codingrate.get() == 0 || p2p.codingrate.set(0));
  use(p2p.preambleLength.get() == 0 || p2p.preambleLength.set(8));
  use(p2p.symbolTimeout.get() == 0 || p2p.symbolTimeout.set(0));
  use(p2p.fixLengthPayload.get() || p2p.fixLengthPayload.set(false));
  use(p2p.cad.get() || p2p.cad.set(false));
  use(p2p.pfreq.get() == 0 || p2p.pfreq.set(868000000));
  use(p2p.psf.get() == 0 || p2p.psf.set(7));
  use(p2p.pbw.get() == 0 || p2p.pbw.set(125));
  use(p2p.pcr.get() == 0 || p2p.pcr.set(0));
  use(p2p.ppl.get() == 0 || p2p.ppl.set(8));
  use(p2p.ptp.get() == 0 || p2p.ptp.set(14));
  use(p2p.encry.get() || p2p.encry.set(false));
  // The key and IV buffers are read and then written back at 16 bytes each, reusing the first half
  // of `bytes`.
  use(p2p.enckey.get(bytes, 16) && p2p.enckey.set(bytes, 16));
  use(p2p.enciv.get(bytes, 16) && p2p.enciv.set(bytes, 16));
  use(p2p.pbr.get() == 0 || p2p.pbr.set(4800));
  use(p2p.pfdev.get() == 0 || p2p.pfdev.set(5000));
  use(p2p.nwm.get() == 0 || p2p.nwm.set(0));
#endif

  // A reboot is requested only after every configured section has run, so it is the last API call
  // the function makes.
  sys.reboot();
  return used;
}
