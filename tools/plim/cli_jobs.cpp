#include "cli_jobs.h"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "cli_io.h"
#include "cli_progress.h"
#include "plim_index.hpp"

namespace plim_cli {

namespace {

// Bytes per read of an input that is compressed in pieces.
constexpr std::size_t CHUNK = 256 * 1024;

using Mode = Settings::Mode;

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

// The job's output, counted: its file, or standard output in the jobs'
// order.  A failed write is reported against the name the user knows it
// by.
Sink outputSink(Job& job, const std::optional<SafeOutput>& output, std::uint64_t& written) {
  if (!output) {
    return [&job, &written](const unsigned char* data, std::size_t n) {
      errno = 0;
      if (!job.to_stdout(data, n)) {
        job.report.error("stdout", errnoText(errno));
        return false;
      }
      written += n;
      return true;
    };
  }
  return [fd = output->fd(), &target = output->target(), &job, &written](const unsigned char* data,
                                                                         std::size_t n) {
    errno = 0;
    if (!writeFully(fd, data, n)) {
      job.report.error(target, errnoText(errno));
      return false;
    }
    written += n;
    return true;
  };
}

// The same file, not merely the same name: a stored name, or a link, may
// lead the output back onto the input.
bool sameFile(const std::string& path, const struct stat& file) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

// The end of the first step of a job that succeeded: an output file (none
// for standard output) waits to be put in place with the attributes given.
void readyToPlace(Job& job, Input&& input, std::optional<SafeOutput>& output,
                  const struct stat& attributes, std::uint64_t bytes_read, std::string_view verb,
                  double percent, bool remove_input) {
  if (!output) return job.report.note(fmt::format("{}: {} to stdout", input.name, verb));
  job.placing.emplace(Placing{.output = std::move(*output),
                              .input = std::move(input),
                              .attributes = attributes,
                              .bytes_read = bytes_read,
                              .verb = std::string(verb),
                              .percent = percent,
                              .remove_input = remove_input});
}

// The time a header holds for a file: its modification time, where that
// fits the field's unsigned 32 bits; 0 (none) otherwise.
std::uint32_t headerTime(const struct stat& status) {
  const std::time_t seconds = status.st_mtim.tv_sec;
  if (seconds <= 0 || static_cast<std::uint64_t>(seconds) > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(seconds);
}

// Reads a small regular file whole into buffer, up to one byte past what
// MemberWriter::writeWhole() takes.  The count, or -1 on a read error.
ssize_t readWhole(int fd, std::vector<unsigned char>& buffer) {
  const std::size_t want = MemberWriter::WHOLE_MAX + 1;
  if (buffer.size() < want) buffer.resize(std::max(want, CHUNK));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = readSome(fd, buffer.data() + got, want - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

void compressFile(Job& job, const Settings& settings, Workbench& bench) {
  const std::string& path = job.path;
  Report& report = job.report;
  std::optional<Input> input = openInput(path, rulesFor(settings), report);
  if (!input) return;
  const bool to_stdout = settings.to_stdout || input->is_stdin;
  if (!to_stdout) {
    if (const auto suffix = settings.suffixes.suffixOf(path)) {
      // A tree being walked holds such files by the nature of it.
      if (!job.walked) report.warning(path, "already has " + *suffix + " suffix -- unchanged");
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
  MemberWriter& writer = bench.writer;
  writer.begin(settings.level, header, job.threads);
  std::uint64_t written = 0;
  const Sink sink = outputSink(job, output, written);
  std::vector<unsigned char>& buffer = bench.buffer;
  if (buffer.size() < CHUNK) buffer.resize(CHUNK);

  std::uint64_t done = 0;
  std::string error;
  // A small file is read whole and compressed in one call; one that turns
  // out larger than it said goes on in pieces from what was read.
  std::size_t first = 0;
  bool whole = false;
  if (S_ISREG(input->status.st_mode) &&
      static_cast<std::uint64_t>(input->status.st_size) <= MemberWriter::WHOLE_MAX) {
    const ssize_t n = readWhole(input->fd, buffer);
    if (n < 0) return report.error(input->name, std::strerror(errno));
    first = static_cast<std::size_t>(n);
    whole = first <= MemberWriter::WHOLE_MAX;
  }
  if (whole) {
    if (!writer.writeWhole(buffer.data(), first, sink, error)) {
      if (!error.empty()) report.error(input->name, error);
      return;
    }
    done = first;
  } else {
    Progress progress(settings.progress && !report.quiet, input->name,
                      static_cast<std::uint64_t>(input->status.st_size));
    for (;;) {
      ssize_t n = static_cast<ssize_t>(first);
      first = 0;
      if (n == 0) n = readSome(input->fd, buffer.data(), CHUNK);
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
  }
  const struct stat attributes = input->status;
  readyToPlace(job, std::move(*input), output, attributes, done, "compressed",
               reduction(written, done), true);
}

// The sink of jobs that only check the data.
bool discard(const unsigned char*, std::size_t) {
  return true;
}

// The index beside a regular file that is decoded on threads, when it is
// there and this file's (one that is not says why with --verbose).
std::optional<plim::gzip_index> besideIndex(const Input& input, unsigned threads, Report& report) {
  if (threads < 2 || input.is_stdin || !S_ISREG(input.status.st_mode)) return std::nullopt;
  const std::string name = input.name + INDEX_SUFFIX;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return std::nullopt;
  try {
    plim::gzip_index index = plim::gzip_index::load(name);
    index.check(std::filesystem::path(input.name));
    return index;
  } catch (const std::exception& e) {
    report.note(fmt::format("{}: not used: {}", name, e.what()));
    return std::nullopt;
  }
}

// Decompresses all of reader into sink on `threads` threads, with progress
// measured on the compressed side (known only for a regular file).  False,
// already reported, on a fault; a warning for trailing data.
bool drain(const Input& input, MemberReader& reader, bool show_progress, const Sink& sink,
           Report& report, unsigned threads) {
  const std::optional<plim::gzip_index> index = besideIndex(input, threads, report);
  Progress progress(show_progress && S_ISREG(input.status.st_mode), input.name,
                    static_cast<std::uint64_t>(input.status.st_size));
  std::string error;
  const bool ok = reader.run(
      [&](const unsigned char* data, std::size_t n) {
        if (!sink(data, n)) return false;
        progress.update(reader.consumed());
        return true;
      },
      error, threads, index ? &*index : nullptr);
  progress.finish();
  if (!ok) {
    if (!error.empty()) report.error(input.name, error);
    return false;
  }
  if (reader.trailing() == Trailing::data) report.warning(input.name, "trailing data ignored");
  return true;
}

void decompressFile(Job& job, const Settings& settings, Workbench& bench) {
  const std::string& path = job.path;
  Report& report = job.report;
  const bool testing = settings.mode == Mode::test;
  std::optional<Input> input = openInput(path, rulesFor(settings), report);
  if (!input) return;
  const bool to_stdout = !testing && (settings.to_stdout || input->is_stdin);
  std::string target = "stdout";
  if (!testing && !to_stdout) {
    const auto name = settings.suffixes.decompressedName(path);
    if (!name) {
      if (!job.walked) report.warning(path, "unknown suffix -- ignored");
      return;
    }
    target = *name;
  }
  if (isatty(input->fd) && !settings.force) {
    return report.error(input->name, "compressed data not read from a terminal (use -f to force)");
  }

  MemberReader& reader = bench.reader;
  std::string error;
  std::uint64_t written = 0;
  if (!reader.start(input->fd, error)) {
    // With -c and -f, data that is not compressed goes through as it is.
    if (!(reader.notGzip() && to_stdout && settings.force)) {
      return report.error(input->name, error);
    }
    const std::optional<SafeOutput> none;
    error.clear();
    if (!reader.copy(outputSink(job, none, written), error)) {
      if (!error.empty()) report.error(input->name, error);
      return;
    }
    return report.note(fmt::format("{}: copied to stdout", input->name));
  }
  const bool show_progress = settings.progress && !report.quiet;
  if (testing) {
    if (!drain(*input, reader, show_progress, discard, report, job.threads)) return;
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
  if (!drain(*input, reader, show_progress, outputSink(job, output, written), report,
             job.threads)) {
    return;
  }

  struct stat attributes = input->status;
  if (restore && header.mtime != 0) attributes.st_mtim = {static_cast<time_t>(header.mtime), 0};
  // Trailing data is in no output: the input keeps it.
  readyToPlace(job, std::move(*input), output, attributes, reader.readTotal(), "decompressed",
               reduction(reader.consumed(), written), reader.trailing() != Trailing::data);
}

// --index: the file decoded (on the job's threads), its index written
// beside it; the file stays.
void indexFile(Job& job, const Settings& settings) {
  Report& report = job.report;
  std::optional<Input> input = openInput(job.path, rulesFor(settings), report);
  if (!input) return;
  if (input->is_stdin || !S_ISREG(input->status.st_mode)) {
    return report.error(input->name, "an index is made for a regular file only");
  }
  const std::string target = input->name + INDEX_SUFFIX;
  std::vector<std::byte> bytes;
  try {
    const plim::gzip_index index =
        plim::gzip_index::build(std::filesystem::path(input->name), {.threads = job.threads});
    bytes = index.serialize();
  } catch (const plim::error& e) {
    return report.error(input->name,
                        e.code() == plim::errc::memory_error ? "out of memory" : e.what());
  } catch (const std::bad_alloc&) {
    return report.error(input->name, "out of memory");
  }
  std::optional<SafeOutput> output;
  if (!prepareOutput(false, target, settings.force, output, report)) return;
  errno = 0;
  if (!writeFully(output->fd(), reinterpret_cast<const unsigned char*>(bytes.data()),
                  bytes.size())) {
    return report.error(target, errnoText(errno));
  }
  const struct stat attributes = input->status;
  const auto size = static_cast<std::uint64_t>(input->status.st_size);
  readyToPlace(job, std::move(*input), output, attributes, size, "indexed",
               reduction(bytes.size(), size), false);
}

// --offset and --length: the range of the file's uncompressed bytes to
// standard output, through its index when one beside it is its own, else
// decoded from the start.
void rangeFile(Job& job, const Settings& settings) {
  Report& report = job.report;
  std::optional<Input> input = openInput(job.path, rulesFor(settings), report);
  if (!input) return;
  if (input->is_stdin || !S_ISREG(input->status.st_mode)) {
    return report.error(input->name, "a range is read from a regular file only");
  }
  const std::optional<plim::gzip_index> index = besideIndex(*input, 2, report);
  constexpr std::size_t PIECE = 256 * 1024;
  std::vector<std::byte> buffer(PIECE);
  std::uint64_t left = settings.length.value_or(UINT64_MAX);
  const std::optional<SafeOutput> none;
  std::uint64_t written = 0;
  const Sink sink = outputSink(job, none, written);
  try {
    if (index) {
      plim::gzip_reader reader(std::filesystem::path(input->name), *index);
      if (settings.offset > reader.size()) {
        return report.error(input->name, "offset past the end of the data");
      }
      for (std::uint64_t at = settings.offset; left != 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, PIECE));
        const std::size_t got = reader.read_at(at, std::span(buffer).first(want));
        if (got == 0) break;
        if (!sink(reinterpret_cast<const unsigned char*>(buffer.data()), got)) return;
        at += got;
        left -= got;
      }
    } else {
      plim::decompress_istream in(std::filesystem::path(input->name),
                                  {.format = plim::format::gzip});
      in.exceptions(std::ios::badbit);
      in.seekg(static_cast<std::streamoff>(settings.offset));
      if (in.fail()) return report.error(input->name, "offset past the end of the data");
      while (left != 0) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, PIECE));
        in.read(reinterpret_cast<char*>(buffer.data()), want);
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        if (!sink(reinterpret_cast<const unsigned char*>(buffer.data()), got)) return;
        left -= got;
      }
    }
  } catch (const std::exception& e) {
    return report.error(input->name, e.what());
  }
}

void listFile(Job& job, const Settings& settings, Workbench& bench) {
  const std::string& path = job.path;
  Report& report = job.report;
  std::optional<Input> input = openInput(path, rulesFor(settings), report);
  if (!input) return;
  MemberReader& reader = bench.reader;
  std::string error;
  if (!reader.start(input->fd, error)) return report.error(input->name, error);
  // The exact size comes from decompressing: a trailer holds only the
  // last member's size, modulo 4 GiB.
  if (!drain(*input, reader, false, discard, report, job.threads)) return;

  ListRow row;
  row.compressed = S_ISREG(input->status.st_mode)
                       ? static_cast<std::uint64_t>(input->status.st_size)
                       : reader.consumed();
  row.uncompressed = reader.produced();
  row.crc = reader.crc();
  const MemberHeader& header = reader.header();
  row.name = input->is_stdin ? "stdout" : settings.suffixes.decompressedName(path).value_or(path);
  if (settings.names.value_or(false) && header.name) row.name = *header.name;
  if (report.verbose) {
    // The stored time, or the file's own when none is stored, as gzip does.
    const std::time_t when =
        header.mtime != 0 ? static_cast<std::time_t>(header.mtime) : input->status.st_mtim.tv_sec;
    char date[32] = "";
    struct tm local {};
    if (localtime_r(&when, &local) != nullptr)
      std::strftime(date, sizeof date, "%b %e %H:%M", &local);
    row.date = date;
  }
  job.row = std::move(row);
}

}  // namespace

bool inPlace(const Settings& settings) {
  return !settings.to_stdout &&
         (settings.mode == Mode::compress || settings.mode == Mode::decompress);
}

std::string errnoText(int saved) {
  return saved != 0 ? std::strerror(saved) : "write failed";
}

double reduction(std::uint64_t compressed, std::uint64_t uncompressed) {
  if (uncompressed == 0) return 0.0;
  return 100.0 * (static_cast<double>(uncompressed) - static_cast<double>(compressed)) /
         static_cast<double>(uncompressed);
}

void runJob(Job& job, const Settings& settings, Workbench& bench) {
  switch (settings.mode) {
    case Mode::compress:
      return compressFile(job, settings, bench);
    case Mode::decompress:
    case Mode::test:
      return decompressFile(job, settings, bench);
    case Mode::list:
      return listFile(job, settings, bench);
    case Mode::index:
      return indexFile(job, settings);
    case Mode::range:
      return rangeFile(job, settings);
  }
}

void settleOutput(Job& job, const Settings& settings) {
  if (!job.placing) return;
  Placing& p = *job.placing;
  std::string error;
  if (!p.output.settle(&p.attributes, settings.durable, error) || !p.output.place(error)) {
    job.report.error(p.output.target(), error);
    job.placing.reset();
  }
}

void syncDirectories(const std::vector<Job*>& jobs, const Settings& settings) {
  if (!settings.durable) return;
  // A directory's name: its target up to the last slash.
  auto directoryOf = [](const Job* job) {
    const std::string& target = job->placing->output.target();
    return target.substr(0, target.rfind('/') + 1);
  };
  std::string error;
  std::vector<std::string> synced;
  for (Job* job : jobs) {
    if (!job->placing) continue;
    const std::string dir = directoryOf(job);
    if (std::find(synced.begin(), synced.end(), dir) != synced.end()) continue;
    synced.push_back(dir);
    if (syncDirectoryOf(job->placing->output.target(), error)) continue;
    // Their names may not be on disk: those jobs failed, and keep their inputs.
    for (Job* other : jobs) {
      if (other->placing && directoryOf(other) == dir) {
        other->report.error(other->placing->output.target(), error);
        other->placing.reset();
      }
    }
  }
}

void finishPlacing(Job& job, const Settings& settings) {
  if (!job.placing) return;
  Placing& p = *job.placing;
  Report& report = job.report;
  bool removing = p.remove_input && !settings.keep;
  std::optional<std::string> changed;
  if (removing) {
    changed = changedSinceRead(p.input, p.bytes_read);
    removing = !changed;
  }
  report.note(fmt::format("{}:\t{:5.1f}% -- {} {}", p.input.name, p.percent,
                          removing ? "replaced with" : "created", p.output.target()));
  if (changed) report.warning(p.input.name, *changed);
  if (removing && unlink(p.input.name.c_str()) != 0) {
    report.warning(p.input.name, std::string("not removed: ") + std::strerror(errno));
  }
  job.placing.reset();
}

void placeJob(Job& job, const Settings& settings) {
  settleOutput(job, settings);
  syncDirectories({&job}, settings);
  finishPlacing(job, settings);
}

}  // namespace plim_cli
