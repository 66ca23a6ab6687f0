// Fuzz target for kyt headers: the start check, the key reader (all keys and
// format keys only), value decoding and the end-marker search on arbitrary
// bytes. The first byte chooses the block boundary of the search.
#include "kytio_format.h"
#include "kytio_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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
        for (SElement &s : block.Symbols) search_string(block, s.Key.c_str());
      }
    }
    const long end = find_header_end(f, 0, boundary);
    require(end == -1 || (end >= 2 && static_cast<std::size_t>(end) <= size));
    std::fclose(f);
  }
  return 0;
}
