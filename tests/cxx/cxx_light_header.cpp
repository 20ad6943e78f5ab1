// A program that includes plim_buffers.hpp alone, as a one-call user may:
// it gives the one-call functions, the containers and the engines, and
// pulls in neither <filesystem> nor the iostreams, whose parsing is most
// of plim.hpp's cost.  Exits 0 when all is well.
#include "plim_buffers.hpp"

#if defined(__GLIBCXX__)
#if defined(_GLIBCXX_FILESYSTEM) || defined(_GLIBCXX_ISTREAM) || defined(_GLIBCXX_OSTREAM)
#error "plim_buffers.hpp pulls in <filesystem> or the iostreams"
#endif
#endif

#include <cstdio>
#include <string>
#include <string_view>

int main() {
  const std::string_view text = "a light header, a light header, a light header";
  std::string packed;
  plim::compress(text, packed, {.level = 9});
  const std::string back = plim::decompress_as<std::string>(packed);
  std::byte room[256];
  const std::size_t n = plim::compress_into(text, room, {.format = plim::format::raw});
  plim::decompressor engine({.format = plim::format::raw});
  std::byte out[256];
  const plim::step_result r = engine.step(std::span(room).first(n), out);
  if (back != text || !r.ended || r.produced != text.size()) {
    std::fprintf(stderr, "cxx_light_header: round trips failed\n");
    return 1;
  }
  return 0;
}
