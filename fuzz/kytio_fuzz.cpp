// Fuzz target for kyt files: the start check, the key reader (all keys and
// format keys only), value decoding and the end-marker search on arbitrary
// bytes, then the whole file opened for reading with the data of every
// located block read as floats, its header copied into a header list and its
// history read, and the header dump. The first byte chooses the block
// boundary of the search.
#include "kytio_format.h"
#include "kytio_model.h"
#include "kytio_open.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// A temporary stream holding the bytes, positioned at the start.
std::FILE *stream_of(const std::uint8_t *data, std::size_t size) {
  std::FILE *f = std::tmpfile();
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::rewind(f);
  return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned long boundaries[] = {512, 1, 4, 16};
  const unsigned long boundary = boundaries[data[0] % 4];
  ++data;
  --size;
  for (bool format_only : {false, true}) {
    std::FILE *f = stream_of(data, size);
    if (check_start(f) == 1) {
      DBlock block;
      if (get_symbol_list(f, block, format_only)) {
        for (const SElement &s : block.Symbols) {
          require(s.Key.size() <= static_cast<std::size_t>(KytMaxKeyLen));
          require(s.Value.size() <= static_cast<std::size_t>(KytMaxValLen));
          require(s.KeyPos >= 0 && static_cast<std::size_t>(s.ValPos) <= size);
        }
        for (SElement &s : block.Symbols)
          search_string(block, s.Key.c_str());
      }
    }
    const long end = find_header_end(f, 0, boundary);
    require(end == -1 || (end >= 2 && static_cast<std::size_t>(end) <= size));
    std::fclose(f);
  }
  // The bytes as a file on disk, opened and located.
  static const std::string name = "/tmp/kytio_fuzz_" + std::to_string(getpid()) + ".kyt";
  std::FILE *f = std::fopen(name.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  int err = 0, status = 0;
  const int stream = kyt_open_data_file(name.c_str(), "read", &err, &status);
  require((stream >= 0) == (status == status_success));
  if (stream >= 0) {
    for (int chain : {1, -1, 0}) {
      const long *numbers = kyt_block_numbers(stream, chain, &err, &status);
      if (!numbers) continue;
      const std::vector<long> copy(numbers, numbers + numbers[0] + 1);
      for (std::size_t i = 1; i < copy.size(); ++i) {
        long *dim = nullptr;
        std::size_t bytes = 0;
        void *array = nullptr;
        kyt_read_data(stream, copy[i], chain, &dim, &bytes, &array, MFloat, &err, &status);
        if (status == status_success) require(array || bytes == 0);
        // The whole header into a list, and its history. A number need not
        // address a block: the key "1 x" counts as 1 but is no block 1.
        kyt_new_header("fuzz");
        const int exists = kyt_test_header(stream, copy[i], chain, &err, &status);
        require(kyt_read_header(stream, copy[i], chain, "fuzz", &err, &status) == exists);
        kyt_history_new("fuzz");
        kyt_read_header_history(stream, copy[i], chain, "fuzz", &err, &status);
      }
    }
    static std::FILE *const sink = std::fopen("/dev/null", "w");
    kyt_dump(sink, stream, 10001, nullptr, nullptr, nullptr);
    kyt_close_data_file(stream, &err, &status);
    require(status == status_success);
  }
  kyt_free_all();
  std::remove(name.c_str());
  return 0;
}
