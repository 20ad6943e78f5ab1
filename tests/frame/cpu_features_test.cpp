// The processor features the library detects, against what the operating
// system reports of the same processor.
#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/cpu_features.h"

#if PLIM_ARM_DISPATCH
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

#if PLIM_X86_DISPATCH

// The flags of the first processor in /proc/cpuinfo; empty where there is
// no such file.  The kernel lists a feature only when it can be used, the
// AVX ones only when it saves their registers.
std::set<std::string> kernelFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

TEST(CpuFeatures, AgreeWithTheKernel) {
  const std::set<std::string> flags = kernelFlags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  const struct {
    plim::CpuFeature feature;
    std::vector<const char*> names;  // all must be listed
  } table[] = {
      {plim::CPU_SSE2, {"sse2"}},
      {plim::CPU_SSSE3, {"ssse3"}},
      {plim::CPU_SSE41, {"sse4_1"}},
      {plim::CPU_AVX, {"avx"}},
      {plim::CPU_AVX2, {"avx2"}},
      {plim::CPU_BMI2, {"bmi2"}},
      {plim::CPU_PCLMUL, {"pclmulqdq"}},
      {plim::CPU_VPCLMUL, {"vpclmulqdq", "avx"}},
      {plim::CPU_AVX512, {"avx512f", "avx512bw", "avx512vl"}},
  };
  for (const auto& row : table) {
    bool listed = true;
    for (const char* name : row.names) listed = listed && flags.count(name) > 0;
    EXPECT_EQ(plim::cpuHas(row.feature), listed) << row.names[0];
  }
}

// The first queries race: every thread must see the same full answer.
TEST(CpuFeatures, FirstQueriesFromManyThreadsAgree) {
  constexpr int THREADS = 16;
  std::barrier start(THREADS);
  std::vector<std::uint32_t> seen(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = plim::cpuFeatures();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(seen[t], plim::cpuFeatures()) << "thread " << t;
  EXPECT_TRUE(plim::cpuHas(plim::CPU_SSE2)) << "every x86-64 processor has SSE2";
}

#elif PLIM_ARM_DISPATCH

// The kernel's hardware capabilities (getauxval, the same word under
// qemu-user), by the bits its asm/hwcap.h gives them.
TEST(CpuFeatures, AgreeWithTheKernel) {
  const unsigned long hwcap = getauxval(AT_HWCAP);
  EXPECT_EQ(plim::cpuHas(plim::CPU_NEON), (hwcap & HWCAP_ASIMD) != 0);
  EXPECT_EQ(plim::cpuHas(plim::CPU_PMULL), (hwcap & HWCAP_PMULL) != 0);
  EXPECT_EQ(plim::cpuHas(plim::CPU_CRC32), (hwcap & HWCAP_CRC32) != 0);
  EXPECT_EQ(plim::cpuFeatures() & ~(plim::CPU_NEON | plim::CPU_PMULL | plim::CPU_CRC32), 0u);
}

#else

TEST(CpuFeatures, NoneWithoutDispatch) {
  EXPECT_EQ(plim::cpuFeatures(), 0u);
}

#endif

}  // namespace
