/* plim_example: compresses a file (or a built-in sample) in memory with the
 * one-shot functions, decompresses it again and prints sizes and checksums.
 *
 *   plim_example [FILE]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "plim.h"

/* Runs a round trip through the library in memory: the input, a named file or the sample text, is
   loaded whole, checksummed, compressed, decompressed and compared byte for byte. main owns the
   three buffers. A failed step jumps to one cleanup point with the exit code still 1. */
static const char sample[] =
    "plim compresses and decompresses memory buffers in DEFLATE, raw or in the "
    "RFC 1950 stream format, and reads and writes gzip files. "
    "plim compresses and decompresses memory buffers in DEFLATE, raw or in the "
    "RFC 1950 stream format, and reads and writes gzip files.\n";

/* Returns a malloc'd buffer that the caller frees, or NULL on failure; size is set only on
   success. An empty file still gives a buffer, since the first pass allocates before reading. */
static unsigned char* readAll(const char* path, uint32_t* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* data = NULL;
  size_t used = 0, capacity = 0, got;
  if (f == NULL) return NULL;
  do {
    if (used == capacity) {
      unsigned char* grown;
      /* A 100000-byte file takes 65536 bytes, then 131072; a last read of 0 bytes ends the loop. */
      capacity = capacity ? capacity * 2 : 65536;
      /* A failed realloc leaves the old block allocated, so data must keep pointing to it until
         the result is known. */
      grown = (unsigned char*)realloc(data, capacity);
      if (grown == NULL) {
        free(data);
        fclose(f);
        return NULL;
      }
      data = grown;
    }
    got = fread(data + used, 1, capacity - used, f);
    used += got;
  } while (got > 0);
  /* fread returns 0 both at the end and on an error; ferror tells them apart. The size must also
     fit 32 bits. */
  if (ferror(f) || used > 0xFFFFFFFFu) {
    free(data);
    fclose(f);
    return NULL;
  }
  fclose(f);
  *size = (uint32_t)used;
  return data ? data : (unsigned char*)malloc(1);
}

int main(int argc, char** argv) {
  const char* name = argc > 1 ? argv[1] : "(built-in sample)";
  uint32_t size = 0, packed_size, unpacked_size;
  unsigned char *data = NULL, *packed = NULL, *unpacked = NULL;
  int status, result = 1;

  if (argc > 1) {
    data = readAll(argv[1], &size);
    if (data == NULL) {
      fprintf(stderr, "plim_example: %s: cannot read\n", argv[1]);
      goto done;
    }
  } else {
    size = (uint32_t)(sizeof sample - 1);
    data = (unsigned char*)malloc(size);
    if (data == NULL) goto done;
    memcpy(data, sample, size);
  }

  printf("plim %s\n", plimVersion());
  printf("%s: %lu bytes, crc32 %08lx, adler32 %08lx\n", name, (unsigned long)size,
         (unsigned long)crc32(0, data, size), (unsigned long)adler32(1, data, size));

  /* Room for incompressible data: stored blocks cost 5 bytes per 16 KiB. */
  packed_size = size + size / 1000 + 64;
  packed = (unsigned char*)malloc(packed_size);
  /* malloc(0) may return NULL, which would pass for a failure on empty input. */
  unpacked = (unsigned char*)malloc(size ? size : 1);
  if (packed == NULL || unpacked == NULL) goto done;

  status = ravo_compress(packed, &packed_size, data, size);
  if (status != STATUS_OK) {
    printf("compress: failed with status %d\n", status);
    goto done;
  }
  printf("compressed: %lu bytes (%.1f%% of the original)\n", (unsigned long)packed_size,
         size ? 100.0 * packed_size / size : 0.0);

  /* Goes in as the buffer's capacity and comes back as the byte count. */
  unpacked_size = size;
  status = ravo_uncompress(unpacked, &unpacked_size, packed, packed_size);
  if (status != STATUS_OK || unpacked_size != size || memcmp(unpacked, data, size) != 0) {
    printf("decompress: status %d, %lu bytes: MISMATCH\n", status, (unsigned long)unpacked_size);
    goto done;
  }
  printf("decompressed: %lu bytes, crc32 %08lx: identical\n", (unsigned long)unpacked_size,
         (unsigned long)crc32(0, unpacked, unpacked_size));
  result = 0;

  /* One way out: whichever step failed, everything is given back. */
done:
  free(data);
  free(packed);
  free(unpacked);
  return result;
}
