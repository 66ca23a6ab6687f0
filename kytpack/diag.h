// The library's diagnostics: every message that a routine of the library
// prints on its own (an error it also returns as a value, a warning, a debug
// listing) goes to one sink, a whole message at a time. The default sink
// writes the text to standard error as it is; a program, a test, a fuzz
// target or the Python module may put another in its place.
#pragma once

#include <cstdio>
#include <functional>

// Receives one message: its text (lines ending in '\n') and the context
// given with the sink.
using DiagSink = void (*)(const char *text, void *context);

// Installs `sink` with `context`; null puts the default back.
void diag_set_sink(DiagSink sink, void *context);
// The sink in force and its context (null: the default).
void diag_get_sink(DiagSink *sink, void **context);

// Formats a message as printf does and hands it to the sink.
[[gnu::format(printf, 1, 2)]] void diag_printf(const char *format, ...);
// Hands a finished text to the sink.
void diag_write(const char *text);
// Hands what `print` writes into a stream to the sink as one message; the
// default sink gets standard error itself.
void diag_stream(const std::function<void(std::FILE *)> &print);

// Puts a sink in place for the lifetime of the guard and the previous one
// back afterwards.
class DiagSinkGuard {
public:
  DiagSinkGuard(DiagSink sink, void *context) {
    diag_get_sink(&saved_, &saved_context_);
    diag_set_sink(sink, context);
  }
  ~DiagSinkGuard() { diag_set_sink(saved_, saved_context_); }
  DiagSinkGuard(const DiagSinkGuard &) = delete;
  DiagSinkGuard &operator=(const DiagSinkGuard &) = delete;

private:
  DiagSink saved_ = nullptr;
  void *saved_context_ = nullptr;
};
