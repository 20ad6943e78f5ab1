// File names: the suffix a compressed file gets, the suffixes a compressed
// file is known by, and the name each one decompresses to.
#pragma once

#include <optional>
#include <string>

namespace plim_cli {

class Suffixes {
 public:
  // own: the suffix compressed files get (-S), also recognised first.
  explicit Suffixes(std::string own = ".gz") : own_(std::move(own)) {}

  const std::string& own() const { return own_; }

  // The compressed-file suffix path ends with, if any.
  std::optional<std::string> suffixOf(const std::string& path) const;
  // The name path decompresses to; none when it has no known suffix.
  std::optional<std::string> decompressedName(const std::string& path) const;
  // The existing compressed file that path names without its suffix (for
  // "plim -d foo" finding foo.gz); none when there is none.
  std::optional<std::string> findCompressed(const std::string& path) const;

 private:
  std::string own_;
};

// The last component of a path.
std::string baseName(const std::string& path);

// For restoring a stored name: the name in the directory of input, when
// the stored one is usable as a file name there.  Only its last component
// counts, so that a header can never send the output elsewhere.
std::optional<std::string> restoredName(const std::string& input, const std::string& stored);

}  // namespace plim_cli
