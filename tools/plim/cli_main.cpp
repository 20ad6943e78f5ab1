// plim: compress and decompress files in the gzip format, with libplim.
//
//   plim [options] [FILE...]
//
// Each FILE is compressed to FILE.gz (or, with -d, FILE.gz back to FILE)
// and removed once its replacement is safely in place.  Without FILE, or
// with "-", standard input goes to standard output.  Exit status: 0 when
// all went well, 1 after an error (a usage error included), 2 after a
// warning.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <sched.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli_jobs.h"
#include "cli_report.h"
#include "cli_schedule.h"
#include "cli_signals.h"
#include "plim.h"

namespace {

// What --help says after the options; the manual page says the same at
// more length.
constexpr const char* HELP_FOOTER = R"(
Compressing a file stores its name and modification time in the header
(neither with -n; from standard input no name), the level's extra flags
and this system's code (3, Unix).  The output gets the input's mode,
owner, group and times, with set-ID and sticky bits only where the owner
and group could be given too; decompressing with -N takes the name and
time from the header.  The output is written unnamed (or under a short
hidden name), flushed to disk (unless --no-sync), and only then put in
place; an existing file is never replaced without -f, and after any
failure, or when INT, TERM or HUP ends the command, the input stays and no
partial output remains.  An input that changed while it was read is kept.
Files are worked on several at a time, with messages in the order of the
operands.

Only regular files are read: directories (without -r), devices, FIFOs and
sockets are skipped with a warning.  A symbolic link is not compressed or
decompressed in place without -f, nor a file with other hard links without
-f, -k or -c; with -f the link's target is read and the link removed.
Data after the last gzip member is never output: zero bytes are ignored,
anything else with the warning "trailing data ignored", and the input is
then kept.  With -dcf, data that is not gzip is copied as it is.

Exit status: 0 all went well, 1 an error (also a usage error), 2 a warning.)";

// The cores the process may run on (its affinity mask), at least 1.
unsigned processCores() {
  // The set has a fixed size, 1024 processors with glibc, and the call fails when the kernel's
  // mask is larger; the count then comes from the fallback below.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // The standard lets this return 0 when the count is unknown, so the result is raised to 1: the
  // thread count in the settings must never be 0.
  const unsigned n = std::thread::hardware_concurrency();
  return n != 0 ? n : 1;
}

// A closed standard descriptor would be taken by the next file opened, and
// what was meant for it would land in that file.  Each closed one is held
// by /dev/null opened the wrong way round, so that using it still fails,
// with "Bad file descriptor", as it would have.
void holdClosedStandardDescriptors() {
  // Going upwards matters: open returns the lowest free number, so with the lower descriptors
  // already filled it normally returns fd itself and the file simply stays open there. The dup2 is
  // for the other case: if holding 0 failed, the open for 1 may return 0, which is copied to 1 and
  // then closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Only EBADF means that the descriptor is closed; after any other answer it is left as it is.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

// Works in three stages: the options are parsed into settings, report and a few locals; the locals
// are checked against each other and folded into settings; then the scheduler gets the operands
// one by one. The exit status comes from the report, except for help, version and usage errors,
// which return before any job starts.
int main(int argc, char** argv) {
  // Comes first, as any file opened earlier could already have taken a closed standard
  // descriptor's number.
  holdClosedStandardDescriptors();
  plim_cli::Settings settings;
  plim_cli::Report report;
  std::vector<std::string> files;
  std::string suffix = ".gz";
  // 0 stands for the default, whether -T was left out or given as 0; it is resolved after parsing.
  unsigned threads = 0;
  bool decompress = false, test = false, list = false, no_progress = false, synchronous = false;
  bool no_sync = false, index = false;
  // Optional, so that an explicit 0 differs from no option: "--offset 0" selects range mode, while
  // its absence leaves the mode to the other flags.
  std::optional<std::uint64_t> offset, length;

  // The options below keep references to the locals above, so those must live until parse has run.
  CLI::App app{
      "Compress or decompress FILEs in the gzip format (by default, in place).\n"
      "Without FILE, or with -, read standard input and write standard output.",
      "plim"};
  app.footer(HELP_FOOTER);
  app.set_version_flag("-V,--version", std::string("plim ") + plimVersion());
  app.add_flag("-d,--decompress,--uncompress", decompress, "Decompress");
  app.add_flag("-c,--stdout,--to-stdout", settings.to_stdout,
               "Write to standard output; keep the input files");
  app.add_flag("-k,--keep", settings.keep, "Keep (do not delete) the input files");
  app.add_flag("-f,--force", settings.force,
               "Overwrite existing files; follow symbolic links and replace files with other "
               "hard links; read or write compressed data at a terminal");
  app.add_flag("-t,--test", test, "Test the integrity of compressed files; write nothing");
  app.add_flag("-l,--list", list,
               "List compressed size, uncompressed size, ratio and name (with -v also the "
               "method, CRC and date)");
  // -n and -N: the last one given wins.
  app.add_flag_callback(
         "-n,--no-name", [&settings] { settings.names = false; },
         "Compressing, store no name and time (reproducible output); decompressing, do not "
         "restore them (the default)")
      ->trigger_on_parse();
  // Without trigger_on_parse CLI11 would run the callbacks after the whole line is read, in the
  // order the options were added, and -N would beat -n wherever it stood. With it, "-N -n" ends
  // with names false.
  app.add_flag_callback(
         "-N,--name", [&settings] { settings.names = true; },
         "Compressing, store the name and time (the default); decompressing, restore them")
      ->trigger_on_parse();
  app.add_flag("--index", index,
               "Write the index of each gzip FILE beside it, as FILE.idx: seek points that let "
               "-d on threads and --offset start anywhere (the gzip file stays)");
  app.add_option("--offset", offset,
                 "Write the uncompressed bytes of each gzip FILE from offset N on to standard "
                 "output, through FILE.idx when it is there and FILE's, else decoding from "
                 "the start")
      ->type_name("N");
  app.add_option("--length", length, "With --offset (0 without it): only N bytes")->type_name("N");
  app.add_flag("-r,--recursive", settings.recursive,
               "Work on every file below directories (symbolic links are not followed)");
  app.add_option("-S,--suffix", suffix,
                 "Use suffix SUF instead of .gz (.gz, -gz, .z, -z, _z, .tgz and .taz are "
                 "always recognised)")
      ->type_name("SUF");
  app.add_flag("--synchronous", synchronous,
               "Accepted for compatibility: output is always on disk before it is renamed "
               "into place");
  app.add_flag("--no-sync", no_sync,
               "Do not wait for outputs to reach the disk before removing their inputs: "
               "faster for many small files, but a system crash soon after may lose both");
  app.add_flag("-q,--quiet", report.quiet, "Suppress warnings");
  app.add_flag("-v,--verbose", report.verbose, "Tell what was done to each file");
  app.add_flag("--no-progress", no_progress, "Never show the progress line");
  // Levels: the last one given wins, so they take effect as they are parsed.
  for (int level = 0; level <= 9; ++level) {
    // The level is captured by value because the loop variable is gone when the callback runs. An
    // empty group hides an option from the help, so the entry for -0 describes all ten.
    app.add_flag_callback(
           "-" + std::to_string(level), [&settings, level] { settings.level = level; },
           level == 0 ? "... -9: the level; -0 stores, -1 is the fastest, -9 compresses best; "
                        "default -6"
                      : "")
        ->trigger_on_parse()
        ->group(level == 0 ? "Options" : "");
  }
  app.add_flag_callback(
         "--fast", [&settings] { settings.level = 1; }, "The same as -1")
      ->trigger_on_parse();
  app.add_flag_callback(
         "--best", [&settings] { settings.level = 9; }, "The same as -9")
      ->trigger_on_parse();
  app.add_option("-T,--threads", threads,
                 "Work on N threads (default: every core the command may use): a large file "
                 "is compressed (levels 4-9) or decoded on all of them, small files several "
                 "at a time; the output is the same for every N")
      ->type_name("N")
      ->check(CLI::Range(0u, 256u));
  app.add_option("FILE", files, "Files to compress or decompress");

  try {
    app.parse(argc, argv);
    // An empty suffix would leave the compressed name equal to the input's, and findCompressed
    // would return the path it was given. One with a slash could put the output in another
    // directory.
    if (suffix.empty() || suffix.find('/') != std::string::npos) {
      throw CLI::ValidationError("-S", "invalid suffix '" + suffix + "'");
    }
    // Either option is enough: "--length 10" alone means the first ten bytes.
    const bool range = offset || length;
    // Thrown inside the try block, so that these conflicts are reported like any other usage
    // error, by the last handler.
    if ((index || range) && (decompress || test || list)) {
      throw CLI::ValidationError(index ? "--index" : "--offset",
                                 "works on its own: not with -d, -t or -l");
    }
    if (index && range) throw CLI::ValidationError("--index", "not with --offset or --length");
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests are also ParseErrors in CLI11, so their handlers must stand before
    // the general one; exit prints the text and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    plim_cli::writeToStandardError(
        fmt::format("plim: {}\nTry 'plim --help' for more information.\n", e.what()));
    // Not the value of app.exit, which would be CLI11's own error code and not the documented 1.
    return 1;
  }

  using Mode = plim_cli::Settings::Mode;
  // The first match wins: "-d -t" tests and "-t -l" lists, in whatever order they were given.
  // Index and range can't meet the others here, as the checks above refused those combinations.
  settings.mode = list               ? Mode::list
                  : test             ? Mode::test
                  : decompress       ? Mode::decompress
                  : index            ? Mode::index
                  : offset || length ? Mode::range
                                     : Mode::compress;
  settings.offset = offset.value_or(0);
  // Stays optional: absent means up to the end, while 0 asks for no bytes.
  settings.length = length;
  // This setting and durable are on by default, so their options are the negatives and are
  // inverted here.
  settings.progress = !no_progress;
  settings.durable = !no_sync;
  settings.threads = threads != 0 ? threads : processCores();
  settings.suffixes = plim_cli::Suffixes(suffix);
  if (files.empty()) files.push_back("-");

  // Needs the resolved thread count, as the number of jobs in flight is worked out from the
  // settings, and must precede the first operand, so that the cleanup is installed before a job
  // can create a temporary file.
  plim_cli::installSignalCleanup(plim_cli::Scheduler::jobsInFlight(settings) + 2);
  {
    // The inner block destroys the scheduler before the exit status is read; settings and report
    // are declared outside it and outlive it.
    plim_cli::Scheduler scheduler(settings, report, files.size() > 1 || settings.recursive);
    for (const std::string& file : files) scheduler.operand(file);
    scheduler.finish();
  }
  return report.exitStatus();
}
