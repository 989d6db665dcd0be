/*
 * Gives the driver layer the settings-store functions it calls: the serial store (port mode, lock
 * state, password), the BLE address store when BLE is built in, and the sleep-level getter for
 * power save.
 */
#include "service_drivers.h"

#include "service_nvm.h"
#include "udrv_ble.h"
#include "udrv_powersave.h"
#include "udrv_serial.h"

void service_attach_drivers(void) {
  // Static, so the table outlives this call even if the driver keeps the pointer rather than a
  // copy.
  static const udrv_serial_store_t serial_store = {
      service_nvm_get_mode_type_from_nvm,   service_nvm_get_lock_status_from_nvm,
      service_nvm_set_lock_status_to_nvm,   service_nvm_get_serial_passwd_from_nvm,
      service_nvm_set_serial_passwd_to_nvm,
  };
  udrv_serial_set_store(&serial_store);
#ifdef SUPPORT_BLE
  static const udrv_ble_store_t ble_store = {service_nvm_get_ble_mac_from_nvm,
                                             service_nvm_set_ble_mac_to_nvm};
  udrv_ble_set_store(&ble_store);
#endif
  udrv_powersave_set_sleep_level(service_nvm_get_auto_sleep_level_from_nvm);
}
