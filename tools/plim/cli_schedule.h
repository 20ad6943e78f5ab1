// The command line's operands, turned into jobs and run on the threads the
// command may use, with the outcome of running them one at a time in
// order: messages, --verbose lines, --list rows and standard output come
// out in the order of the operands (and of a tree's names), whichever job
// ends first, and the exit status is the same.
//
// Small files are shared out, one job per thread, each on one thread of
// its own; while workers code the next files, other threads wait for the
// disk, syncing and placing the outputs of earlier ones.  A job that can
// use every thread (a large file to compress), or that shows a progress
// line, or reads standard input, runs alone, after everything before it
// is done.
//
// Jobs at once never step on each other: one that would read or write a
// name (or a file) that another in flight reads or writes waits for it,
// and a directory is read for -r only once no job in flight works in it,
// so that what each job finds is what it would find after the ones before
// it had ended.
#pragma once

#include <string>

#include "cli_jobs.h"
#include "cli_report.h"

namespace plim_cli {

class Scheduler {
 public:
  // several: whether the command line may make more than one job (several
  // operands, or -r); with one job there is no thread to start.
  Scheduler(const Settings& settings, Report& report, bool several);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // One operand: a file, "-" for standard input, or with -r a directory,
  // whose tree is walked without following symbolic links.
  void operand(const std::string& path);

  // Waits for every job, then ends --list with its totals.
  void finish();

  // The most jobs in flight at once: what the signal handlers need room
  // for.
  static std::size_t jobsInFlight(const Settings& settings);

 private:
  struct State;
  State* state_;
};

}  // namespace plim_cli
