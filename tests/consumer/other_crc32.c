/* A library of the program's own that has a crc32 of its own, as another
   checksum or compression library may: this one always gives 42. */
unsigned long crc32(unsigned long crc, const unsigned char* bytes, unsigned length) {
  (void)crc;
  (void)bytes;
  (void)length;
  return 42;
}
