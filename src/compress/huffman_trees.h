// Huffman tree construction for one block: length-limited codes from the
// symbol counts, the block's cost with these codes and with the fixed ones,
// and the dynamic block header.
#pragma once

#include "compress/compressor_state.h"

namespace plim {

class BitSink;

// Builds the code of desc's alphabet from its counts: sets every symbol's
// bits and code and desc.last_code, and adds the block's cost in bits to
// optimal_bits (this code) and static_bits (the fixed code).
void treeBuild(CompressorState& s, TreeDesc& desc);

// Gives the leaves their code lengths, none over the alphabet's limit.
void treeLimitLengths(CompressorState& s, TreeDesc& desc);

// The run-length coding of tree[0..last].bits: counts its code-length
// symbols into lengths_tree (scan), or sends them (send).  The scan leaves a
// guard after the last length that the send relies on.
void treeScanLengths(CompressorState& s, TreeNode* tree, int last);
void treeSendLengths(CompressorState& s, BitSink& sink, const TreeNode* tree, int last);

// Builds the code-length code over both trees, adds the dynamic header to
// optimal_bits, and returns the index in codeLengthOrder of the last
// code-length length to send (3..18).
int treeBuildLengthCodes(CompressorState& s);

// Sends the dynamic block header that follows the 3 block-header bits.
void treeSendAll(CompressorState& s, int lcodes, int dcodes, int blcodes);

}  // namespace plim
