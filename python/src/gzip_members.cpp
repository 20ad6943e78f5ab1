// Reading gzip members.  The header and the trailer are taken a stage at a
// time (the magic, the fixed fields, then whichever optional fields the
// flags announce), so a header split anywhere across inputs, down to one
// byte each, reads the same as a whole one; the DEFLATE data goes to the
// raw decompressor, which stops at its last byte, so the trailer starts
// with the next one.  The CRC-32 runs over each output piece right after
// the engine wrote it, while it is in cache.
//
// As the standard module does, the header's own CRC is skipped, not
// checked, and so are reserved flag bits: files it reads, this reads.
#include "gzip_members.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "py_support.h"

namespace plim::python {

namespace {

constexpr unsigned FLAG_HEADER_CRC = 0x02;
constexpr unsigned FLAG_EXTRA = 0x04;
constexpr unsigned FLAG_NAME = 0x08;
constexpr unsigned FLAG_COMMENT = 0x10;
constexpr unsigned METHOD_DEFLATE = 8;

std::uint32_t load32(const unsigned char* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Python's hex(): 0x and lower-case digits, no leading zeros.
std::string hexText(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

plim::decompress_options rawOptions() {
  plim::decompress_options o;
  o.format = plim::format::raw;
  return o;
}

}  // namespace

std::string bytesRepr(std::span<const unsigned char> bytes) {
  const bool single = std::find(bytes.begin(), bytes.end(), '\'') == bytes.end() ||
                      std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
  const char quote = single ? '\'' : '"';
  std::string text = "b";
  text += quote;
  for (const unsigned char c : bytes) {
    if (c == quote || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  text += quote;
  return text;
}

gzip_members::gzip_members(bool all_members) : raw_(rawOptions()), all_members_(all_members) {}

void gzip_members::reset() {
  raw_.reset();
  phase_ = phase::magic;
  held_count_ = 0;
  flags_ = extra_left_ = crc_ = size_ = 0;
  has_mtime_ = false;
  mtime_ = 0;
  failure_.reset();
}

// The next header stage the flags call for, after the current one.
void gzip_members::headerNext() {
  held_count_ = 0;
  auto after = [&](phase p) {
    switch (p) {
      case phase::fixed:
        if (flags_ & FLAG_EXTRA) return phase::extra_length;
        [[fallthrough]];
      case phase::extra_length:
      case phase::extra:
        if (flags_ & FLAG_NAME) return phase::name;
        [[fallthrough]];
      case phase::name:
        if (flags_ & FLAG_COMMENT) return phase::comment;
        [[fallthrough]];
      case phase::comment:
        if (flags_ & FLAG_HEADER_CRC) return phase::header_crc;
        [[fallthrough]];
      default:
        return phase::body;
    }
  };
  phase_ = after(phase_);
  if (phase_ == phase::body) {
    crc_ = 0;
    size_ = 0;
  }
}

std::size_t gzip_members::headerTake(std::span<const std::byte> input) {
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  switch (phase_) {
    case phase::magic: {
      const std::size_t take = std::min(n, 2 - held_count_);
      std::memcpy(held_ + held_count_, in, take);
      held_count_ += take;
      if (held_count_ == 2) {
        if (held_[0] != 0x1f || held_[1] != 0x8b) {
          fail(fault_kind::bad_gzip, "Not a gzipped file (" + bytesRepr({held_, 2}) + ")");
        }
        phase_ = phase::fixed;
      }
      return take;
    }
    case phase::fixed:
    case phase::extra_length:
    case phase::header_crc: {
      // The fixed stage goes on after the two magic bytes, in held_.
      const std::size_t total = phase_ == phase::fixed ? 10 : 2;
      const std::size_t take = std::min(n, total - held_count_);
      std::memcpy(held_ + held_count_, in, take);
      held_count_ += take;
      if (held_count_ < total) return take;
      if (phase_ == phase::fixed) {
        if (held_[2] != METHOD_DEFLATE) fail(fault_kind::bad_gzip, "Unknown compression method");
        flags_ = held_[3];
        mtime_ = load32(held_ + 4);
        has_mtime_ = true;
      } else if (phase_ == phase::extra_length) {
        extra_left_ = std::uint32_t{held_[0]} | std::uint32_t{held_[1]} << 8;
        held_count_ = 0;
        phase_ = phase::extra;
        if (extra_left_ != 0) return take;
      }
      headerNext();
      return take;
    }
    case phase::extra: {
      const std::size_t take = std::min<std::size_t>(n, extra_left_);
      extra_left_ -= static_cast<std::uint32_t>(take);
      if (extra_left_ == 0) headerNext();
      return take;
    }
    case phase::name:
    case phase::comment: {
      const void* zero = std::memchr(in, 0, n);
      if (zero == nullptr) return n;
      headerNext();
      return static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - in) + 1;
    }
    default:
      return 0;
  }
}

std::size_t gzip_members::trailerTake(std::span<const std::byte> input) {
  const std::size_t take = std::min(input.size(), 8 - held_count_);
  std::memcpy(held_ + held_count_, input.data(), take);
  held_count_ += take;
  if (held_count_ < 8) return take;
  const std::uint32_t stored_crc = load32(held_);
  if (stored_crc != crc_) {
    fail(fault_kind::bad_gzip, "CRC check failed " + hexText(stored_crc) + " != " + hexText(crc_));
  }
  if (load32(held_ + 4) != size_) fail(fault_kind::bad_gzip, "Incorrect length of data produced");
  held_count_ = 0;
  raw_.reset();
  phase_ = all_members_ ? phase::between : phase::ended;
  return take;
}

// One stage around the DEFLATE data: the trailer, the bytes between
// members, or a part of a header.
std::size_t gzip_members::frameStage(std::span<const std::byte> in) {
  if (phase_ == phase::trailer) return trailerTake(in);
  if (phase_ == phase::between) {
    const auto* first = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = first + in.size();
    const auto* p = std::find_if(first, end, [](unsigned char c) { return c != 0; });
    if (p != end) {
      phase_ = phase::magic;
      held_count_ = 0;
    }
    return static_cast<std::size_t>(p - first);
  }
  return headerTake(in);
}

std::size_t gzip_members::frame(std::span<const std::byte> input) {
  if (failure_) throw *failure_;
  std::size_t consumed = 0;
  while (phase_ != phase::body && phase_ != phase::ended && consumed < input.size()) {
    consumed += frameStage(input.subspan(consumed));
  }
  return consumed;
}

void gzip_members::data_decoded(std::uint32_t crc, std::uint32_t size) noexcept {
  crc_ = crc;
  size_ = size;
  phase_ = phase::trailer;
  held_count_ = 0;
}

decode_step gzip_members::dataStep(std::span<const std::byte> input, std::span<std::byte> output) {
  decode_step s;
  while (phase_ == phase::body) {
    const std::span<std::byte> room = output.subspan(s.produced);
    const std::span<std::byte> piece = room.first(std::min(room.size(), OUTPUT_PIECE));
    const std::uint64_t before = raw_.total_out();
    const auto r = raw_.step(input.subspan(s.consumed), piece, std::nothrow);
    if (!r) {
      const fault f = r.error() == plim::errc::memory_error
                          ? fault{fault_kind::memory, ""}
                          : fault{fault_kind::bad_gzip, r.message()};
      // What the failing step wrote before it goes out first.
      const auto gave = static_cast<std::size_t>(raw_.total_out() - before);
      if (s.produced + gave == 0) throw f;
      s.produced += gave;
      failure_ = f;
      s.failed = true;
      return s;
    }
    crc_ = plim::crc32(piece.first(r->produced), crc_);
    size_ += static_cast<std::uint32_t>(r->produced);
    s.consumed += r->consumed;
    s.produced += r->produced;
    if (r->ended) {
      phase_ = phase::trailer;
      held_count_ = 0;
      break;
    }
    // A full piece may have more behind it; anything else wants input.
    if (r->produced == piece.size() && !piece.empty() && s.produced < output.size()) continue;
    break;
  }
  return s;
}

decode_step gzip_members::data(std::span<const std::byte> input, std::span<std::byte> output) {
  if (failure_) throw *failure_;
  return dataStep(input, output);
}

decode_step gzip_members::step(std::span<const std::byte> input, std::span<std::byte> output) {
  if (failure_) throw *failure_;
  decode_step s;
  try {
    while (phase_ != phase::ended) {
      const std::span<const std::byte> in = input.subspan(s.consumed);
      if (phase_ == phase::body) {
        const decode_step d = dataStep(in, output.subspan(s.produced));
        s.consumed += d.consumed;
        s.produced += d.produced;
        s.failed = d.failed;
        if (d.failed || phase_ == phase::body) return s;
        continue;
      }
      if (in.empty()) return s;
      s.consumed += frameStage(in);
    }
  } catch (const fault& f) {
    if (s.produced == 0) throw;
    failure_ = f;
    s.failed = true;
    return s;
  }
  s.ended = true;
  return s;
}

void gzip_members::finish() const {
  if (failure_) throw *failure_;
  switch (phase_) {
    case phase::between:
    case phase::ended:
      return;
    case phase::magic:
      if (held_count_ == 0) return;
      fail(fault_kind::bad_gzip, "Not a gzipped file (" + bytesRepr({held_, held_count_}) + ")");
    default:
      fail(fault_kind::truncated, TEXT_ENDED_EARLY);
  }
}

}  // namespace plim::python
