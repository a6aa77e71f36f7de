/*
 * Hands every caller the same lazily built clock.
 */
#include "core/util/Clock.h"

namespace norl {

const SystemClock& SystemClock::shared() {
  // Constructed once, even when first calls race.
  static const SystemClock clock;
  return clock;
}

}  // namespace norl
