// The state of the LoRa services' stand-ins (api_lora_fakes.cpp).
#pragma once

#include "service_lora.h"

namespace apifake {

struct LoraWorld {
  SERVICE_LORA_WORK_MODE work_mode = SERVICE_LORAWAN;
  bool busy = false;  // a transmission or reception under way
};

extern LoraWorld lora;

// Notes a call of the services in the world's log.
void note_lora(const char *name);

}  // namespace apifake
