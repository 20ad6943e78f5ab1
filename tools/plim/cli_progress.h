// A one-line progress display on standard error, for long jobs at a
// terminal: percent done, speed and time left, redrawn a few times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace plim_cli {

class Progress {
 public:
  // Inputs below this size finish too quickly for a display to help.
  static constexpr std::uint64_t MIN_SIZE = 16u << 20;

  // Shows nothing unless enabled, standard error is a terminal and total is
  // at least MIN_SIZE.
  Progress(bool enabled, std::string name, std::uint64_t total);
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(std::uint64_t done);
  // Clears the line; called by the destructor too.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  bool active_;
  std::string name_;
  std::uint64_t total_;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  std::size_t drawn_width_ = 0;
};

}  // namespace plim_cli
