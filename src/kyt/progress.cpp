// The progress line of the long kyt commands.
#include "progress.h"

#include <CLI/CLI.hpp>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace kyt {

namespace {

// Redrawing more often only makes the line flicker.
constexpr std::chrono::milliseconds kRedrawEvery{250};

// "12 s", "3 min 05 s", "2 h 07 min".
std::string duration_text(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char buf[48];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%ld s", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld h %02ld min", s / 3600, s % 3600 / 60);
  return buf;
}

// "0.0312", "2.5", "12.3", "1234": three digits, no exponent.
std::string rate_text(double rate) {
  char buf[48];
  std::snprintf(buf, sizeof buf, rate >= 100 ? "%.0f" : "%.3g", rate);
  return buf;
}

// Columns of the terminal on standard error, 0 when it does not say.
std::size_t terminal_width() {
  winsize ws{};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

} // namespace

Progress::Progress(std::string what, std::string unit, std::size_t total, bool quiet)
    : what_(std::move(what)), unit_(std::move(unit)), total_(total),
      active_(!quiet && total > 0 && ::isatty(STDERR_FILENO) == 1),
      stdout_shared_(::isatty(STDOUT_FILENO) == 1), start_(std::chrono::steady_clock::now()) {
  // The library's own messages take the line off too, instead of being
  // written into it.
  if (active_)
    library_messages_ = std::make_unique<DiagSinkGuard>(
        [](DiagSeverity, const char *text, void *self) {
          static_cast<Progress *>(self)->print(stderr, text);
        },
        this);
}

Progress::~Progress() {
  finish();
}

void Progress::next() {
  if (current_ < total_) ++current_;
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first item is shown at once, so that a slow first image says what
  // is going on.
  if (last_.empty() || now - drawn_ >= kRedrawEvery) {
    drawn_ = now;
    draw(line());
  }
}

std::string Progress::line() const {
  std::string text =
      what_ + ": " + unit_ + " " + std::to_string(current_) + " of " + std::to_string(total_);
  const std::size_t done = current_ - 1;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (done > 0 && elapsed > 0) {
    const double rate = static_cast<double>(done) / elapsed;
    text += ", " + rate_text(rate) + " " + unit_ + "s/s, " +
            duration_text(static_cast<double>(total_ - done) / rate) + " left";
  }
  return text;
}

void Progress::draw(const std::string &line) {
  last_ = line;
  std::string text = line;
  // A line longer than the terminal would wrap, and "\r" goes back to the
  // start of its last part only.
  const std::size_t width = terminal_width();
  if (width > 1 && text.size() >= width) text.resize(width - 1);
  const std::size_t length = text.size();
  // What remains of a longer line before is blanked.
  if (shown_ > length) text.append(shown_ - length, ' ');
  std::fputs(("\r" + text).c_str(), stderr);
  std::fflush(stderr);
  shown_ = length;
}

void Progress::erase() {
  if (shown_ == 0) return;
  std::fputs(("\r" + std::string(shown_, ' ') + "\r").c_str(), stderr);
  std::fflush(stderr);
  shown_ = 0;
}

void Progress::print(std::FILE *to, const std::string &text) {
  if (to == stderr) std::fflush(stdout);
  const bool hide = shown_ > 0 && (to == stderr || stdout_shared_);
  if (hide) erase();
  std::fputs(text.c_str(), to);
  if (hide) {
    std::fflush(to);
    draw(last_);
  }
}

void Progress::finish() {
  erase();
  active_ = false;
  library_messages_.reset();
}

void add_quiet_flag(CLI::App &cmd, bool &quiet) {
  cmd.add_flag("-q,--quiet", quiet,
               "No progress line (shown on standard error only when that is a terminal)");
}

} // namespace kyt
