// The compressor's exported interface: argument checks and their statuses
// and texts, the call orders deflate accepts, the lifecycle functions, and
// memory through the hooks, including failure at every request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "compress_harness.h"

namespace {

using namespace plim_test;

// Makes messages comparable by content instead of by address. A null message becomes "(null)",
// since a std::string must not be built from a null pointer.
std::string text(const char* message) {
  return message == nullptr ? "(null)" : message;
}

// A stream record with its own input and output buffers.
struct Stream {
  // Zeroed, so the hooks start null and init fills in the defaults. A test that wants its own
  // hooks must install them before init().
  StreamRecord record{};
  // A copy the record points into between calls, so input that one call leaves unread is still
  // there for callMore().
  Bytes input;
  Bytes output;  // everything produced so far
  // Scratch output for a single call. It is refilled with zeros each time, so what a call wrote
  // has to be moved to `output` before the next one.
  Bytes space;

  // Ends a stream the test left open, also when an ASSERT returns early. deflateEnd clears
  // `internal`, so a stream the test ended itself is not ended twice.
  ~Stream() {
    if (record.internal != nullptr) deflateEnd(&record);
  }
  int init(int level = 6, int window_bits = 15, int memory = 8, int strategy = 0) {
    return deflateInit2(&record, level, METHOD_DEFLATED, window_bits, memory, strategy);
  }
  // One deflate call with the given input and out_space bytes of output.
  int call(int flush, const Bytes& in, std::uint32_t out_space = 1 << 20) {
    // Replaces the whole input: bytes an earlier call left unread are dropped. To go on with
    // those, use callMore().
    input = in;
    record.in_next = input.data();
    record.in_left = static_cast<std::uint32_t>(input.size());
    return callMore(flush, out_space);
  }
  // deflateParams with out_space bytes of output for its flush.
  int params(int level, int strategy, std::uint32_t out_space = 1 << 20) {
    space.assign(out_space, 0);
    record.out_next = space.data();
    record.out_left = out_space;
    const int status = deflateParams(&record, level, strategy);
    // out_left counts down as bytes are written, so the difference is what this call produced.
    // With 8 bytes of space and 3 left, 5 are appended.
    output.insert(output.end(), space.begin(), space.begin() + (out_space - record.out_left));
    return status;
  }
  // One more call with whatever input is left.
  int callMore(int flush, std::uint32_t out_space = 1 << 20) {
    space.assign(out_space, 0);
    record.out_next = space.data();
    record.out_left = out_space;
    const int status = deflate(&record, flush);
    output.insert(output.end(), space.begin(), space.begin() + (out_space - record.out_left));
    return status;
  }
};

// ---------------------------------------------------------------------------
// Init.

TEST(Init, RefusesBadParameters) {
  // Each row spoils one value of the valid set 6, 8, 15, 8, 0, so a refusal can be put down to
  // that value. INT32_MIN has no positive counterpart: code that negates the window bits before
  // checking their range would overflow.
  const struct {
    int level, method, bits, memory, strategy;
  } bad[] = {{6, 8, 7, 8, 0},   {6, 8, 16, 8, 0},  {6, 8, -7, 8, 0},  {6, 8, -16, 8, 0},
             {6, 8, 15, 0, 0},  {6, 8, 15, 10, 0}, {6, 7, 15, 8, 0},  {10, 8, 15, 8, 0},
             {-2, 8, 15, 8, 0}, {6, 8, 15, 8, 3},  {6, 8, 15, 8, -1}, {6, 8, INT32_MIN, 8, 0}};
  for (const auto& b : bad) {
    StreamRecord stream{};
    // Init must clear an old message even when it refuses. The default hooks are filled in on this
    // path too, so they are set before the parameters are judged.
    stream.message = "left over";
    EXPECT_EQ(deflateInit2(&stream, b.level, b.method, b.bits, b.memory, b.strategy),
              STATUS_STREAM_ERROR)
        << b.level << " " << b.method << " " << b.bits << " " << b.memory << " " << b.strategy;
    EXPECT_EQ(stream.message, nullptr);
    EXPECT_EQ(stream.internal, nullptr);
    EXPECT_NE(stream.alloc_hook, nullptr);
    EXPECT_NE(stream.free_hook, nullptr);
  }
  // Both ends of the accepted range, 8 and 15, for wrapped streams and, negated, for raw ones. The
  // status of deflateEnd is not checked because a fresh raw stream reports a data error there.
  for (int bits : {8, 9, 15, -8, -9, -15}) {
    StreamRecord stream{};
    EXPECT_EQ(deflateInit2(&stream, 6, 8, bits, 8, 0), STATUS_OK) << bits;
    deflateEnd(&stream);
  }
}

TEST(Init, VersionGateComesFirst) {
  StreamRecord stream{};
  // The record and the version are both null here, and the version error wins. With a good
  // version, the next call gets as far as noticing the null record.
  EXPECT_EQ(deflateInit_(nullptr, 6, nullptr, STREAM_RECORD_SIZE), STATUS_VERSION_ERROR);
  EXPECT_EQ(deflateInit_(nullptr, 6, VERSION_STRING, STREAM_RECORD_SIZE), STATUS_STREAM_ERROR);
  EXPECT_EQ(deflateInit_(&stream, 6, "2.0", STREAM_RECORD_SIZE), STATUS_VERSION_ERROR);
  EXPECT_EQ(deflateInit2_(&stream, 6, 8, 15, 8, 0, VERSION_STRING, STREAM_RECORD_SIZE - 1),
            STATUS_VERSION_ERROR);
  // A failed gate returns before anything is written to the record, unlike refused parameters,
  // which leave the default hooks behind.
  EXPECT_EQ(stream.alloc_hook, nullptr);  // untouched
  // Versions need not be equal: "1.9.9" passes where "2.0" was refused, as with a gate on the
  // leading digit.
  EXPECT_EQ(deflateInit_(&stream, 6, "1.9.9", STREAM_RECORD_SIZE), STATUS_OK);
  deflateEnd(&stream);
}

TEST(Init, DefaultLevelIsSix) {
  const Bytes input = readFile(sharedDir() / "corpus" / "fields.c");
  EXPECT_TRUE(compressOnce(input, {.level = -1}) == compressOnce(input, {.level = 6}));
  StreamRecord a{}, b{};
  ASSERT_EQ(deflateInit(&a, -1), STATUS_OK);
  ASSERT_EQ(deflateInit(&b, 6), STATUS_OK);
  // Both buffers start as zeros and have the same size, so comparing them whole compares the
  // streams and the untouched tails together. Each must hold its complete stream, as a single
  // FLUSH_FINISH call has to reach the end.
  Bytes out_a(20000), out_b(20000);
  for (auto [s, out] : {std::pair{&a, &out_a}, std::pair{&b, &out_b}}) {
    s->in_next = input.data();
    s->in_left = static_cast<std::uint32_t>(input.size());
    s->out_next = out->data();
    s->out_left = static_cast<std::uint32_t>(out->size());
    EXPECT_EQ(deflate(s, FLUSH_FINISH), STATUS_STREAM_END);
    EXPECT_EQ(deflateEnd(s), STATUS_OK);
  }
  EXPECT_TRUE(out_a == out_b);
}

// ---------------------------------------------------------------------------
// Null records and records never initialised.

TEST(Api, NullRecordOrState) {
  // A zeroed record has no state behind it, so the functions must refuse it just as they refuse a
  // null one, and must leave its message alone.
  StreamRecord blank{};
  blank.message = "kept";
  for (StreamRecord* s : {static_cast<StreamRecord*>(nullptr), &blank}) {
    EXPECT_EQ(deflate(s, FLUSH_NONE), STATUS_STREAM_ERROR);
    EXPECT_EQ(deflateEnd(s), STATUS_STREAM_ERROR);
    EXPECT_EQ(deflateReset(s), STATUS_STREAM_ERROR);
    EXPECT_EQ(deflateParams(s, 1, 0), STATUS_STREAM_ERROR);
    const unsigned char d[4] = {1, 2, 3, 4};
    EXPECT_EQ(deflateSetDictionary(s, d, 4), STATUS_STREAM_ERROR);
    StreamRecord copy{};
    EXPECT_EQ(deflateCopy(&copy, s), STATUS_STREAM_ERROR);
  }
  EXPECT_EQ(text(blank.message), "kept");
  // With a live stream the other argument is at fault: a null destination for the copy, and a null
  // dictionary, which is refused even with length 0.
  Stream live;
  ASSERT_EQ(live.init(), STATUS_OK);
  EXPECT_EQ(deflateCopy(nullptr, &live.record), STATUS_STREAM_ERROR);
  EXPECT_EQ(deflateSetDictionary(&live.record, nullptr, 0), STATUS_STREAM_ERROR);
}

// ---------------------------------------------------------------------------
// deflate's checks and call orders.

TEST(Deflate, ArgumentErrors) {
  Stream s;
  ASSERT_EQ(s.init(), STATUS_OK);
  // An unknown flush code is refused before the message is touched, so the old text survives. The
  // errors further down do set the message.
  s.record.message = "earlier";
  EXPECT_EQ(s.call(5, {}), STATUS_STREAM_ERROR);
  EXPECT_EQ(s.call(-1, {}), STATUS_STREAM_ERROR);
  EXPECT_EQ(text(s.record.message), "earlier");

  s.record.out_next = nullptr;
  s.record.out_left = 10;
  EXPECT_EQ(deflate(&s.record, FLUSH_NONE), STATUS_STREAM_ERROR);
  EXPECT_EQ(text(s.record.message), "stream error");

  // The output pointer is valid again, so the refusal below comes from the input: a null pointer
  // that claims 3 bytes.
  Bytes out(10);
  s.record.out_next = out.data();
  s.record.in_next = nullptr;
  s.record.in_left = 3;
  EXPECT_EQ(deflate(&s.record, FLUSH_NONE), STATUS_STREAM_ERROR);

  // in_next is still null, but with nothing to read that is allowed. What remains wrong is the
  // lack of output space, which gives a buffer error, and not even the header is written.
  s.record.in_left = 0;
  s.record.out_left = 0;
  EXPECT_EQ(deflate(&s.record, FLUSH_NONE), STATUS_BUFFER_ERROR);
  EXPECT_EQ(text(s.record.message), "buffer error");
  EXPECT_EQ(s.record.out_total, 0u);
}

TEST(Deflate, CallsWithNothingToDo) {
  Stream s;
  ASSERT_EQ(s.init(), STATUS_OK);
  // The first call gets something done without any input, because it writes the two header bytes.
  // 0x789C is 30876 = 31 * 996, a multiple of 31 as the zlib format requires. The second call has
  // nothing left to do and reports a buffer error.
  EXPECT_EQ(s.call(FLUSH_NONE, {}), STATUS_OK);
  EXPECT_EQ(s.output, (Bytes{0x78, 0x9C}));
  EXPECT_EQ(s.call(FLUSH_NONE, {}), STATUS_BUFFER_ERROR);
  EXPECT_EQ(text(s.record.message), "buffer error");
  EXPECT_EQ(s.output.size(), 2u);

  // A raw stream has no header to write, so its very first empty call already makes no progress.
  Stream raw;
  ASSERT_EQ(raw.init(6, -15), STATUS_OK);
  EXPECT_EQ(raw.call(FLUSH_NONE, {}), STATUS_BUFFER_ERROR);
}

TEST(Deflate, OneByteOfOutputPerCall) {
  const Bytes input = bytesOf("one byte at a time, one byte at a time, one byte at a time");
  for (int level : {0, 1, 6}) {
    Stream s;
    ASSERT_EQ(s.init(level), STATUS_OK);
    int status = s.call(FLUSH_FINISH, input, 1);
    int calls = 1;
    while (status == STATUS_OK) {
      // While the status is OK, each call has filled its single byte, so the output size equals
      // the number of calls.
      EXPECT_EQ(s.output.size(), static_cast<std::size_t>(calls));
      status = s.callMore(FLUSH_FINISH, 1);
      ++calls;
    }
    EXPECT_EQ(status, STATUS_STREAM_END);
    // A call that fills its space reports OK even if that byte was the last one. The end is
    // reported by one more call, so a stream of 40 bytes would take 41 calls.
    EXPECT_EQ(s.output.size(), static_cast<std::size_t>(calls - 1));  // the last wrote nothing
    const ReadResult r = readWrappedStream(s.output);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.data == input);
    EXPECT_EQ(s.record.checksum, referenceAdler32(input.data(), input.size()));
  }
}

TEST(Deflate, AfterTheEnd) {
  Stream s;
  ASSERT_EQ(s.init(), STATUS_OK);
  const Bytes input = bytesOf("the end");
  ASSERT_EQ(s.call(FLUSH_FINISH, input), STATUS_STREAM_END);
  const std::size_t size = s.output.size();
  // Asking again for the finish repeats the status and must not write a second trailer.
  EXPECT_EQ(s.call(FLUSH_FINISH, {}), STATUS_STREAM_END);
  EXPECT_EQ(s.call(FLUSH_FINISH, {}), STATUS_STREAM_END);
  EXPECT_EQ(s.output.size(), size);
  EXPECT_EQ(s.call(FLUSH_NONE, {}), STATUS_STREAM_ERROR);
  EXPECT_EQ(text(s.record.message), "stream error");
  // New input after the end cannot be taken, and the error differs from the one for a wrong flush
  // code. Neither error disturbs the finished state, so deflateEnd still returns OK.
  EXPECT_EQ(s.call(FLUSH_FINISH, input), STATUS_BUFFER_ERROR);
  EXPECT_EQ(text(s.record.message), "buffer error");
  EXPECT_EQ(s.output.size(), size);
  EXPECT_EQ(deflateEnd(&s.record), STATUS_OK);
}

TEST(Deflate, TrailerExactlyFillingTheOutput) {
  const Bytes input = bytesOf("fill it exactly");
  const Bytes whole = compressOnce(input);
  Stream s;
  ASSERT_EQ(s.init(), STATUS_OK);
  // One byte short of the whole stream, so that the trailer's last byte stays pending for the next
  // call.
  EXPECT_EQ(s.call(FLUSH_FINISH, input, static_cast<std::uint32_t>(whole.size() - 1)), STATUS_OK);
  EXPECT_EQ(s.callMore(FLUSH_FINISH, 1), STATUS_OK);  // the last pending byte fills the space
  EXPECT_EQ(s.record.out_left, 0u);
  // The end is reported by a call that has space to spare. All 100 bytes must stay unused, which
  // shows that nothing was pending any more.
  EXPECT_EQ(s.callMore(FLUSH_FINISH, 100), STATUS_STREAM_END);
  EXPECT_EQ(s.record.out_left, 100u);
  EXPECT_TRUE(s.output == whole);
}

TEST(Deflate, RepeatedFlushes) {
  Stream s;
  ASSERT_EQ(s.init(), STATUS_OK);
  ASSERT_EQ(s.call(FLUSH_SYNC, bytesOf("some data")), STATUS_OK);
  const std::size_t size = s.output.size();
  // The same flush again without new input is no progress and must not add another marker.
  // FLUSH_FULL asks for more than the sync flush did, so it is carried out.
  EXPECT_EQ(s.call(FLUSH_SYNC, {}), STATUS_BUFFER_ERROR);
  EXPECT_EQ(s.output.size(), size);
  EXPECT_EQ(s.call(FLUSH_FULL, {}), STATUS_OK);
  ASSERT_GT(s.output.size(), size);
  // The marker is an empty stored block: LEN 0 as 00 00, then its complement NLEN as FF FF.
  EXPECT_EQ(Bytes(s.output.end() - 4, s.output.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
}

// A flush whose output fills the space exactly is repeated by the caller to
// collect the rest; once its marker is out, the repeat writes nothing and
// leaves the space untouched, so the caller stops.
TEST(Deflate, RepeatedFlushEndsWithSmallOutput) {
  const Bytes input = bytesOf("a flush that must be repeated, a flush that must be repeated");
  for (int level : {0, 1, 6}) {
    for (int flush : {FLUSH_PARTIAL, FLUSH_SYNC, FLUSH_FULL}) {
      for (std::uint32_t space = 1; space <= 7; ++space) {
        SCOPED_TRACE(testing::Message()
                     << "level " << level << " flush " << flush << " space " << space);
        Stream s;
        ASSERT_EQ(s.init(level), STATUS_OK);
        int status = s.call(flush, input, space);
        int calls = 0;
        // This is the loop a caller would write: a full output space may mean that more is
        // waiting. If every repeat added a fresh marker, a space no larger than the marker would
        // be filled each time. The limit of 1000 turns such an endless flush into a failure.
        while (status == STATUS_OK && s.record.out_left == 0 && ++calls < 1000) {
          status = s.callMore(flush, space);
        }
        ASSERT_EQ(status, STATUS_OK);
        ASSERT_LT(calls, 1000) << "the flush never ends";
        // The loop stopped at a call that returned OK with space left over, so the flush is
        // complete, and one more with the same code has nothing to do.
        EXPECT_EQ(s.callMore(flush, space), STATUS_BUFFER_ERROR);  // and stays done
        ASSERT_EQ(s.callMore(FLUSH_FINISH, 1000), STATUS_STREAM_END);
        const ReadResult r = readWrappedStream(s.output);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.data == input);
      }
    }
  }
}

TEST(Deflate, RawModeKeepsChecksum) {
  Stream s;
  ASSERT_EQ(s.init(6, -15), STATUS_OK);
  const Bytes input = bytesOf("raw data, raw data");
  ASSERT_EQ(s.call(FLUSH_FINISH, input), STATUS_STREAM_END);
  // The checksum of a raw stream stays at 1, the Adler-32 start value, because there is no trailer
  // to carry it.
  EXPECT_EQ(s.record.checksum, 1u);
  const ReadResult r = readRawDeflate(s.output);
  ASSERT_TRUE(r.ok) << r.error;
  // The last block ends at the last byte of the output, so no trailer follows the data.
  EXPECT_EQ(r.consumed, s.output.size());
  EXPECT_TRUE(r.data == input);
  EXPECT_EQ(s.record.in_total, input.size());
  EXPECT_EQ(s.record.out_total, s.output.size());
}

// ---------------------------------------------------------------------------
// End and reset.

TEST(Lifecycle, EndStatuses) {
  {
    StreamRecord s{};
    ASSERT_EQ(deflateInit(&s, 6), STATUS_OK);
    EXPECT_EQ(deflateEnd(&s), STATUS_OK);
    EXPECT_EQ(s.internal, nullptr);
    // The first deflateEnd set `internal` to null, so the second finds no stream.
    EXPECT_EQ(deflateEnd(&s), STATUS_STREAM_ERROR);
  }
  {
    StreamRecord s{};
    // A raw stream has no header still to be written and counts as busy from init on. Ending it
    // unused therefore reports a data error, where the wrapped stream above gave OK.
    ASSERT_EQ(deflateInit2(&s, 6, 8, -15, 8, 0), STATUS_OK);
    EXPECT_EQ(deflateEnd(&s), STATUS_DATA_ERROR);
  }
  Stream busy;
  ASSERT_EQ(busy.init(), STATUS_OK);
  ASSERT_EQ(busy.call(FLUSH_NONE, bytesOf("unfinished")), STATUS_OK);
  // The stream was abandoned before its finish. The data error tells the caller that output is
  // incomplete.
  EXPECT_EQ(deflateEnd(&busy.record), STATUS_DATA_ERROR);
  Stream done;
  ASSERT_EQ(done.init(), STATUS_OK);
  ASSERT_EQ(done.call(FLUSH_FINISH, bytesOf("finished")), STATUS_STREAM_END);
  EXPECT_EQ(deflateEnd(&done.record), STATUS_OK);
}

TEST(Lifecycle, ResetStartsANewStream) {
  Stream s;
  ASSERT_EQ(s.init(), STATUS_OK);
  const Bytes input = bytesOf("first stream, then a second one");
  ASSERT_EQ(s.call(FLUSH_FINISH, input), STATUS_STREAM_END);
  const Bytes first = s.output;
  s.record.message = "stale";
  ASSERT_EQ(deflateReset(&s.record), STATUS_OK);
  EXPECT_EQ(s.record.message, nullptr);
  EXPECT_EQ(s.record.in_total, 0u);
  EXPECT_EQ(s.record.out_total, 0u);
  EXPECT_EQ(s.record.checksum, 1u);
  EXPECT_EQ(s.record.data_kind, DATA_UNKNOWN);
  // Stream collects output across resets, so the first stream's bytes have to go before the second
  // is compared.
  s.output.clear();
  ASSERT_EQ(s.call(FLUSH_FINISH, input), STATUS_STREAM_END);
  // Both streams have the same input. Had the window or the hash chains survived the reset, the
  // second could have matched the first one's data and come out different.
  EXPECT_TRUE(s.output == first);
}

// ---------------------------------------------------------------------------
// deflateParams.

TEST(Params, WithinOneRoutineOnlyLoadsTheRow) {
  Stream s;
  ASSERT_EQ(s.init(4), STATUS_OK);
  ASSERT_EQ(s.call(FLUSH_NONE, bytesOf("some input for the lazy routine")), STATUS_OK);
  const std::size_t size = s.output.size();
  // Levels 4 to 9 share the lazy routine, and -1 means 6, so neither change needs a flush and the
  // output must not grow. The refused values after that must leave the stream able to finish.
  EXPECT_EQ(s.params(9, STRATEGY_DEFAULT), STATUS_OK);
  EXPECT_EQ(s.params(-1, STRATEGY_FILTERED), STATUS_OK);
  EXPECT_EQ(s.output.size(), size);
  EXPECT_EQ(deflateParams(&s.record, 10, 0), STATUS_STREAM_ERROR);
  EXPECT_EQ(deflateParams(&s.record, 1, 3), STATUS_STREAM_ERROR);
  ASSERT_EQ(s.call(FLUSH_FINISH, {}), STATUS_STREAM_END);
  EXPECT_TRUE(readWrappedStream(s.output).data == bytesOf("some input for the lazy routine"));
  // 1 to 2 shares the fast routine: no flush either.
  Stream fast;
  ASSERT_EQ(fast.init(1), STATUS_OK);
  ASSERT_EQ(fast.call(FLUSH_NONE, bytesOf("input")), STATUS_OK);
  const std::size_t fast_size = fast.output.size();
  EXPECT_EQ(fast.params(2, 0), STATUS_OK);
  EXPECT_EQ(fast.output.size(), fast_size);
}

TEST(Params, NewRoutineFlushesFirst) {
  Stream s;
  ASSERT_EQ(s.init(0), STATUS_OK);
  const Bytes a = bytesOf("stored first, "), b = bytesOf("then compressed, then compressed");
  ASSERT_EQ(s.call(FLUSH_NONE, a), STATUS_OK);
  EXPECT_EQ(s.params(1, 0), STATUS_OK);
  const ReadResult partial =
      readRawDeflate(s.output.data() + 2, s.output.size() - 2, {.allow_unfinished = true});
  // The data is read from offset 2 to step over the zlib header. The stream is still open at this
  // point, so the reader must accept a missing last block.
  EXPECT_TRUE(partial.data == a);  // everything so far is out
  ASSERT_EQ(s.call(FLUSH_FINISH, b), STATUS_STREAM_END);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  const ReadResult r = readWrappedStream(s.output, {.record_symbols = true});
  ASSERT_TRUE(r.ok) << r.error;
  // The input taken at level 0 was written by the stored routine before level 1 took over.
  EXPECT_TRUE(r.data == both);
  EXPECT_EQ(r.blocks.front().type, DeflateBlock::STORED);
}

// With the output too small for the partial flush, nothing changes: what the
// old routine holds (the lazy routine's held-back byte, a level-0 block) is
// kept until the flush completes.
TEST(Params, IncompleteFlushChangesNothing) {
  const Bytes a = readFile(sharedDir() / "corpus" / "xargs.1");
  const Bytes b = bytesOf("and what comes after the change of level");
  for (auto [from, to] : {std::pair{6, 1}, std::pair{6, 0}, std::pair{0, 6}, std::pair{1, 9}}) {
    SCOPED_TRACE(testing::Message() << from << " to " << to);
    Stream s;
    ASSERT_EQ(s.init(from), STATUS_OK);
    // Small output spaces leave as much as possible inside the engine. The loop below runs until
    // the input is consumed, so the change of level meets held data and not unread input.
    ASSERT_EQ(s.call(FLUSH_NONE, a, 16), STATUS_OK);
    while (s.record.in_left != 0) ASSERT_EQ(s.callMore(FLUSH_NONE, 16), STATUS_OK);
    int status;
    int calls = 0;
    // Each round offers 8 bytes to the flush. A buffer error means it is not finished and the old
    // level still applies; the limit on rounds catches a flush that does not end.
    while ((status = s.params(to, 0, 8)) == STATUS_BUFFER_ERROR) {
      ASSERT_LT(++calls, 10000);
    }
    EXPECT_EQ(status, STATUS_OK);
    // At least one attempt must have failed, or the incomplete flush was not tested at all.
    EXPECT_GT(calls, 0);
    ASSERT_EQ(s.call(FLUSH_FINISH, b), STATUS_STREAM_END);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    const ReadResult r = readWrappedStream(s.output);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.data == both);
  }
}

// After a switch from a lazy level to a fast one, the fast routine must not
// take the last lazy match's length as a match of its own.
TEST(Params, SwitchForgetsTheLazyMatch) {
  Stream s;
  ASSERT_EQ(s.init(6), STATUS_OK);
  // In a, "abc" repeats at distance 3 for six bytes, so the lazy routine has a match length behind
  // it. The letters q, r and s do not occur in a, so b starts without a match, and a length left
  // over from a would corrupt the data there.
  const Bytes a = bytesOf("abcabcabc"), b = bytesOf("qrsqrsTUVWXYZ0123456789");
  ASSERT_EQ(s.call(FLUSH_NONE, a), STATUS_OK);
  ASSERT_EQ(s.params(1, 0), STATUS_OK);
  ASSERT_EQ(s.call(FLUSH_FINISH, b), STATUS_STREAM_END);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  const ReadResult r = readWrappedStream(s.output);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.data == both);
  EXPECT_EQ(s.record.checksum, referenceAdler32(both.data(), both.size()));
}

// ---------------------------------------------------------------------------
// Dictionaries.

TEST(Dictionary, OnlyBeforeTheFirstCall) {
  const unsigned char d[] = "dictionary";
  Stream s;
  ASSERT_EQ(s.init(), STATUS_OK);
  // An empty call is enough to close the door, because it writes the header, where the
  // dictionary's identifier would have to go.
  ASSERT_EQ(s.call(FLUSH_NONE, {}), STATUS_OK);
  EXPECT_EQ(deflateSetDictionary(&s.record, d, 10), STATUS_STREAM_ERROR);
  Stream raw;
  ASSERT_EQ(raw.init(6, -15), STATUS_OK);
  // A raw stream refuses a dictionary even before its first call, since it counts as busy from
  // init on.
  EXPECT_EQ(deflateSetDictionary(&raw.record, d, 10), STATUS_STREAM_ERROR);
}

TEST(Dictionary, ShortOneIsNotUsed) {
  Stream s;
  ASSERT_EQ(s.init(), STATUS_OK);
  const unsigned char d[] = "ab";
  ASSERT_EQ(deflateSetDictionary(&s.record, d, 2), STATUS_OK);
  // Until the header is written, the record's checksum holds the dictionary's identifier, even for
  // a dictionary too short to be used.
  EXPECT_EQ(s.record.checksum, referenceAdler32(d, 2));
  const Bytes input = bytesOf("abab");
  ASSERT_EQ(s.call(FLUSH_FINISH, input), STATUS_STREAM_END);
  // Two bytes are less than the shortest match of three, so the stream must equal one made without
  // a dictionary, header included, although the input starts with those bytes.
  EXPECT_TRUE(s.output == compressOnce(input));
}

TEST(Dictionary, LongOneLoadsItsTail) {
  Random rng(4);
  for (int bits : {9, 12, 15}) {
    // The window takes the last `reach` bytes of a dictionary. For 9 bits that is 512 - 262 = 250,
    // so of the 750 bytes the first 500 are dropped, and `early` lies entirely among them.
    const std::size_t reach = (std::size_t{1} << bits) - 262;
    Bytes dictionary = rng.bytes(reach + 500);
    const Bytes input(dictionary.end() - 100, dictionary.end());      // in the tail
    const Bytes early(dictionary.begin(), dictionary.begin() + 100);  // not loaded
    for (int which = 0; which < 2; ++which) {
      const Bytes& data = which == 0 ? input : early;
      const CompressSettings settings{.level = 6, .window_bits = bits, .dictionary = dictionary};
      const Bytes out = compressOnce(data, settings);
      const ReadResult r = readBack(out, settings, true);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.data == data);
      // The identifier covers the whole dictionary, the dropped part included.
      EXPECT_EQ(r.dictionary_id, referenceAdler32(dictionary.data(), dictionary.size()));
      const auto symbols = dataSymbols(r);
      // The 100 bytes from the tail fit in one match, so they come out as a single symbol. The
      // early bytes are random and not in the window, so they need more than one.
      EXPECT_EQ(symbols.size() == 1, which == 0) << bits;
    }
  }
}

// Two dictionaries: the identifier covers both, the window holds the
// second, and nothing of the first can be matched any more, even where it
// reached beyond the second.
TEST(Dictionary, SecondReplacesFirst) {
  const Bytes first = readFile(sharedDir() / "corpus" / "grammar.lsp");
  const Bytes second = bytesOf("(defun small-second-dictionary)");
  // Cut from the first dictionary, so any hash entry left over from it would offer matches at
  // once.
  const Bytes input(first.begin() + 1000, first.begin() + 3000);
  Stream s;
  ASSERT_EQ(s.init(), STATUS_OK);
  ASSERT_EQ(deflateSetDictionary(&s.record, first.data(), static_cast<std::uint32_t>(first.size())),
            STATUS_OK);
  ASSERT_EQ(
      deflateSetDictionary(&s.record, second.data(), static_cast<std::uint32_t>(second.size())),
      STATUS_OK);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(s.record.checksum, referenceAdler32(both.data(), both.size()));
  ASSERT_EQ(s.call(FLUSH_FINISH, input), STATUS_STREAM_END);
  // The reader gets both dictionaries joined in the order they were set, the same bytes the
  // identifier was computed over.
  const ReadResult r = readWrappedStream(s.output, {.dictionary = both});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.data == input);
}

// ---------------------------------------------------------------------------
// deflateCopy.

TEST(Copy, TwoIndependentStreams) {
  const Bytes input = readFile(sharedDir() / "corpus" / "fields.c");
  const Bytes first(input.begin(), input.begin() + 5000), rest(input.begin() + 5000, input.end());
  // Declared outside the inner scope so that it outlives both streams, whose destructors may still
  // free through it.
  AuditedAllocator hooks;
  {
    Stream a;
    hooks.install(a.record);
    ASSERT_EQ(a.init(), STATUS_OK);
    // Stop with output pending and input held in the window.
    ASSERT_EQ(a.call(FLUSH_SYNC, first, 100), STATUS_OK);
    Stream b;
    // The copy must not rely on the destination being blank: a stale pointer there is replaced,
    // not followed or freed.
    b.record.internal = &b;  // overwritten
    ASSERT_EQ(deflateCopy(&b.record, &a.record), STATUS_OK);
    EXPECT_NE(b.record.internal, a.record.internal);
    EXPECT_EQ(b.record.alloc_hook, a.record.alloc_hook);
    EXPECT_EQ(b.record.in_total, a.record.in_total);
    // The copy takes over in mid-stream, so its collected output needs the bytes the source has
    // already handed out.
    b.output = a.output;
    for (Stream* s : {&a, &b}) {
      // After the copy both records point into a's own input buffer, which a's next call()
      // replaces before b has run. Both are therefore pointed at the same unread tail of `first`:
      // its end minus in_left.
      s->record.in_next = first.data() + first.size() - s->record.in_left;
      int status;
      while ((status = s->callMore(FLUSH_SYNC, 100)) == STATUS_OK && s->record.out_left == 0) {
      }
      // 333 bytes cannot hold the rest, so the first finishing call must come back with OK.
      ASSERT_EQ(s->call(FLUSH_FINISH, rest, 333), STATUS_OK);
      while ((status = s->callMore(FLUSH_FINISH, 333)) == STATUS_OK) {
      }
      EXPECT_EQ(status, STATUS_STREAM_END);
    }
    // One stream runs to its end before the other continues, so any buffer they shared would make
    // the outputs differ.
    EXPECT_TRUE(a.output == b.output);
    const ReadResult r = readWrappedStream(b.output);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.data == input);
    EXPECT_EQ(deflateEnd(&a.record), STATUS_OK);
    EXPECT_EQ(deflateEnd(&b.record), STATUS_OK);
  }
  EXPECT_EQ(hooks.live(), 0u);
}

TEST(Copy, AllocationFailureLeavesNothing) {
  for (int k = 1; k <= 6; ++k) {
    AuditedAllocator hooks;
    StreamRecord source{};
    hooks.install(source);
    ASSERT_EQ(deflateInit(&source, 6), STATUS_OK);
    const int before = hooks.requests();
    // Requests are counted over the allocator's whole life, so the source's own come first and k
    // is added to them.
    hooks.failAt(before + k);
    StreamRecord copy{};
    EXPECT_EQ(deflateCopy(&copy, &source), STATUS_MEMORY_ERROR) << k;
    EXPECT_EQ(copy.internal, nullptr);
    // If the first request fails, nothing more is asked for. Otherwise all six are made before the
    // failure is acted on, and those that succeeded must be given back.
    EXPECT_EQ(hooks.requests(), before + (k == 1 ? 1 : 6));
    // The failed copy must leave the source intact, so it still ends normally and releases its
    // memory.
    EXPECT_EQ(deflateEnd(&source), STATUS_OK);
    EXPECT_EQ(hooks.live(), 0u) << k;
  }
}

// ---------------------------------------------------------------------------
// Memory.

TEST(Memory, EveryRequestMayFail) {
  for (int memory : {1, 8, 9}) {
    for (int k = 1; k <= 6; ++k) {
      SCOPED_TRACE(testing::Message() << "memory level " << memory << ", request " << k);
      AuditedAllocator hooks(k);
      StreamRecord s{};
      hooks.install(s);
      EXPECT_EQ(deflateInit2(&s, 6, 8, 15, memory, 0), STATUS_MEMORY_ERROR);
      EXPECT_EQ(hooks.live(), 0u);
      EXPECT_EQ(hooks.requests(), k == 1 ? 1 : 6);  // every buffer is asked for
      EXPECT_EQ(s.internal, nullptr);
      // When the first request fails, init returns without a message; a failure of any later one
      // sets the text.
      EXPECT_EQ(text(s.message), k == 1 ? "(null)" : "insufficient memory");
      // The record can be initialised again.
      hooks.failAt(0);
      ASSERT_EQ(deflateInit2(&s, 6, 8, 15, memory, 0), STATUS_OK);
      EXPECT_EQ(deflateEnd(&s), STATUS_OK);
    }
  }
}

// All memory is obtained at init, and the hooks' garbage never shows in the
// output.
TEST(Memory, AllAtInitAndNoneZeroed) {
  const Bytes input = readFile(sharedDir() / "corpus" / "sum");
  for (int level : {0, 1, 6, 9}) {
    for (int memory : {1, 9}) {
      AuditedAllocator hooks;
      Stream s;
      hooks.install(s.record);
      ASSERT_EQ(s.init(level, 15, memory), STATUS_OK);
      const int requests = hooks.requests();
      // One request for each of the six blocks. The count is taken again after the finish to show
      // that compressing, flushing and changing the level ask for nothing more.
      EXPECT_EQ(requests, 6);
      int status = s.call(FLUSH_SYNC, Bytes(input.begin(), input.begin() + 20000), 4000);
      while (status == STATUS_OK && s.record.out_left == 0) status = s.callMore(FLUSH_SYNC, 4000);
      // After a completed flush the partial flush has nothing to do.
      const int expected = level == 6 ? STATUS_OK : STATUS_BUFFER_ERROR;
      // From 6 to 9 the lazy routine stays, so no flush is tried and the status is OK. The other
      // changes, 0 to 9, 1 to 9 and 9 to 1, switch routines, and their flush finds nothing new
      // after the completed sync flush.
      ASSERT_EQ(s.params(level == 9 ? 1 : 9, 0), expected);
      ASSERT_EQ(s.call(FLUSH_FINISH, Bytes(input.begin() + 20000, input.end())), STATUS_STREAM_END);
      EXPECT_EQ(hooks.requests(), requests);

      // The same stream with the default (zeroing) hooks.
      Stream plain;
      ASSERT_EQ(plain.init(level, 15, memory), STATUS_OK);
      status = plain.call(FLUSH_SYNC, Bytes(input.begin(), input.begin() + 20000), 4000);
      while (status == STATUS_OK && plain.record.out_left == 0) {
        status = plain.callMore(FLUSH_SYNC, 4000);
      }
      ASSERT_EQ(plain.params(level == 9 ? 1 : 9, 0), expected);
      ASSERT_EQ(plain.call(FLUSH_FINISH, Bytes(input.begin() + 20000, input.end())),
                STATUS_STREAM_END);
      // The calls, sizes and settings are the same and just the initial memory contents differ, so
      // a difference here would mean that a byte was read before it was written.
      EXPECT_TRUE(s.output == plain.output);
      EXPECT_TRUE(readWrappedStream(s.output).data == input);
      ASSERT_EQ(deflateEnd(&s.record), STATUS_OK);
    }
  }
}

// Hooks that hand out memory exactly as malloc leaves it: under valgrind
// this shows any read of a byte the compressor never wrote.
void* rawAlloc(void*, std::uint32_t items, std::uint32_t size) {
  // Widened before multiplying: 65536 items of 65536 bytes would wrap to 0 in 32 bits.
  return std::malloc(std::size_t{items} * size);
}
void rawFree(void*, void* address) {
  std::free(address);
}

TEST(Memory, UninitialisedBlocks) {
  const Bytes input = readFile(sharedDir() / "corpus" / "alice29.txt");
  for (int level : {0, 1, 6, 9}) {
    for (int bits : {8, 15}) {
      StreamRecord s{};
      s.alloc_hook = rawAlloc;
      s.free_hook = rawFree;
      // The memory level varies with the compression level: 0, 1, 6 and 9 give 1, 2, 7 and 1.
      ASSERT_EQ(deflateInit2(&s, level, METHOD_DEFLATED, bits, 1 + level % 9, 0), STATUS_OK);
      Bytes out(input.size() + 10000);
      s.in_next = input.data();
      s.in_left = 50000;
      s.out_next = out.data();
      s.out_left = static_cast<std::uint32_t>(out.size());
      ASSERT_EQ(deflate(&s, FLUSH_FULL), STATUS_OK);
      // in_next has moved on by the 50000 bytes the first call took, so setting the new length is
      // enough to continue with the rest.
      s.in_left = static_cast<std::uint32_t>(input.size()) - 50000;
      ASSERT_EQ(deflate(&s, FLUSH_FINISH), STATUS_STREAM_END);
      out.resize(s.out_total);
      StreamRecord copy{};
      // The stream has ended, but its buffers may still hold bytes that were not written, and the
      // copy has to cope with them. It also takes over the finished state, so ending it returns
      // OK.
      ASSERT_EQ(deflateCopy(&copy, &s), STATUS_OK);
      EXPECT_EQ(deflateEnd(&copy), STATUS_OK);
      EXPECT_EQ(deflateEnd(&s), STATUS_OK);
      const ReadResult r = readWrappedStream(out, {.record_symbols = false, .window_bits = 15});
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.data == input);
    }
  }
}

}  // namespace
