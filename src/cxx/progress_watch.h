// Progress and cancellation of long work (the options' progress and
// stop): what the one-call functions and the streams keep of them, and
// the one step they take between two pieces of work, on the calling
// thread.  Work that is not watched never gets here: its only cost is the
// test of active() per piece.
#pragma once

#include <cstdint>

#include "common/outcome.h"
#include "plim.hpp"

namespace plim {

// Input taken per piece when watched work would otherwise take it all
// at once: long enough for the threads to stay busy (a few segments or
// chunks), short enough that a stop is met within milliseconds.
inline constexpr std::size_t WATCH_PIECE = 256 * 1024;

// Output room per step of one engine when watched: a step then ends
// within about that much output, whatever room the caller gave.
inline constexpr std::size_t WATCH_ROOM = 16 * 1024;

struct Watch {
  progress_callback progress{};
  stop_signal stop{};

  template <class Options>
  static Watch of(const Options& o) noexcept {
    return {o.progress, o.stop};
  }

  bool active() const noexcept { return progress || stop; }

  // Before the work: cancelled when the stop was asked already.
  Outcome start() const noexcept {
    return stop.stop_requested() ? outcomeOf(errc::cancelled, TEXT_CANCELLED) : OUTCOME_OK;
  }

  // After a piece of work: the figures so far to the callback, then the
  // stop asked (so that the callback may ask it itself).
  Outcome tick(std::uint64_t in, std::uint64_t out) const noexcept {
    if (progress) progress(in, out);
    return start();
  }

  // At the end of work that succeeded: the totals, and no stop.
  void done(std::uint64_t in, std::uint64_t out) const noexcept {
    if (progress) progress(in, out);
  }
};

}  // namespace plim
