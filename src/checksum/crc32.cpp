// CRC-32 of RFC 1952 (ISO 3309, ITU-T V.42), reflected, least significant
// bit first.
//
// The portable code: the byte loop is the textbook one, one table lookup
// per byte, each depending on the last.  The word loop ("slicing by
// sixteen") breaks that chain: it XORs the register into the next sixteen
// bytes and looks each of them up in its own table, crcTables[15 - i] for
// byte i, so the sixteen lookups run in parallel.  The two loops compute the
// same function; the word loop reads its words little-endian (the first
// byte lowest), on either byte order.
//
// crc32Update runs the fastest variant the processor has (see
// checksum_variants.h), chosen on its first call and kept in an atomic
// pointer: every caller that races to the first call stores the same
// choice, so relaxed accesses suffice.
#include <atomic>
#include <bit>

#include "checksum/checksum.h"
#include "checksum/checksum_variants.h"
#include "checksum/crc32_tables.h"
#include "frame/compiler.h"
#include "plim.h"

namespace plim {

std::uint32_t crc32Portable(std::uint32_t crc, const unsigned char* p,
                            std::size_t length) noexcept {
  std::uint32_t r = ~crc;
  const auto& t = crcTables;
  while (length >= 16) {
    const std::uint64_t a = load64Little(p) ^ r;
    const std::uint64_t b = load64Little(p + 8);
    r = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^
        t[12][(a >> 24) & 0xFF] ^ t[11][(a >> 32) & 0xFF] ^ t[10][(a >> 40) & 0xFF] ^
        t[9][(a >> 48) & 0xFF] ^ t[8][a >> 56] ^ t[7][b & 0xFF] ^ t[6][(b >> 8) & 0xFF] ^
        t[5][(b >> 16) & 0xFF] ^ t[4][(b >> 24) & 0xFF] ^ t[3][(b >> 32) & 0xFF] ^
        t[2][(b >> 40) & 0xFF] ^ t[1][(b >> 48) & 0xFF] ^ t[0][b >> 56];
    p += 16;
    length -= 16;
  }
  if (length >= 8) {
    const std::uint64_t w = load64Little(p) ^ r;
    r = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
        t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) r = crcTable[(r ^ *p++) & 0xFF] ^ (r >> 8);
  return ~r;
}

#if PLIM_RUNTIME_DISPATCH

namespace {

std::uint32_t crc32First(std::uint32_t crc, const unsigned char* p, std::size_t length) noexcept;

std::atomic<ChecksumFunction> crc32Chosen{crc32First};

std::uint32_t crc32First(std::uint32_t crc, const unsigned char* p, std::size_t length) noexcept {
  const ChecksumFunction best = checksumBest(crc32Variants);
  crc32Chosen.store(best, std::memory_order_relaxed);
  return best(crc, p, length);
}

}  // namespace

std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* p, std::size_t length) noexcept {
  return crc32Chosen.load(std::memory_order_relaxed)(crc, p, length);
}

const char* crc32VariantInUse() noexcept {
  ChecksumFunction f = crc32Chosen.load(std::memory_order_relaxed);
  if (f == crc32First) f = checksumBest(crc32Variants);
  return checksumName(crc32Variants, f);
}

#else

std::uint32_t crc32Update(std::uint32_t crc, const unsigned char* p, std::size_t length) noexcept {
  return crc32Portable(crc, p, length);
}

const char* crc32VariantInUse() noexcept {
  return crc32Variants[0].name;
}

#endif

}  // namespace plim

extern "C" uint32_t crc32(uint32_t crc, const unsigned char* bytes, uint32_t length) noexcept {
  if (bytes == nullptr) return 0;
  return plim::crc32Update(crc, bytes, length);
}
