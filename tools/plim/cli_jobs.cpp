#include "cli_jobs.h"

#include <dirent.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <vector>

#include "cli_gzip.h"
#include "cli_input.h"
#include "cli_io.h"
#include "cli_output.h"
#include "cli_progress.h"

namespace plim_cli {

namespace {

// Bytes per read of an input that is compressed.
constexpr std::size_t CHUNK = 256 * 1024;

using Mode = Settings::Mode;

std::string errnoText(int saved) {
  return saved != 0 ? std::strerror(saved) : "write failed";
}

// A job that replaces its input: the output goes beside it and the input
// is removed.
bool inPlace(const Settings& settings) {
  return !settings.to_stdout &&
         (settings.mode == Mode::compress || settings.mode == Mode::decompress);
}

InputRules rulesFor(const Settings& settings) {
  const bool replaces = inPlace(settings);
  return {.follow_links = !replaces || settings.force,
          .several_links = !replaces || settings.keep || settings.force};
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

// Output to a descriptor, counted; a failed write is reported against the
// name the user knows it by.
Sink writeTo(int fd, const std::string& name, std::uint64_t& written, Report& report) {
  return [fd, &name, &written, &report](const unsigned char* data, std::size_t n) {
    errno = 0;
    if (!writeFully(fd, data, n)) {
      report.error(name, errnoText(errno));
      return false;
    }
    written += n;
    return true;
  };
}

double reduction(std::uint64_t compressed, std::uint64_t uncompressed) {
  if (uncompressed == 0) return 0.0;
  return 100.0 * (static_cast<double>(uncompressed) - static_cast<double>(compressed)) /
         static_cast<double>(uncompressed);
}

// The same file, not merely the same name: a stored name, or a link, may
// lead the output back onto the input.
bool sameFile(const std::string& path, const struct stat& file) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

// The end of a job that succeeded: the output file (none for standard
// output) goes into place with the attributes given, --verbose says what
// was done, and the input is removed unless it is kept.  percent is the
// size reduction, for the note.
void finishJob(const std::string& path, const Input& input, SafeOutput* output,
               const struct stat& attributes, const std::string& target, std::string_view verb,
               double percent, bool remove_input, const Settings& settings, Report& report) {
  if (!output) return report.note(fmt::format("{}: {} to stdout", input.name, verb));
  std::string error;
  if (!output->commit(&attributes, error)) return report.error(target, error);
  const bool removing = remove_input && !settings.keep;
  report.note(fmt::format("{}:\t{:5.1f}% -- {} {}", input.name, percent,
                          removing ? "replaced with" : "created", target));
  if (removing && unlink(path.c_str()) != 0) {
    report.warning(path, std::string("not removed: ") + std::strerror(errno));
  }
}

// The time a header holds for a file: its modification time, where that
// fits the field's unsigned 32 bits; 0 (none) otherwise.
std::uint32_t headerTime(const struct stat& status) {
  const std::time_t seconds = status.st_mtim.tv_sec;
  if (seconds <= 0 || static_cast<std::uint64_t>(seconds) > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(seconds);
}

void compressFile(const std::string& path, bool walked, const Settings& settings, Report& report) {
  std::optional<Input> input = openInput(path, rulesFor(settings), report);
  if (!input) return;
  const bool to_stdout = settings.to_stdout || input->is_stdin;
  if (!to_stdout) {
    if (const auto suffix = settings.suffixes.suffixOf(path)) {
      // A tree being walked holds such files by the nature of it.
      if (!walked) report.warning(path, "already has " + *suffix + " suffix -- unchanged");
      return;
    }
  }
  if (to_stdout && isatty(STDOUT_FILENO) && !settings.force) {
    return report.error("stdout", "compressed data not written to a terminal (use -f to force)");
  }

  MemberHeader header;
  header.extra_flags = extraFlagsForLevel(settings.level);
  header.os = OS_THIS_SYSTEM;
  if (settings.names.value_or(true)) {
    if (!input->is_stdin) header.name = baseName(path);
    if (S_ISREG(input->status.st_mode)) header.mtime = headerTime(input->status);
  }

  const std::string target = to_stdout ? "stdout" : path + settings.suffixes.own();
  std::optional<SafeOutput> output;
  if (!prepareOutput(to_stdout, target, settings.force, output, report)) return;
  MemberWriter writer;
  if (!writer.begin(settings.level, header, settings.threads))
    return report.error(input->name, "out of memory");
  std::uint64_t written = 0;
  const Sink sink = writeTo(output ? output->fd() : STDOUT_FILENO, target, written, report);

  std::vector<unsigned char> buffer(CHUNK);
  Progress progress(settings.progress && !report.quiet, input->name,
                    static_cast<std::uint64_t>(input->status.st_size));
  std::uint64_t done = 0;
  std::string error;
  for (;;) {
    const ssize_t n = readSome(input->fd, buffer.data(), buffer.size());
    if (n < 0) return report.error(input->name, std::strerror(errno));
    if (n == 0) break;
    if (!writer.write(buffer.data(), static_cast<std::size_t>(n), sink, error)) {
      if (!error.empty()) report.error(input->name, error);
      return;  // the output removes its hidden file
    }
    done += static_cast<std::uint64_t>(n);
    progress.update(done);
  }
  progress.finish();
  if (!writer.finish(sink, error)) {
    if (!error.empty()) report.error(input->name, error);
    return;
  }
  finishJob(path, *input, output ? &*output : nullptr, input->status, target, "compressed",
            reduction(written, done), true, settings, report);
}

// The sink of jobs that only check the data.
bool discard(const unsigned char*, std::size_t) {
  return true;
}

// Decompresses all of reader into sink, with progress measured on the
// compressed side (known only for a regular file).  False, already
// reported, on a fault; a warning for trailing data.
bool drain(const Input& input, MemberReader& reader, bool show_progress, const Sink& sink,
           Report& report) {
  Progress progress(show_progress && S_ISREG(input.status.st_mode), input.name,
                    static_cast<std::uint64_t>(input.status.st_size));
  std::string error;
  const bool ok = reader.run(
      [&](const unsigned char* data, std::size_t n) {
        if (!sink(data, n)) return false;
        progress.update(reader.consumed());
        return true;
      },
      error);
  progress.finish();
  if (!ok) {
    if (!error.empty()) report.error(input.name, error);
    return false;
  }
  if (reader.trailing() == Trailing::data) report.warning(input.name, "trailing data ignored");
  return true;
}

void decompressFile(const std::string& path, bool walked, const Settings& settings,
                    Report& report) {
  const bool testing = settings.mode == Mode::test;
  std::optional<Input> input = openInput(path, rulesFor(settings), report);
  if (!input) return;
  const bool to_stdout = !testing && (settings.to_stdout || input->is_stdin);
  std::string target = "stdout";
  if (!testing && !to_stdout) {
    const auto name = settings.suffixes.decompressedName(path);
    if (!name) {
      if (!walked) report.warning(path, "unknown suffix -- ignored");
      return;
    }
    target = *name;
  }
  if (isatty(input->fd) && !settings.force) {
    return report.error(input->name, "compressed data not read from a terminal (use -f to force)");
  }

  MemberReader reader(input->fd);
  std::string error;
  if (!reader.start(error)) return report.error(input->name, error);
  const bool show_progress = settings.progress && !report.quiet;
  if (testing) {
    if (!drain(*input, reader, show_progress, discard, report)) return;
    return report.note(fmt::format("{}:\t OK", input->name));
  }

  const bool restore = settings.names.value_or(false);
  const MemberHeader& header = reader.header();
  if (restore && !to_stdout && header.name) {
    if (const auto stored = restoredName(path, *header.name)) target = *stored;
  }
  if (!to_stdout && sameFile(target, input->status)) {
    return report.error(target, "is the input itself; not overwritten");
  }
  std::optional<SafeOutput> output;
  if (!prepareOutput(to_stdout, target, settings.force, output, report)) return;
  std::uint64_t written = 0;
  const Sink sink = writeTo(output ? output->fd() : STDOUT_FILENO, target, written, report);
  if (!drain(*input, reader, show_progress, sink, report)) return;

  struct stat attributes = input->status;
  if (restore && header.mtime != 0) attributes.st_mtim = {static_cast<time_t>(header.mtime), 0};
  // Trailing data is in no output: the input keeps it.
  finishJob(path, *input, output ? &*output : nullptr, attributes, target, "decompressed",
            reduction(reader.consumed(), written), reader.trailing() != Trailing::data, settings,
            report);
}

// Listing lines go straight to standard output, so that a failure shows
// at once, against stdout, and once only.
void printLine(const std::string& line, Report& report) {
  static bool failed = false;
  errno = 0;
  if (failed ||
      writeFully(STDOUT_FILENO, reinterpret_cast<const unsigned char*>(line.data()), line.size())) {
    return;
  }
  failed = true;
  report.error("stdout", errnoText(errno));
}

// gzip's listing prefix for --verbose: method, CRC, date and time.
constexpr std::string_view LIST_VERBOSE_HEADING = "method  crc     date  time  ";

void listFile(const std::string& path, const Settings& settings, ListTotals& totals,
              Report& report) {
  std::optional<Input> input = openInput(path, rulesFor(settings), report);
  if (!input) return;
  MemberReader reader(input->fd);
  std::string error;
  if (!reader.start(error)) return report.error(input->name, error);
  // The exact size comes from decompressing: a trailer holds only the
  // last member's size, modulo 4 GiB.
  if (!drain(*input, reader, false, discard, report)) return;

  const auto compressed = S_ISREG(input->status.st_mode)
                              ? static_cast<std::uint64_t>(input->status.st_size)
                              : reader.consumed();
  if (totals.files == 0) {
    printLine(fmt::format("{}{:>19} {:>19} {:>6} {}\n", report.verbose ? LIST_VERBOSE_HEADING : "",
                          "compressed", "uncompressed", "ratio", "uncompressed_name"),
              report);
  }
  const MemberHeader& header = reader.header();
  std::string name =
      input->is_stdin ? "stdout" : settings.suffixes.decompressedName(path).value_or(path);
  if (settings.names.value_or(false) && header.name) name = *header.name;
  std::string line;
  if (report.verbose) {
    // The stored time, or the file's own when none is stored, as gzip does.
    const std::time_t when =
        header.mtime != 0 ? static_cast<std::time_t>(header.mtime) : input->status.st_mtim.tv_sec;
    char date[32] = "";
    struct tm local {};
    if (localtime_r(&when, &local) != nullptr)
      std::strftime(date, sizeof date, "%b %e %H:%M", &local);
    line = fmt::format("{:<5} {:08x} {:>12} ", "defla", reader.crc(), date);
  }
  line += fmt::format("{:>19} {:>19} {:>5.1f}% {}\n", compressed, reader.produced(),
                      reduction(compressed, reader.produced()), name);
  printLine(line, report);
  ++totals.files;
  totals.compressed += compressed;
  totals.uncompressed += reader.produced();
}

void processFile(const std::string& path, bool walked, const Settings& settings, Report& report,
                 ListTotals& totals) {
  // In a tree only the files named as compressed ones are compressed data.
  if (walked && settings.mode != Mode::compress && !settings.suffixes.suffixOf(path)) return;
  switch (settings.mode) {
    case Mode::compress:
      return compressFile(path, walked, settings, report);
    case Mode::decompress:
    case Mode::test:
      return decompressFile(path, walked, settings, report);
    case Mode::list:
      return listFile(path, settings, totals, report);
  }
}

// Every file below dir, in name order; directories are entered only when
// they are directories themselves, never through a symbolic link.
void walk(const std::string& dir, const Settings& settings, Report& report, ListTotals& totals) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return report.error(dir, std::strerror(errno));
  std::vector<std::string> names;
  // Read whole before any job adds its output to the directory.
  while (const dirent* entry = readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      report.error(path, std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
      walk(path, settings, report, totals);
    } else {
      processFile(path, true, settings, report, totals);
    }
  }
}

}  // namespace

void processOperand(const std::string& path, const Settings& settings, Report& report,
                    ListTotals& totals) {
  if (path == "-") return processFile(path, false, settings, report, totals);
  std::string found = path;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    const int saved = errno;
    std::optional<std::string> compressed;
    if (saved == ENOENT && settings.mode != Mode::compress) {
      compressed = settings.suffixes.findCompressed(path);
    }
    if (!compressed || lstat(compressed->c_str(), &st) != 0) {
      return report.error(path, std::strerror(saved));
    }
    found = *compressed;
  }
  if (S_ISDIR(st.st_mode)) {
    if (settings.recursive) return walk(found, settings, report, totals);
    return report.warning(found, "is a directory -- ignored");
  }
  processFile(found, false, settings, report, totals);
}

void listTotals(const ListTotals& totals, Report& report) {
  if (totals.files < 2) return;
  printLine(fmt::format("{}{:>19} {:>19} {:>5.1f}% {}\n",
                        report.verbose ? std::string(LIST_VERBOSE_HEADING.size(), ' ') : "",
                        totals.compressed, totals.uncompressed,
                        reduction(totals.compressed, totals.uncompressed), "(totals)"),
            report);
}

}  // namespace plim_cli
