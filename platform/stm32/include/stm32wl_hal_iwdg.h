// The independent watchdog (IWDG) as the HAL drives it: clocked by the LSI
// (32 kHz) through a prescaler of 4 to 256 into a 12-bit down-counter. Once
// started it runs until a reset, also in the stop modes; a refresh reloads
// the counter, and a counter reaching 0 resets the chip.
#pragma once

#include <stdint.h>

#include "stm32wl_hal_def.h"

#define IWDG_PRESCALER_4 0x00000000u
#define IWDG_PRESCALER_8 0x00000001u
#define IWDG_PRESCALER_16 0x00000002u
#define IWDG_PRESCALER_32 0x00000003u
#define IWDG_PRESCALER_64 0x00000004u
#define IWDG_PRESCALER_128 0x00000005u
#define IWDG_PRESCALER_256 0x00000006u
#define IWDG_WINDOW_DISABLE 0x00000FFFu
#define IWDG_RELOAD_MAX 0x00000FFFu
#define IWDG_LSI_HZ 32000u

typedef struct {
  uint32_t Prescaler;  // IWDG_PRESCALER_*
  uint32_t Reload;     // 0 to 0xFFF
  uint32_t Window;     // IWDG_WINDOW_DISABLE: refresh at any time
} IWDG_InitTypeDef;

typedef struct {
  uint8_t unused;
} IWDG_TypeDef;
extern "C" IWDG_TypeDef stm32_iwdg;
#define IWDG (&stm32_iwdg)

typedef struct {
  IWDG_TypeDef *Instance;
  IWDG_InitTypeDef Init;
} IWDG_HandleTypeDef;

extern "C" {
// Starts the watchdog (or sets a running one up anew) and reloads it.
HAL_StatusTypeDef HAL_IWDG_Init(IWDG_HandleTypeDef *hiwdg);
HAL_StatusTypeDef HAL_IWDG_Refresh(IWDG_HandleTypeDef *hiwdg);
}
