// kyt at a terminal and in scripts: the progress line of the long commands
// on a pseudo-terminal (redrawn in place, never torn into the output,
// cleared at the end), its absence on a pipe and with --quiet, and the
// version and help requests.
#include "program_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <vector>

namespace {

using program_test::Result;

// Where standard error (and, with `shared`, standard output) of a run goes.
struct Sink {
  bool terminal = true;       // a pseudo-terminal, or else a pipe
  bool shared = false;        // standard output goes there too
  unsigned short columns = 0; // of the terminal; 0: it does not say
};

struct Seen {
  int exit_status = -1;
  std::string err; // what came through the sink
  std::string out; // standard output when it went to a file
  double seconds = 0;
};

class KytTerminal : public program_test::KytTool {
protected:
  void SetUp() override {
    KytTool::SetUp();
    for (const char *seed : {"1", "2"}) {
      const std::string name = std::string(seed) == "1" ? "a.kyt" : "b.kyt";
      const Result r =
          kyt({"sample", name, "--dim", "16", "16", "--images", "3", "--variance", "--seed", seed});
      ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    const Result r = kyt({"export", "a.kyt", "-n", "1", "one.npy"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  // Runs kyt with standard error on `sink`, reading it while kyt runs.
  Seen run_on(const Sink &sink, const std::vector<std::string> &args) {
    // The run opens its end by name: the terminal's device, or a named pipe.
    int reader = -1, writer = -1;
    std::string sink_path;
    if (sink.terminal) {
      winsize ws{};
      ws.ws_col = sink.columns;
      ws.ws_row = 24;
      char name[256] = {};
      if (openpty(&reader, &writer, name, nullptr, &ws) != 0) return {};
      sink_path = name;
    } else {
      sink_path = path(".pipe");
      if (mkfifo(sink_path.c_str(), 0600) != 0) return {};
      reader = open(sink_path.c_str(), O_RDONLY | O_NONBLOCK);
      writer = open(sink_path.c_str(), O_WRONLY);
    }
    const std::string out_path = sink.shared ? sink_path : path(".stdout");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid =
        program_test::spawn(KYT_TOOL, args, path(""), "/dev/null", out_path, sink_path);
    // A writing end stays open here until the run has ended, so that the
    // reader never sees the end of the terminal or pipe before its last
    // bytes.
    Seen seen;
    char buf[4096];
    int wstatus = 0;
    bool ended = false;
    while (pid > 0) {
      pollfd p{reader, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) {
          seen.err.append(buf, static_cast<std::size_t>(n));
          continue;
        }
      }
      if (ended) break; // drained
      ended = waitpid(pid, &wstatus, WNOHANG) == pid;
      if (ended)
        seen.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (ended)
      seen.exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    close(reader);
    close(writer);
    if (!sink.terminal) std::remove(sink_path.c_str());
    if (!sink.shared) {
      seen.out = program_test::slurp(out_path);
      std::remove(out_path.c_str());
    }
    return seen;
  }
};

// The pieces between carriage returns: each drawing of the progress line,
// the last one the blanks that clear it.
std::vector<std::string> drawings(const std::string &err) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t cr = err.find('\r'); cr != std::string::npos; cr = err.find('\r', start)) {
    if (cr > start) parts.push_back(err.substr(start, cr - start));
    start = cr + 1;
  }
  if (start < err.size()) parts.push_back(err.substr(start));
  return parts;
}

// What a terminal shows after `bytes`: "\r" returns to the start of the
// line, "\n" begins the next, any other byte overwrites the cell under the
// cursor. Blanks at the end of a line and empty lines at the end are
// dropped.
std::string screen(const std::string &bytes) {
  std::vector<std::string> lines(1);
  std::size_t col = 0;
  for (const char c : bytes) {
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else {
      std::string &line = lines.back();
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  for (std::string &line : lines)
    line.erase(line.find_last_not_of(' ') + 1);
  while (!lines.empty() && lines.back().empty())
    lines.pop_back();
  std::string text;
  for (const std::string &line : lines)
    text += line + "\n";
  return text;
}

bool blank(const std::string &s) {
  return s.find_first_not_of(' ') == std::string::npos;
}

// The five long commands, each with the first drawing of its line.
struct LongCommand {
  const char *name;
  std::vector<std::string> args;
  int status;
  const char *first; // the first drawing of the progress line
};

const std::vector<LongCommand> &long_commands() {
  static const std::vector<LongCommand> commands{
      {"sample",
       {"sample", "new.kyt", "--dim", "8", "8", "--images", "4", "--force"},
       0,
       "kyt sample: image 1 of 4"},
      {"info", {"info", "a.kyt"}, 0, "kyt info a.kyt: block 1 of 6"},
      {"diff", {"diff", "a.kyt", "b.kyt"}, 1, "kyt diff: block 1 of 6"},
      {"import", {"import", "one.npy", "imported.kyt", "--force"}, 0, "kyt import: image 1 of 1"},
      {"export",
       {"export", "a.kyt", "-n", "2", "two.npy", "--force"},
       0,
       "kyt export: image 1 of 1"},
  };
  return commands;
}

TEST_F(KytTerminal, ProgressLineOnATerminalIsClearedAtTheEnd) {
  for (const LongCommand &c : long_commands()) {
    SCOPED_TRACE(c.name);
    const Seen seen = run_on({}, c.args);
    EXPECT_EQ(seen.exit_status, c.status) << seen.err;
    const std::vector<std::string> parts = drawings(seen.err);
    ASSERT_GE(parts.size(), 2u) << seen.err;
    EXPECT_EQ(parts.front(), c.first);
    // The line ends taken off again: the last piece blanks every cell that
    // a drawing used, and the cursor is back at the start of the line.
    std::size_t longest = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      longest = std::max(longest, parts[i].size());
    EXPECT_TRUE(blank(parts.back()));
    EXPECT_GE(parts.back().size(), longest);
    EXPECT_EQ(seen.err.back(), '\r');
    EXPECT_EQ(screen(seen.err), "");
  }
}

TEST_F(KytTerminal, NoProgressLineOnAPipeOrWithQuiet) {
  for (const LongCommand &c : long_commands()) {
    SCOPED_TRACE(c.name);
    const Seen piped = run_on({false}, c.args);
    EXPECT_EQ(piped.exit_status, c.status);
    EXPECT_EQ(piped.err, "");
    for (const char *quiet : {"--quiet", "-q"}) {
      std::vector<std::string> args = c.args;
      args.push_back(quiet);
      const Seen seen = run_on({}, args);
      EXPECT_EQ(seen.exit_status, c.status);
      EXPECT_EQ(seen.err, "") << quiet;
      // Standard output does not depend on where the line would have gone.
      EXPECT_EQ(seen.out, piped.out) << quiet;
    }
  }
}

// With standard output on the same terminal, the rows and messages of a
// command stand on the screen as they do in a file: the line never sits in
// front of a row, and nothing of it stays behind.
TEST_F(KytTerminal, OutputOnTheSameTerminalIsNotTorn) {
  for (const LongCommand &c : long_commands()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> quiet_args = c.args;
    quiet_args.push_back("--quiet");
    const Seen file = run_on({false}, quiet_args);
    Sink both;
    both.shared = true;
    const Seen seen = run_on(both, c.args);
    EXPECT_EQ(seen.exit_status, c.status);
    EXPECT_NE(seen.err.find(c.first), std::string::npos) << seen.err;
    EXPECT_EQ(screen(seen.err), file.out);
  }
}

// Many small images: the line is drawn at once and then at most four times
// a second, not once per image.
TEST_F(KytTerminal, ProgressLineIsRedrawnAFewTimesASecond) {
  const Seen seen =
      run_on({}, {"sample", "many.kyt", "--dim", "4", "4", "--images", "1000", "--force"});
  ASSERT_EQ(seen.exit_status, 0) << seen.err;
  const std::vector<std::string> parts = drawings(seen.err);
  ASSERT_GE(parts.size(), 2u);
  const std::size_t drawn = parts.size() - 1;
  EXPECT_LE(static_cast<double>(drawn), 2 + 4 * seen.seconds) << seen.err;
}

// Each drawing after the first tells the images done per second and the
// time left, and the image it counts goes up.
TEST_F(KytTerminal, ProgressLineTellsTheRateAndTheTimeLeft) {
  const Seen seen = run_on({}, {"sample", "slow.kyt", "--dim", "512", "512", "--images", "6",
                                "--compression", "gzip", "--force"});
  ASSERT_EQ(seen.exit_status, 0) << seen.err;
  const std::vector<std::string> parts = drawings(seen.err);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts.front(), "kyt sample: image 1 of 6");
  const std::regex later(
      R"(kyt sample: image ([2-6]) of 6, [0-9]+(\.[0-9]+)? images/s, ([0-9]+ s|[0-9]+ min [0-9]{2} s) left)");
  long last = 1;
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    // A drawing shorter than the one before ends in the blanks that clear
    // the rest of the longer one.
    const std::string drawing = parts[i].substr(0, parts[i].find_last_not_of(' ') + 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(drawing, m, later)) << parts[i];
    EXPECT_GT(std::stol(m[1]), last);
    last = std::stol(m[1]);
  }
}

// A terminal narrower than the line gets it cut to one row less a cell, as
// a wrapped line could not be redrawn in place.
TEST_F(KytTerminal, ProgressLineFitsANarrowTerminal) {
  Sink narrow;
  narrow.columns = 20;
  const Seen seen = run_on(narrow, {"info", "a.kyt"});
  ASSERT_EQ(seen.exit_status, 0) << seen.err;
  const std::vector<std::string> parts = drawings(seen.err);
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts.front(), "kyt info a.kyt: blo");
  for (const std::string &p : parts)
    EXPECT_LE(p.size(), 19u) << p;
}

TEST_F(KytTerminal, VersionAndHelpExitWithZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says; // parts of standard output
  };
  const std::vector<Case> cases{
      {{"--version"}, {"kyt ", kytio_version(), kyt_dataformat_version()}},
      {{"--help"}, {"--version", "sample", "info", "diff", "import", "export"}},
      {{"info", "--help"}, {"--json", "--quiet"}},
      {{"diff", "--help"}, {"--json", "--quiet"}},
      {{"sample", "--help"}, {"--quiet"}},
      {{"import", "--help"}, {"--quiet"}},
      {{"export", "--help"}, {"--quiet"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const Result r = kyt(c.args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string &part : c.says)
      EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
  // The version is the first line, and nothing but versions follows.
  const Result r = kyt({"--version"});
  EXPECT_EQ(r.out.rfind("kyt ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("Usage"), std::string::npos) << r.out;
}

} // namespace
