// The main of every test program.  Before any test runs it makes sure that
// the exported names resolve to plim and that no other loaded object (a
// system compression library pulled in by a dependency, or preloaded)
// defines them: otherwise a test could pass while exercising someone else's
// code.  (On Windows every import names its DLL, so no other library can
// stand in for plim's names there, and there is nothing to check.)
#if !defined(_WIN32)
#include <dlfcn.h>
#include <link.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plim.h"

namespace {

#if defined(_WIN32)

bool checkIsolation() {
  return true;
}

#else

const char* const kGuardedNames[] = {"adler32", "crc32",  "deflate",       "inflate",
                                     "gzopen",  "gzread", "deflateInit2_", "inflateInit2_"};

int collectObject(dl_phdr_info* info, size_t, void* data) {
  static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name ? info->dlpi_name
                                                                             : "");
  return 0;
}

// The file that defines the code at address, or "" when unknown.
std::string definingObject(void* address) {
  Dl_info where{};
  if (address == nullptr || dladdr(address, &where) == 0 || where.dli_fname == nullptr) return "";
  return where.dli_fname;
}

bool checkIsolation() {
  // The object that provides plimVersion is ours: the shared library, or
  // the test program itself when it links the static library.
  const std::string ours = definingObject(reinterpret_cast<void*>(&plimVersion));
  std::vector<std::string> objects;
  dl_iterate_phdr(collectObject, &objects);
  bool ok = true;
  for (const auto& object : objects) {
    void* handle = dlopen(object.empty() ? nullptr : object.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    for (const char* name : kGuardedNames) {
      const std::string definer = definingObject(dlsym(handle, name));
      if (!definer.empty() && definer != ours) {
        std::fprintf(stderr, "isolation: %s is defined by %s, not by %s\n", name, definer.c_str(),
                     ours.c_str());
        ok = false;
      }
    }
    dlclose(handle);
  }
  return ok;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!checkIsolation()) {
    std::fprintf(stderr, "another library exports plim's names; refusing to run the tests\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
