// The library's diagnostics: every message that a routine of the library or
// of the image-sequence framework prints on its own (an error it also
// returns as a value, a warning, a debug listing) goes to one sink, a whole
// message at a time, with its severity. The default sink writes the text to
// standard error as it is; a program, a test, a fuzz target or the Python
// module may put another in its place.
#pragma once

#include <cstdio>
#include <functional>

// How grave a message is, as the message itself says in its words: an
// error the routine also returns, a warning about what it did anyway, or
// information (a listing, a note on how a file is read). A sink takes the
// level from here and never from the text.
enum class DiagSeverity { Error, Warning, Info };

// Receives one message: its severity, its text (lines ending in '\n') and
// the context given with the sink.
using DiagSink = void (*)(DiagSeverity severity, const char *text, void *context);

// Installs `sink` with `context`; null puts the default back.
void diag_set_sink(DiagSink sink, void *context);
// The sink in force and its context (null: the default).
void diag_get_sink(DiagSink *sink, void **context);

// Formats a message as printf does and hands it to the sink.
[[gnu::format(printf, 2, 3)]] void diag_printf(DiagSeverity severity, const char *format, ...);
// Hands a finished text to the sink.
void diag_write(DiagSeverity severity, const char *text);
// Hands what `print` writes into a stream to the sink as one message; the
// default sink gets standard error itself.
void diag_stream(DiagSeverity severity, const std::function<void(std::FILE *)> &print);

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
