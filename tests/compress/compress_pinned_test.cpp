// Pinned output: the compressor's bytes never change.
//
// For every corpus file (and two generated inputs) and a matrix of settings,
// flush patterns, buffer sizes, level switches and a preset dictionary, the
// compressed stream is reduced to a SHA-256 digest and compared with the
// table in compress_pinned_digests.inc, which was computed once by the code
// as it stood when the table was made.  A second digest covers what else a
// caller sees: every call's status, input taken and output written, the
// totals, the checksum, the data kind, the memory requests and the status
// of deflateEnd.
//
// A digest in the table is never edited to make a change pass: a mismatch
// means the change altered what users get.  The table is regenerated only
// when a case or an input is added, by running this program with
// PLIM_PIN_WRITE=<path of the .inc file>; the lines of the existing cases
// must then come out unchanged (review the diff).
//
// Under the sanitizers every case runs over the smaller inputs only, against
// the same digests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "compress_harness.h"
#include "sha256.h"

namespace {

using namespace plim_test;

#ifdef PLIM_TEST_SANITIZE
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Inputs above this size are left out under the sanitizers.
constexpr std::size_t kSanitizedInputLimit = 160000;

struct Pinned {
  const char* case_name;
  const char* input_name;
  std::uint32_t size;  // compressed bytes, to make a table diff readable
  const char* bytes_digest;
  const char* trace_digest;
};

constexpr Pinned kPinned[] = {
#include "compress_pinned_digests.inc"
};

struct LevelSwitch {
  int level;
  int strategy;
};

// One way of driving a stream.  Input goes in pieces of the sizes in
// `pieces` (cycled; empty: all at once); each deflate call gets out_space
// bytes of output (0: ample).  Every flush_every input bytes the piece that
// ends there is given with the next code of `flushes`; every switch_every
// bytes deflateParams moves to the next entry of `switches`.  Pieces are cut
// so that flushes and switches fall exactly on their offsets.
struct PinCase {
  const char* name;
  int level = 6;
  int window_bits = 15;  // negative: raw
  int memory_level = 8;
  int strategy = STRATEGY_DEFAULT;
  bool dictionary = false;
  std::vector<std::uint32_t> pieces;
  std::uint32_t out_space = 0;
  std::uint32_t flush_every = 0;
  std::vector<int> flushes;
  std::uint32_t switch_every = 0;
  std::vector<LevelSwitch> switches;
};

constexpr int F = STRATEGY_FILTERED;
constexpr int H = STRATEGY_HUFFMAN_ONLY;
const std::vector<std::uint32_t> kOdd = {1, 4093, 7, 31, 65537, 2, 333, 12289};
const std::vector<std::uint32_t> kSmall = {3, 97, 1, 1021, 5, 259, 2};

const std::vector<PinCase>& pinCases() {
  static const std::vector<PinCase> cases = {
      // Every level with the defaults, whole input, ample output.
      {.name = "L0", .level = 0},
      {.name = "L1", .level = 1},
      {.name = "L2", .level = 2},
      {.name = "L3", .level = 3},
      {.name = "L4", .level = 4},
      {.name = "L5", .level = 5},
      {.name = "L6", .level = 6},
      {.name = "L7", .level = 7},
      {.name = "L8", .level = 8},
      {.name = "L9", .level = 9},
      // Strategies.
      {.name = "L1 filtered", .level = 1, .strategy = F},
      {.name = "L4 filtered", .level = 4, .strategy = F},
      {.name = "L6 filtered", .level = 6, .strategy = F},
      {.name = "L9 filtered", .level = 9, .strategy = F},
      {.name = "L2 huffman", .level = 2, .strategy = H},
      {.name = "L3 huffman", .level = 3, .strategy = H},
      {.name = "L6 huffman", .level = 6, .strategy = H},
      // Windows, memory levels, raw streams.
      {.name = "L0 w9 m1", .level = 0, .window_bits = 9, .memory_level = 1},
      {.name = "L0 raw12 m9", .level = 0, .window_bits = -12, .memory_level = 9},
      {.name = "L1 w9 m1", .level = 1, .window_bits = 9, .memory_level = 1},
      {.name = "L1 raw15 m9", .level = 1, .window_bits = -15, .memory_level = 9},
      {.name = "L2 w12 m1", .level = 2, .window_bits = 12, .memory_level = 1},
      {.name = "L3 raw9 m9", .level = 3, .window_bits = -9, .memory_level = 9},
      {.name = "L4 w12", .level = 4, .window_bits = 12},
      {.name = "L4 raw9 m1", .level = 4, .window_bits = -9, .memory_level = 1},
      {.name = "L5 w9 m9", .level = 5, .window_bits = 9, .memory_level = 9},
      {.name = "L6 w8", .level = 6, .window_bits = 8},
      {.name = "L6 w9 raw", .level = 6, .window_bits = -9},
      {.name = "L6 w12 m1", .level = 6, .window_bits = 12, .memory_level = 1},
      {.name = "L6 m1", .level = 6, .memory_level = 1},
      {.name = "L6 m9", .level = 6, .memory_level = 9},
      {.name = "L6 raw15", .level = 6, .window_bits = -15},
      {.name = "L7 raw12 m9", .level = 7, .window_bits = -12, .memory_level = 9},
      {.name = "L8 w9 m1", .level = 8, .window_bits = 9, .memory_level = 1},
      {.name = "L9 w9", .level = 9, .window_bits = 9},
      {.name = "L9 w12 m9", .level = 9, .window_bits = 12, .memory_level = 9},
      {.name = "L9 raw15 m1", .level = 9, .window_bits = -15, .memory_level = 1},
      // Input in odd pieces, output a byte or a few dozen bytes at a time.
      {.name = "L0 pieces out1 m1",
       .level = 0,
       .memory_level = 1,
       .pieces = kSmall,
       .out_space = 1},
      {.name = "L1 pieces out1", .level = 1, .pieces = kOdd, .out_space = 1},
      {.name = "L2 pieces out37 w9",
       .level = 2,
       .window_bits = 9,
       .pieces = kSmall,
       .out_space = 37},
      {.name = "L3 pieces", .level = 3, .pieces = kSmall},
      {.name = "L4 pieces out1 raw15",
       .level = 4,
       .window_bits = -15,
       .pieces = kOdd,
       .out_space = 1},
      {.name = "L6 pieces out37", .level = 6, .pieces = kSmall, .out_space = 37},
      {.name = "L6 pieces out1 w12 m1",
       .level = 6,
       .window_bits = 12,
       .memory_level = 1,
       .pieces = kOdd,
       .out_space = 1},
      {.name = "L8 pieces out1", .level = 8, .pieces = kOdd, .out_space = 1},
      {.name = "L9 pieces out37 raw15",
       .level = 9,
       .window_bits = -15,
       .pieces = kSmall,
       .out_space = 37},
      // Flushes every few KiB.
      {.name = "L0 sync", .level = 0, .flush_every = 3000, .flushes = {FLUSH_SYNC}},
      {.name = "L1 sync", .level = 1, .flush_every = 5120, .flushes = {FLUSH_SYNC}},
      {.name = "L1 full pieces out37",
       .level = 1,
       .pieces = kSmall,
       .out_space = 37,
       .flush_every = 4096,
       .flushes = {FLUSH_FULL}},
      {.name = "L4 full w9",
       .level = 4,
       .window_bits = 9,
       .flush_every = 6000,
       .flushes = {FLUSH_FULL}},
      {.name = "L5 sync full partial",
       .level = 5,
       .flush_every = 5000,
       .flushes = {FLUSH_SYNC, FLUSH_FULL, FLUSH_PARTIAL}},
      {.name = "L6 sync", .level = 6, .flush_every = 4096, .flushes = {FLUSH_SYNC}},
      {.name = "L6 full pieces out1",
       .level = 6,
       .pieces = kOdd,
       .out_space = 1,
       .flush_every = 3001,
       .flushes = {FLUSH_FULL}},
      {.name = "L9 sync full",
       .level = 9,
       .flush_every = 7000,
       .flushes = {FLUSH_SYNC, FLUSH_FULL}},
      // deflateParams in mid-stream, across fast, lazy and stored levels.
      {.name = "params",
       .level = 6,
       .switch_every = 9000,
       .switches = {{1, 0}, {0, 0}, {9, 0}, {4, 0}, {3, 0}, {6, F}, {2, H}, {6, 0}}},
      {.name = "params pieces out37",
       .level = 1,
       .pieces = kSmall,
       .out_space = 37,
       .switch_every = 5000,
       .switches = {{6, 0}, {0, 0}, {3, 0}, {9, F}, {5, 0}, {1, 0}}},
      {.name = "params out1 w9 m1 raw",
       .level = 0,
       .window_bits = -9,
       .memory_level = 1,
       .pieces = kOdd,
       .out_space = 1,
       .switch_every = 4000,
       .switches = {{5, 0}, {2, 0}, {8, H}, {6, 0}, {0, 0}}},
      {.name = "params sync",
       .level = 4,
       .flush_every = 3000,
       .flushes = {FLUSH_SYNC},
       .switch_every = 7000,
       .switches = {{7, 0}, {1, 0}, {8, 0}, {0, 0}, {4, 0}}},
      // A preset dictionary.
      {.name = "L0 dictionary", .level = 0, .dictionary = true},
      {.name = "L1 dictionary w9 m1",
       .level = 1,
       .window_bits = 9,
       .memory_level = 1,
       .dictionary = true},
      {.name = "L4 dictionary w12 sync",
       .level = 4,
       .window_bits = 12,
       .dictionary = true,
       .flush_every = 5000,
       .flushes = {FLUSH_SYNC}},
      {.name = "L6 dictionary", .level = 6, .dictionary = true},
      {.name = "L9 dictionary pieces out37",
       .level = 9,
       .dictionary = true,
       .pieces = kSmall,
       .out_space = 37},
  };
  return cases;
}

// A small generator of our own, so that the generated inputs can never
// change under the table.
class Generator {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state_ >> 33);
  }

 private:
  std::uint64_t state_ = 0x0123456789ABCDEFull;
};

// Runs of equal bytes and repeats of earlier stretches at every length up
// to and past the longest match, at near and far distances.
Bytes generatedRepeats() {
  Generator g;
  Bytes out;
  while (out.size() < 300000) {
    const std::uint32_t r = g.next();
    const std::uint32_t len = 1 + (g.next() % 300);
    if (r % 4 == 0 || out.size() < 1000) {
      out.insert(out.end(), len, static_cast<unsigned char>('a' + r % 3));
    } else if (r % 4 == 1) {
      for (std::uint32_t k = 0; k < len % 20; ++k) out.push_back("abcdefgh"[g.next() % 8]);
    } else {
      const std::size_t back = 1 + g.next() % std::min<std::size_t>(out.size(), 40000);
      for (std::uint32_t k = 0; k < len; ++k) out.push_back(out[out.size() - back]);
    }
  }
  return out;
}

// Text-like bytes from a small skewed alphabet: many short matches.
Bytes generatedSkewed() {
  Generator g;
  Bytes out(200000);
  for (auto& byte : out) {
    const std::uint32_t r = g.next();
    byte = static_cast<unsigned char>(' ' + ((r % 23) * (r % 7) % 40));
  }
  return out;
}

struct Input {
  std::string name;
  Bytes data;
};

const std::vector<Input>& pinInputs() {
  static const std::vector<Input> inputs = [] {
    std::vector<Input> all;
    for (const auto& file : corpusFiles())
      all.push_back({file.filename().string(), readFile(file)});
    all.push_back({"(repeats)", generatedRepeats()});
    all.push_back({"(skewed)", generatedSkewed()});
    return all;
  }();
  return inputs;
}

// The engine's state, the one request of a single item, holds pointers, so
// its size follows their width: this is what hosts with 64-bit pointers
// request, as the trace digests pin.  With narrower pointers the trace
// records this figure in place of the host's, which must be smaller; every
// other request is the same on every host.
constexpr std::uint32_t kStateBytesWith64BitPointers = 5920;

std::uint32_t tracedSize(std::uint32_t items, std::uint32_t size) {
  if (sizeof(void*) >= 8 || items != 1) return size;
  EXPECT_LT(size, kStateBytesWith64BitPointers);
  return kStateBytesWith64BitPointers;
}

// The memory hooks of the run: every request goes into the trace, and the
// blocks are filled so that reliance on zeroed memory would show.
struct HookLog {
  std::vector<std::uint32_t> words;
  static void* alloc(void* context, std::uint32_t items, std::uint32_t size) {
    auto* log = static_cast<HookLog*>(context);
    log->words.insert(log->words.end(), {0xA110Cu, items, tracedSize(items, size)});
    const std::size_t bytes = std::size_t{items} * size;
    void* p = std::malloc(bytes ? bytes : 1);
    if (p != nullptr) std::memset(p, 0x5A, bytes);
    return p;
  }
  static void release(void* context, void* address) {
    static_cast<HookLog*>(context)->words.push_back(0xF7EEu);
    std::free(address);
  }
};

struct Digests {
  std::uint32_t size = 0;
  std::string bytes;
  std::string trace;
  std::string error;
};

class Runner {
 public:
  Runner(const PinCase& c, const Bytes& input) : c_(c), input_(input) {}

  Digests run() {
    Digests d;
    stream_.alloc_hook = &HookLog::alloc;
    stream_.free_hook = &HookLog::release;
    stream_.hook_context = &hooks_;
    int status = deflateInit2(&stream_, c_.level, METHOD_DEFLATED, c_.window_bits, c_.memory_level,
                              c_.strategy);
    note(0, 0, status, 0, 0);
    if (status != STATUS_OK) return fail(d, "init returned " + std::to_string(status));
    if (c_.dictionary) {
      // Part of the input itself, longer than any window, from its middle.
      const std::size_t from = input_.size() / 2;
      const std::size_t n = std::min<std::size_t>(input_.size() - from, 33000);
      status = deflateSetDictionary(&stream_, input_.data() + from, static_cast<std::uint32_t>(n));
      note(3, 0, status, 0, 0);
      if (status != STATUS_OK)
        return fail(d, "deflateSetDictionary returned " + std::to_string(status));
    }
    std::size_t given = 0, piece_index = 0, flush_index = 0, switch_index = 0;
    bool ended = false;
    while (!ended) {
      std::size_t want = input_.size() - given;
      if (!c_.pieces.empty())
        want = std::min<std::size_t>(want, c_.pieces[piece_index++ % c_.pieces.size()]);
      const std::size_t next_flush = nextMark(given, c_.flush_every);
      const std::size_t next_switch = nextMark(given, c_.switch_every);
      want = std::min({want, next_flush - given, next_switch - given});
      stream_.in_next = input_.data() + given;
      stream_.in_left = static_cast<std::uint32_t>(want);
      given += want;
      int flush = FLUSH_NONE;
      if (given == input_.size()) {
        flush = FLUSH_FINISH;
      } else if (given == next_flush) {
        flush = c_.flushes[flush_index++ % c_.flushes.size()];
      }
      if (!call(flush, ended, d)) return d;
      if (!ended && given == next_switch) {
        const LevelSwitch& to = c_.switches[switch_index++ % c_.switches.size()];
        if (!params(to, d)) return d;
      }
    }
    note(4, stream_.in_total, stream_.checksum, stream_.out_total,
         static_cast<std::uint32_t>(stream_.data_kind));
    status = deflateEnd(&stream_);
    note(5, 0, status, 0, 0);
    if (status != STATUS_OK) return fail(d, "deflateEnd returned " + std::to_string(status));
    for (std::uint32_t w : hooks_.words) word(w);
    d.size = size_;
    d.bytes = bytes_.finishHex();
    d.trace = trace_.finishHex();
    return d;
  }

 private:
  static std::size_t nextMark(std::size_t given, std::uint32_t every) {
    return every == 0 ? SIZE_MAX : (given / every + 1) * every;
  }

  void word(std::uint32_t w) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                               static_cast<std::uint8_t>(w >> 16),
                               static_cast<std::uint8_t>(w >> 24)};
    trace_.update(b, sizeof b);
  }
  void note(std::uint32_t kind, std::uint32_t a, int status, std::uint32_t b, std::uint32_t c) {
    word(kind);
    word(a);
    word(static_cast<std::uint32_t>(status));
    word(b);
    word(c);
  }
  Digests& fail(Digests& d, std::string error) {
    if (stream_.internal != nullptr) deflateEnd(&stream_);
    d.error = std::move(error);
    return d;
  }

  // Offers out_space (or ample) bytes of output for one call of f.
  template <typename F>
  int withOutput(F f) {
    const std::uint32_t space = c_.out_space != 0 ? c_.out_space : ample();
    out_.resize(space);
    stream_.out_next = out_.data();
    stream_.out_left = space;
    const std::uint32_t in_before = stream_.in_left;
    const int status = f();
    const std::uint32_t produced = space - stream_.out_left;
    bytes_.update(out_.data(), produced);
    size_ += produced;
    note(1, in_before - stream_.in_left, status, produced, stream_.out_left);
    return status;
  }
  std::uint32_t ample() const {
    return static_cast<std::uint32_t>(input_.size() + input_.size() / 4 + 70000);
  }

  // Calls deflate until the piece is taken and, for a flush, its output is
  // all out.
  bool call(int flush, bool& ended, Digests& d) {
    for (int calls = 0;; ++calls) {
      if (calls > 50000000) {
        fail(d, "the stream does not end");
        return false;
      }
      word(static_cast<std::uint32_t>(flush));
      const int status = withOutput([&] { return deflate(&stream_, flush); });
      if (status == STATUS_STREAM_END) {
        ended = true;
        return true;
      }
      if (status == STATUS_BUFFER_ERROR && stream_.in_left == 0 && flush != FLUSH_FINISH) {
        return true;
      }
      if (status != STATUS_OK) {
        fail(d, "deflate returned " + std::to_string(status));
        return false;
      }
      if (stream_.in_left == 0 && stream_.out_left != 0 && flush != FLUSH_FINISH) return true;
    }
  }

  // deflateParams, given output space again for as long as its flush needs.
  bool params(const LevelSwitch& to, Digests& d) {
    for (int calls = 0;; ++calls) {
      if (calls > 50000000) {
        fail(d, "deflateParams never completes");
        return false;
      }
      word(0xA7A7u + static_cast<std::uint32_t>(to.level * 16 + to.strategy));
      const int status = withOutput([&] { return deflateParams(&stream_, to.level, to.strategy); });
      if (status == STATUS_OK) return true;
      if (status != STATUS_BUFFER_ERROR) {
        fail(d, "deflateParams returned " + std::to_string(status));
        return false;
      }
    }
  }

  const PinCase& c_;
  const Bytes& input_;
  StreamRecord stream_{};
  HookLog hooks_;
  Bytes out_;
  Sha256 bytes_;
  Sha256 trace_;
  std::uint32_t size_ = 0;
};

std::string key(const std::string& case_name, const std::string& input_name) {
  return case_name + " / " + input_name;
}

const std::map<std::string, const Pinned*>& pinnedTable() {
  static const std::map<std::string, const Pinned*> table = [] {
    std::map<std::string, const Pinned*> t;
    for (const Pinned& p : kPinned) t[key(p.case_name, p.input_name)] = &p;
    return t;
  }();
  return table;
}

bool runsHere(const Input& input) {
  return !kSanitized || input.data.size() <= kSanitizedInputLimit;
}

TEST(Sha256, PublishedVectors) {
  auto hex = [](const std::string& text, std::size_t repeat = 1) {
    Sha256 h;
    for (std::size_t i = 0; i < repeat; ++i) h.update(text.data(), text.size());
    return h.finishHex();
  };
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(
      hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklm"
          "nopqrlmnopqrsmnopqrstnopqrstu"),
      "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
  EXPECT_EQ(hex("a", 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Lengths around the padding boundary, fed in uneven parts.
  Sha256 split;
  const std::string text(119, 'x');
  split.update(text.data(), 55);
  split.update(text.data(), 64);
  EXPECT_EQ(split.finishHex(), hex(text));
}

class PinnedBytes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PinnedBytes, MatchTheTable) {
  const PinCase& c = pinCases()[GetParam()];
  ASSERT_FALSE(pinInputs().size() <= 2) << "no corpus";
  for (const Input& input : pinInputs()) {
    if (!runsHere(input)) continue;
    const auto found = pinnedTable().find(key(c.name, input.name));
    ASSERT_NE(found, pinnedTable().end()) << "no pinned digest for " << key(c.name, input.name);
    const Digests d = Runner(c, input.data).run();
    ASSERT_TRUE(d.error.empty()) << d.error << " (" << key(c.name, input.name) << ")";
    EXPECT_EQ(d.size, found->second->size) << key(c.name, input.name);
    EXPECT_EQ(d.bytes, found->second->bytes_digest)
        << "compressed bytes changed: " << key(c.name, input.name);
    EXPECT_EQ(d.trace, found->second->trace_digest)
        << "calls, totals or memory requests changed: " << key(c.name, input.name);
  }
}

std::string caseTestName(const ::testing::TestParamInfo<std::size_t>& param) {
  std::string name;
  for (char ch : std::string(pinCases()[param.param].name)) {
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PinnedBytes, ::testing::Range<std::size_t>(0, pinCases().size()),
                         caseTestName);

// The table holds exactly one line per case and input.  With
// PLIM_PIN_WRITE set, this test instead writes the table from the code as it
// is (see the top of this file for when that is allowed).
TEST(PinnedTable, CoversEveryCase) {
  const char* write = std::getenv("PLIM_PIN_WRITE");
  if (write != nullptr && *write != '\0') {
    ASSERT_FALSE(kSanitized) << "write the table from a release build";
    std::ofstream out(write, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << write;
    out << "// Generated by compress_pinned_tests with PLIM_PIN_WRITE set; see\n"
           "// compress_pinned_test.cpp.  Never edit a digest to make a change pass.\n"
           "// case, input, compressed size, SHA-256 of the bytes, SHA-256 of the trace\n";
    for (const PinCase& c : pinCases()) {
      for (const Input& input : pinInputs()) {
        const Digests d = Runner(c, input.data).run();
        ASSERT_TRUE(d.error.empty()) << d.error << " (" << key(c.name, input.name) << ")";
        out << "{\"" << c.name << "\", \"" << input.name << "\", " << d.size << ", \"" << d.bytes
            << "\", \"" << d.trace << "\"},\n";
      }
    }
    ASSERT_TRUE(out.good());
    return;
  }
  std::size_t expected = 0;
  for (const PinCase& c : pinCases()) {
    for (const Input& input : pinInputs()) {
      ++expected;
      EXPECT_EQ(pinnedTable().count(key(c.name, input.name)), 1u) << key(c.name, input.name);
    }
  }
  EXPECT_EQ(std::size(kPinned), expected)
      << "the table has lines for cases or inputs that are gone";
}

}  // namespace
