/*
 * Each GPIO call passes its arguments straight to the port operation of the same name and returns
 * the port's result, keeping no state here.
 */
#include "udrv_gpio.h"

void udrv_gpio_init(uint32_t pin, gpio_dir_t dir, gpio_pull_t pull, gpio_logic_t logic) {
  uhal_gpio_init(pin, dir, pull, logic);
}

void udrv_gpio_set_dir(uint32_t pin, gpio_dir_t dir) { uhal_gpio_set_dir(pin, dir); }

void udrv_gpio_set_pull(uint32_t pin, gpio_pull_t pull) { uhal_gpio_set_pull(pin, pull); }

void udrv_gpio_set_logic(uint32_t pin, gpio_logic_t logic) { uhal_gpio_set_logic(pin, logic); }

gpio_logic_t udrv_gpio_get_logic(uint32_t pin) { return uhal_gpio_get_logic(pin); }

void udrv_gpio_intc_trigger_mode(uint32_t pin, gpio_intc_trigger_mode_t mode) {
  uhal_gpio_intc_trigger_mode(pin, mode);
}

// The port's result, 0 or a negated code, is returned as it is.
int32_t udrv_gpio_register_isr(uint32_t pin, gpio_isr_func handler) {
  return uhal_gpio_register_isr(pin, handler);
}

void udrv_gpio_suspend(void) { uhal_gpio_suspend(); }

void udrv_gpio_resume(void) { uhal_gpio_resume(); }

// pdata is the data of a GPIO interrupt event; the port uses it to run that pin's handler.
void udrv_gpio_run_handler(void *pdata) { uhal_gpio_run_handler(pdata); }
