#include "cli_jobs.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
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

// The name a compressed file decompresses to: the path without its suffix,
// or the path itself when it has none.
std::string stripSuffix(const std::string& path) {
  return hasSuffix(path) ? path.substr(0, path.size() - SUFFIX.size()) : path;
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

// The input a job works on; none, already reported, when it cannot be
// opened or is skipped.
std::optional<Input> openJobInput(const std::string& path, Report& report) {
  std::string error;
  std::optional<Input> input = openInput(path, error);
  if (!input) {
    report.error(path, error);
    return std::nullopt;
  }
  if (!acceptable(*input, report)) return std::nullopt;
  return input;
}

// A file for target unless the job writes to standard output, which needs
// none; false, already reported, when the file cannot be created.
bool prepareOutput(bool to_stdout, const std::string& target, bool force,
                   std::optional<SafeOutput>& output, Report& report) {
  if (to_stdout) return true;
  std::string error;
  std::optional<SafeOutput> created = SafeOutput::create(target, force, error);
  if (!created) {
    report.error(target, error);
    return false;
  }
  output.emplace(std::move(*created));
  return true;
}

double reduction(std::uint64_t compressed, std::uint64_t uncompressed) {
  if (uncompressed == 0) return 0.0;
  return 100.0 * (static_cast<double>(uncompressed) - static_cast<double>(compressed)) /
         static_cast<double>(uncompressed);
}

// Decompresses all of reader, handing each piece to sink, which reports
// its own failures and returns false on them.  The number of bytes
// produced; none, already reported, when the data or the sink failed.
template <typename Sink>
std::optional<std::uint64_t> drain(const Input& input, GzipReader& reader, bool show_progress,
                                   Report& report, Sink&& sink) {
  std::vector<unsigned char> buffer(CHUNK);
  // Progress is measured on the compressed side, which only a seekable
  // input can tell.
  const bool seekable = S_ISREG(input.status.st_mode);
  Progress progress(show_progress && seekable, input.name,
                    static_cast<std::uint64_t>(input.status.st_size));
  std::uint64_t produced = 0;
  bool ok = true;
  for (;;) {
    // A failure's message comes from errno when the library blames the
    // system, so an old value must not linger.
    errno = 0;
    const int n = gzread(reader.file(), buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    if (n < 0) {
      report.error(input.name, reader.failure());
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!sink(buffer.data(), static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
    produced += static_cast<std::uint64_t>(n);
    if (show_progress && seekable) {
      const off_t at = lseek(input.fd, 0, SEEK_CUR);
      if (at > 0) progress.update(static_cast<std::uint64_t>(at));
    }
  }
  progress.finish();
  const int closed = reader.close();
  if (ok && closed != STATUS_OK) {
    report.error(input.name, closed == STATUS_FILE_ERROR ? "read error" : "invalid data");
    ok = false;
  }
  if (!ok) return std::nullopt;
  return produced;
}

// The sink of jobs that only check the data.
bool discard(const unsigned char*, std::size_t) {
  return true;
}

// The end of a job that succeeded: the output file (none for standard
// output) goes into place, --verbose says what was done, and the input is
// removed unless it is kept.  percent is the size reduction, for the note.
void finishJob(const std::string& path, const Input& input, SafeOutput* output,
               const std::string& target, std::string_view verb, double percent,
               const Settings& settings, Report& report) {
  if (!output) return report.note(fmt::format("{}: {} to stdout", input.name, verb));
  std::string error;
  if (!output->commit(&input.status, error)) return report.error(target, error);
  report.note(fmt::format("{}:\t{:5.1f}% -- {} {}", input.name, percent,
                          settings.keep ? "created" : "replaced with", target));
  if (!settings.keep && unlink(path.c_str()) != 0) {
    report.warning(path, std::string("not removed: ") + std::strerror(errno));
  }
}

}  // namespace

void compressPath(const std::string& path, const Settings& settings, Report& report) {
  std::optional<Input> input = openJobInput(path, report);
  if (!input) return;
  const bool to_stdout = settings.to_stdout || input->is_stdin;
  if (!to_stdout && hasSuffix(path)) {
    return report.warning(path, "already has " + SUFFIX + " suffix -- unchanged");
  }
  if (to_stdout && isatty(STDOUT_FILENO) && !settings.force) {
    return report.error("stdout", "compressed data not written to a terminal (use -f to force)");
  }

  const std::string target = to_stdout ? "stdout" : path + SUFFIX;
  std::optional<SafeOutput> output;
  if (!prepareOutput(to_stdout, target, settings.force, output, report)) return;
  // The handle closes its descriptor; the output keeps its own for the
  // commit, and standard output stays open for further files.
  const int gz_fd = dup(output ? output->fd() : STDOUT_FILENO);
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
    const ssize_t n = readSome(input->fd, buffer.data(), buffer.size());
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

  // Measured before the commit closes the file.
  std::uint64_t compressed = 0;
  if (output) {
    struct stat written;
    if (fstat(output->fd(), &written) == 0)
      compressed = static_cast<std::uint64_t>(written.st_size);
  }
  finishJob(path, *input, output ? &*output : nullptr, target, "compressed",
            reduction(compressed, done), settings, report);
}

void decompressPath(const std::string& path, const Settings& settings, Report& report) {
  const bool testing = settings.mode == Settings::Mode::test;
  std::optional<Input> input = openJobInput(path, report);
  if (!input) return;
  const bool to_stdout = !testing && (settings.to_stdout || input->is_stdin);
  if (!testing && !to_stdout && !hasSuffix(path)) {
    return report.warning(path, "unknown suffix -- ignored");
  }
  if (isatty(input->fd) && !settings.force) {
    return report.error(input->name, "compressed data not read from a terminal (use -f to force)");
  }

  GzipReader reader;
  std::string error;
  if (!reader.open(*input, error)) return report.error(input->name, error);

  const bool show_progress = settings.progress && !report.quiet;
  if (testing) {
    if (!drain(*input, reader, show_progress, report, discard)) return;
    return report.note(fmt::format("{}:\t OK", input->name));
  }

  const std::string target = to_stdout ? "stdout" : stripSuffix(path);
  std::optional<SafeOutput> output;
  if (!prepareOutput(to_stdout, target, settings.force, output, report)) return;
  const int out_fd = output ? output->fd() : STDOUT_FILENO;
  const std::optional<std::uint64_t> produced =
      drain(*input, reader, show_progress, report, [&](const unsigned char* data, std::size_t n) {
        if (writeFully(out_fd, data, n)) return true;
        report.error(target, std::strerror(errno));
        return false;
      });
  if (!produced) return;
  finishJob(path, *input, output ? &*output : nullptr, target, "decompressed",
            reduction(static_cast<std::uint64_t>(input->status.st_size), *produced), settings,
            report);
}

void listPath(const std::string& path, ListTotals& totals, Report& report) {
  std::optional<Input> input = openJobInput(path, report);
  if (!input) return;
  GzipReader reader;
  std::string error;
  if (!reader.open(*input, error)) return report.error(input->name, error);
  // The exact size comes from decompressing: a trailer holds only the
  // last member's size, modulo 4 GiB.
  const std::optional<std::uint64_t> uncompressed = drain(*input, reader, false, report, discard);
  if (!uncompressed) return;

  const auto compressed = static_cast<std::uint64_t>(input->status.st_size);
  if (totals.files == 0) {
    fmt::print("{:>19} {:>19} {:>6} {}\n", "compressed", "uncompressed", "ratio",
               "uncompressed_name");
  }
  const std::string name = input->is_stdin ? "stdout" : stripSuffix(path);
  fmt::print("{:>19} {:>19} {:>5.1f}% {}\n", compressed, *uncompressed,
             reduction(compressed, *uncompressed), name);
  ++totals.files;
  totals.compressed += compressed;
  totals.uncompressed += *uncompressed;
}

void listTotals(const ListTotals& totals) {
  if (totals.files < 2) return;
  fmt::print("{:>19} {:>19} {:>5.1f}% {}\n", totals.compressed, totals.uncompressed,
             reduction(totals.compressed, totals.uncompressed), "(totals)");
}

}  // namespace plim_cli
