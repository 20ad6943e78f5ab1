#include "cli_names.h"

#include <sys/stat.h>

#include <array>
#include <string_view>

namespace plim_cli {

namespace {

struct Known {
  std::string_view suffix;
  std::string_view replacement;  // what the suffix becomes on decompression
};

// The suffixes gzip files are known by; a compressed tar file keeps .tar.
constexpr std::array<Known, 7> KNOWN = {{
    {".gz", ""},
    {"-gz", ""},
    {".z", ""},
    {"-z", ""},
    {"_z", ""},
    {".tgz", ".tar"},
    {".taz", ".tar"},
}};

// A suffix counts only after a name: "dir/.gz" is a name of its own.
bool endsWith(const std::string& path, std::string_view suffix) {
  if (suffix.empty() || path.size() <= suffix.size()) return false;
  const std::size_t at = path.size() - suffix.size();
  return path.compare(at, suffix.size(), suffix) == 0 && path[at - 1] != '/';
}

}  // namespace

std::optional<std::string> Suffixes::suffixOf(const std::string& path) const {
  if (endsWith(path, own_)) return own_;
  for (const Known& k : KNOWN) {
    if (endsWith(path, k.suffix)) return std::string(k.suffix);
  }
  return std::nullopt;
}

std::optional<std::string> Suffixes::decompressedName(const std::string& path) const {
  if (endsWith(path, own_)) return path.substr(0, path.size() - own_.size());
  for (const Known& k : KNOWN) {
    if (endsWith(path, k.suffix)) {
      return path.substr(0, path.size() - k.suffix.size()) + std::string(k.replacement);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Suffixes::findCompressed(const std::string& path) const {
  auto exists = [](const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
  };
  if (exists(path + own_)) return path + own_;
  // Only the suffixes that give back the very name asked for.
  for (const Known& k : KNOWN) {
    if (k.replacement.empty() && exists(path + std::string(k.suffix))) {
      return path + std::string(k.suffix);
    }
  }
  return std::nullopt;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> restoredName(const std::string& input, const std::string& stored) {
  const std::string name = baseName(stored);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t slash = input.rfind('/');
  return slash == std::string::npos ? name : input.substr(0, slash + 1) + name;
}

}  // namespace plim_cli
