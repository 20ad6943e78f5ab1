// One decoder for the four ways data may come: gzip (read here, member by
// member), wrapped and raw (the library's engine), or any of them told
// from the first two bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <plim.hpp>

#include "gzip_members.h"

namespace plim::python {

enum class stream_format : std::uint8_t { gzip, wrapped, raw, automatic };

// "gzip", "wrapped", "raw" (and, for decoding, "auto") as a stream_format;
// anything else is a usage fault.
stream_format formatNamed(const std::string& name, bool decoding);

class decoder {
 public:
  // all_members: a gzip stream goes on across members, as files are read;
  // else it ends after the first.  The dictionary is for wrapped data.
  decoder(stream_format format, bool all_members, std::span<const std::byte> dictionary);

  // Takes what input it can and fills what output it can.  Before the
  // format of automatic is known it takes nothing from fewer than two
  // bytes: hand them again with more.  A failure met after some bytes
  // comes with them (failed), and is raised by the next call.
  decode_step step(std::span<const std::byte> input, std::span<std::byte> output);

  // The input has ended, with `left` bytes of it not taken: a fault unless
  // the stream is complete (gzip read across members: unless it ended
  // between members, or had none).
  void finish(std::size_t left) const;

  void reset();
  bool ended() const noexcept { return ended_; }
  // The modification time of the latest gzip header, if any was read.
  std::optional<std::uint32_t> mtime() const noexcept;

 private:
  void start(stream_format format);

  stream_format requested_;
  stream_format active_;
  bool all_members_;
  bool ended_ = false;
  std::vector<std::byte> dictionary_;
  std::optional<gzip_members> gzip_;
  std::optional<plim::decompressor> engine_;
  std::optional<fault> failure_;  // the engine's, met after bytes handed out first
};

}  // namespace plim::python
