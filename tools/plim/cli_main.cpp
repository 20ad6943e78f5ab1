// plim: compress and decompress files in the gzip format, with libplim.
//
//   plim [options] [FILE...]
//
// Each FILE is compressed to FILE.gz (or, with -d, FILE.gz back to FILE)
// and removed once its replacement is safely in place.  Without FILE, or
// with "-", standard input goes to standard output.  Exit status: 0 when
// all went well, 1 after an error, 2 after a warning.
#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cli_jobs.h"
#include "cli_report.h"
#include "plim.h"

int main(int argc, char** argv) {
  plim_cli::Settings settings;
  plim_cli::Report report;
  std::vector<std::string> files;
  bool decompress = false, test = false, list = false, no_progress = false;

  CLI::App app{
      "Compress or decompress FILEs in the gzip format (by default, in place).\n"
      "Without FILE, or with -, read standard input and write standard output.",
      "plim"};
  app.set_version_flag("-V,--version", std::string("plim ") + plimVersion());
  app.add_flag("-d,--decompress,--uncompress", decompress, "Decompress");
  app.add_flag("-c,--stdout,--to-stdout", settings.to_stdout,
               "Write to standard output; keep the input files");
  app.add_flag("-k,--keep", settings.keep, "Keep (do not delete) the input files");
  app.add_flag("-f,--force", settings.force,
               "Overwrite existing files; read or write compressed data at a terminal");
  app.add_flag("-t,--test", test, "Test the integrity of compressed files; write nothing");
  app.add_flag("-l,--list", list, "List compressed size, uncompressed size, ratio and name");
  app.add_flag("-q,--quiet", report.quiet, "Suppress warnings");
  app.add_flag("-v,--verbose", report.verbose, "Tell what was done to each file");
  app.add_flag("--no-progress", no_progress, "Never show the progress line");
  // Levels: the last one given wins, so they take effect as they are parsed.
  for (int level = 1; level <= 9; ++level) {
    app.add_flag_callback(
           "-" + std::to_string(level), [&settings, level] { settings.level = level; },
           level == 1 ? "Compress faster (-1) ... better (-9); default -6" : "")
        ->trigger_on_parse()
        ->group(level == 1 ? "Options" : "");
  }
  app.add_flag_callback(
         "--fast", [&settings] { settings.level = 1; }, "The same as -1")
      ->trigger_on_parse();
  app.add_flag_callback(
         "--best", [&settings] { settings.level = 9; }, "The same as -9")
      ->trigger_on_parse();
  app.add_option("FILE", files, "Files to compress or decompress");

  CLI11_PARSE(app, argc, argv);

  using Mode = plim_cli::Settings::Mode;
  settings.mode = list         ? Mode::list
                  : test       ? Mode::test
                  : decompress ? Mode::decompress
                               : Mode::compress;
  settings.progress = !no_progress;
  if (files.empty()) files.push_back("-");

  plim_cli::ListTotals totals;
  for (const std::string& file : files) {
    switch (settings.mode) {
      case Mode::compress:
        plim_cli::compressPath(file, settings, report);
        break;
      case Mode::decompress:
      case Mode::test:
        plim_cli::decompressPath(file, settings, report);
        break;
      case Mode::list:
        plim_cli::listPath(file, totals, report);
        break;
    }
  }
  if (settings.mode == Mode::list) plim_cli::listTotals(totals);
  return report.exitStatus();
}
