// Fuzz target for the compression wrappers: arbitrary bytes inflated as a
// stream in memory (small and large output buffers), from a file stream and
// as a whole file, in both wrappers; then deflated and inflated back. Every
// call must end with 0 or -1 and a known error value, never produce more
// bytes than the output room, and never read past the given input bytes.
#include "cmpr.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void require_outcome(int result, int errval) {
  if (result == 0) {
    require(errval == 0);
  } else {
    require(result == -1);
    require(errval == -1 || errval == -2 || errval == -3 || errval == -4 || errval == -6);
  }
}

// Output that is thrown away, for the whole-file forms.
FILE *sink() {
  static FILE *null_device = std::fopen("/dev/null", "wb");
  return null_device;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const char *in = reinterpret_cast<const char *>(data);
  static std::vector<char> large(std::size_t{1} << 22);
  char small[64];
  std::vector<char> copy(in, in + size); // fmemopen wants a writable buffer
  copy.push_back('\0');

  for (int method : {CMPR_GZIP, CMPR_ZLIB}) {
    struct Room {
      char *out;
      std::size_t outlen;
    };
    for (const Room &room : {Room{small, sizeof small}, Room{large.data(), large.size()}}) {
      std::size_t converted = SIZE_MAX;
      int errval = 99;
      const int result = cmpr_inflate(room.out, room.outlen, in, size, method, &converted, &errval);
      require_outcome(result, errval);
      require(converted <= room.outlen);
    }

    if (size > 0) {
      for (std::size_t inbytes : {size / 2, SIZE_MAX}) {
        FILE *file = fmemopen(copy.data(), size, "rb");
        if (!file) continue;
        std::size_t converted = SIZE_MAX;
        int errval = 99;
        const int result =
            cmpr_frinflate(large.data(), large.size(), file, inbytes, method, &converted, &errval);
        require_outcome(result, errval);
        require(converted <= large.size());
        const long position = std::ftell(file);
        require(position >= 0 && static_cast<std::size_t>(position) <= inbytes);
        std::fclose(file);
      }

      FILE *file = fmemopen(copy.data(), size, "rb");
      if (file && sink()) {
        int errval = 99;
        const int result = cmpr_inflatefile(sink(), file, method, nullptr, &errval);
        require_outcome(result, errval);
      }
      if (file) std::fclose(file);
    }

    // Any bytes survive a round trip through a buffer of the deflate bound.
    std::vector<char> packed(size + size / 1000 + 64);
    std::size_t packed_len = 0;
    int errval = 99;
    require(cmpr_deflate(packed.data(), packed.size(), in, size, method, &packed_len, &errval) ==
            0);
    std::vector<char> back(size + 1);
    std::size_t back_len = 0;
    require(cmpr_inflate(back.data(), back.size(), packed.data(), packed_len, method, &back_len,
                         &errval) == 0);
    require(back_len == size && (size == 0 || std::memcmp(back.data(), in, size) == 0));
  }
  return 0;
}
