/* The same library's call of its own crc32, from another file, so that it
   goes through the dynamic linker as any call of an exported function. */
unsigned long crc32(unsigned long crc, const unsigned char* bytes, unsigned length);

unsigned long other_checksum(void) {
  return crc32(0, (const unsigned char*)"x", 1);
}
