// The key order table and the pattern match that applies it.
#include "kytio_keyorder.h"

#include <cctype>
#include <string>

namespace {

// Ordered key patterns, ended by a null entry; a star in a pattern matches any run of characters.
const char *const keyorder_DefaultTable[] = {"ByteOrder",
                                             "DataType",
                                             "DataRasterConfiguration",
                                             "Dim_*",
                                             "Title",
                                             "Time",
                                             "Intensity*",
                                             "ExposureTime",
                                             "Dummy",
                                             "DDummy",
                                             "Offset_*",
                                             "Center_*",
                                             "BSize_*",
                                             "PSize_*",
                                             "Sample*",
                                             "WaveLength",
                                             "DetectorRotation_*",
                                             "Projection*",
                                             "Raster*",
                                             "AxisType_*",
                                             "BeamCenter_*",
                                             "BeamDistance",
                                             "DetectorTilt_*",
                                             "Norm*",
                                             "Attenuator*",
                                             "Detector*",
                                             "Experiment*",
                                             "Gestion*",
                                             "Machine*",
                                             "Monitor*",
                                             "Msensi*",
                                             "Optics*",
                                             "Proposal*",
                                             "Psic*",
                                             "Session*",
                                             "Pslit*",
                                             "Slit*",
                                             "Station*",
                                             "History-*",
                                             "HS32*",
                                             "H*",
                                             nullptr};

// The table that keyorder_table hands out; it is never null, since setting a null table restores
// the default.
const char *const *installed_table = keyorder_DefaultTable;

// Graph characters in upper case, at most KytMaxKeyLen of them.
std::string reduced(const char *s) {
  std::string r;
  // White space and control characters are dropped and letters upper-cased, so "dim_1" and "
  // Dim_1" both reduce to "DIM_1"; the length limit counts kept characters only.
  for (; *s && r.size() < static_cast<std::size_t>(KytMaxKeyLen); ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (std::isgraph(c)) r.push_back(static_cast<char>(std::toupper(c)));
  }
  return r;
}

} // namespace

// Returns 0 when the reduced key matches the reduced pattern and 1 otherwise, so matching ignores
// case and white space; a null key or pattern counts as empty.
int keyorder_compare(const char *key, const char *pattern) {
  const std::string k = reduced(key ? key : "");
  const std::string p = reduced(pattern ? pattern : "");
  std::size_t i = 0;
  std::size_t j = 0;
  while (j < p.size()) {
    // A run of stars jumps to the first later occurrence of the next pattern character and never
    // retries a later one: key "ABAC" against "*AC" lands on the first A, then meets B against C
    // and returns 1.
    if (p[j] == '*') {
      while (j < p.size() && p[j] == '*')
        ++j;
      // Trailing stars match whatever is left of the key, so "DIM_1" matches "DIM_*".
      if (j == p.size()) return 0;
      const std::size_t found = k.find(p[j], i);
      if (found == std::string::npos) return 1;
      i = found;
      continue;
    }
    // Outside a star, each pattern character must equal the key character at the same position.
    if (i >= k.size() || k[i] != p[j]) return 1;
    ++i;
    ++j;
  }
  // The whole key must be used up: "DIM" matches the pattern "DIM", while "DIM_1" does not.
  return i == k.size() ? 0 : 1;
}

const char *const *keyorder_table() {
  return installed_table;
}

void kyt_keyorder_set_table(const char *const *table) {
  // The table is kept by pointer, not copied, so the caller's array must stay alive while
  // installed and must end with a null entry.
  installed_table = table ? table : keyorder_DefaultTable;
}

void kyt_keyorder_print_table(std::FILE *out) {
  unsigned i = 0;
  // Stops at the first null entry.
  for (const char *const *p = installed_table; *p; ++p, ++i)
    std::fprintf(out, "keyorder_DefaultTable[%u] = %s\n", i, *p);
}
