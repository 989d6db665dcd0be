// The random draw as the test decides it (fake::random), apart from the
// other stand-ins so that a test of the real generator can leave it out.
#include "fakes.h"
#include "utilities.h"

int32_t randr(int32_t min, int32_t max) {
  int32_t value = fake::random ? fake::random(min, max) : min;
  return (value < min || value > max) ? min : value;
}
