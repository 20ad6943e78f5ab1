// The block finder's scan answers exactly as its first, plain form did:
// that form, kept here as the reference (one position after another, each
// checked in full), and the scan run from every candidate either finds
// (so that every candidate of the data is met) and from random positions
// over short and long spans, over real streams of every level and writer
// in the shared vectors, over random bytes, and over random bytes with
// stored block headers and member headers planted in them; members counted
// and not, the chunk at an offset and ending anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "parallel/block_finder.h"
#include "test_support.h"

namespace {

using namespace plim_test;

// ---- The reference: the scan as it first was ----------------------------

constexpr std::array<std::uint8_t, 4096> makeKraftQuads() {
  std::array<std::uint8_t, 4096> t{};
  for (unsigned q = 0; q < 4096; ++q) {
    unsigned sum = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned len = (q >> (3 * i)) & 7;
      if (len != 0) sum += 128u >> len;
    }
    t[q] = static_cast<std::uint8_t>(sum > 255 ? 255 : sum);
  }
  return t;
}

constexpr std::array<std::uint8_t, 4096> kraftQuads = makeKraftQuads();

std::uint64_t wordAt(const plim::ChunkInput& in, std::uint64_t p) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) {
    v |= std::uint64_t{in.bytes[(p >> 3) - in.first + i]} << (8 * i);
  }
  return v >> (p & 7);
}

std::int64_t kraft(const std::uint32_t* lengths, std::uint32_t count, unsigned max) {
  std::int64_t sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (lengths[i] > max) return -1;
    if (lengths[i] != 0) sum += std::int64_t{1} << (max - lengths[i]);
  }
  return sum;
}

bool referenceDynamic(const plim::ChunkInput& in, std::uint64_t p, std::uint64_t v,
                      std::uint32_t* lengths) {
  if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) return false;
  const unsigned hclen = static_cast<unsigned>((v >> 13) & 15) + 4;
  const std::uint64_t w = wordAt(in, p + 17) & ((std::uint64_t{1} << (3 * hclen)) - 1);
  const std::uint32_t sum = kraftQuads[w & 0xFFF] + kraftQuads[(w >> 12) & 0xFFF] +
                            kraftQuads[(w >> 24) & 0xFFF] + kraftQuads[(w >> 36) & 0xFFF] +
                            kraftQuads[(w >> 48) & 0xFFF];
  if (sum != 128) return false;
  std::uint64_t at = p + 3;
  std::uint32_t literal_count = 0;
  std::uint32_t distance_count = 0;
  if (!plim::readDynamicHeader(in, &at, lengths, &literal_count, &distance_count)) return false;
  if (at > in.end * 8) return false;
  if (lengths[256] == 0 || kraft(lengths, literal_count, 15) != 32768) return false;
  const std::int64_t d = kraft(lengths + literal_count, distance_count, 15);
  if (d == 32768) return true;
  if (d != 16384) return false;
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < distance_count; ++i) used += lengths[literal_count + i] != 0;
  return used == 1;
}

bool referenceFind(const plim::ChunkInput& in, std::uint64_t from, std::uint64_t to, bool members,
                   plim::Boundary* found) {
  const std::uint64_t limit = in.end * 8;
  if (to > limit) to = limit;
  std::uint32_t lengths[plim::LENGTHS_MAX];
  for (std::uint64_t base = from; base < to; base += 54) {
    const std::uint64_t span = std::min<std::uint64_t>(54, to - base);
    const std::uint64_t word = wordAt(in, base);
    std::uint64_t dynamic = (~word >> 1) & (word >> 2);
    dynamic &= (std::uint64_t{1} << span) - 1;
    std::uint64_t best = UINT64_MAX;
    plim::BoundaryKind best_kind = plim::BoundaryKind::block;
    for (std::uint64_t k = (base + 7) / 8; k * 8 < base + span + 8 && k + 4 <= in.end; ++k) {
      const unsigned char* f = in.bytes + (k - in.first);
      if (members && k * 8 >= base && k * 8 < base + span && f[0] == 0x1F && f[1] == 0x8B &&
          f[2] == 8 && (f[3] & 0xE0) == 0) {
        if (k * 8 < best) {
          best = k * 8;
          best_kind = plim::BoundaryKind::member;
        }
        break;
      }
      if ((f[0] ^ f[2]) != 0xFF || (f[1] ^ f[3]) != 0xFF) continue;
      const std::uint64_t canonical = k * 8 - 3;
      if (canonical < base || canonical >= base + span) continue;
      if (plim::inputBits(in, canonical, 3) != 0) continue;
      if (canonical < best) best = canonical;
      break;
    }
    while (dynamic != 0) {
      const auto i = static_cast<unsigned>(std::countr_zero(dynamic));
      dynamic &= dynamic - 1;
      const std::uint64_t p = base + i;
      if (p >= best) break;
      if (referenceDynamic(in, p, wordAt(in, p), lengths)) {
        *found = {p, plim::BoundaryKind::block};
        return true;
      }
    }
    if (best != UINT64_MAX) {
      *found = {best, best_kind};
      return true;
    }
  }
  return false;
}

// ---- The comparison -------------------------------------------------------

// Bytes as a chunk's input: at offset `first` of the stream, the padding
// of zeros after them.
struct Chunk {
  Bytes bytes;
  plim::ChunkInput input;

  Chunk(const Bytes& data, std::uint64_t first) : bytes(data) {
    bytes.resize(data.size() + plim::INPUT_PADDING, 0);
    input = {bytes.data(), first, first + data.size(), true};
  }
};

// Both scans from `from` to `to`; the answer, or a failure naming the place.
bool sameAnswer(const plim::ChunkInput& in, std::uint64_t from, std::uint64_t to, bool members,
                plim::Boundary* found, const std::string& what) {
  plim::Boundary want{};
  plim::Boundary got{};
  const bool want_found = referenceFind(in, from, to, members, &want);
  const bool got_found = plim::findBoundary(in, from, to, members, &got);
  EXPECT_EQ(got_found, want_found)
      << what << ", from bit " << from << " to " << to << (members ? ", members" : "");
  if (got_found && want_found) {
    EXPECT_EQ(got.bit, want.bit) << what << ", from bit " << from << " to " << to
                                 << (members ? ", members" : "");
    EXPECT_EQ(got.kind, want.kind) << what << ", from bit " << from;
  }
  *found = want;
  return want_found && got_found == want_found && got == want;
}

// Every candidate of the data, found one after another, then scans from
// random positions over random spans (short ones end in every part of a
// word); the count of candidates met, for the test to check it saw some.
std::size_t compareScans(const Bytes& data, std::uint64_t seed, const std::string& what) {
  std::size_t met = 0;
  Random random(seed);
  // Members counted or not, the chunk at the stream's start or further.
  for (const bool members : {false, true}) {
    const std::uint64_t first = members ? 1000003 : 0;
    const Chunk chunk(data, first);
    const plim::ChunkInput& in = chunk.input;
    const std::uint64_t end = in.end * 8;
    {
      plim::Boundary b{};
      for (std::uint64_t from = first * 8; sameAnswer(in, from, end, members, &b, what);
           from = b.bit + 1) {
        ++met;
        if (testing::Test::HasFailure()) return met;
      }
      for (unsigned i = 0; i < 200 && !testing::Test::HasFailure(); ++i) {
        const std::uint64_t from = first * 8 + random.next() % (data.size() * 8 + 1);
        const std::uint64_t span = i % 2 ? random.between(0, 200) : random.between(0, 1u << 16);
        sameAnswer(in, from, from + span, members, &b, what);
      }
    }
  }
  return met;
}

TEST(BlockFinder, ScanAnswersAsTheReferenceOnRealStreams) {
  const std::filesystem::path dir = sharedDir() / "vectors";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no vectors";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name != "README.md") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  std::size_t met = 0;
  std::uint64_t seed = 1;
  for (const auto& path : files) {
    Bytes data = readFile(path);
#if defined(PLIM_TEST_SANITIZE) || defined(PLIM_TEST_EMULATED)
    // Under the sanitizers or an emulator, the first 256 KiB of each.
    if (data.size() > (256u << 10)) data.resize(256u << 10);
#endif
    if (data.empty()) continue;
    met += compareScans(data, seed++, path.filename().string());
    if (HasFailure()) return;
  }
  EXPECT_GT(met, files.size());
}

TEST(BlockFinder, ScanAnswersAsTheReferenceOnRandomAndPlantedBytes) {
  Random random(20261231);
  // What is planted: a stored block's length and complement after three
  // zero bits (at a byte or not), a member header (sound, or with a
  // reserved flag or another method), and the near misses of each.
  const std::vector<Bytes> plants = {
      {0x00, 0x34, 0x12, 0xCB, 0xED}, {0xF8, 0x34, 0x12, 0xCB, 0xED},
      {0x00, 0x34, 0x12, 0xCB, 0xEC}, {0x00, 0x00, 0x00, 0xFF, 0xFF},
      {0x1F, 0x8B, 0x08, 0x00},       {0x1F, 0x8B, 0x08, 0x1F},
      {0x1F, 0x8B, 0x08, 0x20},       {0x1F, 0x8B, 0x07, 0x00},
      {0x1F, 0x8B, 0x1F, 0x8B},       {0xFF, 0xFF, 0x00, 0x00},
  };
  const std::size_t size = std::size_t{1} << 20;
  const unsigned rounds = 3;
  for (unsigned r = 0; r < rounds; ++r) {
    Bytes data = random.bytes(size);
    if (r == 2) {
      // Sparse bits: long runs of zeros, where the counts and the code
      // lengths are small.
      for (auto& byte : data) byte &= static_cast<unsigned char>(random.next());
    }
    if (r > 0) {
      // Planted every few hundred bytes, some of them at the very end.
      for (std::size_t at = 0; at < data.size(); at += random.between(1, 600)) {
        const Bytes& plant =
            plants[random.between(0, static_cast<std::uint32_t>(plants.size() - 1))];
        for (std::size_t i = 0; i < plant.size() && at + i < data.size(); ++i) {
          data[at + i] = plant[i];
        }
      }
    }
    const std::size_t met = compareScans(data, 7 + r, "random bytes, round " + std::to_string(r));
    if (HasFailure()) return;
    // Plain random bytes hold hardly any candidate.
    if (r > 0) {
      EXPECT_GT(met, 1000u);
    }
  }
  // Every short tail: a chunk ending in each of the bytes after a plant.
  for (const Bytes& plant : plants) {
    for (std::size_t n = 1; n <= 40 && !HasFailure(); ++n) {
      Bytes data = random.bytes(n);
      std::copy_n(plant.begin(), std::min(plant.size(), n), data.begin());
      compareScans(data, n, "a tail of " + std::to_string(n) + " bytes");
    }
  }
}

}  // namespace
