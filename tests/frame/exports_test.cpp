// The shared library's dynamic symbol table holds exactly the 27 exported
// functions, and the C++ library's only names of namespace plim, none of
// the 27 among them.  Read straight from the ELF files (32- or 64-bit), or
// on Windows from the DLLs' export tables, whose ordinals must be those
// of cmake/plim.def; so the test needs no tool.
#include <cxxabi.h>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <elf.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

#if defined(_WIN32)

// The named exports of a PE file (a DLL) with their ordinals.  The file
// is little-endian whatever the host.
std::map<std::string, unsigned> exportOrdinals(const plim_test::Bytes& file) {
  std::map<std::string, unsigned> exports;
  auto u16 = [&](std::size_t at) -> unsigned {
    return at + 2 <= file.size() ? file[at] | file[at + 1] << 8 : 0;
  };
  auto u32 = [&](std::size_t at) -> std::size_t {
    return u16(at) | std::size_t{u16(at + 2)} << 16;
  };
  const std::size_t pe = u32(0x3C);
  if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z' || u32(pe) != 0x4550) {
    ADD_FAILURE() << "not a PE file";
    return exports;
  }
  const std::size_t sections = u16(pe + 6), optional = pe + 24;
  const std::size_t directories = optional + (u16(optional) == 0x20B ? 112 : 96);
  const std::size_t table = optional + u16(pe + 20);
  // A virtual address as a file offset, through the section holding it.
  auto offset = [&](std::size_t rva) -> std::size_t {
    for (std::size_t i = 0; i < sections; ++i) {
      const std::size_t at = table + 40 * i, start = u32(at + 12);
      const std::size_t size = std::max(u32(at + 8), u32(at + 16));
      if (rva >= start && rva < start + size) return rva - start + u32(at + 20);
    }
    return file.size();
  };
  const std::size_t directory = offset(u32(directories));
  const unsigned base = static_cast<unsigned>(u32(directory + 16));
  const std::size_t names = offset(u32(directory + 32)), ordinals = offset(u32(directory + 36));
  EXPECT_EQ(u32(directory + 20), u32(directory + 24)) << "exports without a name";
  for (std::size_t i = 0; i < u32(directory + 24); ++i) {
    std::string name;
    for (std::size_t at = offset(u32(names + 4 * i)); at < file.size() && file[at] != 0; ++at) {
      name += static_cast<char>(file[at]);
    }
    exports[name] = base + u16(ordinals + 2 * i);
  }
  return exports;
}

std::set<std::string> definedDynamicSymbols(const plim_test::Bytes& file) {
  std::set<std::string> names;
  for (const auto& [name, ordinal] : exportOrdinals(file)) names.insert(name);
  return names;
}

#else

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

#endif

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

#if defined(_WIN32)

// Programs may import by ordinal: the DLL's must be those of cmake/plim.def,
// whose names are the 27.
TEST(Exports, OrdinalsAreThoseOfTheDefinitionFile) {
  std::ifstream def(PLIM_DEF_FILE);
  ASSERT_TRUE(def) << PLIM_DEF_FILE;
  std::map<std::string, unsigned> expected;
  for (std::string line; std::getline(def, line);) {
    std::istringstream words(line);
    std::string name, ordinal;
    if (words >> name >> ordinal && ordinal.size() > 1 && ordinal[0] == '@') {
      expected[name] = static_cast<unsigned>(std::stoul(ordinal.substr(1)));
    }
  }
  std::set<std::string> names;
  for (const auto& [name, ordinal] : expected) names.insert(name);
  EXPECT_EQ(names, kCExports);
  EXPECT_EQ(exportOrdinals(plim_test::readFile(PLIM_LIBRARY_FILE)), expected);
}

#endif

// A program may link both libraries: the C names must come from libplim
// alone, and the C++ library must show nothing of its engines.
TEST(Exports, TheCxxLibraryOnlyNamespacePlim) {
  const std::set<std::string> names =
      definedDynamicSymbols(plim_test::readFile(PLIM_CXX_LIBRARY_FILE));
  EXPECT_GT(names.size(), 50u);
  for (const std::string& name : names) {
    EXPECT_EQ(kCExports.count(name), 0u) << name;
#if defined(_WIN32)
    // A mingw-w64 DLL without export annotations exports every external
    // name, the C++ runtime's instantiations among them; only the C names
    // are kept out (src/cxx/CMakeLists.txt).
    continue;
#endif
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
