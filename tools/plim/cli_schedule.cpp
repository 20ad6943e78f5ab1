#include "cli_schedule.h"

#include <dirent.h>
#include <fmt/core.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli_io.h"
#include "cli_progress.h"

namespace plim_cli {

namespace {

using Mode = Settings::Mode;

// A file at least this large, to compress on several threads, gets them
// all, alone: below it the parallel engine would not start its workers.
constexpr std::uint64_t THREADED_MIN = 512 * 1024;
// The same for compressed files to decompress, test or list: the parallel
// decoder shares out chunks of a MiB, and starts only past one.
constexpr std::uint64_t DECODE_THREADED_MIN = 4u << 20;

// Standard output a job holds while earlier jobs still write theirs; past
// it, the job waits for its turn.  Bounds the memory of -c over many files.
constexpr std::size_t HELD_OUTPUT_MAX = 256 * 1024;

// Threads that wait for the disk, each for one output of a batch: a disk
// takes many such requests at once about as fast as one.
constexpr unsigned CREW = 32;

// Files this small (to compress, or compressed) cost more in creating,
// placing and removing files than in coding them, and those steps contend
// in the file system: no more than LIGHT_AT_ONCE of them run at once, which
// is faster than running more.
constexpr std::uint64_t LIGHT_COMPRESS = 16 * 1024;
constexpr std::uint64_t LIGHT_DECOMPRESS = 64 * 1024;
constexpr unsigned LIGHT_AT_ONCE = 4;

// How long outputs gather into a batch at most, and how many make it full.
constexpr auto BATCH_GATHERING = std::chrono::milliseconds(2);
constexpr std::size_t BATCH_FULL = 32;

// gzip's listing prefix for --verbose: method, CRC, date and time.
constexpr std::string_view LIST_VERBOSE_HEADING = "method  crc     date  time  ";

// A job and what the scheduler keeps of it until it is retired, in order.
struct Entry {
  std::uint64_t sequence = 0;
  Job job;
  enum class Stage { working, placing, done } stage = Stage::working;
  bool alone = false;
  bool light = false;  // its file-system steps cost more than its coding
  // The names and files it reads or writes, and the directory it works in:
  // what no other job in flight may touch.
  std::vector<std::string> names;
  std::string directory;
  std::string held_output;  // standard output waiting for the job's turn
};

std::string normalName(const std::string& path) {
  std::string name = std::filesystem::path(path).lexically_normal().string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

std::string directoryName(const std::string& path) {
  const std::string name = normalName(path);
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

bool tellsProgress(const Settings& settings, const Report& report) {
  return settings.progress && !report.quiet && isatty(STDERR_FILENO) != 0;
}

// Threads that run one step over every item of a batch at once.
class Crew {
 public:
  explicit Crew(unsigned size) {
    for (unsigned i = 0; i < size; ++i) threads_.emplace_back([this] { main(); });
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    start_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // step(i) for every i in [0, n), on the crew and the calling thread;
  // returns once all are done and no crew thread holds step any more.
  void run(std::size_t n, const std::function<void(std::size_t)>& step) {
    std::unique_lock<std::mutex> lock(mutex_);
    step_ = &step;
    count_ = n;
    next_ = 0;
    finished_ = 0;
    ++batch_;
    start_.notify_all();
    lock.unlock();
    work(step, n);
    lock.lock();
    done_.wait(lock, [&] { return finished_ == count_ && busy_ == 0; });
    step_ = nullptr;
  }

 private:
  // Takes items until none are left; the lock is not held.
  void work(const std::function<void(std::size_t)>& step, std::size_t n) {
    std::size_t did = 0;
    for (std::size_t i; (i = next_.fetch_add(1)) < n; ++did) step(i);
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ += did;
  }

  void main() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      start_.wait(lock, [&] { return stopping_ || (batch_ != seen && step_ != nullptr); });
      if (stopping_) return;
      seen = batch_;
      const std::function<void(std::size_t)>& step = *step_;
      const std::size_t n = count_;
      ++busy_;
      lock.unlock();
      work(step, n);
      lock.lock();
      --busy_;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(std::size_t)>* step_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t finished_ = 0;
  unsigned busy_ = 0;
  std::uint64_t batch_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

struct Scheduler::State {
  State(const Settings& s, Report& r, bool several_jobs)
      : settings(s),
        report(r),
        several(several_jobs),
        progress(tellsProgress(s, r)),
        window(jobsInFlight(s)) {}

  const Settings& settings;
  Report& report;
  const bool several;
  const bool progress;  // progress lines may be shown
  const std::size_t window;

  std::mutex mutex;
  std::condition_variable work_ready, placing_ready, job_done, turn_moved;
  std::deque<std::unique_ptr<Entry>> in_flight;  // in order, oldest first
  std::deque<Entry*> to_work, to_place;
  unsigned working = 0;        // jobs the workers have taken and not yet ended
  unsigned light_working = 0;  // of which light ones
  std::unordered_map<std::string, int> busy_names, busy_directories;
  std::uint64_t next_sequence = 0;
  std::uint64_t turn = 0;  // the oldest job not retired: its output goes out now
  bool stopping = false;
  std::vector<std::thread> threads;
  Workbench bench;  // for the jobs run alone, on this thread

  // --list
  int listed = 0;
  std::uint64_t compressed_total = 0, uncompressed_total = 0;
  bool stdout_failed = false;

  bool finished = false;

  // The main thread's steps.
  std::unique_ptr<Entry> entry();
  void submit(std::unique_ptr<Entry> e);
  void notice(bool error, const std::string& name, const std::string& text);
  void file(const std::string& path, bool walked, const struct stat* st);
  void walk(const std::string& dir);
  void runAlone(std::unique_ptr<Entry> e);
  template <class Ready>
  void waitUntil(std::unique_lock<std::mutex>& lock, Ready ready);
  void retireDone(std::unique_lock<std::mutex>& lock);
  void emit(Entry& e);
  void printLine(const std::string& line);
  void startThreads();
  void stopThreads();

  // The other threads'.
  bool writeOut(Entry& e, const unsigned char* data, std::size_t n);
  void workerMain();
  void placerMain();
};

std::size_t Scheduler::jobsInFlight(const Settings& settings) {
  // Replacing files: enough that outputs wait to be placed in numbers, so
  // that one flush of their directory serves many.  Otherwise enough to
  // keep the workers busy.
  std::size_t jobs = 4 * std::size_t{settings.threads} + 4;
  jobs =
      inPlace(settings) ? std::clamp<std::size_t>(jobs, 256, 512) : std::min<std::size_t>(jobs, 64);
  // Each holds two descriptors until it is placed.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    jobs = std::min(jobs, descriptors > 128 ? (descriptors - 64) / 2 : 32);
  }
  return jobs;
}

// ---------------------------------------------------------------------------
// Standard output, in the jobs' order

bool Scheduler::State::writeOut(Entry& e, const unsigned char* data, std::size_t n) {
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (turn != e.sequence) {
      if (e.held_output.size() + n <= HELD_OUTPUT_MAX) {
        e.held_output.append(reinterpret_cast<const char*>(data), n);
        return true;
      }
      turn_moved.wait(lock, [&] { return turn == e.sequence; });
    }
  }
  // Its turn: what it held first, then the rest as it comes.
  if (!e.held_output.empty()) {
    const std::string held = std::move(e.held_output);
    e.held_output.clear();
    if (!writeFully(STDOUT_FILENO, reinterpret_cast<const unsigned char*>(held.data()),
                    held.size())) {
      return false;
    }
  }
  return writeFully(STDOUT_FILENO, data, n);
}

// Listing lines go straight to standard output, so that a failure shows
// at once, against stdout, and once only.
void Scheduler::State::printLine(const std::string& line) {
  errno = 0;
  if (stdout_failed ||
      writeFully(STDOUT_FILENO, reinterpret_cast<const unsigned char*>(line.data()), line.size())) {
    return;
  }
  stdout_failed = true;
  report.error("stdout", errnoText(errno));
}

// What a finished job leaves for the user: its standard output, its
// --list row and its messages.
void Scheduler::State::emit(Entry& e) {
  Job& job = e.job;
  if (!e.held_output.empty()) {
    errno = 0;
    if (!writeFully(STDOUT_FILENO, reinterpret_cast<const unsigned char*>(e.held_output.data()),
                    e.held_output.size())) {
      job.report.error("stdout", errnoText(errno));
    }
    e.held_output.clear();
  }
  report.absorb(job.report);
  if (!job.row) return;
  const ListRow& row = *job.row;
  if (listed == 0) {
    printLine(fmt::format("{}{:>19} {:>19} {:>6} {}\n", report.verbose ? LIST_VERBOSE_HEADING : "",
                          "compressed", "uncompressed", "ratio", "uncompressed_name"));
  }
  std::string line;
  if (report.verbose) line = fmt::format("{:<5} {:08x} {:>12} ", "defla", row.crc, row.date);
  line += fmt::format("{:>19} {:>19} {:>5.1f}% {}\n", row.compressed, row.uncompressed,
                      reduction(row.compressed, row.uncompressed), row.name);
  printLine(line);
  ++listed;
  compressed_total += row.compressed;
  uncompressed_total += row.uncompressed;
}

// ---------------------------------------------------------------------------
// The main thread: jobs in, retired in order

// Retires the oldest jobs while they are done.  Their output is written
// without the lock; only then is it the next job's turn.
void Scheduler::State::retireDone(std::unique_lock<std::mutex>& lock) {
  while (!in_flight.empty() && in_flight.front()->stage == Entry::Stage::done) {
    std::unique_ptr<Entry> e = std::move(in_flight.front());
    in_flight.pop_front();
    lock.unlock();
    emit(*e);
    lock.lock();
    for (const std::string& name : e->names) {
      if (--busy_names[name] == 0) busy_names.erase(name);
    }
    if (!e->directory.empty() && --busy_directories[e->directory] == 0) {
      busy_directories.erase(e->directory);
    }
    turn = e->sequence + 1;
    turn_moved.notify_all();
  }
}

template <class Ready>
void Scheduler::State::waitUntil(std::unique_lock<std::mutex>& lock, Ready ready) {
  for (;;) {
    retireDone(lock);
    if (ready()) return;
    job_done.wait(lock);
  }
}

void Scheduler::State::startThreads() {
  if (!threads.empty()) return;
  // The workers code; the others wait for the disk.
  for (unsigned i = 0; i < settings.threads; ++i) threads.emplace_back([this] { workerMain(); });
  threads.emplace_back([this] { placerMain(); });
}

void Scheduler::State::stopThreads() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  work_ready.notify_all();
  placing_ready.notify_all();
  for (std::thread& t : threads) t.join();
  threads.clear();
}

void Scheduler::State::runAlone(std::unique_ptr<Entry> e) {
  {
    std::unique_lock<std::mutex> lock(mutex);
    waitUntil(lock, [this] { return in_flight.empty(); });
  }
  runJob(e->job, settings, bench);
  placeJob(e->job, settings);
  emit(*e);
  std::lock_guard<std::mutex> lock(mutex);
  turn = e->sequence + 1;
}

void Scheduler::State::submit(std::unique_ptr<Entry> e) {
  e->sequence = next_sequence++;
  e->job.to_stdout = [this, entry = e.get()](const unsigned char* data, std::size_t n) {
    return writeOut(*entry, data, n);
  };
  if (e->alone || !several) return runAlone(std::move(e));
  startThreads();
  std::unique_lock<std::mutex> lock(mutex);
  waitUntil(lock, [&] {
    return in_flight.size() < window &&
           std::none_of(e->names.begin(), e->names.end(),
                        [&](const std::string& name) { return busy_names.count(name) != 0; });
  });
  for (const std::string& name : e->names) ++busy_names[name];
  if (!e->directory.empty()) ++busy_directories[e->directory];
  to_work.push_back(e.get());
  in_flight.push_back(std::move(e));
  work_ready.notify_one();
}

std::unique_ptr<Entry> Scheduler::State::entry() {
  auto e = std::make_unique<Entry>();
  e->job.report = report.held();
  return e;
}

// A message of the main thread's, in its place among the jobs'.
void Scheduler::State::notice(bool error, const std::string& name, const std::string& text) {
  std::unique_ptr<Entry> e = entry();
  if (error) {
    e->job.report.error(name, text);
  } else {
    e->job.report.warning(name, text);
  }
  std::unique_lock<std::mutex> lock(mutex);
  e->sequence = next_sequence++;
  e->stage = Entry::Stage::done;
  in_flight.push_back(std::move(e));
  retireDone(lock);
}

void Scheduler::State::file(const std::string& path, bool walked, const struct stat* st) {
  // In a tree only the files named as compressed ones are compressed data.
  if (walked && settings.mode != Mode::compress && !settings.suffixes.suffixOf(path)) return;
  std::unique_ptr<Entry> e = entry();
  e->job.path = path;
  e->job.walked = walked;
  if (path == "-") {
    e->alone = true;
    e->job.threads = settings.threads;
    return submit(std::move(e));
  }
  struct stat target_status;
  if (st != nullptr && S_ISLNK(st->st_mode) && stat(path.c_str(), &target_status) == 0) {
    st = &target_status;
  }
  const std::uint64_t size =
      st != nullptr && S_ISREG(st->st_mode) ? static_cast<std::uint64_t>(st->st_size) : 0;
  const bool threaded = settings.threads > 1 && (settings.mode == Mode::compress
                                                     ? settings.level >= 4 && size >= THREADED_MIN
                                                     : size >= DECODE_THREADED_MIN);
  e->alone = threaded || (progress && size >= Progress::MIN_SIZE);
  e->light = size < (settings.mode == Mode::compress ? LIGHT_COMPRESS : LIGHT_DECOMPRESS);
  e->job.threads = e->alone ? settings.threads : 1;
  if (inPlace(settings)) {
    e->names.push_back(fmt::format("n{}", normalName(path)));
    if (st != nullptr) e->names.push_back(fmt::format("i{}:{}", st->st_dev, st->st_ino));
    const std::optional<std::string> target = settings.mode == Mode::compress
                                                  ? path + settings.suffixes.own()
                                                  : settings.suffixes.decompressedName(path);
    if (target) e->names.push_back(fmt::format("n{}", normalName(*target)));
    e->directory = directoryName(path);
  }
  submit(std::move(e));
}

// Every file below dir, in name order; directories are entered only when
// they are directories themselves, never through a symbolic link.
void Scheduler::State::walk(const std::string& dir) {
  {
    // Read only once no job in flight adds or removes names in it.
    std::unique_lock<std::mutex> lock(mutex);
    const std::string key = normalName(dir);
    waitUntil(lock, [&] { return busy_directories.count(key) == 0; });
  }
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return notice(true, dir, std::strerror(errno));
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
      notice(true, path, std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
      walk(path);
    } else {
      file(path, true, &st);
    }
  }
}

// ---------------------------------------------------------------------------
// The other threads

void Scheduler::State::workerMain() {
  Workbench own;
  for (;;) {
    Entry* e;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The next job, unless it is light and enough light ones run.
      work_ready.wait(lock, [this] {
        return stopping ||
               (!to_work.empty() && (!to_work.front()->light || light_working < LIGHT_AT_ONCE));
      });
      if (to_work.empty()) return;
      e = to_work.front();
      to_work.pop_front();
      ++working;
      light_working += e->light;
    }
    runJob(e->job, settings, own);
    std::lock_guard<std::mutex> lock(mutex);
    --working;
    if (e->light) {
      --light_working;
      work_ready.notify_one();
    }
    if (e->job.placing) {
      e->stage = Entry::Stage::placing;
      to_place.push_back(e);
      placing_ready.notify_one();
    } else {
      e->stage = Entry::Stage::done;
      job_done.notify_all();
    }
  }
}

// Places, in batches, every output that is ready: their data reaches the
// disk and their names are given all at once, on the crew's threads; each
// directory is flushed once for all of them; then the inputs go.  While a
// batch waits for the disk, the next gathers.
void Scheduler::State::placerMain() {
  Crew crew(CREW);
  std::vector<Entry*> batch;
  std::vector<Job*> jobs;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      placing_ready.wait(lock, [this] { return stopping || !to_place.empty(); });
      if (to_place.empty()) return;
      // A moment for more to gather, while workers are making them: a batch
      // costs much the same whatever its size.
      placing_ready.wait_for(lock, BATCH_GATHERING, [this] {
        return stopping || to_place.size() >= BATCH_FULL || (working == 0 && to_work.empty());
      });
      batch.assign(to_place.begin(), to_place.end());
      to_place.clear();
    }
    jobs.clear();
    for (Entry* e : batch) jobs.push_back(&e->job);
    crew.run(jobs.size(), [&](std::size_t i) { settleOutput(*jobs[i], settings); });
    syncDirectories(jobs, settings);
    crew.run(jobs.size(), [&](std::size_t i) { finishPlacing(*jobs[i], settings); });
    std::lock_guard<std::mutex> lock(mutex);
    for (Entry* e : batch) e->stage = Entry::Stage::done;
    job_done.notify_all();
  }
}

// ---------------------------------------------------------------------------

Scheduler::Scheduler(const Settings& settings, Report& report, bool several)
    : state_(new State(settings, report, several)) {}

Scheduler::~Scheduler() {
  finish();
  delete state_;
}

void Scheduler::operand(const std::string& path) {
  State& s = *state_;
  if (path == "-") return s.file(path, false, nullptr);
  std::string found = path;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    const int saved = errno;
    std::optional<std::string> compressed;
    if (saved == ENOENT && s.settings.mode != Mode::compress) {
      compressed = s.settings.suffixes.findCompressed(path);
    }
    if (!compressed || lstat(compressed->c_str(), &st) != 0) {
      return s.notice(true, path, std::strerror(saved));
    }
    found = *compressed;
  }
  if (S_ISDIR(st.st_mode)) {
    if (s.settings.recursive) return s.walk(found);
    return s.notice(false, found, "is a directory -- ignored");
  }
  s.file(found, false, &st);
}

void Scheduler::finish() {
  State& s = *state_;
  if (s.finished) return;
  s.finished = true;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.waitUntil(lock, [&] { return s.in_flight.empty(); });
  }
  if (!s.threads.empty()) s.stopThreads();
  if (s.settings.mode != Mode::list || s.listed < 2) return;
  s.printLine(fmt::format("{}{:>19} {:>19} {:>5.1f}% {}\n",
                          s.report.verbose ? std::string(LIST_VERBOSE_HEADING.size(), ' ') : "",
                          s.compressed_total, s.uncompressed_total,
                          reduction(s.compressed_total, s.uncompressed_total), "(totals)"));
}

}  // namespace plim_cli
