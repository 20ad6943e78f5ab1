// The shared library's dynamic symbol table holds exactly the 27 exported
// functions, and the C++ library's only names of namespace plim, none of
// the 27 among them.  Read straight from the ELF files (32- or 64-bit),
// so the test needs no tool.
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "test_support.h"

namespace {

// The ELF types of one class (32- or 64-bit); the file is read in the
// host's byte order, which is the target's.
struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Shdr = Elf32_Shdr;
  using Sym = Elf32_Sym;
  static int bind(unsigned char info) { return ELF32_ST_BIND(info); }
};
struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Shdr = Elf64_Shdr;
  using Sym = Elf64_Sym;
  static int bind(unsigned char info) { return ELF64_ST_BIND(info); }
};

template <typename Elf>
std::set<std::string> definedDynamicSymbolsOf(const plim_test::Bytes& file) {
  std::set<std::string> names;
  typename Elf::Ehdr header;
  if (file.size() < sizeof header) {
    ADD_FAILURE() << "not an ELF file";
    return names;
  }
  std::memcpy(&header, file.data(), sizeof header);
  auto section = [&](std::size_t i) {
    typename Elf::Shdr s;
    std::memcpy(&s, file.data() + header.e_shoff + i * header.e_shentsize, sizeof s);
    return s;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const typename Elf::Shdr dynsym = section(i);
    if (dynsym.sh_type != SHT_DYNSYM) continue;
    const typename Elf::Shdr strtab = section(dynsym.sh_link);
    const auto* strings = reinterpret_cast<const char*>(file.data() + strtab.sh_offset);
    for (std::size_t k = 0; k < dynsym.sh_size / sizeof(typename Elf::Sym); ++k) {
      typename Elf::Sym sym;
      std::memcpy(&sym, file.data() + dynsym.sh_offset + k * sizeof sym, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0) continue;
      const int binding = Elf::bind(sym.st_info);
      if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
      names.insert(strings + sym.st_name);
    }
  }
  return names;
}

std::set<std::string> definedDynamicSymbols(const plim_test::Bytes& file) {
  if (file.size() <= EI_CLASS || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
    ADD_FAILURE() << "not an ELF file";
    return {};
  }
  if (file[EI_CLASS] == ELFCLASS32) return definedDynamicSymbolsOf<Elf32>(file);
  return definedDynamicSymbolsOf<Elf64>(file);
}

const std::set<std::string> kCExports = {"adler32",
                                         "ravo_compress",
                                         "crc32",
                                         "deflate",
                                         "deflateCopy",
                                         "deflateEnd",
                                         "deflateInit2_",
                                         "deflateInit_",
                                         "deflateParams",
                                         "deflateReset",
                                         "deflateSetDictionary",
                                         "gzclose",
                                         "gzdopen",
                                         "gzerror",
                                         "gzflush",
                                         "gzopen",
                                         "gzread",
                                         "gzwrite",
                                         "inflate",
                                         "inflateEnd",
                                         "inflateInit2_",
                                         "inflateInit_",
                                         "inflateReset",
                                         "inflateSetDictionary",
                                         "inflateSync",
                                         "ravo_uncompress",
                                         "plimVersion"};

TEST(Exports, ExactlyTheTwentySevenFunctions) {
  ASSERT_EQ(kCExports.size(), 27u);
  EXPECT_EQ(definedDynamicSymbols(plim_test::readFile(PLIM_LIBRARY_FILE)), kCExports);
}

// A program may link both libraries: the C names must come from libplim
// alone, and the C++ library must show nothing of its engines.
TEST(Exports, TheCxxLibraryOnlyNamespacePlim) {
  const std::set<std::string> names =
      definedDynamicSymbols(plim_test::readFile(PLIM_CXX_LIBRARY_FILE));
  EXPECT_GT(names.size(), 50u);
  for (const std::string& name : names) {
    EXPECT_EQ(kCExports.count(name), 0u) << name;
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    const std::string readable = demangled != nullptr ? demangled : name;
    std::free(demangled);
    // plim::..., or "typeinfo for plim::...", "virtual thunk to plim::..."
    const std::size_t at = readable.find("plim::");
    const bool in_plim =
        at == 0 || (at != std::string::npos && readable[at - 1] == ' ' && readable.find('<') > at);
    EXPECT_TRUE(in_plim) << readable;
    EXPECT_EQ(readable.find("plim::detail"), std::string::npos) << readable;
  }
}

}  // namespace
