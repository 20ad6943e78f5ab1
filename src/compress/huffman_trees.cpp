// Huffman tree construction.
//
// For every block the encoder needs three codes: literal/length, distance,
// and the code-length code that describes the first two in the dynamic
// header.  treeBuild makes each from its counts with a binary min-heap of
// nodes (ties broken by subtree depth, so that among equal counts the
// shallower subtree is taken first and trees stay flat), then
// treeLimitLengths turns the tree into code lengths no longer than the
// alphabet allows, and treeAssignCodes makes them canonical.  While the
// lengths are assigned the block's cost is summed twice, with these codes
// (optimal_bits) and with the fixed ones (static_bits), which is all the
// block encoder needs to choose the block form.
//
// The heap: heap[1..heap_size] is the min-heap, heap[0] unused;
// heap[heap_top..HEAP_SIZE-1] receives the nodes as they leave it, so that
// when the tree is done that region lists every node with parents before
// their children, and leaves in order of rising count.  Leaves are symbols
// 0..symbols-1; inner nodes are numbered from `symbols` on as they are made.
// Everything here is scratch space of one block; nothing fails.
//
// Lengths over the limit are repaired as RFC 1951 encoders usually do: every
// overflowing leaf is moved up by taking a leaf of a shorter length b and
// making it an inner node with two children of length b + 1, and then the
// lengths are dealt again, longest first, to the leaves in order of rising
// count, so the rarest symbols get the longest codes.
#include "compress/huffman_trees.h"

#include "compress/bit_writer.h"
#include "compress/encoder_tables.h"

namespace plim {

namespace {

// The order of the heap: node n sorts before node m when its count is
// smaller, or equal with a subtree no deeper.  As one number, count above
// depth, that is key(n) <= key(m).  Equal keys are settled by the heap's
// shape, so the sift keeps its steps exactly: on a tie between children
// the right one, and on a tie with the node sifted no move.
inline std::uint32_t treeKey(unsigned count, unsigned depth) {
  return count << 8 | depth;
}

// The heap with each entry's key beside it, so that a sift compares keys
// it has at hand and picks the child without a branch.
struct KeyedHeap {
  int* nodes;  // s.heap
  std::uint32_t keys[HEAP_SIZE];
  int size;

  // Restores heap order below position k.
  PLIM_FORCE_INLINE void sift(int k) {
    const int v = nodes[k];
    const std::uint32_t kv = keys[k];
    int j = k << 1;
    while (j <= size) {
      if (j < size) j += static_cast<int>(keys[j + 1] <= keys[j]);
      const int m = nodes[j];
      const std::uint32_t km = keys[j];
      if (kv <= km) break;
      nodes[k] = m;
      keys[k] = km;
      k = j;
      j <<= 1;
    }
    nodes[k] = v;
    keys[k] = kv;
  }
};

}  // namespace

void treeLimitLengths(CompressorState& s, TreeDesc& desc) {
  TreeNode* nodes = desc.nodes;
  const int last = desc.last_code;
  const TreeNode* fixed = desc.info->static_nodes;
  const std::uint8_t* extra = desc.info->extra_bits;
  const int base = desc.info->extra_first;
  const int limit = desc.info->bits_limit;

  for (auto& c : s.length_counts) c = 0;
  int overflow = 0;

  // The root has length 0; in the sorted region parents precede children,
  // so each node finds its parent's length already set.  bits overwrites
  // parent, which is no longer needed once read.
  nodes[s.heap[s.heap_top]].bits = 0;
  for (int h = s.heap_top + 1; h < HEAP_SIZE; ++h) {
    const int n = s.heap[h];
    int b = nodes[nodes[n].parent].bits + 1;
    if (b > limit) {
      b = limit;
      ++overflow;
    }
    nodes[n].bits = static_cast<std::uint16_t>(b);
    if (n > last) continue;  // an inner node
    ++s.length_counts[b];
    const int x = n >= base ? extra[n - base] : 0;
    const std::uint32_t f = nodes[n].count;
    s.optimal_bits += f * static_cast<std::uint32_t>(b + x);
    if (fixed != nullptr) s.static_bits += f * static_cast<std::uint32_t>(fixed[n].bits + x);
  }
  if (overflow == 0) return;

  do {
    int b = limit - 1;
    while (s.length_counts[b] == 0) --b;
    --s.length_counts[b];
    s.length_counts[b + 1] += 2;
    --s.length_counts[limit];
    overflow -= 2;
  } while (overflow > 0);

  int h = HEAP_SIZE;
  for (int b = limit; b != 0; --b) {
    int k = s.length_counts[b];
    while (k != 0) {
      const int m = s.heap[--h];
      if (m > last) continue;
      if (nodes[m].bits != b) {
        s.optimal_bits += static_cast<std::uint32_t>((b - static_cast<int>(nodes[m].bits)) *
                                                     static_cast<int>(nodes[m].count));
        nodes[m].bits = static_cast<std::uint16_t>(b);
      }
      --k;
    }
  }
}

void treeBuild(CompressorState& s, TreeDesc& desc) {
  TreeNode* nodes = desc.nodes;
  const TreeNode* fixed = desc.info->static_nodes;
  const int elems = desc.info->symbols;
  KeyedHeap heap;
  heap.nodes = s.heap;
  heap.size = 0;
  int top = HEAP_SIZE;
  int last = -1;

  for (int n = 0; n < elems; ++n) {
    if (nodes[n].count != 0) {
      ++heap.size;
      heap.nodes[heap.size] = n;
      heap.keys[heap.size] = treeKey(nodes[n].count, 0);
      last = n;
      s.node_depth[n] = 0;
    } else {
      nodes[n].bits = 0;
    }
  }

  // A code needs two symbols: force 0, 1 or 2 (none has extra bits) with a
  // count of 1, and take back the cost treeLimitLengths will add for it.
  while (heap.size < 2) {
    const int node = last < 2 ? ++last : 0;
    ++heap.size;
    heap.nodes[heap.size] = node;
    heap.keys[heap.size] = treeKey(1, 0);
    nodes[node].count = 1;
    s.node_depth[node] = 0;
    --s.optimal_bits;
    if (fixed != nullptr) s.static_bits -= fixed[node].bits;
  }
  desc.last_code = last;

  for (int k = heap.size / 2; k >= 1; --k) heap.sift(k);

  int next = elems;
  do {
    const int n = heap.nodes[1];
    heap.nodes[1] = heap.nodes[heap.size];
    heap.keys[1] = heap.keys[heap.size];
    --heap.size;
    heap.sift(1);
    const int m = heap.nodes[1];
    s.heap[--top] = n;
    s.heap[--top] = m;
    const std::uint16_t count = static_cast<std::uint16_t>(nodes[n].count + nodes[m].count);
    nodes[next].count = count;
    const std::uint8_t dn = s.node_depth[n], dm = s.node_depth[m];
    const std::uint8_t depth = static_cast<std::uint8_t>((dn >= dm ? dn : dm) + 1);
    s.node_depth[next] = depth;
    nodes[n].parent = nodes[m].parent = static_cast<std::uint16_t>(next);
    heap.nodes[1] = next++;
    heap.keys[1] = treeKey(count, depth);
    heap.sift(1);
  } while (heap.size >= 2);
  s.heap[--top] = s.heap[1];
  s.heap_size = heap.size;
  s.heap_top = top;

  treeLimitLengths(s, desc);
  treeAssignCodes(nodes, last, s.length_counts);
}

namespace {

// The run limits after a run of `cur` followed by `next`.
struct RunLimits {
  int max_run;
  int min_run;
};

inline RunLimits runLimitsAfter(int cur, int next) {
  if (next == 0) return {138, 3};
  if (cur == next) return {6, 3};
  return {7, 4};
}

// One walk over the code lengths tree[0..last].bits (the guard entry after
// last must be set), calling emit(symbol, extra_value, extra_bits) for each
// code-length symbol in order: a length (no extra bits), 16 repeating the
// previous length, 17 and 18 runs of zeros.  Scanning counts the symbols,
// sending writes them, and both must see the same sequence.
template <typename Emit>
PLIM_FORCE_INLINE void treeWalkLengthRuns(const TreeNode* tree, int last, Emit&& emit) {
  int prev_len = -1;
  int next_len = tree[0].bits;
  int run = 0;
  RunLimits limits = runLimitsAfter(prev_len, next_len);
  for (int n = 0; n <= last; ++n) {
    const int cur = next_len;
    next_len = tree[n + 1].bits;
    if (++run < limits.max_run && cur == next_len) continue;
    if (run < limits.min_run) {
      do emit(cur, 0u, 0);
      while (--run != 0);
    } else if (cur != 0) {
      if (cur != prev_len) {
        emit(cur, 0u, 0);
        --run;
      }
      emit(16, static_cast<unsigned>(run - 3), 2);
    } else if (run <= 10) {
      emit(17, static_cast<unsigned>(run - 3), 3);
    } else {
      emit(18, static_cast<unsigned>(run - 11), 7);
    }
    run = 0;
    prev_len = cur;
    limits = runLimitsAfter(cur, next_len);
  }
}

}  // namespace

void treeScanLengths(CompressorState& s, TreeNode* tree, int last) {
  tree[last + 1].bits = 0xFFFF;  // the guard that ends the last run
  TreeNode* counts = s.lengths_tree;
  treeWalkLengthRuns(tree, last, [counts](int symbol, unsigned, int) {
    counts[symbol].count = static_cast<std::uint16_t>(counts[symbol].count + 1);
  });
}

void treeSendLengths(CompressorState& s, BitSink& sink, const TreeNode* tree, int last) {
  const TreeNode* codes = s.lengths_tree;
  treeWalkLengthRuns(tree, last, [codes, &sink](int symbol, unsigned extra, int extra_bits) {
    sink.put(codes[symbol]);
    if (extra_bits != 0) sink.put(extra, extra_bits);
  });
}

int treeBuildLengthCodes(CompressorState& s) {
  treeScanLengths(s, s.literal_tree, s.literal_desc.last_code);
  treeScanLengths(s, s.distance_tree, s.distance_desc.last_code);
  treeBuild(s, s.lengths_desc);
  int max_index = LENGTHS_SYMBOLS - 1;
  while (max_index >= 3 && s.lengths_tree[codeLengthOrder[max_index]].bits == 0) --max_index;
  s.optimal_bits += 3 * (static_cast<std::uint32_t>(max_index) + 1) + 5 + 5 + 4;
  return max_index;
}

void treeSendAll(CompressorState& s, int lcodes, int dcodes, int blcodes) {
  BitSink sink(s);
  sink.put(static_cast<std::uint32_t>(lcodes - 257), 5);
  sink.put(static_cast<std::uint32_t>(dcodes - 1), 5);
  sink.put(static_cast<std::uint32_t>(blcodes - 4), 4);
  for (int r = 0; r < blcodes; ++r) sink.put(s.lengths_tree[codeLengthOrder[r]].bits, 3);
  treeSendLengths(s, sink, s.literal_tree, lcodes - 1);
  treeSendLengths(s, sink, s.distance_tree, dcodes - 1);
  sink.commit(s);
}

}  // namespace plim
