// The C++ library's own figures, for speed.py to print beside the
// package's: one-call decompression of a file's data, and compression on
// a given number of threads, each the best of several rounds.
//
//   cxx_timer decompress FILE ROUNDS [THREADS]
//   cxx_timer compress FILE LEVEL THREADS ROUNDS
//
// Prints the best time in seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <plim.hpp>

namespace {

std::vector<char> readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
double best(int rounds, F&& f) {
  double best_seconds = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best_seconds) best_seconds = took.count();
  }
  return best_seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "decompress") == 0) {
    const std::vector<char> data = readAll(argv[2]);
    plim::decompress_options o;
    if (argc == 5) o.threads = static_cast<unsigned>(std::atoi(argv[4]));
    std::size_t size = 0;
    const double s = best(std::atoi(argv[3]), [&] { size = plim::decompress(data, o).size(); });
    std::printf("%.6f %zu\n", s, size);
    return 0;
  }
  if (argc == 6 && std::strcmp(argv[1], "compress") == 0) {
    const std::vector<char> data = readAll(argv[2]);
    plim::compress_options o;
    o.level = std::atoi(argv[3]);
    o.threads = static_cast<unsigned>(std::atoi(argv[4]));
    o.format = plim::format::raw;
    std::size_t size = 0;
    const double s = best(std::atoi(argv[5]), [&] { size = plim::compress(data, o).size(); });
    std::printf("%.6f %zu\n", s, size);
    return 0;
  }
  std::fprintf(
      stderr,
      "usage: cxx_timer decompress FILE ROUNDS [THREADS] | compress FILE LEVEL THREADS ROUNDS\n");
  return 2;
}
