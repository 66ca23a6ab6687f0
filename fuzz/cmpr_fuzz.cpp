// Fuzz target for the compression wrappers: arbitrary bytes inflated in every
// form: from memory into a large and a small buffer and from a file stream
// into a fixed and into a growing buffer, in both wrappers, and as a whole
// file into a CmprSink and into a FILE, in the wrapper its first bytes name;
// then deflated and inflated back. Every call must end with 0 or -1 and a
// known error value, never produce more bytes than its room and never read
// past the bytes it is given; and the forms must agree on what a stream
// holds: the same bytes where it fits, a full buffer and -1 where it does not.
//
// Inputs and rooms are kept small so that a run costs a millisecond at most,
// not tens: a stream that does not fit shows the same at 32 KiB as at 4 MiB,
// and claims beyond the end of the input are made a byte beyond it, as the
// library sizes its read buffer by the claim.
#include "datafile/cmpr.h"
#include "text/diag.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/types.h>

namespace {

// Longer inputs are not tried; libFuzzer's default -max_len is the same.
constexpr std::size_t max_input = 4096;
// Room of the large buffers: a stream of the longest input inflates to as
// much as 1032 times its length, far beyond it, and then fails as it must.
constexpr std::size_t large_room = std::size_t{1} << 15;
constexpr std::size_t small_room = 64;

void require(bool condition) {
  if (!condition) std::abort();
}

// The outcome of one call.
struct Call {
  int result = 99;
  int errval = 99;
  std::size_t converted = SIZE_MAX;
};

void require_outcome(const Call &call) {
  if (call.result == 0) {
    require(call.errval == 0);
  } else {
    require(call.result == -1);
    require(call.errval == -1 || call.errval == -2 || call.errval == -3 || call.errval == -4 ||
            call.errval == -6);
  }
}

// A call with the same input and a room of the same size as the reference
// gives the same outcome and the same bytes.
void require_same(const Call &call, const char *out, const Call &reference, const char *expected) {
  require(call.result == reference.result && call.errval == reference.errval &&
          call.converted == reference.converted);
  require(call.converted == 0 || std::memcmp(out, expected, call.converted) == 0);
}

// A stream the reference inflated completely gives the same bytes in a room of
// outlen bytes when they fit, else fills the room and fails with -1.
void require_fits_as(const Call &call, const char *out, std::size_t outlen, const Call &reference,
                     const char *expected) {
  if (reference.result != 0) return;
  if (reference.converted <= outlen)
    require(call.result == 0 && call.converted == reference.converted);
  else
    require(call.result == -1 && call.errval == -1 && call.converted == outlen);
  require(call.converted == 0 || std::memcmp(out, expected, call.converted) == 0);
}

// The library reports every failing call; a run drops those reports, while
// the reports of the fuzzer and of the sanitizers reach standard error.
void drop_message(DiagSeverity, const char *, void *) {}

// fmemopen over the input (it wants a writable buffer of at least one byte).
FILE *open_input(std::vector<char> &copy, std::size_t size) {
  return fmemopen(copy.data(), size, "rb");
}

Call frinflate_fixed(char *out, std::size_t outlen, std::vector<char> &copy, std::size_t size,
                     std::size_t inbytes, int method) {
  Call call;
  FILE *file = open_input(copy, size);
  if (!file) std::abort();
  call.result = cmpr_frinflate(out, outlen, file, inbytes, method, &call.converted, &call.errval);
  require_outcome(call);
  require(call.converted <= outlen);
  const long position = std::ftell(file);
  require(position >= 0 && static_cast<std::size_t>(position) <= inbytes);
  std::fclose(file);
  return call;
}

// A FILE that keeps what is written to it, up to `limit` bytes; a write
// beyond fails as a whole.
class CappedFile {
public:
  explicit CappedFile(std::size_t limit) : limit_(limit) {
    file_ = fopencookie(this, "wb", {nullptr, &CappedFile::write, nullptr, nullptr});
    if (file_) setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~CappedFile() {
    if (file_) std::fclose(file_);
  }
  CappedFile(const CappedFile &) = delete;
  CappedFile &operator=(const CappedFile &) = delete;

  FILE *get() const { return file_; }
  const std::vector<char> &bytes() const { return bytes_; }

private:
  static ssize_t write(void *cookie, const char *data, std::size_t n) {
    auto *self = static_cast<CappedFile *>(cookie);
    if (n > self->limit_ - self->bytes_.size()) return 0;
    self->bytes_.insert(self->bytes_.end(), data, data + n);
    return static_cast<ssize_t>(n);
  }

  std::size_t limit_;
  std::vector<char> bytes_;
  FILE *file_ = nullptr;
};

// A sink into the `limit` bytes at `bytes` that hands out rooms of changing
// sizes, from a single byte up, and fails when asked for room once it is full.
class CappedSink : public CmprSink {
public:
  CappedSink(unsigned char *bytes, std::size_t limit, std::size_t first_step)
      : bytes_(bytes), limit_(limit), step_(first_step) {}
  bool room(unsigned char *&at, std::size_t &n) override {
    static constexpr std::size_t steps[] = {1, 7, 64, 1000, 4096};
    if (used_ == limit_) return false;
    at = bytes_ + used_;
    n = std::min(steps[step_++ % std::size(steps)], limit_ - used_);
    offered_ = n;
    return true;
  }
  bool filled(std::size_t n) override {
    require(n <= offered_);
    used_ += n;
    return true;
  }
  const char *data() const { return reinterpret_cast<const char *>(bytes_); }
  std::size_t used() const { return used_; }

private:
  unsigned char *bytes_;
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t offered_ = 0;
  std::size_t step_;
};

// The input inflated as a whole file with one method: streams after each
// other, a last one cut short succeeds. It starts with the stream the
// reference inflated from memory. Into a FILE only where the sink succeeded,
// and the FILE takes half as much: what fits gives the same, what does not
// fails as a write does.
void inflate_whole_file(std::vector<char> &copy, std::size_t size, int method,
                        const Call &reference, const char *expected) {
  static std::vector<unsigned char> sink_bytes(large_room + 1);
  CappedSink sink(sink_bytes.data(), sink_bytes.size(), size);
  FILE *file = open_input(copy, size);
  if (!file) std::abort();
  Call whole;
  whole.result = cmpr_inflatefile(sink, file, method, &whole.converted, &whole.errval);
  std::fclose(file);
  require_outcome(whole);
  require(whole.converted == sink.used());
  if (reference.result == 0)
    require(
        whole.converted >= reference.converted &&
        (reference.converted == 0 || std::memcmp(sink.data(), expected, reference.converted) == 0));
  if (whole.result != 0) return;

  constexpr std::size_t file_room = large_room / 2;
  CappedFile capped(file_room);
  file = open_input(copy, size);
  if (!file || !capped.get()) std::abort();
  Call call;
  call.result = cmpr_inflatefile(capped.get(), file, method, &call.converted, &call.errval);
  std::fclose(file);
  require_outcome(call);
  if (whole.converted <= file_room) {
    require_same(call, capped.bytes().data(), whole, sink.data());
  } else {
    require(call.result == -1 && call.errval == -1 && call.converted <= file_room);
    require(call.converted == 0 ||
            std::memcmp(capped.bytes().data(), sink.data(), call.converted) == 0);
  }
  require(call.converted == capped.bytes().size());
}

// The input inflated in every form with one method, checked against the
// stream inflated from memory into the large room; as a whole file too when
// asked.
void inflate_forms(const char *in, std::size_t size, std::vector<char> &copy, int method,
                   bool whole_file) {
  static std::vector<char> reference_out(large_room);
  static std::vector<char> out(large_room);
  const char *expected = reference_out.data();

  Call reference;
  reference.result = cmpr_inflate(reference_out.data(), large_room, in, size, method,
                                  &reference.converted, &reference.errval);
  require_outcome(reference);
  require(reference.converted <= large_room);

  char small[small_room];
  Call call;
  call.result = cmpr_inflate(small, sizeof small, in, size, method, &call.converted, &call.errval);
  require_outcome(call);
  require(call.converted <= sizeof small);
  require_fits_as(call, small, sizeof small, reference, expected);

  if (size == 0) return;

  // The whole input claimed, and a byte more than there is: as from memory.
  for (std::size_t inbytes : {size, size + 1}) {
    call = frinflate_fixed(out.data(), large_room, copy, size, inbytes, method);
    require_same(call, out.data(), reference, expected);
  }
  // Half of it: a stream that ends there is the stream in the whole input
  // (no bytes at all are no stream and succeed).
  call = frinflate_fixed(out.data(), large_room, copy, size, size / 2, method);
  if (call.result == 0 && size / 2 > 0) require_same(call, out.data(), reference, expected);

  // Growing from a start that varies with the input, doubling up to the room.
  {
    std::vector<unsigned char> grown(3, 0xA5); // dropped by the call
    FILE *file = open_input(copy, size);
    if (!file) std::abort();
    call = Call{};
    call.result = cmpr_frinflate(grown, large_room, size % 61, file, size, method, &call.converted,
                                 &call.errval);
    std::fclose(file);
    require_outcome(call);
    require(grown.size() == call.converted);
    require_same(call, reinterpret_cast<const char *>(grown.data()), reference, expected);
  }

  if (whole_file) inflate_whole_file(copy, size, method, reference, expected);
}

// Any bytes survive a round trip through a buffer of the deflate bound, and
// into a buffer of exactly their length; a byte less fails, when inflating
// and, when asked, when deflating.
void round_trip(const char *in, std::size_t size, int method, bool tight_deflate) {
  std::vector<char> packed(size + size / 1000 + 64);
  Call call;
  call.result =
      cmpr_deflate(packed.data(), packed.size(), in, size, method, &call.converted, &call.errval);
  require(call.result == 0 && call.errval == 0 && call.converted <= packed.size());
  const std::size_t packed_len = call.converted;
  require((packed_len == 0) == (size == 0));

  std::vector<char> back(size);
  call = Call{};
  call.result = cmpr_inflate(back.data(), back.size(), packed.data(), packed_len, method,
                             &call.converted, &call.errval);
  require(call.result == 0 && call.converted == size);
  require(size == 0 || std::memcmp(back.data(), in, size) == 0);

  if (size == 0) return;
  call = Call{};
  call.result = cmpr_inflate(back.data(), size - 1, packed.data(), packed_len, method,
                             &call.converted, &call.errval);
  require(call.result == -1 && call.errval == -1 && call.converted == size - 1);

  if (!tight_deflate) return;
  call = Call{};
  call.result =
      cmpr_deflate(packed.data(), packed_len - 1, in, size, method, &call.converted, &call.errval);
  require(call.result == -1 && call.errval == -1 && call.converted <= packed_len - 1);
}

// The checks that cost most (the whole-file forms take a large buffer per
// call, a deflate its tables) do not depend on the wrapper and are made with
// one method per input: gzip where it starts with the gzip magic number, else
// zlib.
int named_method(const std::uint8_t *data, std::size_t size) {
  return size >= 2 && data[0] == 0x1f && data[1] == 0x8b ? CMPR_GZIP : CMPR_ZLIB;
}

// Whether the input may begin a stream of the method: shorter than a header,
// the gzip magic number, or a zlib header with the right check bits. Any other
// input fails at its first bytes in every form, which the forms in memory show
// without the cost of the whole-file ones.
bool may_begin_stream(const std::uint8_t *data, std::size_t size, int method) {
  if (size < 2) return true;
  if (method == CMPR_GZIP) return data[0] == 0x1f && data[1] == 0x8b;
  return (data[0] * 256 + data[1]) % 31 == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > max_input) return 0;
  const DiagSinkGuard quiet(drop_message, nullptr);
  const char *in = reinterpret_cast<const char *>(data);
  std::vector<char> copy(in, in + size);
  copy.push_back('\0');
  const int named = named_method(data, size);
  const bool whole_file = may_begin_stream(data, size, named);
  for (int method : {CMPR_GZIP, CMPR_ZLIB}) {
    inflate_forms(in, size, copy, method, whole_file && method == named);
    round_trip(in, size, method, method == named);
  }
  return 0;
}
