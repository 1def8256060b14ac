#pragma once
// The prober's schedule: ticks a period apart; a tick seen late (a pass ran
// past it) moves the schedule so the next comes a full period after it was
// seen, never in a burst.

#include <chrono>

namespace tarndns::forwarder {

// A tick observed this much after its time counts as missed.
inline constexpr auto kMissedTickSlack = std::chrono::milliseconds(5);

// When the tick after the one scheduled at `scheduled` and seen at `seen` is due.
template <typename TimePoint, typename Duration>
TimePoint next_tick(TimePoint scheduled, TimePoint seen, Duration period) {
  return seen > scheduled + kMissedTickSlack ? seen + period : scheduled + period;
}

}  // namespace tarndns::forwarder
