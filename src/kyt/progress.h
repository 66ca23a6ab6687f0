// The progress line of the long kyt commands: "kyt info a.kyt: block 3 of
// 10, 2.5 blocks/s, 4 s left" on standard error, redrawn in place at most
// four times a second and taken off again at the end. Only a person at a
// terminal sees it: when standard error is no terminal, or with --quiet,
// nothing is written at all, so that scripts and logs stay clean.
#pragma once

#include "text/diag.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace kyt {

class Progress {
public:
  // `what` leads the line ("kyt sample"), `unit` names one item ("image",
  // "block"), `total` is the number of items.
  Progress(std::string what, std::string unit, std::size_t total, bool quiet);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // The next item begins; the line is redrawn when the last drawing is old
  // enough.
  void next();

  // Writes `text` to `to` (standard output or error) so that it does not
  // land inside the line: the line is taken off the terminal first and
  // drawn again below. Standard output is flushed before anything goes to
  // standard error, so that both keep their order in one file.
  void print(std::FILE *to, const std::string &text);

  // Takes the line off the terminal for good.
  void finish();

private:
  void draw(const std::string &line);
  void erase();
  std::string line() const;

  std::string what_, unit_;
  std::size_t total_ = 0, current_ = 0;
  bool active_ = false;        // standard error is a terminal and not --quiet
  bool stdout_shared_ = false; // standard output is a terminal too
  std::size_t shown_ = 0;      // characters of the line now on the terminal
  std::string last_;           // the line last drawn
  std::chrono::steady_clock::time_point start_, drawn_;
  std::unique_ptr<DiagSinkGuard> library_messages_; // while the line is active
};

// Adds the flag -q/--quiet, which switches the progress line off, to `cmd`.
void add_quiet_flag(CLI::App &cmd, bool &quiet);

} // namespace kyt
