/* An installed-plim consumer in C: a one-shot round trip. */
#include <plim.h>
#include <stdio.h>
#include <string.h>

/* Compresses a short string, terminator included, and exits 0 only if it comes back unchanged; the
   chained tests stop at the first failing step. */
int main(void) {
  const char text[] = "consumer, consumer, consumer of plim";
  unsigned char packed[128], back[64];
  /* Each length goes in as the buffer's capacity and comes back as the byte count written. */
  uint32_t packed_length = sizeof packed, back_length = sizeof back;
  if (ravo_compress(packed, &packed_length, (const unsigned char*)text, sizeof text) != STATUS_OK ||
      ravo_uncompress(back, &back_length, packed, packed_length) != STATUS_OK ||
      back_length != sizeof text || memcmp(back, text, sizeof text) != 0) {
    fprintf(stderr, "consumer.c: round trip failed\n");
    return 1;
  }
  printf("consumer.c: plim %s, %u bytes -> %u -> %u\n", plimVersion(), (unsigned)sizeof text,
         (unsigned)packed_length, (unsigned)back_length);
  return 0;
}
