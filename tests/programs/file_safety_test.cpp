// Writers killed half way, two writers of one file at once, and a full disk,
// with the built programs and the kyt tool as real processes: whatever
// happens to one writer, the images already in a file stay bit for bit, the
// file still opens, a lost image can be written again, and no stray file is
// left beside the target.
#include "program_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <time.h>

namespace {

namespace fs = std::filesystem;
using program_test::block_numbers;
using program_test::Result;
using test_support::write_file;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

constexpr long kSide = 512;    // pixels per axis of every image
constexpr int kImages = 4;     // images of the input, written as 11 ... 14
constexpr long kFirstOut = 11; // first output image number of the programs

// A whole file in one read (the files here run to megabytes).
std::string read_file(const std::string &path) {
  std::string bytes;
  if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
    struct stat st {};
    if (fstat(fileno(f), &st) == 0) {
      bytes.resize(static_cast<std::size_t>(st.st_size));
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    }
    std::fclose(f);
  }
  return bytes;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Two files' bytes are equal; otherwise where they first differ (the files
// are far too long to print).
testing::AssertionResult same_bytes(std::string_view a, std::string_view b) {
  if (a == b) return testing::AssertionSuccess();
  const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size()
                                     << ", first difference at byte " << diff.first - a.begin();
}

// A program started in the background in folder `dir`, standard input empty;
// its output goes to files in `log_dir`, so that `dir` holds only what the
// program writes. With `file_size_limit` no file grows past that many bytes
// (a write beyond fails as on a full disk). A child left running is killed.
class Child {
public:
  Child(const std::string &exe, const Args &args, const std::string &dir,
        const std::string &log_dir, long file_size_limit = 0) {
    static int count = 0;
    const std::string tag = std::to_string(++count);
    out_ = log_dir + "/stdout." + tag;
    err_ = log_dir + "/stderr." + tag;
    pid_ = program_test::spawn(exe, args, dir, "/dev/null", out_, err_, file_size_limit);
    done_ = pid_ <= 0;
  }
  ~Child() {
    if (!done_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    std::remove(out_.c_str());
    std::remove(err_.c_str());
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) {
    if (!done_) ::kill(pid_, sig);
  }
  // False once the child has ended.
  bool running() {
    int ws = 0;
    if (!done_ && waitpid(pid_, &ws, WNOHANG) == pid_) record(ws);
    return !done_;
  }
  // Waits until the child stops on SIGSTOP; false when it ended instead.
  bool stopped() {
    int ws = 0;
    while (!done_) {
      if (waitpid(pid_, &ws, WUNTRACED) != pid_) {
        if (errno != EINTR) done_ = true;
        continue;
      }
      if (WIFSTOPPED(ws)) return true;
      record(ws);
    }
    return false;
  }
  Result wait() {
    int ws = 0;
    while (!done_) {
      if (waitpid(pid_, &ws, 0) == pid_)
        record(ws);
      else if (errno != EINTR)
        done_ = true;
    }
    Result r;
    r.exit_status = status_;
    r.out = read_file(out_);
    r.err = read_file(err_);
    return r;
  }

private:
  void record(int ws) {
    if (WIFEXITED(ws) || WIFSIGNALED(ws)) {
      done_ = true;
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
  }
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::string out_, err_;
};

// Where the complete blocks of a file end, walking the sizes the block
// headers give from the start of the file, and whether the file ends there.
struct Layout {
  std::size_t complete = 0;
  bool whole = true;
};

long header_number(const std::string &head, const std::string &key) {
  const std::size_t at = head.find(key + " = ");
  if (at == std::string::npos) return -1;
  return std::strtol(head.c_str() + at + key.size() + 3, nullptr, 10);
}

Layout layout(const std::string &bytes) {
  Layout l;
  while (l.complete < bytes.size()) {
    const std::string head = bytes.substr(l.complete, 512);
    const long header = header_number(head, "KYT_HeaderSize");
    const long binary = header_number(head, "KYT_BinarySize");
    if (head[0] != '{' || header <= 0 || binary < 0 ||
        l.complete + static_cast<std::size_t>(header + binary) > bytes.size()) {
      l.whole = false;
      break;
    }
    l.complete += static_cast<std::size_t>(header + binary);
  }
  return l;
}

// The file without its history lines, which name the arguments of the run.
std::string without_history(const std::string &bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t from = 0;
  for (std::size_t at; (at = bytes.find("\r\nHistory-", from)) != std::string::npos;) {
    out.append(bytes, from, at - from);
    from = bytes.find("\r\n", at + 2);
  }
  out.append(bytes, std::min(from, bytes.size()));
  return out;
}

std::set<std::string> folder(const std::string &dir) {
  std::set<std::string> names;
  for (const fs::directory_entry &e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// Whether process `pid` holds a lock on the file with inode `inode`, as the
// system's table of locks lists it.
bool holds_lock(pid_t pid, ino_t inode) {
  std::ifstream table("/proc/locks");
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::string word, kind, pid_text, id;
    words >> word >> kind;
    if (kind == "->") continue; // a process waiting for the lock
    words >> word >> word >> pid_text >> id;
    const std::size_t colon = id.rfind(':');
    if (kind == "FLOCK" && pid_text == std::to_string(pid) && colon != std::string::npos &&
        id.substr(colon + 1) == std::to_string(inode))
      return true;
  }
  return false;
}

void sleep_seconds(double s) {
  const long ns = static_cast<long>(s * 1e9);
  timespec t{ns / 1000000000L, ns % 1000000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Stops the child with SIGSTOP at a moment it holds its writer's lock on
// `path`; false when it ended before.
bool stop_while_locked(Child &child, const std::string &path) {
  for (; child.running(); sleep_seconds(20e-6)) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !holds_lock(child.pid(), st.st_ino)) continue;
    child.signal(SIGSTOP);
    if (!child.stopped()) return false;
    if (holds_lock(child.pid(), st.st_ino)) return true;
    child.signal(SIGCONT);
  }
  return false;
}

// A fresh folder with the input sequence (work/in.kyt) and a file of two
// other images for the outputs to start from; programs run in work/.
class FileSafety : public testing::Test {
protected:
  static void SetUpTestSuite() {
    shared_ = new test_support::TempDir;
    ASSERT_TRUE(shared_->ok());
    const std::string side = std::to_string(kSide);
    const Result in =
        Child(KYT_TOOL,
              {"sample", "in.kyt", "--dim", side, side, "--images", std::to_string(kImages)},
              shared_->path(""), shared_->path(""))
            .wait();
    ASSERT_EQ(in.exit_status, 0) << in.err;
    const Result old =
        Child(KYT_TOOL, {"sample", "old.kyt", "--dim", side, side, "--images", "2", "--seed", "2"},
              shared_->path(""), shared_->path(""))
            .wait();
    ASSERT_EQ(old.exit_status, 0) << old.err;
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(fs::create_directory(work()));
    fs::copy_file(shared_->path("in.kyt"), work("in.kyt"));
    old = read_file(shared_->path("old.kyt"));
    ASSERT_TRUE(layout(old).whole);
  }
  void TearDown() override { kyt_free_all(); }

  std::string work(const std::string &name = "") const { return dir.path("work/" + name); }
  Result run(const std::string &exe, const Args &args, long file_size_limit = 0) {
    return Child(exe, args, work(), dir.path(""), file_size_limit).wait();
  }

  static test_support::TempDir *shared_;
  test_support::TempDir dir;
  std::string old; // the two images the target holds before a run
};

test_support::TempDir *FileSafety::shared_ = nullptr;

// The arguments of a writer that writes input images `first` ... kImages
// into work/out.kyt (a whole new file ignores `first`).
struct Writer {
  const char *name;
  const char *exe;
  std::function<Args(long first)> args;
  bool replaces; // a whole new file under a hidden name, renamed when complete
};

Args circle_args(long first) {
  return {"-ofst",
          std::to_string(kFirstOut + first - 1),
          "in.kyt",
          "out.kyt",
          std::to_string(first),
          std::to_string(kImages)};
}

Args subcol_args(long first) {
  return {"-ofst",
          std::to_string(kFirstOut + first - 1),
          "in.kyt",
          "in.kyt",
          "out.kyt",
          std::to_string(first),
          std::to_string(kImages),
          "1"};
}

Args sample_args(long) {
  const std::string side = std::to_string(kSide);
  return {"sample", "out.kyt", "--dim", side, side, "--images", std::to_string(kImages), "--force"};
}

// The same run with its output images numbered from 21 instead.
Args elsewhere(Args args) {
  args.at(1) = "21";
  return args;
}

const std::vector<Writer> &writers() {
  static const std::vector<Writer> list = {
      {"vesk_circle appending", VESK_CIRCLE, circle_args, false},
      {"vesk_subcol appending", VESK_SUBCOL, subcol_args, false},
      {"kyt sample replacing", KYT_TOOL, sample_args, true},
  };
  return list;
}

// Each writer is killed with SIGKILL at random moments of its run, half of
// the kills after a random delay within the time of a whole run, half as
// soon as the file it writes has passed a random size (which catches it in
// the middle of a block more often). After every kill the images that were
// there stay bit for bit, the images it completed equal those of an unkilled
// run, the file opens (its incomplete block reported, not listed), and a run
// of the rest of the images cuts the incomplete block off and ends with the
// file of an unkilled run; no other file is left in the folder.
TEST_F(FileSafety, WriterKilledAtRandomMoments) {
  constexpr int kKills = 20;
  constexpr int kMoreKills = 40; // at most, while no kill has torn a block
  std::mt19937 random(20260213);
  const std::string target = work("out.kyt");
  const std::set<std::string> names = {"in.kyt", "out.kyt"};

  for (const Writer &w : writers()) {
    SCOPED_TRACE(w.name);
    // An unkilled run, timed: the reference for every other one.
    write_file(target, old);
    const Clock::time_point start = Clock::now();
    const Result first = run(w.exe, w.args(1));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    const std::string reference = read_file(target);
    ASSERT_TRUE(layout(reference).whole);
    ASSERT_EQ(folder(work()), names);
    const std::string reference_text = without_history(reference);
    const std::string growing = w.replaces ? work(".partial-out.kyt") : target;
    const std::size_t start_size = w.replaces ? 0 : old.size();

    int kills = 0, torn = 0, completed = 0;
    for (int round = 0; round < kKills || (torn == 0 && round < kKills + kMoreKills); ++round) {
      SCOPED_TRACE("kill " + std::to_string(round));
      write_file(target, old);
      {
        Child child(w.exe, w.args(1), work(), dir.path(""));
        if (round % 2 == 0) {
          sleep_seconds(std::uniform_real_distribution<double>(0, seconds)(random));
        } else {
          const double size = std::uniform_real_distribution<double>(
              static_cast<double>(start_size), static_cast<double>(reference.size()))(random);
          struct stat st {};
          // Short sleeps leave the processor to the writer, and wake this
          // process in time to see the file grow within a block.
          while (child.running() &&
                 (stat(growing.c_str(), &st) != 0 || static_cast<double>(st.st_size) <= size))
            sleep_seconds(20e-6);
        }
        child.signal(SIGKILL);
        const Result r = child.wait();
        ASSERT_TRUE(r.exit_status == 128 + SIGKILL || r.exit_status == 0) << r.out << r.err;
        kills += r.exit_status != 0;
      }
      const std::string after = read_file(target);
      bool is_torn = false;
      long written = 0; // images of the run now in the target
      if (w.replaces) {
        // The target is the old file until the new one is renamed onto it.
        const bool renamed = after != old;
        if (renamed) {
          EXPECT_TRUE(same_bytes(after, reference));
        }
        if (fs::exists(growing)) {
          EXPECT_FALSE(renamed);
          const std::string partial = read_file(growing);
          const Layout l = layout(partial);
          is_torn = !l.whole;
          EXPECT_TRUE(same_bytes(std::string_view(partial).substr(0, l.complete),
                                 std::string_view(reference).substr(0, l.complete)));
        }
        written = renamed ? kImages : 0;
      } else {
        ASSERT_GE(after.size(), old.size());
        ASSERT_EQ(after.compare(0, old.size(), old), 0) << "an earlier image changed";
        const Layout l = layout(after);
        is_torn = !l.whole;
        ASSERT_LE(l.complete, reference.size());
        EXPECT_TRUE(same_bytes(std::string_view(after).substr(0, l.complete),
                               std::string_view(reference).substr(0, l.complete)));
        const std::vector<long> listed = block_numbers(target);
        std::vector<long> expected = {1, 2};
        written = static_cast<long>(listed.size()) - 2;
        for (long k = 0; k < written; ++k)
          expected.push_back(kFirstOut + k);
        EXPECT_EQ(listed, expected);
      }
      torn += is_torn;
      completed += written == kImages;

      // The listing above opened the file; the tool tells of a torn block
      // (and, now and then, of none).
      if (is_torn || round % 4 == 0) {
        const Result info = run(KYT_TOOL, {"info", "out.kyt"});
        EXPECT_EQ(info.exit_status, 0) << info.err;
        EXPECT_EQ(contains(info.err, "out.kyt ends in an incomplete block"), is_torn && !w.replaces)
            << info.err;
      }

      if (written < kImages) {
        const Result again = run(w.exe, w.args(written + 1));
        ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
        if (!w.replaces) {
          EXPECT_EQ(contains(again.err, "The incomplete block at the end of"), is_torn)
              << again.err;
        }
      }
      const std::string result = read_file(target);
      if (w.replaces) {
        EXPECT_TRUE(same_bytes(result, reference));
      } else {
        EXPECT_TRUE(same_bytes(without_history(result), reference_text));
      }
      EXPECT_EQ(folder(work()), names);
      if (testing::Test::HasFailure()) break;
    }
    std::printf("%s: %d kills, %d in the middle of a block, %d after the last image (%.1f s)\n",
                w.name, kills, torn, completed,
                std::chrono::duration<double>(Clock::now() - start).count());
    EXPECT_GT(torn, 0) << "no kill landed in the middle of a block";
  }
}

// A second writer of a file that a running writer holds is refused at once,
// with a message naming the file, and the first writer's images all land.
// The first writer is stopped (SIGSTOP) while it holds its lock, so that the
// two overlap for certain.
TEST_F(FileSafety, SecondWriterIsRefused) {
  const std::string target = work("out.kyt");
  std::vector<char> raw(kSide * kSide * sizeof(float), 1);
  write_file(work("raw.bin"), std::string(raw.begin(), raw.end()));
  const std::string side = std::to_string(kSide);
  const Args import_args = {"import", "raw.bin",    "out.kyt",     "--dim",  side,     side,
                            "--type", "FloatValue", "--byteorder", "little", "--force"};
  struct Row {
    const char *first_name;
    const char *exe;
    Args args;
    std::string locked; // the file the first writer holds
    std::vector<std::pair<const char *, Args>> second;
  };
  const std::vector<Row> rows = {
      {"vesk_circle appending",
       VESK_CIRCLE,
       circle_args(1),
       "out.kyt",
       {{VESK_CIRCLE, elsewhere(circle_args(1))}, {VESK_SUBCOL, elsewhere(subcol_args(1))}}},
      {"vesk_subcol appending",
       VESK_SUBCOL,
       subcol_args(1),
       "out.kyt",
       {{VESK_CIRCLE, elsewhere(circle_args(1))}}},
      {"kyt sample replacing",
       KYT_TOOL,
       sample_args(1),
       ".partial-out.kyt",
       {{KYT_TOOL, {"sample", "out.kyt", "--seed", "3", "--force"}}, {KYT_TOOL, import_args}}},
  };
  const std::set<std::string> names = {"in.kyt", "out.kyt", "raw.bin"};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.first_name);
    write_file(target, old);
    const Result unhindered = run(row.exe, row.args);
    ASSERT_EQ(unhindered.exit_status, 0) << unhindered.err;
    const std::string reference = read_file(target);

    bool overlapped = false;
    for (int attempt = 0; attempt < 20 && !overlapped; ++attempt) {
      write_file(target, old);
      Child first(row.exe, row.args, work(), dir.path(""));
      if (!stop_while_locked(first, work(row.locked))) continue;
      overlapped = true;
      for (const auto &[exe, args] : row.second) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const Result r = run(exe, args);
        EXPECT_NE(r.exit_status, 0);
        EXPECT_TRUE(contains(r.err, "out.kyt is in use by another writer")) << r.out << r.err;
      }
      if (row.locked == "out.kyt") {
        // The library in this process is refused as well.
        int err = 0, st = 0;
        const int stream = kyt_open_data_file(target.c_str(), "old", &err, &st);
        EXPECT_LT(stream, 0);
        EXPECT_EQ(err, FileInUse);
        if (stream >= 0) kyt_close_data_file(stream, &err, &st);
      } else {
        EXPECT_TRUE(
            same_bytes(read_file(target), old)); // nothing replaced while the first is at work
      }
      first.signal(SIGCONT);
      const Result r = first.wait();
      EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
      EXPECT_TRUE(same_bytes(read_file(target), reference));
      EXPECT_EQ(folder(work()), names);
    }
    EXPECT_TRUE(overlapped) << "the first writer never held its lock long enough to stop it";
  }
}

// A write that fails for want of space (a file size limit, as on a full
// disk: the system's "File too large") ends the writer with a non-zero exit
// status and a message naming the file and the reason. An appending writer
// leaves the images it completed and no part of the failed one, so that a
// later run writes the rest; a new whole file leaves the old one as it was.
TEST_F(FileSafety, FullDisk) {
  const std::string target = work("out.kyt");
  std::vector<char> raw(kSide * kSide * sizeof(float), 1);
  write_file(work("raw.bin"), std::string(raw.begin(), raw.end()));
  const std::string side = std::to_string(kSide);
  struct Row {
    const char *name;
    const char *exe;
    std::function<Args(long first)> args;
    bool replaces;
    std::size_t images; // that the writer writes
  };
  const std::vector<Row> rows = {
      {"vesk_circle appending", VESK_CIRCLE, circle_args, false, kImages},
      {"vesk_subcol appending", VESK_SUBCOL, subcol_args, false, kImages},
      {"kyt sample replacing", KYT_TOOL, sample_args, true, kImages},
      {"kyt import replacing", KYT_TOOL,
       [&](long) {
         return Args{"import", "raw.bin",    "out.kyt",     "--dim",  side,     side,
                     "--type", "FloatValue", "--byteorder", "little", "--force"};
       },
       true, 1},
  };
  const std::set<std::string> names = {"in.kyt", "out.kyt", "raw.bin"};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    write_file(target, old);
    const Result whole = run(row.exe, row.args(1));
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    const std::string reference = read_file(target);
    const std::size_t added = row.replaces ? reference.size() : reference.size() - old.size();
    const std::size_t block = added / row.images;

    // Room for one block and a half of the new ones, or half of a single one.
    write_file(target, old);
    const std::size_t room = row.images > 1 ? block + block / 2 : block / 2;
    const std::size_t limit = (row.replaces ? 0 : old.size()) + room;
    const Result r = run(row.exe, row.args(1), static_cast<long>(limit));
    EXPECT_NE(r.exit_status, 0);
    EXPECT_LT(r.exit_status, 128) << "ended by a signal";
    EXPECT_TRUE(contains(r.err, "out.kyt")) << r.err;
    EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
    EXPECT_EQ(folder(work()), names);
    if (row.replaces) {
      EXPECT_TRUE(same_bytes(read_file(target), old));
      continue;
    }
    // The first new image is complete, nothing of the second is left.
    const std::string after = read_file(target);
    EXPECT_TRUE(same_bytes(after, std::string_view(reference).substr(0, old.size() + block)));
    EXPECT_EQ(block_numbers(target), (std::vector<long>{1, 2, kFirstOut}));
    const Result rest = run(row.exe, row.args(2));
    ASSERT_EQ(rest.exit_status, 0) << rest.err;
    EXPECT_FALSE(contains(rest.err, "incomplete block")) << rest.err;
    EXPECT_TRUE(same_bytes(without_history(read_file(target)), without_history(reference)));
  }
}

} // namespace
