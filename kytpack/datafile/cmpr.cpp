// Deflate and inflate through zlib, memory to memory, stream to memory and
// stream to stream, in the gzip and zlib wrappers; compressed file names.
#define ZLIB_CONST
#include "datafile/cmpr.h"

#include "text/diag.h"
#include "text/filename.h"
#include "text/strlib.h"
#include "trace.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *cmpr_version_text = "cmpr : V1.10 Marvane 2016-01-12 -- zlib : ";
constexpr const char *deflate_not_ended = "deflate should report Z_STREAM_END\n";
constexpr const char *inflate_not_ended = "inflate should report Z_STREAM_END\n";
constexpr const char *gzip_extension = ".gz";
constexpr const char *z_extension = ".Z";

// Most bytes of input and of output handed to zlib at a time: all there is,
// as far as its counters reach.
constexpr std::size_t CHUNK = std::numeric_limits<uInt>::max();
// Bytes read from or written to a file at a time by the whole-file routines:
// large enough that the calls into the system cost little next to zlib.
constexpr std::size_t FILE_CHUNK = 262144;
constexpr int CMPR_DEF_MEM_LEVEL = 8;
// 15 (largest window) + 16: write and accept the gzip wrapper only.
constexpr int gzip_window_bits = 31;
// Error value of a bad argument, a buffer too small or a failed read or write.
constexpr int buffer_error = Z_ERRNO;

// The module's only process-wide state; cmpr_debug(0) restores it.
struct CmprState {
  bool debug = false;
};
CmprState state;

// A trace of a routine while the module's debug output is on.
struct Trace : RoutineTrace {
  explicit Trace(const char *name) : RoutineTrace(name, state.debug) {}
};

bool valid_method(int cmpr) {
  return cmpr == CMPR_GZIP || cmpr == CMPR_ZLIB;
}

enum class Direction { deflating, inflating };

// A zlib stream set up for one method (2 or 3), ended when it leaves scope.
// It never moves: zlib keeps the address of the stream it was set up with.
class ZStream {
public:
  ZStream(Direction direction, int cmpr) : direction_(direction) {
    const bool gzip = cmpr == CMPR_GZIP;
    if (direction == Direction::deflating)
      init_ = gzip ? deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip_window_bits,
                                  CMPR_DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY)
                   : deflateInit(&s, Z_DEFAULT_COMPRESSION);
    else
      init_ = gzip ? inflateInit2(&s, gzip_window_bits) : inflateInit(&s);
  }
  ~ZStream() {
    if (init_ != Z_OK) return;
    if (direction_ == Direction::deflating)
      deflateEnd(&s);
    else
      inflateEnd(&s);
  }
  ZStream(const ZStream &) = delete;
  ZStream &operator=(const ZStream &) = delete;

  int init_status() const { return init_; }

  z_stream s{};

private:
  Direction direction_;
  int init_ = Z_STREAM_ERROR;
};

// Bytes produced and the error value of one call (0: success).
struct Outcome {
  std::size_t converted = 0;
  int errval = Z_OK;
};

// Hands the outcome to the caller; a failure is printed with the routine's name.
int report(const char *name, const Outcome &outcome, std::size_t *pconverted, int *perrval) {
  if (pconverted) *pconverted = outcome.converted;
  if (perrval) *perrval = outcome.errval;
  if (outcome.errval == Z_OK) return 0;
  diag_printf(DiagSeverity::Error, "%s: %s (%s)\n", name, cmpr_errval2string(outcome.errval),
              cmpr_version());
  return -1;
}

// Input of a stream in memory, in chunks of at most CHUNK bytes.
class MemorySource {
public:
  MemorySource(const char *in, std::size_t inlen)
      : next_(reinterpret_cast<const unsigned char *>(in)), left_(inlen) {}
  // The next chunk (empty when all is given out); false on a read error.
  bool next(const Bytef *&data, uInt &n) {
    n = static_cast<uInt>(std::min(CHUNK, left_));
    data = next_;
    next_ += n;
    left_ -= n;
    return true;
  }
  // True while input may remain that was not given out yet.
  bool more() const { return left_ > 0; }

private:
  const unsigned char *next_;
  std::size_t left_;
};

// Input of a stream read from the current position of a file, never more than
// the given number of bytes, in chunks of at most FILE_CHUNK bytes.
class FileSource {
public:
  FileSource(FILE *in, std::size_t inbytes) : in_(in), left_(inbytes) {}
  // False also when no buffer could be had.
  bool next(const Bytef *&data, uInt &n) {
    n = 0;
    if (buffer_.empty()) {
      try {
        buffer_.resize(std::min(FILE_CHUNK, left_));
      } catch (...) {
        return false;
      }
    }
    data = buffer_.data();
    if (left_ == 0 || at_end_) return true;
    const std::size_t wanted = std::min(buffer_.size(), left_);
    const std::size_t got = std::fread(buffer_.data(), 1, wanted, in_);
    if (std::ferror(in_)) return false;
    at_end_ = got < wanted; // no further read after the end of the stream
    left_ -= got;
    n = static_cast<uInt>(got);
    return true;
  }
  bool more() const { return left_ > 0 && !at_end_; }

private:
  FILE *in_;
  std::size_t left_;
  bool at_end_ = false;
  std::vector<unsigned char> buffer_;
};

// Compresses inlen (> 0) bytes into one stream in out. Every call of deflate
// consumes input, produces output or ends the stream, so the loop ends.
Outcome deflate_memory(char *out, std::size_t outlen, const char *in, std::size_t inlen, int cmpr) {
  Outcome outcome;
  ZStream z(Direction::deflating, cmpr);
  if (z.init_status() != Z_OK) {
    outcome.errval = z.init_status();
    return outcome;
  }
  std::size_t fed = 0;
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    if (z.s.avail_in == 0 && fed < inlen) {
      const std::size_t n = std::min(CHUNK, inlen - fed);
      z.s.next_in = reinterpret_cast<const Bytef *>(in + fed);
      z.s.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    const int flush = fed == inlen ? Z_FINISH : Z_NO_FLUSH;
    const std::size_t room = std::min(CHUNK, outlen - outcome.converted);
    if (room == 0) break;
    z.s.next_out = reinterpret_cast<Bytef *>(out + outcome.converted);
    z.s.avail_out = static_cast<uInt>(room);
    const uInt in_before = z.s.avail_in;
    ret = deflate(&z.s, flush);
    const std::size_t produced = room - z.s.avail_out;
    outcome.converted += produced;
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
      outcome.errval = ret;
      return outcome;
    }
    if (ret != Z_STREAM_END && produced == 0 && z.s.avail_in == in_before) break;
  }
  if (ret == Z_STREAM_END) return outcome;
  // The output buffer filled up before the stream was complete.
  if (outcome.converted == outlen) {
    outcome.errval = buffer_error;
    return outcome;
  }
  diag_write(DiagSeverity::Error, deflate_not_ended);
  outcome.errval = Z_DATA_ERROR;
  return outcome;
}

// Output into the caller's buffer of a fixed size.
class FixedOutput {
public:
  FixedOutput(char *out, std::size_t outlen) : out_(out), outlen_(outlen) {}
  // Room for at most CHUNK bytes after the first `used` ones (none once the
  // limit is reached); false when room could not be made.
  bool room(std::size_t used, Bytef *&at, std::size_t &n) {
    n = std::min(CHUNK, outlen_ - used);
    at = reinterpret_cast<Bytef *>(out_ + used);
    return true;
  }
  std::size_t limit() const { return outlen_; }

private:
  char *out_;
  std::size_t outlen_;
};

// Output into a vector that grows only when it is full: from `start` bytes,
// doubling, never beyond `limit` bytes. Output a stream does not produce is
// never allocated, and the vector never holds more than `limit` bytes.
class GrowingOutput {
public:
  GrowingOutput(std::vector<unsigned char> &out, std::size_t limit, std::size_t start)
      : out_(out), limit_(limit), start_(std::max<std::size_t>(start, 1)) {}
  bool room(std::size_t used, Bytef *&at, std::size_t &n) {
    if (used == out_.size() && used < limit_) {
      const std::size_t want = used == 0 ? start_ : used > limit_ / 2 ? limit_ : 2 * used;
      const std::size_t size = std::min(want, limit_);
      try {
        out_.reserve(size); // exactly this size, not what resize would round up to
        out_.resize(size);
      } catch (...) {
        return false;
      }
    }
    n = std::min(CHUNK, out_.size() - used);
    at = out_.data() + used;
    return true;
  }
  std::size_t limit() const { return limit_; }

private:
  std::vector<unsigned char> &out_;
  std::size_t limit_;
  std::size_t start_;
};

// Decompresses one stream from `source` into `output`. While the output is at
// its limit, inflate still runs without output room, so that a stream which
// fits exactly can finish its trailer. Every round consumes input, produces
// output or stops.
template <typename Source, typename Output>
Outcome inflate_memory(Output &output, Source &source, int cmpr) {
  Outcome outcome;
  ZStream z(Direction::inflating, cmpr);
  if (z.init_status() != Z_OK) {
    outcome.errval = z.init_status();
    return outcome;
  }
  unsigned char spare = 0;
  for (;;) {
    if (z.s.avail_in == 0 && !source.next(z.s.next_in, z.s.avail_in)) {
      outcome.errval = buffer_error;
      return outcome;
    }
    Bytef *at = nullptr;
    std::size_t room = 0;
    if (!output.room(outcome.converted, at, room)) {
      outcome.errval = Z_MEM_ERROR;
      return outcome;
    }
    z.s.next_out = room > 0 ? at : &spare;
    z.s.avail_out = static_cast<uInt>(room);
    const uInt in_before = z.s.avail_in;
    const int ret = inflate(&z.s, Z_NO_FLUSH);
    const std::size_t produced = room - z.s.avail_out;
    outcome.converted += produced;
    if (ret == Z_STREAM_END) return outcome;
    if (ret == Z_NEED_DICT) {
      outcome.errval = Z_DATA_ERROR;
      return outcome;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      outcome.errval = ret;
      return outcome;
    }
    if (produced == 0 && z.s.avail_in == in_before) break;
  }
  if (outcome.converted == output.limit() && (z.s.avail_in > 0 || source.more())) {
    outcome.errval = buffer_error;
    return outcome;
  }
  diag_write(DiagSeverity::Error, inflate_not_ended);
  outcome.errval = Z_DATA_ERROR;
  return outcome;
}

// Writes n bytes of data; false on a short write.
bool write_out(FILE *out, const unsigned char *data, std::size_t n) {
  return n == 0 || std::fwrite(data, 1, n, out) == n;
}

// A buffer of the whole-file routines, left uninitialised: zlib writes every
// byte before it is used.
class FileChunk {
public:
  bool ok() const { return data_ != nullptr; }
  unsigned char *data() const { return data_.get(); }

private:
  std::unique_ptr<unsigned char[]> data_{new (std::nothrow) unsigned char[FILE_CHUNK]};
};

// Output of inflate_file into a file, through a buffer of its own.
class FileSink : public CmprSink {
public:
  explicit FileSink(FILE *out) : out_(out) {}
  bool room(unsigned char *&at, std::size_t &n) override {
    if (!buffer_.ok()) return false;
    at = buffer_.data();
    n = FILE_CHUNK;
    return true;
  }
  bool filled(std::size_t n) override { return write_out(out_, buffer_.data(), n); }
  bool finish() { return std::fflush(out_) == 0; }

private:
  FILE *out_;
  FileChunk buffer_;
};

// Decompresses streams from in to its end into sink; after the end of a
// stream the next one starts at the first unused byte.
Outcome inflate_file(CmprSink &sink, FILE *in, int cmpr) {
  Outcome outcome;
  ZStream z(Direction::inflating, cmpr);
  if (z.init_status() != Z_OK) {
    outcome.errval = z.init_status();
    return outcome;
  }
  FileChunk inbuf;
  if (!inbuf.ok()) {
    outcome.errval = Z_MEM_ERROR;
    return outcome;
  }
  // False while inflate may hold output back for want of room: it is asked
  // again before more input is read, so the end of the input loses nothing.
  bool drained = true;
  for (;;) {
    if (z.s.avail_in == 0 && drained) {
      const std::size_t got = std::fread(inbuf.data(), 1, FILE_CHUNK, in);
      if (std::ferror(in)) {
        outcome.errval = buffer_error;
        return outcome;
      }
      if (got == 0) break; // input exhausted, also inside an incomplete stream
      z.s.next_in = inbuf.data();
      z.s.avail_in = static_cast<uInt>(got);
    }
    unsigned char *at = nullptr;
    std::size_t room = 0;
    if (!sink.room(at, room) || !at || room == 0) {
      outcome.errval = buffer_error;
      return outcome;
    }
    room = std::min(room, CHUNK);
    z.s.next_out = at;
    z.s.avail_out = static_cast<uInt>(room);
    const uInt in_before = z.s.avail_in;
    const int ret = inflate(&z.s, Z_NO_FLUSH);
    const std::size_t produced = room - z.s.avail_out;
    if (!sink.filled(produced)) {
      outcome.errval = buffer_error;
      return outcome;
    }
    outcome.converted += produced;
    drained = z.s.avail_out != 0;
    if (ret == Z_STREAM_END) {
      const int reset = inflateReset(&z.s);
      if (reset != Z_OK) {
        outcome.errval = reset;
        return outcome;
      }
      drained = true;
      continue;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR && ret != Z_NEED_DICT) {
      outcome.errval = ret;
      return outcome;
    }
    // A dictionary is never set; input at hand that inflate does not take
    // would otherwise be offered forever.
    if (ret == Z_NEED_DICT || (produced == 0 && in_before > 0 && z.s.avail_in == in_before)) {
      outcome.errval = Z_DATA_ERROR;
      return outcome;
    }
  }
  return outcome;
}

// Compresses in from its current position to its end into one stream.
Outcome deflate_file(FILE *out, FILE *in, int cmpr) {
  Outcome outcome;
  ZStream z(Direction::deflating, cmpr);
  if (z.init_status() != Z_OK) {
    outcome.errval = z.init_status();
    return outcome;
  }
  FileChunk inbuf;
  FileChunk outbuf;
  if (!inbuf.ok() || !outbuf.ok()) {
    outcome.errval = Z_MEM_ERROR;
    return outcome;
  }
  int flush = Z_NO_FLUSH;
  int ret = Z_OK;
  do {
    const std::size_t got = std::fread(inbuf.data(), 1, FILE_CHUNK, in);
    if (std::ferror(in)) {
      outcome.errval = buffer_error;
      return outcome;
    }
    flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
    z.s.next_in = inbuf.data();
    z.s.avail_in = static_cast<uInt>(got);
    do {
      z.s.next_out = outbuf.data();
      z.s.avail_out = static_cast<uInt>(FILE_CHUNK);
      ret = deflate(&z.s, flush);
      if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
        outcome.errval = ret;
        return outcome;
      }
      const std::size_t produced = FILE_CHUNK - z.s.avail_out;
      if (!write_out(out, outbuf.data(), produced)) {
        outcome.errval = buffer_error;
        return outcome;
      }
      outcome.converted += produced;
    } while (z.s.avail_out == 0);
    if (z.s.avail_in != 0) {
      outcome.errval = buffer_error;
      return outcome;
    }
  } while (flush != Z_FINISH);
  if (ret != Z_STREAM_END) {
    diag_write(DiagSeverity::Error, deflate_not_ended);
    outcome.errval = Z_DATA_ERROR;
    return outcome;
  }
  if (std::fflush(out) != 0) outcome.errval = buffer_error;
  return outcome;
}

// Copies text into the caller's buffer, cut to buflen-1 characters.
char *copy_out(char *buffer, std::size_t buflen, const std::string &text) {
  const std::size_t n = std::min(text.size(), buflen - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

} // namespace

int cmpr_deflate(char *out, std::size_t outlen, const char *in, std::size_t inlen, int cmpr,
                 std::size_t *pconverted, int *perrval) {
  Trace trace("cmpr_deflate");
  Outcome outcome;
  if (!valid_method(cmpr) || (outlen > 0 && !out) || (inlen > 0 && !in))
    outcome.errval = buffer_error;
  else if (inlen > 0)
    outcome = deflate_memory(out, outlen, in, inlen, cmpr);
  return report("cmpr_deflate", outcome, pconverted, perrval);
}

int cmpr_inflate(char *out, std::size_t outlen, const char *in, std::size_t inlen, int cmpr,
                 std::size_t *pconverted, int *perrval) {
  Trace trace("cmpr_inflate");
  Outcome outcome;
  if (!valid_method(cmpr) || (outlen > 0 && !out) || (inlen > 0 && !in)) {
    outcome.errval = buffer_error;
  } else if (inlen > 0) {
    MemorySource source(in, inlen);
    FixedOutput output(out, outlen);
    outcome = inflate_memory(output, source, cmpr);
  }
  return report("cmpr_inflate", outcome, pconverted, perrval);
}

int cmpr_frinflate(char *out, std::size_t outlen, FILE *in, std::size_t inbytes, int cmpr,
                   std::size_t *pconverted, int *perrval) {
  Trace trace("cmpr_frinflate");
  Outcome outcome;
  if (!valid_method(cmpr) || (outlen > 0 && !out) || !in) {
    outcome.errval = buffer_error;
  } else if (inbytes > 0) {
    FileSource source(in, inbytes);
    FixedOutput output(out, outlen);
    outcome = inflate_memory(output, source, cmpr);
  }
  return report("cmpr_frinflate", outcome, pconverted, perrval);
}

int cmpr_frinflate(std::vector<unsigned char> &out, std::size_t outlen, std::size_t start, FILE *in,
                   std::size_t inbytes, int cmpr, std::size_t *pconverted, int *perrval) {
  Trace trace("cmpr_frinflate");
  Outcome outcome;
  out.clear();
  if (!valid_method(cmpr) || !in) {
    outcome.errval = buffer_error;
  } else if (inbytes > 0) {
    FileSource source(in, inbytes);
    GrowingOutput output(out, outlen, start);
    outcome = inflate_memory(output, source, cmpr);
    out.resize(outcome.converted);
  }
  return report("cmpr_frinflate", outcome, pconverted, perrval);
}

int cmpr_inflatefile(FILE *out, FILE *in, int cmpr, std::size_t *pconverted, int *perrval) {
  Trace trace("cmpr_inflatefile");
  Outcome outcome;
  if (!valid_method(cmpr) || !out || !in)
    outcome.errval = buffer_error;
  else {
    FileSink sink(out);
    outcome = inflate_file(sink, in, cmpr);
    if (outcome.errval == Z_OK && !sink.finish()) outcome.errval = buffer_error;
  }
  return report("cmpr_inflatefile", outcome, pconverted, perrval);
}

int cmpr_inflatefile(CmprSink &out, FILE *in, int cmpr, std::size_t *pconverted, int *perrval) {
  Trace trace("cmpr_inflatefile");
  Outcome outcome;
  if (!valid_method(cmpr) || !in)
    outcome.errval = buffer_error;
  else
    outcome = inflate_file(out, in, cmpr);
  return report("cmpr_inflatefile", outcome, pconverted, perrval);
}

int cmpr_deflatefile(FILE *out, FILE *in, int cmpr, std::size_t *pconverted, int *perrval) {
  Trace trace("cmpr_deflatefile");
  Outcome outcome;
  if (!valid_method(cmpr) || !out || !in)
    outcome.errval = buffer_error;
  else
    outcome = deflate_file(out, in, cmpr);
  return report("cmpr_deflatefile", outcome, pconverted, perrval);
}

int cmpr_checkextension(const char *extension) {
  struct Rule {
    const char *prefix;
    int method;
  };
  // Tried in this order; only the prefix's length of the extension counts.
  static constexpr Rule rules[] = {
      {z_extension, CMPR_ZLIB}, {".kytgz", CMPR_GZIP}, {gzip_extension, CMPR_GZIP}};
  if (!extension) return CMPR_NONE;
  for (const Rule &rule : rules)
    if (strlib_ncasecmp(extension, rule.prefix, std::strlen(rule.prefix)) == 0) return rule.method;
  return CMPR_NONE;
}

int cmpr_checkfiletype(const char *filename) {
  try {
    // Only the first few characters of the extension take part in the test.
    std::array<char, 16> extension{};
    if (!filename_extension(extension.data(), extension.size(), filename)) return CMPR_NONE;
    return cmpr_checkextension(extension.data());
  } catch (...) {
    return CMPR_NONE;
  }
}

char *cmpr_filename(char *buffer, std::size_t buflen, const char *filename, int cmpr) {
  if (!buffer || buflen == 0) return nullptr;
  try {
    std::string name(filename ? filename : "");
    if (cmpr_checkfiletype(filename) > CMPR_NONE) {
      std::vector<char> body(name.size() + 1, '\0');
      if (!filename_body(body.data(), body.size(), filename)) body.front() = '\0';
      name.assign(body.data());
    }
    if (cmpr == CMPR_GZIP)
      name.append(gzip_extension);
    else if (cmpr == CMPR_ZLIB)
      name.append(z_extension);
    return copy_out(buffer, buflen, name);
  } catch (...) {
    return nullptr;
  }
}

const char *cmpr_errval2string(int errval) {
  switch (errval) {
  case Z_VERSION_ERROR:
    return "zlib version mismatch!";
  case Z_MEM_ERROR:
    return "out of memory";
  case Z_DATA_ERROR:
    return "invalid or incomplete deflate data";
  case Z_STREAM_ERROR:
    return "invalid compression level";
  case Z_ERRNO:
    return "error reading or writing data buffer";
  default:
    return "";
  }
}

const char *cmpr_version() {
  // Built once: the version text of the module and that of the zlib in use.
  static const std::array<char, 128> text = [] {
    std::array<char, 128> t{};
    std::snprintf(t.data(), t.size(), "%s%s", cmpr_version_text, zlibVersion());
    return t;
  }();
  return text.data();
}

void cmpr_debug(int flag) {
  state.debug = flag != 0;
}
