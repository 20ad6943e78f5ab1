// An installed-plim consumer of the C++ interface: one call, a stream and
// an error.  Built with PLIM_CONSUMER_MIXED it links libplim as well and
// reads the C++ library's output with the C interface: the two side by
// side in one program.
#include <plim.hpp>

#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>

#ifdef PLIM_CONSUMER_MIXED
#include <plim.h>
#endif

int main() {
  std::string text;
  for (int i = 0; i < 500; ++i)
    text += "through plim's C++ interface " + std::to_string(i % 13) + "\n";

  const std::vector<std::byte> packed = plim::compress(text, {.format = plim::format::wrapped});
  if (plim::decompress(packed) !=
      std::vector<std::byte>(plim::as_byte_span(text).begin(), plim::as_byte_span(text).end())) {
    std::fprintf(stderr, "consumer_cxx: one-call round trip failed\n");
    return 1;
  }

  std::stringstream file;
  {
    plim::compress_ostream out(file, {.level = 9, .name = "text"});
    out << text;
    out.close();
  }
  plim::decompress_istream in(file);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (back != text || in.header().name != "text") {
    std::fprintf(stderr, "consumer_cxx: stream round trip failed\n");
    return 1;
  }

  try {
    plim::decompress(std::string_view("not compressed"));
    return 1;
  } catch (const plim::error& e) {
    if (e.code() != plim::errc::data_error) return 1;
  }

#ifdef PLIM_CONSUMER_MIXED
  std::string c_back(text.size(), '\0');
  uint32_t length = static_cast<uint32_t>(c_back.size());
  if (ravo_uncompress(reinterpret_cast<unsigned char*>(c_back.data()), &length,
                      reinterpret_cast<const unsigned char*>(packed.data()),
                      static_cast<uint32_t>(packed.size())) != STATUS_OK ||
      c_back != text) {
    std::fprintf(stderr, "consumer_cxx: the C interface did not read it\n");
    return 1;
  }
  std::printf("consumer_cxx (with plim.h): plim %s and %s, ", std::string(plim::version()).c_str(),
              plimVersion());
#else
  std::printf("consumer_cxx: plim %s, ", std::string(plim::version()).c_str());
#endif
  std::printf("%zu bytes -> %zu -> %zu\n", text.size(), packed.size(), back.size());
  return 0;
}
