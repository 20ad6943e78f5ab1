// Every built implementation of each checksum, called directly: against
// one-bit-at-a-time references over every length 0..1024 at every
// alignment 0..63, over large random and all-0xFF buffers, split at every
// point, and between inaccessible pages so that any read outside the
// buffer faults.  Variants the processor lacks are skipped with a message.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "checksum/checksum.h"
#include "checksum/checksum_variants.h"
#include "checksum_reference.h"
#include "guarded_pages.h"
#include "test_support.h"

#if PLIM_ARM_DISPATCH
#include <sys/auxv.h>
#endif

namespace {

using plim::ChecksumVariant;
using plim_test::Bytes;

using plim_test::referenceAdler;
using plim_test::referenceCrc;

using Reference = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

struct Case {
  const char* checksum;
  const ChecksumVariant* variant;
  Reference reference;
};

std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const auto& v : plim::crc32Variants) cases.push_back({"crc32", &v, referenceCrc});
  for (const auto& v : plim::adler32Variants) cases.push_back({"adler32", &v, referenceAdler});
  return cases;
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.checksum) + "_" + info.param.variant->name;
}

class ChecksumVariants : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!plim::cpuHas(GetParam().variant->needs)) {
      GTEST_SKIP() << GetParam().checksum << " " << GetParam().variant->name
                   << ": this processor lacks the instructions";
    }
  }
  std::uint32_t run(std::uint32_t check, const unsigned char* p, std::size_t n) const {
    return GetParam().variant->function(check, p, n);
  }
  std::uint32_t reference(std::uint32_t check, const unsigned char* p, std::size_t n) const {
    return GetParam().reference(check, p, n);
  }
};

// Adler-32 starting values include unreduced halves (0xFFFF), the worst
// case for the sums; for CRC-32 any value is a start.
constexpr std::uint32_t STARTS[] = {0, 1, 0xFFF0FFF0u, 0xFFFFFFFFu};

// The sweep compares against the reference of each prefix, built one step
// further at a time, so its cost stays linear in the lengths.
TEST_P(ChecksumVariants, EveryLengthAtEveryAlignment) {
  constexpr std::size_t MAX_LENGTH = 1024, ALIGNMENTS = 64;
  plim_test::Random rng(12);
  const Bytes random = rng.bytes(MAX_LENGTH + ALIGNMENTS);
  const Bytes ones(MAX_LENGTH + ALIGNMENTS, 0xFF);
  for (const Bytes* data : {&random, &ones}) {
    for (std::uint32_t start : STARTS) {
      for (std::size_t offset = 0; offset < ALIGNMENTS; ++offset) {
        const unsigned char* p = data->data() + offset;
        std::uint32_t expected = start;
        for (std::size_t n = 0; n <= MAX_LENGTH; ++n) {
          if (n > 0) expected = reference(expected, p + n - 1, 1);
          ASSERT_EQ(run(start, p, n), expected) << (data == &ones ? "0xFF" : "random") << " start "
                                                << start << " offset " << offset << " length " << n;
        }
      }
    }
  }
}

TEST_P(ChecksumVariants, LargeBuffers) {
#ifdef PLIM_TEST_SANITIZE
  constexpr std::size_t SIZE = (1u << 18) + 13;
#else
  constexpr std::size_t SIZE = (1u << 21) + 13;
#endif
  // Increasing, so that each reference continues from the last.
  constexpr std::size_t LENGTHS[] = {65536, 5552 * 12 + 1, SIZE - 13, SIZE};
  plim_test::Random rng(34);
  const Bytes random = rng.bytes(SIZE);
  const Bytes ones(SIZE, 0xFF);
  for (const Bytes* data : {&random, &ones}) {
    for (std::uint32_t start : STARTS) {
      std::uint32_t expected = start;
      std::size_t done = 0;
      for (std::size_t n : LENGTHS) {
        expected = reference(expected, data->data() + done, n - done);
        done = n;
        EXPECT_EQ(run(start, data->data(), n), expected)
            << (data == &ones ? "0xFF" : "random") << " start " << start << " length " << n;
      }
    }
  }
}

// A run split anywhere, continued from the first part's value, gives the
// value of the whole.
TEST_P(ChecksumVariants, SplitAtEveryPoint) {
  constexpr std::size_t SIZE = 3000;
  plim_test::Random rng(56);
  const Bytes data = rng.bytes(SIZE);
  for (std::uint32_t start : STARTS) {
    const std::uint32_t whole = run(start, data.data(), SIZE);
    ASSERT_EQ(whole, reference(start, data.data(), SIZE)) << start;
    for (std::size_t at = 0; at <= SIZE; ++at) {
      const std::uint32_t first = run(start, data.data(), at);
      ASSERT_EQ(run(first, data.data() + at, SIZE - at), whole)
          << "start " << start << " at " << at;
    }
  }
}

TEST_P(ChecksumVariants, NoReadOutsideTheBuffer) {
  constexpr std::size_t MAX_LENGTH = 1200;
  plim_test::GuardedPages pages(MAX_LENGTH);
  ASSERT_TRUE(pages.ok());
  plim_test::Random rng(78);
  const Bytes data = rng.bytes(MAX_LENGTH);
  for (std::size_t n = 0; n <= MAX_LENGTH; ++n) {
    const std::uint32_t expected = reference(1, data.data(), n);
    unsigned char* after_guard = pages.first();
    unsigned char* before_guard = pages.end() - n;
    std::memcpy(after_guard, data.data(), n);
    EXPECT_EQ(run(1, after_guard, n), expected) << "at the page start, length " << n;
    std::memmove(before_guard, data.data(), n);
    EXPECT_EQ(run(1, before_guard, n), expected) << "at the page end, length " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Checksums, ChecksumVariants, testing::ValuesIn(allCases()), caseName);

// The internal entry points the engines call run the chosen variant, whose
// results all variants share: checked on a length every variant takes its
// widest path for.
TEST(ChecksumDispatch, EntryPointsMatchReference) {
  plim_test::Random rng(90);
  const Bytes data = rng.bytes(100000);
  EXPECT_EQ(plim::crc32Update(0, data.data(), data.size()),
            referenceCrc(0, data.data(), data.size()));
  EXPECT_EQ(plim::adler32Update(1, data.data(), data.size()),
            referenceAdler(1, data.data(), data.size()));
}

// The first calls choose the variant; threads racing to make them must all
// get the right value (each program runs each test in a process of its own).
TEST(ChecksumDispatch, FirstCallsFromManyThreads) {
  plim_test::Random rng(91);
  const Bytes data = rng.bytes(5000);
  const std::uint32_t crc = referenceCrc(0, data.data(), data.size());
  const std::uint32_t adler = referenceAdler(1, data.data(), data.size());
  constexpr int THREADS = 16;
  std::barrier start(THREADS);
  std::vector<std::uint32_t> crcs(THREADS), adlers(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      crcs[t] = plim::crc32Update(0, data.data(), data.size());
      adlers[t] = plim::adler32Update(1, data.data(), data.size());
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(crcs[t], crc) << "thread " << t;
    EXPECT_EQ(adlers[t], adler) << "thread " << t;
  }
}

// What the entry points run, asked of the dispatcher: the best variant of
// what the processor reports (the kernel's hardware capabilities on
// AArch64, the compiler's CPUID probe on x86-64), or the portable code when
// PLIM_CPU_DISABLE=all takes every feature away (ctest runs this test both
// ways).  The choice is printed, so a log shows which path ran.
TEST(ChecksumDispatch, RunsTheBestVariantThisProcessorHas) {
  const char* disabled = std::getenv("PLIM_CPU_DISABLE");
  const bool none = disabled != nullptr && std::strcmp(disabled, "all") == 0;
  if (disabled != nullptr && !none) GTEST_SKIP() << "PLIM_CPU_DISABLE=" << disabled;
  std::string crc = "portable", adler = "portable";
#if PLIM_ARM_DISPATCH
  const unsigned long hwcap = getauxval(AT_HWCAP);
  const bool neon = hwcap & (1ul << 1), pmull = hwcap & (1ul << 4), crc32 = hwcap & (1ul << 7);
  if (crc32) crc = neon && pmull ? "pmull" : "crc32";
  if (neon) adler = "neon";
#elif PLIM_X86_DISPATCH
  __builtin_cpu_init();
  const bool ssse3 = __builtin_cpu_supports("ssse3"), avx2 = __builtin_cpu_supports("avx2");
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") && ssse3) {
    crc = avx2 && __builtin_cpu_supports("vpclmulqdq") ? "vpclmul" : "pclmul";
  }
  if (ssse3) adler = avx2 ? "avx2" : "ssse3";
#endif
  if (none) crc = adler = "portable";
  const std::string crc_used = plim::crc32VariantInUse();
  const std::string adler_used = plim::adler32VariantInUse();
  std::printf("crc32: %s, adler32: %s%s\n", crc_used.c_str(), adler_used.c_str(),
              none ? " (PLIM_CPU_DISABLE=all)" : "");
  EXPECT_EQ(crc_used, crc);
  EXPECT_EQ(adler_used, adler);
  // Calls go the same way once made.
  const Bytes data = plim_test::Random(92).bytes(3000);
  EXPECT_EQ(plim::crc32Update(0, data.data(), data.size()),
            referenceCrc(0, data.data(), data.size()));
  EXPECT_EQ(plim::crc32VariantInUse(), crc_used);
}

}  // namespace

namespace {

// The checksum of a whole from those of its two parts, at every split of
// short buffers and over the reduction lengths, and for lengths beyond any
// buffer: runs of zeros doubled by combining, checked against the same
// run built another way (one long zero run against two halves of it).
TEST(ChecksumCombine, EverySplitEqualsTheWhole) {
  plim_test::Random rng(17);
  for (std::size_t size : {0u, 1u, 7u, 300u, 5552u, 65521u + 40u}) {
    const Bytes data = rng.bytes(size);
    const std::uint32_t crc = referenceCrc(0, data.data(), size);
    const std::uint32_t adler = referenceAdler(1, data.data(), size);
    const std::size_t step = size > 400 ? 97 : 1;
    for (std::size_t cut = 0; cut <= size; cut += step) {
      const unsigned char* b = data.data() + cut;
      ASSERT_EQ(plim::crc32Combine(plim::crc32Update(0, data.data(), cut),
                                   plim::crc32Update(0, b, size - cut), size - cut),
                crc)
          << size << " cut at " << cut;
      ASSERT_EQ(plim::adler32Combine(plim::adler32Update(1, data.data(), cut),
                                     plim::adler32Update(1, b, size - cut), size - cut),
                adler)
          << size << " cut at " << cut;
    }
  }
}

TEST(ChecksumCombine, LengthsBeyondAnyBuffer) {
  const Bytes zeros(1000, 0);
  std::uint32_t crc_run = plim::crc32Update(0, zeros.data(), zeros.size());
  std::uint32_t adler_run = plim::adler32Update(1, zeros.data(), zeros.size());
  std::uint64_t run = zeros.size();
  const Bytes more(2000, 0);
  ASSERT_EQ(plim::crc32Combine(crc_run, crc_run, run),
            plim::crc32Update(0, more.data(), more.size()));
  const unsigned char head[3] = {1, 2, 3};
  const std::uint32_t crc_head = plim::crc32Update(0, head, 3);
  const std::uint32_t adler_head = plim::adler32Update(1, head, 3);
  // run doubles to 1000 * 2^33 bytes; head then the run, two ways.
  for (int k = 0; k < 33; ++k) {
    const std::uint32_t crc_twice = plim::crc32Combine(crc_run, crc_run, run);
    const std::uint32_t adler_twice = plim::adler32Combine(adler_run, adler_run, run);
    ASSERT_EQ(plim::crc32Combine(plim::crc32Combine(crc_head, crc_run, run), crc_run, run),
              plim::crc32Combine(crc_head, crc_twice, 2 * run))
        << k;
    ASSERT_EQ(
        plim::adler32Combine(plim::adler32Combine(adler_head, adler_run, run), adler_run, run),
        plim::adler32Combine(adler_head, adler_twice, 2 * run))
        << k;
    // n zeros: s1 stays 1, s2 is n.
    ASSERT_EQ(adler_twice, static_cast<std::uint32_t>((2 * run) % 65521) << 16 | 1) << k;
    crc_run = crc_twice;
    adler_run = adler_twice;
    run *= 2;
  }
}

}  // namespace
