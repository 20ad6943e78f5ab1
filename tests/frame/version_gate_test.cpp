// The version gate and the common start of the init functions, seen through
// the exported inits.  The gate is shared by all four; until an engine is
// built its init refuses after the gate with STATUS_STREAM_ERROR, so the
// expectations below hold before and after.
#include <gtest/gtest.h>

#include <cstring>

#include "plim.h"
#include "test_support.h"

namespace {

using InitFn = int (*)(StreamRecord*, const char*, int);

int deflateDefault(StreamRecord* s, const char* v, int size) {
  return deflateInit_(s, LEVEL_DEFAULT, v, size);
}
int deflateBadLevel(StreamRecord* s, const char* v, int size) {
  return deflateInit_(s, 42, v, size);
}
int deflateRawDefault(StreamRecord* s, const char* v, int size) {
  return deflateInit2_(s, 6, METHOD_DEFLATED, -15, 8, STRATEGY_DEFAULT, v, size);
}
int inflateDefault(StreamRecord* s, const char* v, int size) {
  return inflateInit_(s, v, size);
}
int inflateRaw(StreamRecord* s, const char* v, int size) {
  return inflateInit2_(s, -15, v, size);
}

const InitFn kInits[] = {deflateDefault, deflateRawDefault, inflateDefault, inflateRaw};

void endStream(InitFn init, StreamRecord& s) {
  if (s.internal == nullptr) return;
  if (init == inflateDefault || init == inflateRaw) {
    inflateEnd(&s);
  } else {
    deflateEnd(&s);
  }
}

TEST(VersionGate, RefusesOtherMajorVersionsAndRecordSizes) {
  const char* const refused[] = {nullptr, "", "2.0.0", "0.9", " 1.0.4", "x"};
  for (InitFn init : kInits) {
    for (const char* version : refused) {
      StreamRecord s;
      std::memset(&s, 0x5A, sizeof s);
      StreamRecord before = s;
      EXPECT_EQ(init(&s, version, STREAM_RECORD_SIZE), STATUS_VERSION_ERROR)
          << (version ? version : "(null)");
      EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0) << "the gate must not touch the record";
    }
    StreamRecord s;
    std::memset(&s, 0x5A, sizeof s);
    StreamRecord before = s;
    EXPECT_EQ(init(&s, VERSION_STRING, STREAM_RECORD_SIZE - 1), STATUS_VERSION_ERROR);
    EXPECT_EQ(init(&s, VERSION_STRING, STREAM_RECORD_SIZE + 1), STATUS_VERSION_ERROR);
    // The record of a build with the other pointer width (56 bytes with
    // 32-bit pointers, 88 with 64-bit ones).
    EXPECT_EQ(init(&s, VERSION_STRING, STREAM_RECORD_SIZE == 56 ? 88 : 56), STATUS_VERSION_ERROR);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
  }
}

TEST(VersionGate, VersionComesBeforeTheNullRecordTest) {
  for (InitFn init : kInits) {
    EXPECT_EQ(init(nullptr, nullptr, STREAM_RECORD_SIZE), STATUS_VERSION_ERROR);
    EXPECT_EQ(init(nullptr, "1.0.4", 55), STATUS_VERSION_ERROR);
    EXPECT_EQ(init(nullptr, VERSION_STRING, STREAM_RECORD_SIZE), STATUS_STREAM_ERROR);
  }
}

TEST(VersionGate, AnyTextStartingWithOnePasses) {
  for (InitFn init : kInits) {
    for (const char* version : {"1", "1.0.4", "1.9.9-other", "1xyz"}) {
      StreamRecord s{};
      const int status = init(&s, version, STREAM_RECORD_SIZE);
      EXPECT_NE(status, STATUS_VERSION_ERROR) << version;
      endStream(init, s);
    }
  }
}

TEST(VersionGate, RecordSizeIsTheRecordsSize) {
  EXPECT_EQ(STREAM_RECORD_SIZE, static_cast<int>(sizeof(StreamRecord)));
#if defined(__x86_64__) && defined(__LP64__)
  EXPECT_EQ(STREAM_RECORD_SIZE, 88);
#endif
}

TEST(InitCommonStart, InstallsDefaultHooksAndClearsMessage) {
  static int context_marker;
  for (InitFn init : kInits) {
    // No hooks: both defaults, and a context left behind is cleared.
    StreamRecord s{};
    s.message = "stale";
    s.hook_context = &context_marker;
    init(&s, VERSION_STRING, STREAM_RECORD_SIZE);
    EXPECT_EQ(s.message, nullptr);
    EXPECT_NE(s.alloc_hook, nullptr);
    EXPECT_NE(s.free_hook, nullptr);
    EXPECT_EQ(s.hook_context, nullptr);
    endStream(init, s);

    // Only an alloc hook: the context stays, the free hook becomes the default.
    plim_test::AuditedAllocator audited;
    StreamRecord t{};
    audited.install(t);
    t.free_hook = nullptr;
    StreamRecord defaults{};
    init(&defaults, VERSION_STRING, STREAM_RECORD_SIZE);
    init(&t, VERSION_STRING, STREAM_RECORD_SIZE);
    EXPECT_EQ(t.hook_context, &audited);
    EXPECT_EQ(t.alloc_hook, &plim_test::AuditedAllocator::alloc);
    EXPECT_EQ(t.free_hook, defaults.free_hook);
    // Nothing may be left behind by an init that failed; when an engine
    // exists, end with a free hook that matches the allocator.
    t.free_hook = &plim_test::AuditedAllocator::release;
    endStream(init, t);
    endStream(init, defaults);
  }
}

TEST(InitCommonStart, StaysDoneWhenParameterChecksFail) {
  StreamRecord s{};
  s.message = "stale";
  EXPECT_EQ(deflateBadLevel(&s, VERSION_STRING, STREAM_RECORD_SIZE), STATUS_STREAM_ERROR);
  EXPECT_EQ(s.message, nullptr);
  EXPECT_NE(s.alloc_hook, nullptr);
  EXPECT_NE(s.free_hook, nullptr);
  EXPECT_EQ(s.internal, nullptr);
}

TEST(Version, ReturnsTheSameTextEveryTime) {
  EXPECT_STREQ(plimVersion(), "1.0.4");
  EXPECT_STREQ(plimVersion(), VERSION_STRING);
  EXPECT_EQ(plimVersion(), plimVersion());
}

}  // namespace
