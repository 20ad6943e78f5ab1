// The plim command, run as a user runs it: as a separate process in a
// directory of its own, with files, pipes, a full device and terminals on
// its standard streams.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "gzip_member_reader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using plim_test::Bytes;
using plim_test::readFile;

// How a run ended, as filled in by Workspace::finish(). A run killed for taking too long shows
// signal 0 and a note at the end of err, so that it is not mistaken for one that died of a signal
// by itself.
struct Outcome {
  int status = -1;  // exit status, or -1 if the process did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string err;  // what it wrote on standard error
};

// How a run's standard streams are set up, and as whom it runs.
struct Spawn {
  std::string in, out;  // files in the workspace (or absolute paths)
  int in_fd = -1, out_fd = -1;
  bool close_stdout = false;
  std::string err;  // standard error to this file instead of the one the outcome reads
  bool close_stderr = false;
  off_t file_size_limit = 0;           // as ulimit -f sets it, in bytes; 0: none
  uid_t uid = static_cast<uid_t>(-1);  // another user to run as (needs root)
  // Without /proc, where files cannot be linked in from nowhere: the
  // output then has a hidden name (needs root; not under the sanitizers,
  // whose runtime reads /proc).
  bool hide_proc = false;
};

// Whether runs with hide_proc can be made here.
bool canHideProc() {
#ifdef PLIM_TEST_SANITIZE
  return false;
#else
  return geteuid() == 0;
#endif
}

// The words that start the command before its path: in a cross build,
// the emulator the tests run under, found on PATH.
std::vector<std::string> launcher() {
  std::vector<std::string> words;
#ifdef PLIM_CLI_LAUNCHER
  std::string word;
  for (const char c : std::string(PLIM_CLI_LAUNCHER) + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
#endif
  return words;
}

// No run of the command takes this long; one that does has hung.
constexpr int TIME_LIMIT_MS = 120000;

class Workspace {
 public:
  fs::path path(const std::string& name) const { return dir_.file(name); }
  const fs::path& dir() const { return dir_.path(); }
  void write(const std::string& name, const Bytes& data) const {
    plim_test::writeFile(path(name), data);
  }
  Bytes read(const std::string& name) const { return readFile(path(name)); }
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(path(name))); }
  // Names in the directory, to see that no temporary file was left.
  std::vector<std::string> names(const std::string& sub = "") const {
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(sub.empty() ? dir_.path() : path(sub))) {
      all.push_back(e.path().filename());
    }
    // Directory order is unspecified; sorted, the names can be compared with a literal list.
    std::sort(all.begin(), all.end());
    return all;
  }

  // Starts plim with args in the workspace.
  pid_t start(const std::vector<std::string>& args, const Spawn& spawn = {}) const {
    const fs::path err_path = dir_.file(".stderr");
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(126);
      auto redirect = [](const std::string& name, int fd, int flags) {
        const int f = open(name.c_str(), flags, 0644);
        if (f < 0) _exit(126);
        dup2(f, fd);
        close(f);
      };
      if (spawn.in_fd >= 0) dup2(spawn.in_fd, 0);
      if (!spawn.in.empty()) redirect(spawn.in, 0, O_RDONLY);
      if (spawn.out_fd >= 0) dup2(spawn.out_fd, 1);
      if (!spawn.out.empty()) redirect(spawn.out, 1, O_WRONLY | O_CREAT | O_TRUNC);
      redirect(spawn.err.empty() ? err_path.string() : spawn.err, 2, O_WRONLY | O_CREAT | O_TRUNC);
      if (spawn.close_stdout) close(1);
      if (spawn.close_stderr) close(2);
      if (spawn.file_size_limit != 0) {
        const struct rlimit limit = {static_cast<rlim_t>(spawn.file_size_limit),
                                     static_cast<rlim_t>(spawn.file_size_limit)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
      }
      // As from an interactive shell, whatever the test runner was given.
      for (const int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
      if (spawn.hide_proc && (unshare(CLONE_NEWNS) != 0 ||
                              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                              mount("none", "/proc", "tmpfs", 0, nullptr) != 0)) {
        _exit(124);
      }
      if (spawn.uid != static_cast<uid_t>(-1)) {
        if (setgroups(0, nullptr) != 0 || setgid(spawn.uid) != 0 || setuid(spawn.uid) != 0) {
          _exit(125);
        }
      }
      std::vector<std::string> copies = launcher();
      copies.push_back(PLIM_CLI_PATH);
      copies.insert(copies.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  // Waits for a run to end; one that outlives the time limit is killed.
  Outcome finish(pid_t pid) const {
    int wstatus = 0;
    bool hung = true;
    for (int waited = 0; waited < TIME_LIMIT_MS; ++waited) {
      if (waitpid(pid, &wstatus, WNOHANG) == pid) {
        hung = false;
        break;
      }
      usleep(1000);
    }
    if (hung) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
    }
    Outcome r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) && !hung ? WTERMSIG(wstatus) : 0;
    const fs::path err_path = dir_.file(".stderr");
    if (fs::exists(err_path)) {
      const Bytes err = readFile(err_path);
      r.err.assign(err.begin(), err.end());
    }
    if (hung) r.err += "(hung: killed after the time limit)";
    fs::remove(err_path);
    return r;
  }

  Outcome run(const std::vector<std::string>& args, const Spawn& spawn) const {
    return finish(start(args, spawn));
  }
  // stdin/stdout name files in the workspace (or absolute paths), or are
  // given as descriptors.
  Outcome run(const std::vector<std::string>& args, const std::string& in = "",
              const std::string& out = "", int in_fd = -1, int out_fd = -1) const {
    return run(args, Spawn{in, out, in_fd, out_fd});
  }
  // What a run wrote on standard output.
  std::string output(const std::vector<std::string>& args, int* status = nullptr) const {
    // Standard output is caught in a hidden file that is removed again before the test can list
    // the directory. The exit status is handed back through the pointer, if there is one.
    const Outcome r = run(args, "", ".stdout");
    if (status != nullptr) *status = r.status;
    const Bytes out = read(".stdout");
    fs::remove(path(".stdout"));
    return std::string(out.begin(), out.end());
  }

 private:
  plim_test::TempDir dir_;
};

// Compressible text drawn from the 17 characters of the string, indices 0 to 16. The generator is
// seeded afresh in each call, so equal sizes give equal bytes; TestAndList relies on this when it
// rebuilds its data to compute the CRC.
Bytes sample(std::size_t n) {
  plim_test::Random rng(77);
  Bytes data(n);
  for (auto& b : data) b = static_cast<unsigned char>("the plim command "[rng.between(0, 16)]);
  return data;
}

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// data as one member without optional fields (from standard input, so
// no name), as a base for members built with other headers.
Bytes packedWithoutName(const Workspace& ws, const Bytes& data) {
  ws.write(".plain", data);
  EXPECT_EQ(ws.run({"-c"}, ".plain", ".packed").status, 0);
  Bytes packed = ws.read(".packed");
  // 18 bytes are the ten of a fixed gzip header and the eight of the trailer. The builders index
  // into the header, so after a failed run the resize below still gives them something to work on.
  EXPECT_GE(packed.size(), 18u);
  packed.resize(std::max<std::size_t>(packed.size(), 18));  // a member's least, for the builders
  fs::remove(ws.path(".plain"));
  fs::remove(ws.path(".packed"));
  return packed;
}

// member, whose header has no optional fields, with flags added and their
// fields put after the fixed part of the header.
Bytes withFields(const Bytes& member, unsigned char flags, const Bytes& fields) {
  // Byte 3 holds the flags and the fixed header is ten bytes long, so the new fields go in at
  // offset 10. The trailer covers the uncompressed data alone and stays right. The caller has to
  // pass the fields in the order the format gives them.
  Bytes out = member;
  out[3] |= flags;
  out.insert(out.begin() + 10, fields.begin(), fields.end());
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void setTime(const fs::path& path, time_t seconds) {
  // Access and modification time are set alike, to whole seconds, which is the precision of a gzip
  // header's time field. The flag below makes the call act on a link itself, not on its target.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

time_t modified(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mtim.tv_sec;
}

TEST(PlimCommand, CorpusRoundTripsAtEveryLevel) {
  const auto files = plim_test::corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << plim_test::sharedDir();
  Workspace ws;
#ifdef PLIM_TEST_SANITIZE
  // Both lists hold -1 and -9, the two levels whose headers are checked below, so those checks run
  // in either build.
  const std::vector<std::string> levels = {"-1", "-9"};
#else
  const std::vector<std::string> levels = {"-1", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9"};
#endif
  for (const auto& file : files) {
    const Bytes original = readFile(file);
    for (const auto& level : levels) {
      // The file is named as an argument, not redirected, because its name is expected in the
      // header.
      const Outcome c = ws.run({level, "-c", file.string()}, "", "packed.gz");
      ASSERT_EQ(c.status, 0) << file << " " << level << ": " << c.err;
      if (level == "-9" || level == "-1") {
        // What other gzip readers see: the format, read without the library,
        // with the name, the level's extra flags and the Unix system code.
        plim_test::GzipHeaderFields header;
        EXPECT_TRUE(plim_test::readGzipMember(ws.read("packed.gz"), file.string() + level,
                                              header) == original);
        EXPECT_EQ(header.name, file.filename().string());
        EXPECT_EQ(header.extra_flags, level == "-9" ? 2u : 4u);
        EXPECT_EQ(header.os, 3u);
      }
      // Reads from standard input this time, so the stored name plays no part in where the output
      // goes.
      const Outcome d = ws.run({"-dc"}, "packed.gz", "unpacked");
      ASSERT_EQ(d.status, 0) << file << " " << level << ": " << d.err;
      EXPECT_TRUE(ws.read("unpacked") == original) << file << " at " << level;
    }
  }
}

TEST(PlimCommand, InPlaceKeepsModeAndTimeAndRemovesInput) {
  Workspace ws;
  const Bytes data = sample(100000);
  ws.write("notes.txt", data);
  // 0640 is not what a newly created file would get under the usual umask, so a mode that was not
  // carried over shows.
  chmod(ws.path("notes.txt").c_str(), 0640);
  // The two times differ, the access time first, so that taking the wrong one of them would show
  // in the checks below.
  const struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  utimensat(AT_FDCWD, ws.path("notes.txt").c_str(), times, 0);

  Outcome r = ws.run({"-9", "notes.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress line or chatter when not at a terminal
  // One comparison covers three things: the output is there, the input is gone and no temporary
  // file is left.
  EXPECT_EQ(ws.names(), std::vector<std::string>{"notes.txt.gz"});
  struct stat st;
  ASSERT_EQ(stat(ws.path("notes.txt.gz").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-ID and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);

  r = ws.run({"-d", "notes.txt.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.names(), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(ws.read("notes.txt"), data);
  ASSERT_EQ(stat(ws.path("notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);

  // Combined short options: keep the input, level 9; then decompress to stdout.
  r = ws.run({"-9k", "notes.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ws.exists("notes.txt") && ws.exists("notes.txt.gz"));
  r = ws.run({"-dc", "notes.txt.gz"}, "", "copy");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.read("copy"), data);
  EXPECT_TRUE(ws.exists("notes.txt.gz"));
}

TEST(PlimCommand, ReadsOtherToolsFiles) {
  const fs::path vectors = plim_test::sharedDir() / "vectors";
  if (!fs::exists(vectors)) GTEST_SKIP() << "no vectors";
  Workspace ws;
  const fs::path corpus = plim_test::sharedDir() / "corpus";
  // The file of two members is expected to decompress to both texts, one straight after the other.
  Bytes both = readFile(corpus / "alice29.txt");
  const Bytes sum = readFile(corpus / "sum");
  both.insert(both.end(), sum.begin(), sum.end());
  const struct {
    const char* file;
    Bytes original;
  } cases[] = {
      {"alice29.txt.7z.gz", readFile(corpus / "alice29.txt")},
      {"alice29.txt.L9.gz", readFile(corpus / "alice29.txt")},
      {"alice29+sum.members.gz", both},
      {"empty.L9.gz", {}},
  };
  for (const auto& c : cases) {
    const Outcome r = ws.run({"-dc", (vectors / c.file).string()}, "", "out");
    ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
    EXPECT_TRUE(ws.read("out") == c.original) << c.file;
    EXPECT_EQ(ws.run({"-t", (vectors / c.file).string()}).status, 0) << c.file;
  }
  // Through a pipe as well, where the magic check cannot seek back.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const Bytes packed = readFile(vectors / "alice29+sum.members.gz");
  // A separate process fills the pipe, because a pipe holds a limited amount: writing everything
  // here, before the command runs to read it, could block for good.
  const pid_t writer = fork();
  if (writer == 0) {
    // With its own copy of the read end closed, the writer is stopped by a broken pipe if the
    // command ends early, instead of waiting for a reader that is itself.
    close(pipe_ends[0]);
    std::size_t at = 0;
    while (at < packed.size()) {
      // A write to a pipe may take just part of the data, so the loop goes on from where it
      // stopped.
      const ssize_t w = write(pipe_ends[1], packed.data() + at, packed.size() - at);
      if (w <= 0) _exit(1);
      at += static_cast<std::size_t>(w);
    }
    _exit(0);
  }
  // This has to come before the command starts: a write end left open here would be inherited by
  // the command, which would then wait for an end of file that cannot come.
  close(pipe_ends[1]);
  const Outcome r = ws.run({"-d"}, "", "piped", pipe_ends[0]);
  close(pipe_ends[0]);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ws.read("piped") == both);
}

TEST(PlimCommand, FailuresKeepTheInputAndSayWhy) {
  Workspace ws;
  const Bytes data = sample(300000);
  ws.write("a.txt", data);
  ASSERT_EQ(ws.run({"-k", "a.txt"}).status, 0);
  // Kept as the reference for the checks below: a refused overwrite must leave these bytes, and a
  // forced one must produce them again from the same name, time and data.
  const Bytes packed = ws.read("a.txt.gz");

  // A missing file does not stop the others.
  Outcome r = ws.run({"-k", "missing.txt", "a.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("plim: missing.txt: No such file or directory"), std::string::npos) << r.err;
  // ... and a.txt.gz already existed: not overwritten without -f.
  EXPECT_NE(r.err.find("plim: a.txt.gz: already exists"), std::string::npos) << r.err;
  EXPECT_EQ(ws.read("a.txt.gz"), packed);
  // Replaces the output with three other bytes, so that the next check passes just when -f really
  // rewrote it.
  ws.write("a.txt.gz", {'o', 'l', 'd'});
  r = ws.run({"-kf", "a.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.read("a.txt.gz"), packed);

  // Warnings exit with 2.
  r = ws.run({"a.txt.gz"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("already has .gz suffix"), std::string::npos) << r.err;
  EXPECT_EQ(ws.run({"-q", "a.txt.gz"}).err, "");

  // A full device.
  if (fs::exists("/dev/full")) {
    // /dev/full can be opened but refuses writes for lack of space, so the error appears while
    // writing, once for each direction.
    r = ws.run({"-c", "a.txt"}, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    r = ws.run({"-dc", "a.txt.gz"}, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }

  // Truncated input: an error, the input kept, no partial output left.
  fs::remove(ws.path("a.txt"));
  // The first half of the file: the compressed data breaks off and the trailer is missing.
  ws.write("cut.txt.gz", Bytes(packed.begin(), packed.begin() + packed.size() / 2));
  r = ws.run({"-d", "cut.txt.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("plim: cut.txt.gz: unexpected end of file"), std::string::npos) << r.err;
  // No cut.txt may appear, although part of the data could be decompressed before the end was
  // missed.
  EXPECT_EQ(ws.names(), (std::vector<std::string>{"a.txt.gz", "cut.txt.gz"}));
  EXPECT_EQ(ws.run({"-t", "cut.txt.gz"}).status, 1);

  // Not gzip at all.
  ws.write("plain.gz", {'h', 'e', 'l', 'l', 'o'});
  r = ws.run({"-d", "plain.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("plim: plain.gz: not in gzip format"), std::string::npos) << r.err;
  EXPECT_TRUE(ws.exists("plain.gz"));
  // The same bytes through standard input, where the message has to name stdin in place of a file.
  r = ws.run({"-d"}, "plain.gz", "out");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("plim: stdin: not in gzip format"), std::string::npos) << r.err;
}

// A file past 4 GiB (sparse: zeros, so not gzip) is opened and read like
// any other, where 32-bit file offsets would refuse it for its size.
TEST(PlimCommand, OpensFilesPastFourGiB) {
  Workspace ws;
  const auto path = ws.path("large.gz");
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const bool sparse = ftruncate(fd, (off_t{1} << 32) + 1000) == 0;
    close(fd);
    if (!sparse) GTEST_SKIP() << "no file of 4 GiB can be made here";
  }
  const Outcome r = ws.run({"-t", "large.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plim: large.gz: not in gzip format\n");
}

TEST(PlimCommand, RefusesTerminalsWithoutForce) {
  int master = -1, slave = -1;
  // The slave end behaves as a terminal. It is given first as standard output for compressing,
  // then as standard input for decompressing; the other stream is a plain file in the second run.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pty";
  Workspace ws;
  ws.write("a.txt", sample(1000));
  Outcome r = ws.run({}, "a.txt", "", -1, slave);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("compressed data not written to a terminal"), std::string::npos) << r.err;
  r = ws.run({"-d"}, "", "out", slave);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("compressed data not read from a terminal"), std::string::npos) << r.err;
  close(slave);
  close(master);
}

TEST(PlimCommand, TestAndList) {
  Workspace ws;
  ws.write("b", sample(50000));
  ASSERT_EQ(ws.run({"-k", "b"}).status, 0);
  EXPECT_EQ(ws.run({"-t", "b.gz"}).status, 0);
  // The result line of -tv is expected on standard error, and with -k the file is still there for
  // the listing.
  EXPECT_EQ(ws.run({"-tv", "b.gz"}).err, "b.gz:\t OK\n");
  const Outcome r = ws.run({"-l", "b.gz"}, "", "listing");
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes listing = ws.read("listing");
  const std::string text(listing.begin(), listing.end());
  const auto size = fs::file_size(ws.path("b.gz"));
  EXPECT_NE(text.find("compressed"), std::string::npos) << text;
  // The spaces on both sides keep the number from matching as part of a longer one.
  EXPECT_NE(text.find(" " + std::to_string(size) + " "), std::string::npos) << text;
  EXPECT_NE(text.find(" 50000 "), std::string::npos) << text;
  // The listed name is that of the uncompressed file, without .gz, right after the percentage.
  EXPECT_NE(text.find("% b\n"), std::string::npos) << text;

  // -lv adds gzip's method, CRC and date columns.
  const Bytes data = sample(50000);
  char crc[16];
  // Eight digits with leading zeros, in lower case. The CRC is computed over the original data,
  // starting from 0.
  std::snprintf(crc, sizeof crc, "%08x",
                crc32(0, data.data(), static_cast<std::uint32_t>(data.size())));
  const std::string verbose = ws.output({"-lv", "b.gz"});
  // rfind with position 0 can match just at the start, so this asks whether the listing begins
  // with the heading.
  EXPECT_EQ(verbose.rfind("method  crc     date  time           compressed", 0), 0u) << verbose;
  EXPECT_TRUE(has(verbose, std::string("\ndefla ") + crc + " ")) << verbose;
}

TEST(PlimCommand, HeaderHoldsNameTimeLevelAndSystem) {
  Workspace ws;
  const Bytes data = sample(20000);
  ws.write("notes.txt", data);
  setTime(ws.path("notes.txt"), 1234567890);
  // Each row gives a command line and the header expected from it. Where -n and -N are both given
  // the later one counts, and data from a redirected file has no name but still gets that file's
  // time.
  const struct {
    std::vector<std::string> args;
    std::string in;  // standard input, when not the file
    std::string name;
    std::uint32_t mtime;
    unsigned extra_flags;
  } cases[] = {
      {{"-9", "-c", "notes.txt"}, "", "notes.txt", 1234567890, 2},
      {{"-1", "-c", "notes.txt"}, "", "notes.txt", 1234567890, 4},
      {{"-c", "notes.txt"}, "", "notes.txt", 1234567890, 0},
      {{"-n", "-c", "notes.txt"}, "", "", 0, 0},
      {{"-n", "-N", "-c", "notes.txt"}, "", "notes.txt", 1234567890, 0},
      {{"-c"}, "notes.txt", "", 1234567890, 0},
  };
  for (const auto& c : cases) {
    const std::string what = c.args[0] + " " + c.args.back();
    const Outcome r = ws.run(c.args, c.in, "packed.gz");
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    plim_test::GzipHeaderFields header;
    EXPECT_TRUE(plim_test::readGzipMember(ws.read("packed.gz"), what, header) == data) << what;
    // 0x08 is the flag for a stored name; without a name no flag at all may be set.
    EXPECT_EQ(header.flags, c.name.empty() ? 0u : 0x08u) << what;
    EXPECT_EQ(header.name, c.name) << what;
    EXPECT_EQ(header.mtime, c.mtime) << what;
    EXPECT_EQ(header.extra_flags, c.extra_flags) << what;
    EXPECT_EQ(header.os, 3u) << what;
  }
  // With -n the output depends on the data alone.
  ws.write("other", data);
  ASSERT_EQ(ws.run({"-n", "-c", "other"}, "", "other.gz").status, 0);
  ASSERT_EQ(ws.run({"-n", "-c", "notes.txt"}, "", "notes.gz").status, 0);
  EXPECT_EQ(ws.read("other.gz"), ws.read("notes.gz"));
}

TEST(PlimCommand, ChecksTheHeaderCrc) {
  Workspace ws;
  const Bytes data = sample(3000);
  const Bytes member = packedWithoutName(ws, data);
  Bytes header(member.begin(), member.begin() + 10);
  // The flag is set before the CRC is taken, because the header CRC covers the flag byte as well.
  // The field is the low 16 bits of the CRC-32 of the ten bytes, stored low byte first.
  header[3] |= 0x02;
  const std::uint32_t crc = crc32(0, header.data(), 10) & 0xffff;
  ws.write("good.gz",
           withFields(member, 0x02,
                      {static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8)}));
  // The same member with one bit of the stored CRC flipped; the compressed data itself is sound,
  // so a refusal can come from the header check alone.
  ws.write("bad.gz",
           withFields(member, 0x02,
                      {static_cast<unsigned char>(crc ^ 1), static_cast<unsigned char>(crc >> 8)}));
  Outcome r = ws.run({"-dc", "good.gz"}, "", "out");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.read("out"), data);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-d", "bad.gz"}, {"-t", "bad.gz"}, {"-l", "bad.gz"}}) {
    r = ws.run(args, "", "out");
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "plim: bad.gz: incorrect header check\n") << args[0];
  }
  // out is there because start() creates it for the redirection; there must be no file named bad.
  EXPECT_EQ(ws.names(), (std::vector<std::string>{"bad.gz", "good.gz", "out"}));
}

TEST(PlimCommand, RestoresNameAndTimeOnlyWithN) {
  Workspace ws;
  const Bytes data = sample(5000);
  ws.write("orig.txt", data);
  setTime(ws.path("orig.txt"), 1234567890);
  ASSERT_EQ(ws.run({"orig.txt"}).status, 0);
  // Now the file's name and time both differ from the stored ones, so each result below shows
  // which source was used: other and 1300000000 from the file, orig.txt and 1234567890 from the
  // header.
  fs::rename(ws.path("orig.txt.gz"), ws.path("other.gz"));
  setTime(ws.path("other.gz"), 1300000000);

  Outcome r = ws.run({"-dk", "other.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.read("other"), data);
  EXPECT_EQ(modified(ws.path("other")), 1300000000);
  r = ws.run({"-dN", "other.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without -k the second run also removes other.gz; other is left from the first run.
  EXPECT_EQ(ws.names(), (std::vector<std::string>{"orig.txt", "other"}));
  EXPECT_EQ(ws.read("orig.txt"), data);
  EXPECT_EQ(modified(ws.path("orig.txt")), 1234567890);

  // A stored name never leads out of the input's directory, nor onto the
  // input itself.
  fs::create_directory(ws.path("sub"));
  const Bytes member = packedWithoutName(ws, data);
  // The zero byte is added by hand, since a stored name ends with one and bytesOf() copies just
  // the characters of the string.
  ws.write("sub/a.gz", withFields(member, 0x08, bytesOf(std::string("../../x/evil") + '\0')));
  r = ws.run({"-dN", "sub/a.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the last part of the stored path is used, in the input's own directory, and a.gz is gone
  // as after any successful run.
  EXPECT_EQ(ws.names("sub"), std::vector<std::string>{"evil"});
  ws.write("self.gz", withFields(member, 0x08, bytesOf(std::string("self.gz") + '\0')));
  // Even -f must not help here, as writing the output would destroy the data being read.
  r = ws.run({"-dNf", "self.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plim: self.gz: is the input itself; not overwritten\n");
  // Eight bytes more than the plain member: the seven of self.gz and the closing zero.
  EXPECT_EQ(ws.read("self.gz").size(), member.size() + 8);
}

TEST(PlimCommand, TrailingDataIsNeverOutput) {
  Workspace ws;
  const Bytes data = sample(40000);
  const Bytes member = packedWithoutName(ws, data);
  // What follows a complete member, and what is expected of it. Pure zero padding is passed over
  // in silence, other leftovers give a warning and exit status 2, and a further whole member is
  // decompressed as part of the data.
  const struct {
    const char* what;
    Bytes tail;
    Bytes output;
    bool warns;
  } cases[] = {
      {"text", bytesOf("hello garbage"), data, true},
      {"tar's zero padding", Bytes(10240, 0), data, false},
      {"a lone magic byte", {0x1f}, data, true},
      {"zeros, then more", concat(Bytes(600000, 0), {1}), data, true},
      {"a second member, then text", concat(member, bytesOf("x")), concat(data, data), true},
  };
  for (const auto& c : cases) {
    ws.write("t.gz", concat(member, c.tail));
    const int status = c.warns ? 2 : 0;
    const std::string err = c.warns ? "plim: t.gz: trailing data ignored\n" : "";
    Outcome r = ws.run({"-dc", "t.gz"}, "", "out");
    EXPECT_EQ(r.status, status) << c.what;
    EXPECT_EQ(r.err, err) << c.what;
    EXPECT_TRUE(ws.read("out") == c.output) << c.what;
    r = ws.run({"-d"}, "t.gz", "out");  // from a pipe-like stream too
    EXPECT_EQ(r.status, status) << c.what;
    EXPECT_TRUE(ws.read("out") == c.output) << c.what;
    for (const char* mode : {"-t", "-l"}) {
      r = ws.run({mode, "t.gz"}, "", "out");
      EXPECT_EQ(r.status, status) << c.what << " " << mode;
      EXPECT_EQ(r.err, err) << c.what << " " << mode;
    }
    // In place: the output is made; the input, holding bytes that are in
    // no output, is kept.
    r = ws.run({"-d", "t.gz"});
    EXPECT_EQ(r.status, status) << c.what;
    EXPECT_TRUE(ws.read("t") == c.output) << c.what;
    // The input is removed when nothing but padding followed, and kept when there was a warning.
    EXPECT_EQ(ws.exists("t.gz"), c.warns) << c.what;
    // The next round writes its own t.gz and would be refused if t were still there. Removing a
    // file that is already gone is no error.
    fs::remove(ws.path("t"));
    fs::remove(ws.path("t.gz"));
  }
}

// Whether pid has a file open in dir besides its inputs (which may already
// have been removed): an output.
bool writesInto(pid_t pid, const fs::path& dir, const std::vector<fs::path>& inputs) {
  std::error_code ec;
  const std::string prefix = dir.string() + "/";
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string fd = e.path().filename();
    if (fd == "0" || fd == "1" || fd == "2") continue;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || target.rfind(prefix, 0) != 0) continue;
    const bool input = std::any_of(inputs.begin(), inputs.end(), [&](const fs::path& p) {
      return target == p.string() || target == p.string() + " (deleted)";
    });
    if (!input) return true;
  }
  return false;
}

bool writesInto(pid_t pid, const fs::path& dir, const fs::path& input) {
  return writesInto(pid, dir, std::vector<fs::path>{input});
}

TEST(PlimCommand, SignalsLeaveNoTemporaryFile) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to see the output being written";
  Workspace ws;
  // Inputs that take many seconds: 4 GiB of zeros in a sparse file, and
  // members of zeros that decompress to as much.
  constexpr off_t HUGE = off_t{4} << 30;
  {
    const int fd = open(ws.path("zeros").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file sets its size without writing data, so the 4 GiB need next to no
    // disk space.
    ASSERT_EQ(ftruncate(fd, HUGE), 0);
    close(fd);
  }
  // One MiB of zeros to a member; 4096 copies in a row decompress to 4 GiB while the file itself
  // stays small.
  const Bytes member = packedWithoutName(ws, Bytes(1 << 20, 0));
  Bytes members;
  for (int i = 0; i < 4096; ++i) members.insert(members.end(), member.begin(), member.end());
  ws.write("members.gz", members);
  // Taken once both inputs exist. After each signal the directory must look just like this again.
  const std::vector<std::string> before = ws.names();

  const struct {
    const char* input;
    std::vector<std::string> args;
    std::uintmax_t size;
  } jobs[] = {
      {"zeros", {"-1", "zeros"}, static_cast<std::uintmax_t>(HUGE)},
      {"members.gz", {"-d", "members.gz"}, members.size()},
  };
  for (const bool hide_proc : {false, true}) {
    // The visible case has run by now, so a note is printed and the test goes on instead of
    // counting as skipped.
    if (hide_proc && !canHideProc()) {
      std::cout << "note: not run with hidden output names (needs root, no sanitizers)\n";
      continue;
    }
    Spawn spawn;
    spawn.hide_proc = hide_proc;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      for (const auto& job : jobs) {
        const std::string what =
            std::string(strsignal(sig)) + " " + job.input + (hide_proc ? " without /proc" : "");
        // start() without finish(), as the signal has to arrive while the command is at work.
        const pid_t pid = ws.start(job.args, spawn);
        bool writing = false;
        // Waits until the output is open, for at least 10 seconds if need be (20000 times 500
        // microseconds). A signal sent earlier could end the command before there was anything to
        // clean up, and the test would prove nothing.
        for (int i = 0; i < 20000 && !writing; ++i) {
          writing = writesInto(pid, ws.dir(), ws.path(job.input));
          if (!writing) usleep(500);
        }
        EXPECT_TRUE(writing) << what;
        // Sent even if no output was seen, so that the process does not run on after the failure
        // above.
        kill(pid, sig);
        const Outcome r = ws.finish(pid);
        // The process has to die of the signal itself, as a shell expects, not exit with a code of
        // its own after cleaning up.
        EXPECT_EQ(r.signal, sig) << what << ": " << r.status << " " << r.err;
        EXPECT_EQ(ws.names(), before) << what;
        // An unchanged size shows that the input was neither removed nor shortened.
        EXPECT_EQ(fs::file_size(ws.path(job.input)), job.size) << what;
      }
    }
  }
}

TEST(PlimCommand, SkipsFifosAndDevicesWithoutBlocking) {
  Workspace ws;
  // Nobody opens the other end, so a command that opened this for reading in the ordinary way
  // would hang until finish() killed it.
  ASSERT_EQ(mkfifo(ws.path("p.gz").c_str(), 0644), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"p.gz"},
                                               {"-d", "p.gz"},
                                               {"-c", "p.gz"},
                                               {"-t", "p.gz"},
                                               {"-l", "p.gz"},
                                               {"-c", "/dev/null"}}) {
    const Outcome r = ws.run(args, "", "out");
    // Exit status 2 marks a warning: the file is passed over, which is not counted as an error.
    EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
    EXPECT_TRUE(has(r.err, ": is not a regular file -- ignored")) << r.err;
  }
  EXPECT_EQ(ws.names(), (std::vector<std::string>{"out", "p.gz"}));
}

TEST(PlimCommand, LongNamesFit) {
  Workspace ws;
  const Bytes data = sample(2000);
  const std::string longest(252, 'n');  // with .gz, the longest name allowed
  Outcome r;
  for (const bool hide_proc : {false, true}) {
    if (hide_proc && !canHideProc()) continue;
    Spawn spawn;
    spawn.hide_proc = hide_proc;
    // 252 characters and .gz make 255, the usual limit for a name, so a temporary name built by
    // adding to the output's name would not fit. The loop tries this with and without /proc.
    ws.write(longest, data);
    r = ws.run({longest}, spawn);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ws.names(), std::vector<std::string>{longest + ".gz"});
    r = ws.run({"-d", longest + ".gz"}, spawn);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ws.read(longest), data);
    // Never over an existing file, by the same means.
    ws.write(longest + ".gz", {});
    // Here both the input and an empty file under the output's name exist; the run must leave the
    // two in place.
    r = ws.run({longest}, spawn);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, ".gz: already exists; not overwritten")) << r.err;
    EXPECT_EQ(ws.names(), (std::vector<std::string>{longest, longest + ".gz"}));
    r = ws.run({"-f", longest}, spawn);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ws.names(), std::vector<std::string>{longest + ".gz"});
    // Clears the directory for the second round, which starts by writing the same input again.
    fs::remove(ws.path(longest + ".gz"));
  }

  // 253 characters with the suffix: the packed name fits, and so does the shorter one it
  // decompresses to.
  const std::string packed = std::string(250, 'm') + ".gz";
  ws.write(packed, packedWithoutName(ws, data));
  r = ws.run({"-d", packed});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.read(std::string(250, 'm')), data);
  fs::remove(ws.path(std::string(250, 'm')));

  // One more and the output cannot be named: said at once, input kept.
  const std::string too_long(253, 't');
  // 253 characters are allowed for the input, but with .gz the output would need 256.
  ws.write(too_long, data);
  r = ws.run({too_long});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plim: " + too_long + ".gz: File name too long\n");
  EXPECT_EQ(ws.names(), std::vector<std::string>{too_long});
}

TEST(PlimCommand, UsageErrorsHelpAndOptionSyntax) {
  Workspace ws;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-x"}, {"--bogus"}, {"-S"}, {"-S", ""}, {"-S", "a/b", "f"}}) {
    // In turn an unknown short and long option, -S without a value, with an empty one and with one
    // holding a slash. Each has to end with status 1 and point to the help.
    const Outcome r = ws.run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err.rfind("plim: ", 0), 0u) << r.err;
    EXPECT_TRUE(has(r.err, "Try 'plim --help' for more information.")) << r.err;
  }
  // Starts at a value the command cannot return, so the check below shows that output() really
  // filled it in.
  int status = -1;
  const std::string help = ws.output({"-h"}, &status);
  EXPECT_EQ(status, 0);
  for (const char* part :
       {"Usage: plim", "-N,--name", "--synchronous", "trailing", "Exit status"}) {
    EXPECT_TRUE(has(help, part)) << part << " not in\n" << help;
  }
  EXPECT_EQ(ws.output({"--help"}), help);

  // -- ends the options; --synchronous is accepted.
  const Bytes data = sample(1000);
  // The file name looks like an option, so just the -- before it makes the command take it as a
  // file.
  ws.write("-k", data);
  Outcome r = ws.run({"--synchronous", "--", "-k"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.names(), std::vector<std::string>{"-k.gz"});
  r = ws.run({"-dc", "--", "-k.gz"}, "", "out");
  EXPECT_EQ(ws.read("out"), data);
}

TEST(PlimCommand, LevelZeroStores) {
  Workspace ws;
  const Bytes data = sample(5000);
  ws.write("a", data);
  const Outcome r = ws.run({"-0", "-k", "a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  plim_test::GzipHeaderFields header;
  const Bytes packed = ws.read("a.gz");
  EXPECT_TRUE(plim_test::readGzipMember(packed, "-0", header) == data);
  ASSERT_GT(packed.size(), 12u);
  // The header takes ten bytes and the stored name a and its zero two more, so the deflate data
  // starts at byte 12. Its lowest bit marks the last block and the next two give the block type,
  // where 0 is stored.
  EXPECT_EQ((packed[12] >> 1) & 3, 0) << "the first block is not stored";  // after "a\0"
  // Stored data cannot shrink, and the headers and trailer come on top.
  EXPECT_GT(packed.size(), data.size());
}

TEST(PlimCommand, MessagesNameTheRealCause) {
  Workspace ws;
  ws.write("a", sample(1000));
  Spawn closed;
  closed.close_stdout = true;
  Outcome r = ws.run({"-c", "a"}, closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plim: stdout: Bad file descriptor\n");
  // Both a missing file and a closed standard output; the status alone is checked, as either could
  // be reported.
  r = ws.run({"-l", "a.none"}, closed);
  EXPECT_EQ(r.status, 1);

  if (fs::exists("/proc/self/status")) {
    // The output would belong next to the input, but /proc takes no new files even from root. The
    // message has to say so and name the directory.
    r = ws.run({"-k", "/proc/self/status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "plim: /proc/self/status.gz: cannot create: /proc/self does not accept new files\n");
  }
}

TEST(PlimCommand, LinksAreNotReplacedWithoutForce) {
  Workspace ws;
  const Bytes data = sample(4000);
  ws.write("target", data);
  // The target is relative, so it is looked up in the workspace, where the link lies.
  fs::create_symlink("target", ws.path("link"));
  Outcome r = ws.run({"link"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "plim: link: is a symbolic link -- ignored (use -f to follow it)\n");
  EXPECT_EQ(ws.names(), (std::vector<std::string>{"link", "target"}));
  // With -f the target's data, in place of the link.
  r = ws.run({"-f", "link"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The link itself is gone and its compressed data stands in its place, while the file it pointed
  // to is untouched.
  EXPECT_EQ(ws.names(), (std::vector<std::string>{"link.gz", "target"}));
  EXPECT_EQ(ws.read("target"), data);
  r = ws.run({"-dc", "link.gz"}, "", "out");
  EXPECT_EQ(ws.read("out"), data);
  // Reading through a link replaces nothing, so needs no -f.
  fs::create_symlink("link.gz", ws.path("to.gz"));
  r = ws.run({"-d", "to.gz"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has(r.err, "to.gz: is a symbolic link")) << r.err;
  r = ws.run({"-dc", "to.gz"}, "", "out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.read("out"), data);

  // Hard links.
  fs::create_hard_link(ws.path("target"), ws.path("twin"));
  // Removing this name after compressing would not free the data, since twin still refers to it;
  // without -f the file is therefore left alone.
  r = ws.run({"target"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "plim: target: has 1 other link -- unchanged (use -f to force)\n");
  EXPECT_TRUE(ws.exists("target") && !ws.exists("target.gz"));
  r = ws.run({"-f", "target"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(!ws.exists("target") && ws.exists("target.gz"));
  // The forced run took away one name, and the data stays reachable through the other.
  EXPECT_EQ(ws.read("twin"), data);
}

TEST(PlimCommand, SetuidFilesComeBackOnlyWithTheirOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: changes owners and runs as another user";
  constexpr uid_t NOBODY = 65534;
  Workspace ws;
  // The temporary directory is open to its owner alone; the run as nobody further down has to
  // create and remove files in it.
  ASSERT_EQ(chmod(ws.dir().c_str(), 0777), 0);
  const Bytes data = sample(3000);
  // Uses lstat, so a link would be described itself, and keeps the set-ID bits in the mode, which
  // are what this test is about.
  auto ownerAndMode = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(lstat(ws.path(name).c_str(), &st), 0) << name;
    return std::make_tuple(st.st_uid, st.st_gid, st.st_mode & 07777);
  };
  ws.write("f", data);
  ASSERT_EQ(chown(ws.path("f").c_str(), NOBODY, NOBODY), 0);
  // Set after the chown, because changing the owner can clear the set-ID bits.
  ASSERT_EQ(chmod(ws.path("f").c_str(), 06755), 0);
  Outcome r = ws.run({"f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ownerAndMode("f.gz"), std::make_tuple(NOBODY, NOBODY, mode_t{06755}));
  r = ws.run({"-d", "f.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ownerAndMode("f"), std::make_tuple(NOBODY, NOBODY, mode_t{06755}));
  EXPECT_EQ(ws.read("f"), data);

  // A user who cannot give root's file its owner back gets no set-ID bits.
  ws.write("g", data);
  // This file keeps root as its owner. Others may read it, so nobody can compress it but cannot
  // give the result back to root.
  ASSERT_EQ(chmod(ws.path("g").c_str(), 06755), 0);
  Spawn as_nobody;
  as_nobody.uid = NOBODY;
  r = ws.run({"g"}, as_nobody);
  // 125 to 127 are the codes start() uses when it cannot change the user or run the program, for
  // instance when the program lies in a directory closed to nobody.
  if (r.status >= 125) GTEST_SKIP() << "the command cannot be run as nobody here";
  ASSERT_EQ(r.status, 0) << r.err;
  // 06755 without the two set-ID bits. Kept, they would let the file run with nobody's rights
  // instead of root's, which the original did not do.
  EXPECT_EQ(ownerAndMode("g.gz"), std::make_tuple(NOBODY, NOBODY, mode_t{0755}));
}

TEST(PlimCommand, SuffixesAndFindingTheCompressedFile) {
  Workspace ws;
  const Bytes data = sample(1500);
  const Bytes packed = packedWithoutName(ws, data);
  // A file name, the name it should decompress to and the extra options. The tar short forms come
  // back as .tar, and the last row shows that .gz is still known when -S names another suffix.
  const struct {
    const char* file;
    const char* decompressed;
    std::vector<std::string> options;
  } cases[] = {
      {"a.gz", "a", {}},
      {"b-gz", "b", {}},
      {"c.z", "c", {}},
      {"d-z", "d", {}},
      {"e_z", "e", {}},
      {"f.tgz", "f.tar", {}},
      {"g.taz", "g.tar", {}},
      {"h.xyz", "h", {"-S", ".xyz"}},
      {"i.gz", "i", {"-S", ".xyz"}},
  };
  for (const auto& c : cases) {
    ws.write(c.file, packed);
    std::vector<std::string> args = c.options;
    args.push_back("-d");
    args.push_back(c.file);
    const Outcome r = ws.run(args);
    ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
    // The sole name left, which shows that the input was removed as well as how the output was
    // named.
    EXPECT_EQ(ws.names(), std::vector<std::string>{c.decompressed}) << c.file;
    EXPECT_EQ(ws.read(c.decompressed), data) << c.file;
    fs::remove(ws.path(c.decompressed));
  }
  // plim -d foo finds foo.gz.
  ws.write("foo.gz", packed);
  // The name is given without its suffix and no such file exists, so the command has to try the
  // name with .gz added.
  Outcome r = ws.run({"-d", "foo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.names(), std::vector<std::string>{"foo"});
  // -S names the output, and any known suffix means already compressed.
  r = ws.run({"-S", ".xyz", "foo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.names(), std::vector<std::string>{"foo.xyz"});
  for (const char* name : {"foo.xyz", "x.tgz"}) {
    // Plain data under a compressed name: the refusal has to come from the name, not from the
    // contents.
    ws.write(name, data);
    r = ws.run({"-S", ".xyz", name});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_TRUE(has(r.err, "already has ")) << r.err;
  }
}

TEST(PlimCommand, RecursiveWalksDirectoriesButNotLinks) {
  Workspace ws;
  const Bytes data = sample(2500);
  for (const char* dir : {"d", "d/sub", "o"}) fs::create_directory(ws.path(dir));
  ws.write("d/x", data);
  ws.write("d/sub/y", data);
  ws.write("o/w", data);
  // Relative to d, where the link lies, so it leads to the directory o beside it. o holds a file
  // that would become w.gz if the link were followed.
  fs::create_directory_symlink("../o", ws.path("d/link"));
  Outcome r = ws.run({"-r", "d"});
  EXPECT_EQ(r.status, 2);  // for the link
  EXPECT_EQ(r.err, "plim: d/link: is a symbolic link -- ignored (use -f to follow it)\n");
  EXPECT_EQ(ws.names("d"), (std::vector<std::string>{"link", "sub", "x.gz"}));
  EXPECT_EQ(ws.names("d/sub"), std::vector<std::string>{"y.gz"});
  EXPECT_EQ(ws.names("o"), std::vector<std::string>{"w"});
  // Without -r a directory is skipped.
  r = ws.run({"-d", "d"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "plim: d: is a directory -- ignored\n");
  // Back again; files without a known suffix are passed over in silence.
  r = ws.run({"-dr", "d"});
  // Status 0 this time: the link has no known suffix, so when decompressing it is passed over like
  // any other such name, without the warning.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ws.names("d"), (std::vector<std::string>{"link", "sub", "x"}));
  EXPECT_EQ(ws.read("d/sub/y"), data);
}

}  // namespace

namespace {

// The raw data one deflate() call with FLUSH_FINISH writes for input.
Bytes oneCallRaw(const Bytes& input, int level) {
  // Negative window bits ask for raw data with no header or trailer, so the result can be compared
  // directly with the middle part of a gzip file.
  StreamRecord z{};
  EXPECT_EQ(deflateInit2(&z, level, METHOD_DEFLATED, -15, 8, STRATEGY_DEFAULT), STATUS_OK);
  // Data that does not compress grows a little, so the buffer has an eighth and 1024 bytes to
  // spare. STATUS_STREAM_END below shows that one call was enough; out_total then gives the length
  // to keep.
  Bytes out(input.size() + input.size() / 8 + 1024);
  z.in_next = input.data();
  z.in_left = static_cast<std::uint32_t>(input.size());
  z.out_next = out.data();
  z.out_left = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(deflate(&z, FLUSH_FINISH), STATUS_STREAM_END);
  out.resize(z.out_total);
  deflateEnd(&z);
  return out;
}

TEST(PlimCommand, ThreadCountNeverChangesTheOutput) {
  const auto files = plim_test::corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << plim_test::sharedDir();
  Bytes joined;
  for (const auto& file : files) {
    const Bytes data = readFile(file);
    joined.insert(joined.end(), data.begin(), data.end());
  }
#ifdef PLIM_TEST_SANITIZE
  joined.resize(300000);
#endif
  Workspace ws;
  ws.write("joined", joined);
  for (const char* level : {"-0", "-2", "-6", "-9"}) {
    const Bytes expected = oneCallRaw(joined, level[1] - '0');
    for (const char* threads : {"-T1", "-T2", "--threads=3", "-T0"}) {
      const Outcome c = ws.run({level, threads, "-n", "-c", "joined"}, "", "packed.gz");
      ASSERT_EQ(c.status, 0) << level << " " << threads << ": " << c.err;
      const Bytes packed = ws.read("packed.gz");
      // Between the ten-byte header (no name with -n) and the trailer: the
      // library's one call, whatever the thread count.
      ASSERT_GT(packed.size(), 18u);
      EXPECT_TRUE(Bytes(packed.begin() + 10, packed.end() - 8) == expected)
          << level << " " << threads;
    }
  }
  const Outcome bad = ws.run({"-T", "x", "-c", "joined"}, "", "packed.gz");
  EXPECT_EQ(bad.status, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Many files at once, and inputs and streams that misbehave

namespace {

// Files of many sizes, from empty to a few tens of KB, each its own data.
std::vector<std::pair<std::string, Bytes>> smallFiles(int count, std::uint64_t seed) {
  plim_test::Random rng(seed);
  const Bytes text = sample(40000);
  std::vector<std::pair<std::string, Bytes>> files;
  for (int i = 0; i < count; ++i) {
    const std::size_t n = rng.between(0, 3) == 0 ? rng.between(0, 200) : rng.between(0, 30000);
    const std::size_t at = rng.between(0, static_cast<std::uint32_t>(text.size() - n));
    Bytes data(text.begin() + static_cast<std::ptrdiff_t>(at),
               text.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (i % 5 == 0) data = concat(data, rng.bytes(rng.between(0, 2000)));
    files.emplace_back(std::to_string(1000 + i).insert(0, 1, 'f'), std::move(data));
  }
  return files;
}

std::map<std::string, Bytes> contents(const Workspace& ws) {
  std::map<std::string, Bytes> all;
  for (const std::string& name : ws.names()) all[name] = ws.read(name);
  return all;
}

// Jobs run at once speak in the order of the operands, end with the exit
// status of one job after another, and leave every file as a run of its
// own would: a failure among them (an output that exists), a warning (an
// input already compressed, also the name another job writes) and
// everything else.
TEST(PlimCommand, ManyFilesAtOnceActAsOneAfterAnother) {
  const auto files = smallFiles(150, 27);
  Workspace together, alone;
  std::vector<std::string> operands;
  for (const auto& [name, data] : files) {
    for (const Workspace* ws : {&together, &alone}) {
      ws->write(name, data);
      setTime(ws->path(name), 1700000000);
    }
    operands.push_back(name);
  }
  for (const Workspace* ws : {&together, &alone}) ws->write("f1007.gz", bytesOf("old"));
  operands.insert(operands.begin() + 40, "f1007.gz");
  operands.insert(operands.begin() + 90, "missing");

  for (const char* mode : {"-v", "-dv"}) {
    std::vector<std::string> args = {mode, "-T8"};
    std::string expected_err;
    bool errors = false, warnings = false;
    for (std::string name : operands) {
      if (mode[1] == 'd' && name != "f1007.gz" && name != "missing") name += ".gz";
      args.push_back(name);
      const Outcome one = alone.run({mode, "-T1", name});
      expected_err += one.err;
      errors |= one.status == 1;
      warnings |= one.status == 2;
    }
    const int expected_status = errors ? 1 : warnings ? 2 : 0;
    const Outcome r = together.run(args);
    EXPECT_EQ(r.status, expected_status) << mode;
    EXPECT_EQ(r.err, expected_err) << mode;
    EXPECT_TRUE(contents(together) == contents(alone)) << mode;
  }
}

TEST(PlimCommand, TreesOfMixedSizesRoundTrip) {
  Workspace ws;
  std::map<std::string, Bytes> originals;
  const auto files = smallFiles(60, 5);
  for (const char* dir : {"t", "t/a", "t/a/deep", "t/b"}) fs::create_directory(ws.path(dir));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const char* dir = i % 3 == 0 ? "t/" : i % 3 == 1 ? "t/a/" : i % 2 ? "t/a/deep/" : "t/b/";
    originals[dir + files[i].first] = files[i].second;
  }
  // Two files that get every thread, alone, among the small ones.
  originals["t/a/large"] = sample(3 << 20);
  plim_test::Random rng(9);
  originals["t/b/noise"] = rng.bytes(700000);
  for (const auto& [name, data] : originals) ws.write(name, data);

  Outcome r = ws.run({"-r", "t"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [name, data] : originals) {
    EXPECT_FALSE(ws.exists(name)) << name;
    EXPECT_TRUE(ws.exists(name + ".gz")) << name;
  }
  r = ws.run({"-dr", "--no-sync", "t"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& [name, data] : originals) EXPECT_TRUE(ws.read(name) == data) << name;
  EXPECT_EQ(ws.names("t/a"),
            (std::vector<std::string>{"deep",  "f1001", "f1004", "f1007", "f1010", "f1013",
                                      "f1016", "f1019", "f1022", "f1025", "f1028", "f1031",
                                      "f1034", "f1037", "f1040", "f1043", "f1046", "f1049",
                                      "f1052", "f1055", "f1058", "large"}));
}

// With -c the members come out in the operand order, also when a large
// one must wait for the small ones before it; -dc and -l likewise.
TEST(PlimCommand, StandardOutputKeepsTheOperandOrder) {
  Workspace ws;
  auto files = smallFiles(40, 11);
  plim_test::Random rng(3);
  files.insert(files.begin() + 20, {"noise", rng.bytes(900000)});
  Bytes all;
  std::vector<std::string> args = {"-c", "-T4"};
  for (const auto& [name, data] : files) {
    ws.write(name, data);
    all = concat(all, data);
    args.push_back(name);
  }
  Outcome r = ws.run(args, "", "joined.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  ws.write("one.gz", ws.read("joined.gz"));
  EXPECT_TRUE(ws.output({"-dc", "one.gz"}) == std::string(all.begin(), all.end()));

  std::vector<std::string> packed = {"-dc", "-T4"};
  std::vector<std::string> listing = {"-l", "-T4"};
  Bytes each;
  for (const auto& [name, data] : files) {
    ASSERT_EQ(ws.run({"-k", name}).status, 0);
    packed.push_back(name + ".gz");
    listing.push_back(name + ".gz");
  }
  EXPECT_TRUE(ws.output(packed) == std::string(all.begin(), all.end()));
  const std::string rows = ws.output(listing);
  std::size_t at = 0;
  for (const auto& [name, data] : files) {
    const std::size_t row = rows.find(" " + std::to_string(data.size()) + " ", at);
    ASSERT_NE(row, std::string::npos) << name;
    at = rows.find("% " + name + "\n", row);
    ASSERT_NE(at, std::string::npos) << name << "\n" << rows;
  }
  EXPECT_NE(rows.find("(totals)", at), std::string::npos) << rows;
}

// An input that changes while it is compressed is kept: it grows, it
// shrinks, or its name comes to lead to another file.  The command is
// stopped while it reads, the input changed, and the command let go on;
// the files before and after it are done as ever.
TEST(PlimCommand, InputsThatChangeWhileReadAreKept) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to see the output being written";
  const Bytes data = sample(6000000);
  struct Case {
    const char* what;
    void (*change)(const Workspace&);
    const char* warning;
  };
  const Case cases[] = {
      {"grows",
       [](const Workspace& ws) {
         std::ofstream(ws.path("g"), std::ios::app | std::ios::binary) << "appended";
       },
       "plim: g: file changed as we read it -- not removed\n"},
      {"shrinks", [](const Workspace& ws) { fs::resize_file(ws.path("g"), 1000000); },
       "plim: g: file changed as we read it -- not removed\n"},
      {"is replaced",
       [](const Workspace& ws) {
         fs::rename(ws.path("g"), ws.path("g.old"));
         ws.write("g", bytesOf("NEW\n"));
       },
       "plim: g: was replaced while it was read -- left alone\n"},
  };
  for (const Case& c : cases) {
    Workspace ws;
    ws.write("g", data);
    ws.write("a", sample(3000));
    ws.write("b", sample(4000));
    // g, large, runs alone once a is done, on two threads.
    const pid_t pid = ws.start({"-9", "-T2", "a", "g", "b"});
    bool writing = false;
    for (int i = 0; i < 40000 && !writing; ++i) {
      writing =
          !ws.exists("a") && writesInto(pid, ws.dir(), {ws.path("g"), ws.path("a"), ws.path("b")});
      if (!writing) usleep(200);
    }
    ASSERT_TRUE(writing) << c.what;
    kill(pid, SIGSTOP);
    c.change(ws);
    kill(pid, SIGCONT);
    const Outcome r = ws.finish(pid);
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_EQ(r.err, c.warning) << c.what;
    EXPECT_TRUE(ws.exists("g")) << c.what;
    EXPECT_TRUE(ws.exists("g.gz")) << c.what;
    for (const char* done : {"a", "b"}) {
      EXPECT_FALSE(ws.exists(done)) << c.what << " " << done;
      EXPECT_TRUE(ws.exists(std::string(done) + ".gz")) << c.what << " " << done;
    }
    if (ws.exists("g.old")) {
      EXPECT_TRUE(ws.read("g.old") == data) << c.what;
    }
  }
}

// Messages that cannot be written change nothing else: the work goes on,
// the exit status is the failure's, and no temporary file stays.
TEST(PlimCommand, UnwritableStandardErrorNeverStopsTheWork) {
  Workspace ws;
  Spawn closed;
  closed.close_stderr = true;
  Spawn full;
  full.err = "/dev/full";
  for (const Spawn& spawn : {closed, full}) {
    if (!spawn.err.empty() && !fs::exists(spawn.err)) continue;
    Outcome r = ws.run({"missing"}, spawn);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.signal, 0);
    fs::create_directory(ws.path("d"));
    for (const char* name : {"d/a", "d/b", "d/c"}) ws.write(name, sample(5000));
    r = ws.run({"-v", "-r", "d"}, spawn);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ws.names("d"), (std::vector<std::string>{"a.gz", "b.gz", "c.gz"}));
    fs::remove_all(ws.path("d"));
  }
}

// A write past the file size limit (ulimit -f) is a failure like a full
// device: reported, the input kept, no temporary file left, whether the
// output was unnamed or had a hidden name.
TEST(PlimCommand, FileSizeLimitLeavesNoTemporaryFile) {
  Workspace ws;
  plim_test::Random rng(4);
  const Bytes data = rng.bytes(1 << 20);
  ws.write("r", data);
  for (const bool hide_proc : {false, true}) {
    if (hide_proc && !canHideProc()) {
      std::cout << "note: not run with hidden output names (needs root, no sanitizers)\n";
      continue;
    }
    for (const bool errors_lost : {false, true}) {
      Spawn spawn;
      spawn.hide_proc = hide_proc;
      spawn.file_size_limit = 100000;
      if (errors_lost) spawn.err = "/dev/full";
      const Outcome r = ws.run({"r"}, spawn);
      EXPECT_EQ(r.status, 1) << hide_proc << errors_lost;
      EXPECT_EQ(r.signal, 0) << hide_proc << errors_lost;
      if (!errors_lost) {
        EXPECT_TRUE(has(r.err, "plim: r.gz: File too large")) << r.err;
      }
      EXPECT_EQ(ws.names(), std::vector<std::string>{"r"}) << hide_proc << errors_lost;
      EXPECT_TRUE(ws.read("r") == data);
    }
  }
}

TEST(PlimCommand, SocketsAreSkippedLikeOtherSpecialFiles) {
  Workspace ws;
  fs::create_directory(ws.path("d"));
  const std::string here = fs::current_path();
  ASSERT_EQ(chdir(ws.dir().c_str()), 0);
  std::vector<int> sockets;
  for (const char* name : {"s", "d/s.gz"}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, name);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << name;
    sockets.push_back(fd);
  }
  ASSERT_EQ(chdir(here.c_str()), 0);
  const struct {
    std::vector<std::string> args;
    const char* warning;
  } cases[] = {
      {{"s"}, "plim: s: is not a regular file -- ignored\n"},
      {{"-d", "d/s.gz"}, "plim: d/s.gz: is not a regular file -- ignored\n"},
      {{"-dr", "d"}, "plim: d/s.gz: is not a regular file -- ignored\n"},
      {{"-c", "s"}, "plim: s: is not a regular file -- ignored\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = ws.run(c.args);
    EXPECT_EQ(r.status, 2) << c.args.back();
    EXPECT_EQ(r.err, c.warning) << c.args.back();
  }
  for (const int fd : sockets) close(fd);
}

// With -d, -c and -f, data that is not gzip goes to standard output as it
// is, beside the members decompressed; without -f it is an error.
TEST(PlimCommand, ForcedDecompressionToStandardOutputCopiesOtherData) {
  Workspace ws;
  const Bytes plain = sample(70000);
  ws.write("plain", plain);
  ws.write("one", {0x1f});
  ws.write("empty", {});
  ws.write("a", sample(1000));
  ASSERT_EQ(ws.run({"-k", "a"}).status, 0);
  const Bytes a = ws.read("a");
  const std::string expected =
      std::string(a.begin(), a.end()) + std::string(plain.begin(), plain.end()) + "\x1f";
  int status = -1;
  EXPECT_TRUE(ws.output({"-dcf", "a.gz", "plain", "empty", "one"}, &status) == expected);
  EXPECT_EQ(status, 0);
  Outcome r = ws.run({"-dcf"}, "plain", "out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ws.read("out") == plain);
  r = ws.run({"-dc", "plain"}, "", "out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plim: plain: not in gzip format\n");
  ws.write("plain.gz", plain);
  r = ws.run({"-df", "plain.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ws.read("plain.gz") == plain);
}

}  // namespace

namespace {

// A signal in the middle of many files at once: every file is still there
// whole, or its output is, complete; nothing partial or hidden is left,
// also when every output being written has a hidden name.
TEST(PlimCommand, SignalsAmongManyFilesLoseNothing) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to see the outputs being written";
  std::vector<std::pair<std::string, Bytes>> files;
  plim_test::Random rng(8);
  const Bytes text = sample(300000);
  for (int i = 0; i < 120; ++i) {
    files.emplace_back(std::to_string(100 + i).insert(0, 1, 'm'),
                       concat(text, rng.bytes(rng.between(1000, 100000))));
  }
  for (const bool hide_proc : {false, true}) {
    if (hide_proc && !canHideProc()) {
      std::cout << "note: not run with hidden output names (needs root, no sanitizers)\n";
      continue;
    }
    Workspace ws;
    std::vector<std::string> args = {"-9", "-T4"};
    for (const auto& [name, data] : files) {
      ws.write(name, data);
      args.push_back(name);
    }
    Spawn spawn;
    spawn.hide_proc = hide_proc;
    const pid_t pid = ws.start(args, spawn);
    // Once some are done and others are being written.
    for (int i = 0; i < 20000 && !ws.exists("m110.gz"); ++i) usleep(500);
    kill(pid, SIGTERM);
    const Outcome r = ws.finish(pid);
    EXPECT_EQ(r.signal, SIGTERM) << r.status << " " << r.err;
    std::size_t done = 0;
    std::vector<std::string> expected;
    for (const auto& [name, data] : files) {
      if (ws.exists(name)) {
        EXPECT_TRUE(ws.read(name) == data) << name;
        expected.push_back(name);
      }
      if (ws.exists(name + ".gz")) {
        plim_test::GzipHeaderFields header;
        EXPECT_TRUE(plim_test::readGzipMember(ws.read(name + ".gz"), name, header) == data) << name;
        expected.push_back(name + ".gz");
        ++done;
      }
      EXPECT_TRUE(ws.exists(name) || ws.exists(name + ".gz")) << name;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ws.names(), expected) << "hidden names: " << hide_proc;
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, files.size());
  }
}

}  // namespace

namespace {

// A compressed file large enough to be decoded on threads: every thread
// count gives the same output, messages and exit status, for a whole
// file, several members, one cut short or damaged, and trailing data.
TEST(PlimCommand, DecodingOnThreadsGivesWhatOneThreadGives) {
  Workspace ws;
  plim_test::Random rng(22);
  const Bytes data = concat(concat(sample(5000000), rng.bytes(5000000)), sample(1000000));
  ws.write("big", data);
  ASSERT_EQ(ws.run({"-k", "-n", "big"}).status, 0);
  const Bytes packed = ws.read("big.gz");
  // Each file below, the cut one too, is large enough for threads.
  ASSERT_GT(packed.size() * 2 / 3, 4u << 20);
  Bytes damaged = packed;
  damaged[packed.size() / 2] ^= 0x10;
  const struct {
    const char* name;
    Bytes file;
  } files[] = {
      {"whole.gz", packed},
      {"members.gz", concat(packed, packed)},
      {"cut.gz",
       Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() * 2 / 3))},
      {"damaged.gz", damaged},
      {"zeros.gz", concat(packed, Bytes(1000, 0))},
      {"trailing.gz", concat(packed, bytesOf("not a member"))},
      {"magic.gz", concat(packed, {0x1f})},
  };
  for (const auto& f : files) ws.write(f.name, f.file);
  for (const auto& f : files) {
    for (const char* mode : {"-dc", "-t", "-l"}) {
      std::string one_out;
      Outcome one;
      for (const char* threads : {"-T1", "-T2", "-T0"}) {
        const Outcome r = ws.run({mode, threads, f.name}, "", "out");
        const Bytes out = ws.read("out");
        const std::string text(out.begin(), out.end());
        if (std::string(threads) == "-T1") {
          one = r;
          one_out = text;
          continue;
        }
        EXPECT_EQ(r.status, one.status) << f.name << " " << mode << " " << threads;
        EXPECT_EQ(r.err, one.err) << f.name << " " << mode << " " << threads;
        EXPECT_TRUE(text == one_out) << f.name << " " << mode << " " << threads;
      }
      if (std::string(mode) == "-dc" && std::string(f.name) == "whole.gz") {
        EXPECT_TRUE(one_out == std::string(data.begin(), data.end()));
      }
    }
  }
  // In place, alone among others, the input removed only when whole.
  ASSERT_EQ(ws.run({"-d", "-T3", "whole.gz", "trailing.gz"}).status, 2);
  EXPECT_TRUE(ws.read("whole") == data);
  EXPECT_FALSE(ws.exists("whole.gz"));
  EXPECT_TRUE(ws.exists("trailing.gz"));
}

}  // namespace

namespace {

TEST(PlimCommand, IndexBesideTheFileAndRangesThroughIt) {
  Workspace ws;
  // Large enough to be decoded on threads (4 MiB compressed).
  const Bytes data = concat(sample(2500000), plim_test::Random(5).bytes(4300000));
  ws.write("big", data);
  ASSERT_EQ(ws.run({"-k", "-n", "big"}).status, 0);
  ws.write("other", sample(1500000));
  ASSERT_EQ(ws.run({"-k", "-n", "other"}).status, 0);

  Outcome r = ws.run({"--index", "big.gz", "other.gz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ws.exists("big.gz") && ws.exists("big.gz.idx") && ws.exists("other.gz.idx"));
  EXPECT_LT(ws.read("big.gz.idx").size(), ws.read("big.gz").size() / 50);
  r = ws.run({"--index", "big.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("big.gz.idx: already exists"), std::string::npos) << r.err;
  EXPECT_EQ(ws.run({"-f", "--index", "big.gz"}).status, 0);

  const std::string text(data.begin(), data.end());
  const std::uint64_t n = data.size();
  const struct {
    std::uint64_t offset;
    std::uint64_t length;
  } ranges[] = {{0, 10},    {1, 100000},  {1234567, 4096}, {5000000, 70000},
                {n - 5, 5}, {n - 5, 100}, {n, 10},         {2000000, 0}};
  for (const bool with_index : {true, false}) {
    if (!with_index) fs::rename(ws.path("big.gz.idx"), ws.path("kept.idx"));
    for (const auto& g : ranges) {
      int status = -1;
      const std::string out = ws.output(
          {"--offset", std::to_string(g.offset), "--length", std::to_string(g.length), "big.gz"},
          &status);
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(out == text.substr(g.offset, g.length)) << g.offset << " " << g.length;
    }
    int status = -1;
    EXPECT_TRUE(ws.output({"--offset", "6600000", "big.gz"}, &status) == text.substr(6600000));
    r = ws.run({"--offset", std::to_string(n + 1), "big.gz"}, "", "out");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("offset past the end of the data"), std::string::npos) << r.err;
  }
  fs::rename(ws.path("kept.idx"), ws.path("big.gz.idx"));

  // -d on threads takes the index beside the file; another file's is
  // not used, and says so with -v.
  EXPECT_TRUE(ws.output({"-dc", "-T4", "big.gz"}) == text);
  fs::copy_file(ws.path("other.gz.idx"), ws.path("big.gz.idx"),
                fs::copy_options::overwrite_existing);
  r = ws.run({"-dc", "-v", "-T4", "big.gz"}, "", "out");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ws.read("out") == data);
  EXPECT_NE(r.err.find("big.gz.idx: not used: the index is for another file"), std::string::npos)
      << r.err;
  EXPECT_TRUE(ws.output({"--offset", "77", "--length", "9", "big.gz"}) == text.substr(77, 9));
  EXPECT_TRUE(ws.output({"--length", "12", "big.gz"}) == text.substr(0, 12));
  // A damaged index is not used either; a file cut short after indexing
  // fails a range past the cut instead of giving bytes.
  const std::string junk = "PLIMIDX\x1a and then nothing of an index";
  ws.write("big.gz.idx", Bytes(junk.begin(), junk.end()));
  r = ws.run({"-v", "--offset", "1234567", "--length", "4096", "big.gz"}, "", "out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ws.read("out") == Bytes(data.begin() + 1234567, data.begin() + 1234567 + 4096));
  EXPECT_NE(r.err.find("big.gz.idx: not used"), std::string::npos) << r.err;
  ASSERT_EQ(ws.run({"-f", "--index", "big.gz"}).status, 0);
  const Bytes whole = ws.read("big.gz");
  ws.write("big.gz",
           Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 3 / 4)));
  r = ws.run({"-v", "--offset", std::to_string(n - 5000), "--length", "4096", "big.gz"}, "", "out");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("big.gz.idx: not used"), std::string::npos) << r.err;
  ws.write("big.gz", whole);

  // What --index cannot do.
  EXPECT_EQ(ws.run({"--index", "-d", "big.gz"}).status, 1);
  EXPECT_EQ(ws.run({"--index", "--offset", "3", "big.gz"}).status, 1);
  r = ws.run({"--index", "-"}, "big.gz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("regular file"), std::string::npos) << r.err;
  r = ws.run({"--index", "big"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(ws.exists("big.idx"));
}

}  // namespace
