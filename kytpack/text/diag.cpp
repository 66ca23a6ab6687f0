#include "text/diag.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Sink {
  DiagSink sink = nullptr;
  void *context = nullptr;
};

Sink &current() {
  static Sink s;
  return s;
}

} // namespace

void diag_set_sink(DiagSink sink, void *context) {
  current() = sink ? Sink{sink, context} : Sink{};
}

void diag_get_sink(DiagSink *sink, void **context) {
  if (sink) *sink = current().sink;
  if (context) *context = current().context;
}

// A message never changes errno: the library reports a failed call and then
// keeps the system's reason for it.
void diag_write(DiagSeverity severity, const char *text) {
  if (!text) return;
  const int saved_errno = errno;
  const Sink &s = current();
  if (s.sink)
    s.sink(severity, text, s.context);
  else
    std::fputs(text, stderr);
  errno = saved_errno;
}

void diag_stream(DiagSeverity severity, const std::function<void(std::FILE *)> &print) {
  if (!current().sink) {
    print(stderr);
    return;
  }
  char *text = nullptr;
  std::size_t size = 0;
  std::FILE *out = ::open_memstream(&text, &size);
  if (!out) return;
  print(out);
  if (std::fclose(out) == 0 && text) diag_write(severity, text);
  std::free(text);
}

void diag_printf(DiagSeverity severity, const char *format, ...) {
  const int saved_errno = errno;
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  errno = saved_errno;
  if (n <= 0) return;
  // Without a sink of its own the text goes out whole, as fprintf would
  // write it, also past a null character that a broken file put into it.
  if (current().sink) {
    diag_write(severity, text.c_str());
  } else {
    const int saved_errno = errno;
    std::fwrite(text.data(), 1, text.size(), stderr);
    errno = saved_errno;
  }
}
