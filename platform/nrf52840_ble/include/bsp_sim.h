// The simulated board's buttons and indications as tests see them (never
// included by firmware).
#pragma once

#include <cstdint>
#include <vector>

#include "bsp.h"

namespace nrfsim {

// Buttons released, no indication shown or recorded.
void bsp_reset();
void bsp_press(uint32_t button, bool held);
// The indications set since the last bsp_reset(), in order (the first 256).
const std::vector<bsp_indication_t>& bsp_indications();

}  // namespace nrfsim
