// The static C++ library beside a shared library that has its own crc32
// and calls it: the archive must not offer its C names to that library,
// whose call would then come to plim's crc32 and not give 42.
#include <plim.hpp>

#include <cstdint>
#include <cstdio>
#include <string_view>

extern "C" unsigned long other_checksum(void);

int main() {
  const unsigned long other = other_checksum();
  const std::uint32_t check = plim::crc32(std::string_view("123456789"));
  if (other != 42 || check != 0xCBF43926) {
    std::fprintf(stderr, "consumer_cxx_beside: the other library's crc32 gave %lu, plim's %08x\n",
                 other, static_cast<unsigned>(check));
    return 1;
  }
  std::printf("consumer_cxx_beside: each library calls its own crc32\n");
  return 0;
}
