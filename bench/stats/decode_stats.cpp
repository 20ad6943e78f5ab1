// Beside the decode-scaling table: for each of its files (the .gz files
// the benchmark left in its cache), how the parallel decoder's guesses
// fared on every core the process may use (chunks guessed, guesses that
// held, chunks decoded again, the share of symbols first written as
// 16-bit placeholders), and the most memory the engine held through its
// hooks while decoding the file repeated, member after member, to at
// least 4 GiB of output.
//
//   plim_decode_stats FILE.gz...
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "parallel/parallel_deflate.h"
#include "parallel/parallel_inflate.h"

namespace {

struct Counted {
  std::size_t live = 0;
  std::size_t peak = 0;
  std::map<void*, std::size_t> blocks;
};

void* countedAllocate(void* context, std::uint32_t items, std::uint32_t size) {
  auto& c = *static_cast<Counted*>(context);
  const std::size_t n = std::size_t{items} * size;
  void* p = std::calloc(items, size);
  if (p == nullptr) return nullptr;
  c.blocks[p] = n;
  c.live += n;
  if (c.live > c.peak) c.peak = c.live;
  return p;
}

void countedRelease(void* context, void* p) {
  auto& c = *static_cast<Counted*>(context);
  c.live -= c.blocks[p];
  c.blocks.erase(p);
  std::free(p);
}

void discard(void* context, const unsigned char*, std::size_t size) {
  *static_cast<std::uint64_t*>(context) += size;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned cores = plim::processCores();
  std::printf("%-26s %8s %8s %8s %10s %10s  %s\n", "file", "guessed", "held", "redone", "16-bit",
              "peak MiB", "output for the peak");
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (file.empty()) continue;
    Counted counted;
    plim::InflateSettings s;
    s.format = plim::format::gzip;
    s.threads = cores;
    s.memory = {countedAllocate, countedRelease, &counted};
    std::uint64_t out = 0;
    plim::InflateStatus once{};
    std::uint64_t repeats = 0;
    try {
      plim::ParallelInflate* engine = plim::inflateCreate(s, {discard, &out});
      plim::inflateWhole(*engine, file.data(), file.size());
      once = plim::inflateStatus(*engine);
      plim::inflateDestroy(engine);
      // The same member again and again, as one stream, until 4 GiB have
      // come out.
      const std::uint64_t once_out = out;
      out = 0;
      counted.peak = counted.live;
      engine = plim::inflateCreate(s, {discard, &out});
      do {
        plim::inflateWrite(*engine, file.data(), file.size());
        ++repeats;
      } while (repeats * once_out < (std::uint64_t{4} << 30));
      plim::inflateFinish(*engine);
      plim::inflateDestroy(engine);
      out = repeats * once_out;
    } catch (const std::exception& x) {
      std::printf("%s: %s\n", argv[i], x.what());
      continue;
    }
    const double total = static_cast<double>(out) / static_cast<double>(repeats);
    (void)total;
    std::printf(
        "%-26s %8llu %8llu %8llu %9.1f%% %10.1f  %.1f GiB\n", argv[i],
        static_cast<unsigned long long>(once.guessed),
        static_cast<unsigned long long>(once.confirmed),
        static_cast<unsigned long long>(once.redone),
        100.0 * static_cast<double>(once.wide_symbols) / static_cast<double>(once.total_out),
        static_cast<double>(counted.peak) / (1 << 20), static_cast<double>(out) / (1 << 30));
  }
  return 0;
}
