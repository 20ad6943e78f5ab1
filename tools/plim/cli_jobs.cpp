#include "cli_jobs.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "cli_input.h"
#include "cli_io.h"
#include "cli_output.h"
#include "cli_progress.h"
#include "plim.h"

namespace plim_cli {

namespace {

// Bytes per read and write: large enough that system calls cost nothing
// next to compression, small enough to keep the progress display lively.
constexpr std::size_t CHUNK = 256 * 1024;

const std::string SUFFIX = ".gz";

bool hasSuffix(const std::string& path) {
  return path.size() > SUFFIX.size() &&
         path.compare(path.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0 &&
         path[path.size() - SUFFIX.size() - 1] != '/';
}

std::string errnoText(int saved) {
  return saved != 0 ? std::strerror(saved) : "write failed";
}

// Directories, devices and the like are skipped, as gzip does.
bool acceptable(const Input& input, Report& report) {
  if (input.is_stdin) return true;
  if (S_ISDIR(input.status.st_mode)) {
    report.warning(input.name, "is a directory -- ignored");
    return false;
  }
  if (!S_ISREG(input.status.st_mode)) {
    report.warning(input.name, "is not a regular file -- ignored");
    return false;
  }
  return true;
}

double reduction(std::uint64_t compressed, std::uint64_t uncompressed) {
  if (uncompressed == 0) return 0.0;
  return 100.0 * (static_cast<double>(uncompressed) - static_cast<double>(compressed)) /
         static_cast<double>(uncompressed);
}

}  // namespace

void compressPath(const std::string& path, const Settings& settings, Report& report) {
  std::string error;
  std::optional<Input> input = openInput(path, error);
  if (!input) return report.error(path, error);
  if (!acceptable(*input, report)) return;
  const bool to_stdout = settings.to_stdout || input->is_stdin;
  if (!to_stdout && hasSuffix(path)) {
    return report.warning(path, "already has " + SUFFIX + " suffix -- unchanged");
  }
  if (to_stdout && isatty(STDOUT_FILENO) && !settings.force) {
    return report.error("stdout", "compressed data not written to a terminal (use -f to force)");
  }

  const std::string target = to_stdout ? "stdout" : path + SUFFIX;
  std::optional<SafeOutput> output;
  int out_fd = STDOUT_FILENO;
  if (!to_stdout) {
    std::optional<SafeOutput> created = SafeOutput::create(target, settings.force, error);
    if (!created) return report.error(target, error);
    output.emplace(std::move(*created));
    out_fd = output->fd();
  }
  // The handle closes its descriptor; the output keeps its own for the
  // commit, and standard output stays open for further files.
  const int gz_fd = dup(out_fd);
  const std::string mode = fmt::format("wb{}", settings.level);
  CompressedFile* gz = gz_fd >= 0 ? gzdopen(gz_fd, mode.c_str()) : nullptr;
  if (gz == nullptr) {
    if (gz_fd >= 0) close(gz_fd);
    return report.error(target, "cannot start the compressor (out of memory?)");
  }

  std::vector<unsigned char> buffer(CHUNK);
  Progress progress(settings.progress && !report.quiet, input->name,
                    static_cast<std::uint64_t>(input->status.st_size));
  std::uint64_t done = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = read(input->fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      report.error(input->name, std::strerror(errno));
      ok = false;
      break;
    }
    if (n == 0) break;
    errno = 0;
    if (gzwrite(gz, buffer.data(), static_cast<std::uint32_t>(n)) != n) {
      report.error(target, errnoText(errno));
      ok = false;
      break;
    }
    done += static_cast<std::uint64_t>(n);
    progress.update(done);
  }
  progress.finish();
  errno = 0;
  const int closed = gzclose(gz);
  if (ok && closed != STATUS_OK) {
    report.error(target, errnoText(errno));
    ok = false;
  }
  if (!ok) return;  // the output removes its temporary file

  std::uint64_t compressed = 0;
  if (output) {
    struct stat written;
    if (fstat(output->fd(), &written) == 0)
      compressed = static_cast<std::uint64_t>(written.st_size);
    if (!output->commit(&input->status, error)) return report.error(target, error);
  }
  if (to_stdout) {
    report.note(fmt::format("{}: compressed to stdout", input->name));
  } else {
    report.note(fmt::format("{}:\t{:5.1f}% -- {} {}", input->name, reduction(compressed, done),
                            settings.keep ? "created" : "replaced with", target));
  }
  if (!to_stdout && !settings.keep && unlink(path.c_str()) != 0) {
    report.warning(path, std::string("not removed: ") + std::strerror(errno));
  }
}

void decompressPath(const std::string& path, const Settings& settings, Report& report) {
  const bool testing = settings.mode == Settings::Mode::test;
  std::string error;
  std::optional<Input> input = openInput(path, error);
  if (!input) return report.error(path, error);
  if (!acceptable(*input, report)) return;
  const bool to_stdout = !testing && (settings.to_stdout || input->is_stdin);
  if (!testing && !to_stdout && !hasSuffix(path)) {
    return report.warning(path, "unknown suffix -- ignored");
  }
  if (isatty(input->fd) && !settings.force) {
    return report.error(input->name, "compressed data not read from a terminal (use -f to force)");
  }

  GzipReader reader;
  if (!reader.open(*input, error)) return report.error(input->name, error);

  const std::string target =
      to_stdout ? "stdout" : path.substr(0, path.size() - (testing ? 0 : SUFFIX.size()));
  std::optional<SafeOutput> output;
  int out_fd = testing ? -1 : STDOUT_FILENO;
  if (!testing && !to_stdout) {
    std::optional<SafeOutput> created = SafeOutput::create(target, settings.force, error);
    if (!created) return report.error(target, error);
    output.emplace(std::move(*created));
    out_fd = output->fd();
  }

  std::vector<unsigned char> buffer(CHUNK);
  const bool seekable = S_ISREG(input->status.st_mode);
  Progress progress(settings.progress && !report.quiet && seekable, input->name,
                    static_cast<std::uint64_t>(input->status.st_size));
  std::uint64_t produced = 0;
  bool ok = true;
  for (;;) {
    errno = 0;
    const int n = gzread(reader.file(), buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    if (n < 0) {
      report.error(input->name, reader.failure());
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out_fd >= 0 && !writeFully(out_fd, buffer.data(), static_cast<std::size_t>(n))) {
      report.error(target, std::strerror(errno));
      ok = false;
      break;
    }
    produced += static_cast<std::uint64_t>(n);
    if (seekable) {
      const off_t at = lseek(input->fd, 0, SEEK_CUR);
      if (at > 0) progress.update(static_cast<std::uint64_t>(at));
    }
  }
  progress.finish();
  const int closed = reader.close();
  if (ok && closed != STATUS_OK) {
    report.error(input->name, closed == STATUS_FILE_ERROR ? "read error" : "invalid data");
    ok = false;
  }
  if (!ok) return;

  if (testing) return report.note(fmt::format("{}:\t OK", input->name));
  if (output && !output->commit(&input->status, error)) return report.error(target, error);
  if (to_stdout) {
    report.note(fmt::format("{}: decompressed to stdout", input->name));
  } else {
    report.note(fmt::format("{}:\t{:5.1f}% -- {} {}", input->name,
                            reduction(static_cast<std::uint64_t>(input->status.st_size), produced),
                            settings.keep ? "created" : "replaced with", target));
  }
  if (!to_stdout && !settings.keep && unlink(path.c_str()) != 0) {
    report.warning(path, std::string("not removed: ") + std::strerror(errno));
  }
}

void listPath(const std::string& path, ListTotals& totals, Report& report) {
  std::string error;
  std::optional<Input> input = openInput(path, error);
  if (!input) return report.error(path, error);
  if (!acceptable(*input, report)) return;
  GzipReader reader;
  if (!reader.open(*input, error)) return report.error(input->name, error);
  // The exact size comes from decompressing: a trailer holds only the
  // last member's size, modulo 4 GiB.
  std::vector<unsigned char> buffer(CHUNK);
  std::uint64_t uncompressed = 0;
  for (;;) {
    const int n = gzread(reader.file(), buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    if (n < 0) return report.error(input->name, reader.failure());
    if (n == 0) break;
    uncompressed += static_cast<std::uint64_t>(n);
  }
  if (reader.close() != STATUS_OK) return report.error(input->name, "invalid data");

  const auto compressed = static_cast<std::uint64_t>(input->status.st_size);
  if (totals.files == 0) {
    fmt::print("{:>19} {:>19} {:>6} {}\n", "compressed", "uncompressed", "ratio",
               "uncompressed_name");
  }
  const std::string name = input->is_stdin   ? "stdout"
                           : hasSuffix(path) ? path.substr(0, path.size() - 3)
                                             : path;
  fmt::print("{:>19} {:>19} {:>5.1f}% {}\n", compressed, uncompressed,
             reduction(compressed, uncompressed), name);
  ++totals.files;
  totals.compressed += compressed;
  totals.uncompressed += uncompressed;
}

void listTotals(const ListTotals& totals) {
  if (totals.files < 2) return;
  fmt::print("{:>19} {:>19} {:>5.1f}% {}\n", totals.compressed, totals.uncompressed,
             reduction(totals.compressed, totals.uncompressed), "(totals)");
}

}  // namespace plim_cli
