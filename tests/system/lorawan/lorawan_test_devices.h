// The two ways the LoRaWAN system tests make a module known to the test
// network, each as the network's record and as the AT commands that give the
// module the same: the personalised session (ABP) and the join identity
// (OTAA).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lorawan_test_keys.h"
#include "network/server.h"

namespace lorawan_test {

// The network's record of a module named `name` with the personalised
// session.
inline sim::network::DeviceEntry abp_device(const std::string& name) {
  sim::network::DeviceEntry e;
  e.name = name;
  e.otaa = false;
  e.dev_addr = kDevAddr;
  e.keys.fnwk_s_int = e.keys.snwk_s_int = e.keys.nwk_s_enc = kNwkSKey;
  e.keys.app_s = kAppSKey;
  return e;
}

// The same session typed on the module, with activation by personalisation
// chosen (AT+JOIN then starts it).
inline const std::vector<std::string> kAbpSession = {
    "AT+DEVADDR=26011234", "AT+NWKSKEY=112233445566778899AABBCCDDEEFF00",
    "AT+APPSKEY=0F1E2D3C4B5A69788796A5B4C3D2E1F0", "AT+NJM=0"};

// The network's record of a module named `name` that joins with the OTAA
// identity (LoRaWAN 1.0.x).
inline sim::network::DeviceEntry otaa_device(const std::string& name) {
  sim::network::DeviceEntry e;
  e.name = name;
  e.dev_eui = 0x0202020202020202ull;
  e.join_eui = 0x0101010101010101ull;
  e.app_key = kAppKey;
  return e;
}

// The same identity typed on the module (the join mode left as it is).
inline const std::vector<std::string> kOtaaIdentity = {
    "AT+DEVEUI=0202020202020202", "AT+APPEUI=0101010101010101",
    "AT+APPKEY=2B7E151628AED2A6ABF7158809CF4F3C"};

// Each command through `at` (a fixture's command-and-reply check) in turn;
// the first that fails ends it, named in the failure.
template <class At>
testing::AssertionResult each(const std::vector<std::string>& commands, At&& at) {
  for (const std::string& command : commands) {
    testing::AssertionResult r = at(command);
    if (!r) {
      return r << " (" << command << ")";
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace lorawan_test
