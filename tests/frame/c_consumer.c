/* A C99 program that knows only plim.h: the header must compile as C and
 * the library must link and answer with nothing but -lplim. */
#include <stdio.h>
#include <string.h>

#include "plim.h"

static int failures = 0;

/* Counts a failure instead of exiting, so one run reports every mismatch; main turns a nonzero
   count into exit status 1. */
static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "c_consumer: %s\n", what);
    ++failures;
  }
}

int main(void) {
  StreamRecord stream;
  const unsigned char digits[] = "123456789";

  check(strcmp(plimVersion(), "1.0.4") == 0, "plimVersion");
  check(crc32(0, digits, 9) == 0xCBF43926u, "crc32 of 123456789");
  check(adler32(1, (const unsigned char*)"Wikipedia", 9) == 0x11E60398u, "adler32 of Wikipedia");
  /* With null data the running value passed in, here 5, is ignored and each checksum's starting
     value comes back. */
  check(adler32(5, NULL, 0) == 1u && crc32(5, NULL, 0) == 0u, "initial values");

  memset(&stream, 0, sizeof stream);
  check(deflateInit_(&stream, 6, "1.0.4", STREAM_RECORD_SIZE - 1) == STATUS_VERSION_ERROR,
        "wrong record size is refused");
  check(deflateInit_(&stream, 6, "2.0", STREAM_RECORD_SIZE) == STATUS_VERSION_ERROR,
        "version 2 is refused");
  /* Should the real record size be 56, 57 is passed instead, so the size is wrong on every
     platform and the refusal is not left to chance. */
  check(inflateInit_(&stream, "1.9", 56 == STREAM_RECORD_SIZE ? 57 : 56) == STATUS_VERSION_ERROR,
        "32-bit record size is refused on this platform");
  check(inflateInit_(NULL, NULL, STREAM_RECORD_SIZE) == STATUS_VERSION_ERROR,
        "the version is tested before the record");

  if (failures == 0) printf("c_consumer: ok\n");
  return failures == 0 ? 0 : 1;
}
