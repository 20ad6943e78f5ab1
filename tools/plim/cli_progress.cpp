/*
 * Redraws one line in place, driven only by calls to update(), with speed averaged since
 * construction; the remembered width lets the next redraw or finish() wipe what was drawn.
 */
#include "cli_progress.h"

#include <fmt/core.h>
#include <unistd.h>

#include "cli_report.h"

namespace plim_cli {

namespace {

// Redraws this often: fast enough to look alive, slow enough to cost nothing.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);

}  // namespace

Progress::Progress(bool enabled, std::string name, std::uint64_t total)
    : active_(enabled && total >= MIN_SIZE && isatty(STDERR_FILENO) != 0),
      name_(std::move(name)),
      total_(total),
      start_(Clock::now()),
      last_draw_(start_) {}

void Progress::update(std::uint64_t done) {
  if (!active_) return;
  const auto now = Clock::now();
  if (now - last_draw_ < REDRAW_INTERVAL) return;
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  const double percent =
      total_ ? 100.0 * static_cast<double>(done) / static_cast<double>(total_) : 0;
  std::string line = fmt::format("plim: {}: {:3.0f}%  {:.1f} MB/s", name_, percent, rate / 1e6);
  // Guards the division, and the unsigned subtraction against wrapping when done passes total_.
  // With 300 MB left at 4 MB/s, 75 seconds show as 1:15.
  if (rate > 0 && done < total_) {
    const auto left = static_cast<long>(static_cast<double>(total_ - done) / rate);
    line += fmt::format("  {}:{:02} left", left / 60, left % 60);
  }
  const std::size_t width = line.size();
  // Spaces cover the tail of a longer previous line: going from 40 to 38 characters appends two.
  if (width < drawn_width_) line.append(drawn_width_ - width, ' ');
  drawn_width_ = width;
  line.insert(line.begin(), '\r');
  writeToStandardError(line);
}

void Progress::finish() {
  if (!active_) return;
  if (drawn_width_ > 0) {
    // The two extra characters are the carriage returns around the spaces.
    std::string blank(drawn_width_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    writeToStandardError(blank);
  }
  active_ = false;
}

}  // namespace plim_cli
