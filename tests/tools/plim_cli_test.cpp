// The plim command, run as a user runs it: as a separate process in a
// directory of its own, with files, pipes, a full device and terminals on
// its standard streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gzip_member_reader.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using plim_test::Bytes;
using plim_test::readFile;

struct Outcome {
  int status = -1;  // exit status, or -1 if the process did not exit normally
  std::string err;  // what it wrote on standard error
};

class Workspace {
 public:
  fs::path path(const std::string& name) const { return dir_.file(name); }
  void write(const std::string& name, const Bytes& data) const {
    plim_test::writeFile(path(name), data);
  }
  Bytes read(const std::string& name) const { return readFile(path(name)); }
  bool exists(const std::string& name) const { return fs::exists(path(name)); }
  // Names in the directory, to see that no temporary file was left.
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    for (const auto& e : fs::directory_iterator(dir_.path())) all.push_back(e.path().filename());
    std::sort(all.begin(), all.end());
    return all;
  }

  // Runs plim with args in the workspace; stdin/stdout name files in it (or
  // absolute paths), or are given as descriptors.
  Outcome run(const std::vector<std::string>& args, const std::string& in = "",
              const std::string& out = "", int in_fd = -1, int out_fd = -1) const {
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
      if (in_fd >= 0) dup2(in_fd, 0);
      if (!in.empty()) redirect(in, 0, O_RDONLY);
      if (out_fd >= 0) dup2(out_fd, 1);
      if (!out.empty()) redirect(out, 1, O_WRONLY | O_CREAT | O_TRUNC);
      redirect(err_path.string(), 2, O_WRONLY | O_CREAT | O_TRUNC);
      std::vector<char*> argv;
      std::string program = PLIM_CLI_PATH;
      argv.push_back(program.data());
      std::vector<std::string> copies = args;
      for (auto& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Outcome r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    const Bytes err = readFile(err_path);
    r.err.assign(err.begin(), err.end());
    fs::remove(err_path);
    return r;
  }

 private:
  plim_test::TempDir dir_;
};

Bytes sample(std::size_t n) {
  plim_test::Random rng(77);
  Bytes data(n);
  for (auto& b : data) b = static_cast<unsigned char>("the plim command "[rng.between(0, 16)]);
  return data;
}

TEST(PlimCommand, CorpusRoundTripsAtEveryLevel) {
  const auto files = plim_test::corpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << plim_test::sharedDir();
  Workspace ws;
#ifdef PLIM_TEST_SANITIZE
  const std::vector<std::string> levels = {"-1", "-9"};
#else
  const std::vector<std::string> levels = {"-1", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9"};
#endif
  for (const auto& file : files) {
    const Bytes original = readFile(file);
    for (const auto& level : levels) {
      const Outcome c = ws.run({level, "-c", file.string()}, "", "packed.gz");
      ASSERT_EQ(c.status, 0) << file << " " << level << ": " << c.err;
      if (level == "-9" || level == "-1") {
        // What other gzip readers see: the format, read without the library.
        EXPECT_TRUE(plim_test::readGzipMember(ws.read("packed.gz"), file.string() + level) ==
                    original);
      }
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
  chmod(ws.path("notes.txt").c_str(), 0640);
  const struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  utimensat(AT_FDCWD, ws.path("notes.txt").c_str(), times, 0);

  Outcome r = ws.run({"-9", "notes.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress line or chatter when not at a terminal
  EXPECT_EQ(ws.names(), std::vector<std::string>{"notes.txt.gz"});
  struct stat st;
  ASSERT_EQ(stat(ws.path("notes.txt.gz").c_str(), &st), 0);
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
  const pid_t writer = fork();
  if (writer == 0) {
    close(pipe_ends[0]);
    std::size_t at = 0;
    while (at < packed.size()) {
      const ssize_t w = write(pipe_ends[1], packed.data() + at, packed.size() - at);
      if (w <= 0) _exit(1);
      at += static_cast<std::size_t>(w);
    }
    _exit(0);
  }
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
  const Bytes packed = ws.read("a.txt.gz");

  // A missing file does not stop the others.
  Outcome r = ws.run({"-k", "missing.txt", "a.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("plim: missing.txt: No such file or directory"), std::string::npos) << r.err;
  // ... and a.txt.gz already existed: not overwritten without -f.
  EXPECT_NE(r.err.find("plim: a.txt.gz: already exists"), std::string::npos) << r.err;
  EXPECT_EQ(ws.read("a.txt.gz"), packed);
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
    r = ws.run({"-c", "a.txt"}, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    r = ws.run({"-dc", "a.txt.gz"}, "", "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }

  // Truncated input: an error, the input kept, no partial output left.
  fs::remove(ws.path("a.txt"));
  ws.write("cut.txt.gz", Bytes(packed.begin(), packed.begin() + packed.size() / 2));
  r = ws.run({"-d", "cut.txt.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("plim: cut.txt.gz: unexpected end of file"), std::string::npos) << r.err;
  EXPECT_EQ(ws.names(), (std::vector<std::string>{"a.txt.gz", "cut.txt.gz"}));
  EXPECT_EQ(ws.run({"-t", "cut.txt.gz"}).status, 1);

  // Not gzip at all.
  ws.write("plain.gz", {'h', 'e', 'l', 'l', 'o'});
  r = ws.run({"-d", "plain.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("plim: plain.gz: not in gzip format"), std::string::npos) << r.err;
  EXPECT_TRUE(ws.exists("plain.gz"));
  r = ws.run({"-d"}, "plain.gz", "out");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("plim: stdin: not in gzip format"), std::string::npos) << r.err;
}

TEST(PlimCommand, RefusesTerminalsWithoutForce) {
  int master = -1, slave = -1;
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
  EXPECT_EQ(ws.run({"-tv", "b.gz"}).err, "b.gz:\t OK\n");
  const Outcome r = ws.run({"-l", "b.gz"}, "", "listing");
  ASSERT_EQ(r.status, 0) << r.err;
  const Bytes listing = ws.read("listing");
  const std::string text(listing.begin(), listing.end());
  const auto size = fs::file_size(ws.path("b.gz"));
  EXPECT_NE(text.find("compressed"), std::string::npos) << text;
  EXPECT_NE(text.find(" " + std::to_string(size) + " "), std::string::npos) << text;
  EXPECT_NE(text.find(" 50000 "), std::string::npos) << text;
  EXPECT_NE(text.find("% b\n"), std::string::npos) << text;
}

}  // namespace
