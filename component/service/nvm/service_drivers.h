// The driver layer does not call up into the services: what its classes
// need from them (the settings store's port modes, lock states, password
// and BLE address, the stored sleep level) is handed to them here; the
// radio's service hands its own part to power save (service_lora_init). A start-up calls this before
// its first driver call that reads the store.
#pragma once

void service_attach_drivers(void);
