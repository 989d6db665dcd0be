// Image configuration shared by the runtime core.
//
// Each image is compiled with its feature macros (a macro that is defined
// switches the feature on):
//   SUPPORT_LORA, SUPPORT_LORA_P2P, SUPPORT_BLE, SUPPORT_USB, SUPPORT_NFC
// and, where the board needs it:
//   QIV_BOARD_BAND_STRAP   the board has the high/low frequency-band strap
//                          (BoardGetHardwareFreq) that chooses the default band
//   QIV_BOARD_ESP32C2      the board carries the Wi-Fi co-processor on UART1
//   QIV_MODEL              the model text, e.g. "Brisola-T"
//   QIV_ADC_SET_RESOLUTION the port can change the ADC resolution
//   QIV_LORA_SERVICES_LINKED the LoRa services are part of the image (the
//                          sleep then suspends and resumes them)
//
// The MCU family selects the stored record layout and the flash map. Every
// image names it (QIV_MCU_APOLLO3, QIV_MCU_STM32WLE5 or QIV_MCU_NRF52840, from
// its chip's row of the product table); a source compiled without one stops
// here rather than getting some chip's layout.
#pragma once

#if (defined(QIV_MCU_APOLLO3) + defined(QIV_MCU_STM32WLE5) + defined(QIV_MCU_NRF52840)) != 1
#error "define exactly one of QIV_MCU_APOLLO3, QIV_MCU_STM32WLE5, QIV_MCU_NRF52840"
#endif

// The chip's facts (QIV_CHIP_...), from the port's profile.
#include "qiv_chip.h"
