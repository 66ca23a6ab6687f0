// Element types, byte orders and compression names of kyt data blocks, byte
// swapping and the conversion of element arrays between machine types.
#include "datafile/kytio_convert.h"

#include "datafile/cmpr.h"
#include "kytio_model.h"
#include "text/diag.h"

#include <array>
#include <bit>
#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace {

// Entry 0 of every name table and the answer for any value outside a table, so a lookup never
// returns null; a string lookup that matches it returns index 0, the invalid value of its enum.
constexpr const char *kInvalidName = "Invalid";
constexpr const char *kBswapNullPointer = "SEVERE: kyt_bswap: NULL pointer\n";
constexpr const char *kConvertNullPointer = "SEVERE: kyt_machine2machine: NULL pointer\n";
// Printf formats of the type listings: two names padded to 15 columns, and each line also gives
// the byte sizes in 5 columns as unsigned long.
constexpr const char *kShowTitle = " %15s               = %15s\n";
constexpr const char *kShowLine = " %15s (%5lu bytes) = %15s (%5lu bytes)\n";

// An extra spelling accepted for an enum value on reading; the alias tables pair names with values
// through it, and lookups try them only after the main table.
struct Name {
  int value;
  const char *name;
};

// One row of kDataTypes: the written name, the bytes one stored element takes, and the machine
// type that holds it in memory or InvalidMType when none does.
struct DataTypeInfo {
  const char *name;
  std::size_t size;
  int mtype;
};

// The table is indexed by the KytDataType value itself, so its rows must stay in enum order and
// its size is the last value plus one (13 rows).
constexpr int kLastDataType = UnAssigned;
constexpr std::array<DataTypeInfo, kLastDataType + 1> kDataTypes = {{
    {kInvalidName, 0, InvalidMType},
    {"UnsignedByte", 1, MUnsignedChar},
    {"SignedByte", 1, MChar},
    {"UnsignedShort", 2, MUnsignedShort},
    {"SignedShort", 2, MShort},
    {"UnsignedInteger", 4, MUnsignedLong},
    {"SignedInteger", 4, MLong},
    {"Unsigned64", 8, InvalidMType},
    {"Signed64", 8, InvalidMType},
    {"FloatValue", 4, MFloat},
    {"DoubleValue", 8, MDouble},
    {"QuadrupleValue", 16, InvalidMType},
    {"UnAssigned", 0, InvalidMType},
}};

// Names accepted on reading besides the written ones.
constexpr Name kDataTypeAliases[] = {
    {UnsignedByte, "Unsigned8"},      {SignedByte, "Signed8"},
    {UnsignedShort, "Unsigned16"},    {SignedShort, "Signed16"},
    {UnsignedInteger, "Unsigned32"},  {UnsignedInteger, "UnsignedLong"},
    {SignedInteger, "Signed32"},      {SignedInteger, "SignedLong"},
    {FloatValue, "FloatIEEE32"},      {FloatValue, "Float"},
    {DoubleValue, "FloatIEEE64"},     {DoubleValue, "Double"},
    {QuadrupleValue, "FloatIEEE128"}, {QuadrupleValue, "Quadruple"},
};

// One row of kMachineTypes: the name, the fixed size used here whatever the platform's own size
// is, and the data type that stores it.
struct MachineTypeInfo {
  const char *name;
  std::size_t size;
  int datatype;
};

// Indexed by KytMachineType; "long double" has size 0 and no data type, so sizes, listings and
// conversions all treat it as unusable.
constexpr int kLastMachineType = MLongDouble;
constexpr std::array<MachineTypeInfo, kLastMachineType + 1> kMachineTypes = {{
    {kInvalidName, 0, InvalidDType},
    {"unsigned char", 1, UnsignedByte},
    {"char", 1, SignedByte},
    {"unsigned short", 2, UnsignedShort},
    {"short", 2, SignedShort},
    {"unsigned int", 4, UnsignedInteger},
    {"int", 4, SignedInteger},
    {"unsigned long", 4, UnsignedInteger},
    {"long", 4, SignedInteger},
    {"float", 4, FloatValue},
    {"double", 8, DoubleValue},
    {"long double", 0, InvalidDType},
}};

// Indexed by KytByteOrder; the string lookup returns the position of the matching name as the byte
// order value.
constexpr std::array<const char *, FixedByteOrder + 1> kByteOrders = {
    kInvalidName, "LowByteFirst", "HighByteFirst", "FixedByteOrder"};

// Indexed by the CMPR_ values, so position and compression number must agree;
// kyt_string2compression returns the index of the name it matches.
constexpr std::array<const char *, CMPR_ZLIB + 1> kCompressions = {
    kInvalidName, "None", "GzipCompression", "ZCompression"};
constexpr Name kCompressionAliases[] = {
    {CMPR_NONE, "UnCompressed"},
    {CMPR_NONE, "NoSpecificValue"},
    {CMPR_GZIP, "Gzip"},
    {CMPR_ZLIB, "Z"},
};

// Every name lookup in this file goes through here; a match is compare_keys reporting 0 in its
// mode 1.
bool same_name(const char *a, const char *b) {
  return compare_keys(a, b, 1) == 0;
}

// The bounds check behind every value-to-row lookup; any int outside the table, negative ones
// included, sends the caller to its fallback instead of indexing.
template <typename T> bool in_table(int value, const T &table) {
  return value >= 0 && static_cast<std::size_t>(value) < table.size();
}

// Element i of a byte array holding elements of type T; memcpy keeps the access
// free of alignment and aliasing assumptions, so src and dest may be one array.
template <typename T> T load(const unsigned char *p, std::size_t i) {
  T v;
  std::memcpy(&v, p + i * sizeof(T), sizeof(T));
  return v;
}
template <typename T> void store(unsigned char *p, std::size_t i, T v) {
  std::memcpy(p + i * sizeof(T), &v, sizeof(T));
}

// A null pointer is the caller's fault: said, and nothing is done (a
// library that a Python interpreter loads must not end it).
void null_pointer(const char *message) {
  diag_write(DiagSeverity::Error, message);
}

// ---- byte swapping ---------------------------------------------------------

template <typename T, typename Swap>
void swap_words(unsigned char *d, const unsigned char *s, std::size_t n, Swap swap) {
  // Each element is loaded whole before its swapped value is stored, so dest equal to src works in
  // place.
  for (std::size_t i = 0; i < n; ++i)
    store<T>(d, i, swap(load<T>(s, i)));
}

// Element sizes without a builtin swap (3, 16, ...); item is at least 2 here because kyt_bswap
// handles 0 and 1 first, so item - 1 never wraps.
void swap_any(unsigned char *d, const unsigned char *s, std::size_t item, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, d += item, s += item) {
    // In place the bytes are exchanged pairwise from both ends; the reversed copy of the other
    // branch would overwrite bytes it has yet to read (3 bytes ABC become CBA).
    if (d == s) {
      for (std::size_t lo = 0, hi = item - 1; lo < hi; ++lo, --hi)
        std::swap(d[lo], d[hi]);
    } else {
      for (std::size_t k = 0; k < item; ++k)
        d[k] = s[item - 1 - k];
    }
  }
}

// ---- element conversion ----------------------------------------------------

// A double as float, rounded to nearest like IEEE arithmetic: beyond the float range
// it gives +-infinity (or +-FLT_MAX below the rounding midpoint) without undefined
// behaviour; NaN stays NaN.
float to_float(double d) {
  constexpr double max = FLT_MAX;
  constexpr double overflow = 0x1p128 - 0x1p103; // midpoint of FLT_MAX and 2^128
  // A double exactly at the midpoint goes to infinity, as round-to-nearest-even does, because the
  // last significand bit of FLT_MAX is 1.
  if (d > max) return d >= overflow ? std::numeric_limits<float>::infinity() : FLT_MAX;
  if (d < -max) return d <= -overflow ? -std::numeric_limits<float>::infinity() : -FLT_MAX;
  // Reached for values inside the float range and for NaN, which fails both comparisons, so the
  // cast is always defined.
  return static_cast<float>(d);
}

// floor(t) clipped to the range of the integer type D; NaN gives 0. The clip comes
// before the cast, so no out-of-range value is ever converted.
template <typename D> D round_clip(double t) {
  constexpr double lo = std::numeric_limits<D>::min();
  constexpr double hi = std::numeric_limits<D>::max();
  // Callers add 0.5 first, so floor gives round half up: 2.5 becomes 3.0, -2.5 becomes -2.0.
  const double r = std::floor(t);
  // Example for int16: 70000.0 is above hi and gives 32767; -40000.0 gives -32768.
  if (r >= lo && r <= hi) return static_cast<D>(r);
  if (r > hi) return std::numeric_limits<D>::max();
  if (r < lo) return std::numeric_limits<D>::min();
  // Only NaN gets here, since it fails every comparison above.
  return 0;
}

// Applies op to every element; runs backwards when the destination elements are
// larger, so that converting an array in place never overwrites unread elements.
template <typename S, typename D, typename Op>
void run(unsigned char *d, const unsigned char *s, std::size_t n, Op op) {
  // Shrinking or equal sizes run forwards: element i is written at or below the bytes of source i,
  // which are already read.
  if constexpr (sizeof(S) >= sizeof(D)) {
    for (std::size_t i = 0; i < n; ++i)
      store<D>(d, i, op(load<S>(s, i)));
  } else {
    // Growing sizes run backwards: for uint8 to float in place, element i goes to bytes 4i..4i+3,
    // and only sources above i, already read, lie there.
    for (std::size_t i = n; i-- > 0;)
      store<D>(d, i, op(load<S>(s, i)));
  }
}

// Integer sources: "unsigned short" clips x + v, "short" and "int" wrap it (in
// unsigned arithmetic), floating types add v converted to their own type.
template <typename S, typename D>
void convert_integer(unsigned char *d, const unsigned char *s, long v, std::size_t n) {
  if constexpr (std::is_same_v<D, std::uint16_t>) {
    // |x| < 2^32, so any offset beyond 2^40 clips the same way and the sum cannot overflow.
    constexpr std::int64_t bound = std::int64_t{1} << 40;
    // Clamping first keeps the int64 sum exact; an offset of -2^50 acts like -2^40 because both
    // push every element below 0.
    const std::int64_t vc = v < -bound ? -bound : (v > bound ? bound : v);
    run<S, D>(d, s, n, [vc](S x) {
      const std::int64_t t = static_cast<std::int64_t>(x) + vc;
      // Example: x = 65000 with v = 1000 gives 66000, clipped to 65535; x = 5 with v = -10 gives
      // 0.
      return static_cast<D>(t < 0 ? 0 : (t > 65535 ? 65535 : t));
    });
  } else if constexpr (std::is_integral_v<D>) {
    using U = std::make_unsigned_t<D>;
    // The offset is reduced modulo 2^bits, so the sum wraps: int16 x = 32767 with v = 1 gives
    // -32768.
    const U uv = static_cast<U>(v);
    run<S, D>(d, s, n,
              [uv](S x) { return static_cast<D>(static_cast<U>(static_cast<U>(x) + uv)); });
  } else {
    const D dv = static_cast<D>(v);
    run<S, D>(d, s, n, [dv](S x) { return static_cast<D>(static_cast<D>(x) + dv); });
  }
}

// Floating sources: integer types take floor(x + 0.5 + v) clipped to their range;
// floating types take x + v, and with offset 0 the plain value (a byte copy when the
// types agree, so -0 and NaN payloads survive and in-place conversion does nothing).
template <typename S, typename D>
void convert_floating(unsigned char *d, const unsigned char *s, long v, std::size_t n) {
  const double dv = static_cast<double>(v);
  if constexpr (std::is_integral_v<D>) {
    // NaN plus anything stays NaN, which round_clip turns into 0.
    run<S, D>(d, s, n, [dv](S x) { return round_clip<D>(static_cast<double>(x) + 0.5 + dv); });
  } else if (v == 0 && std::is_same_v<S, D>) {
    if (d != s) std::memmove(d, s, n * sizeof(D));
  } else if (v == 0) {
    if constexpr (std::is_same_v<D, float>)
      run<S, D>(d, s, n, [](S x) { return to_float(static_cast<double>(x)); });
    else
      run<S, D>(d, s, n, [](S x) { return static_cast<D>(x); });
  } else {
    // With an offset the sum is formed in double before narrowing, so x + v is rounded once.
    if constexpr (std::is_same_v<D, float>)
      run<S, D>(d, s, n, [dv](S x) { return to_float(static_cast<double>(x) + dv); });
    else
      run<S, D>(d, s, n, [dv](S x) { return static_cast<double>(x) + dv; });
  }
}

template <typename S, typename D>
void convert(unsigned char *d, const unsigned char *s, long v, std::size_t n) {
  // Chosen at compile time: integer sources wrap or clip, floating sources round.
  if constexpr (std::is_integral_v<S>)
    convert_integer<S, D>(d, s, v, n);
  else
    convert_floating<S, D>(d, s, v, n);
}

// Maps a destination machine type to a fixed-width C++ type; MInt and MLong share int32_t because
// both machine types are 4 bytes; a destination without a case writes nothing.
template <typename S>
int convert_from(unsigned char *d, int mtype_dest, const unsigned char *s, long v, std::size_t n) {
  switch (mtype_dest) {
  case MUnsignedShort:
    convert<S, std::uint16_t>(d, s, v, n);
    return 0;
  case MShort:
    convert<S, std::int16_t>(d, s, v, n);
    return 0;
  case MInt:
  case MLong:
    convert<S, std::int32_t>(d, s, v, n);
    return 0;
  case MFloat:
    convert<S, float>(d, s, v, n);
    return 0;
  case MDouble:
    convert<S, double>(d, s, v, n);
    return 0;
  default:
    return -1;
  }
}

// load and store step by sizeof, so element offsets in a file array are only right when float and
// double have these exact sizes and formats.
static_assert(sizeof(float) == 4 && sizeof(double) == 8 && std::numeric_limits<float>::is_iec559 &&
                  std::numeric_limits<double>::is_iec559,
              "machine types \"float\" and \"double\" are IEEE single and double");

// A decimal number with optional white space around it, or -1.
int small_decimal(const char *s) {
  while (std::isspace(static_cast<unsigned char>(*s)))
    ++s;
  if (!std::isdigit(static_cast<unsigned char>(*s))) return -1;
  int value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    // Stops before the int can overflow: "12345" fails on its fifth digit because 1234 is above
    // 1000, while the largest value accepted is 10009.
    if (value > 1000) return -1;
    value = value * 10 + (*s - '0');
  }
  while (std::isspace(static_cast<unsigned char>(*s)))
    ++s;
  // Trailing text fails the whole string: " 2 " gives 2, "2x" gives -1.
  return *s == '\0' ? value : -1;
}

} // namespace

const char *kyt_datatype2string(int datatype) {
  return in_table(datatype, kDataTypes) ? kDataTypes[static_cast<std::size_t>(datatype)].name
                                        : kInvalidName;
}

// Written names are tried before aliases; "UnAssigned" gives 12 and "Invalid" gives 0, the same as
// an unknown name.
int kyt_string2datatype(const char *string) {
  if (!string) return InvalidDType;
  for (std::size_t i = 0; i < kDataTypes.size(); ++i)
    if (same_name(string, kDataTypes[i].name)) return static_cast<int>(i);
  for (const Name &alias : kDataTypeAliases)
    if (same_name(string, alias.name)) return alias.value;
  return InvalidDType;
}

const char *kyt_byteorder2string(int byteorder) {
  return in_table(byteorder, kByteOrders) ? kByteOrders[static_cast<std::size_t>(byteorder)]
                                          : kInvalidName;
}

int kyt_string2byteorder(const char *string) {
  if (!string) return InvalidBOrder;
  for (std::size_t i = 0; i < kByteOrders.size(); ++i)
    if (same_name(string, kByteOrders[i])) return static_cast<int>(i);
  return InvalidBOrder;
}

int kyt_byteorder() {
  static_assert(std::endian::native == std::endian::little ||
                    std::endian::native == std::endian::big,
                "mixed-endian machines have no kyt byte order");
  // The static_assert above guarantees one of the two answers applies.
  return std::endian::native == std::endian::little ? LowByteFirst : HighByteFirst;
}

std::size_t kyt_data_sizeof(int datatype) {
  return in_table(datatype, kDataTypes) ? kDataTypes[static_cast<std::size_t>(datatype)].size : 0;
}

std::size_t kyt_machine_sizeof(int mtype) {
  return in_table(mtype, kMachineTypes) ? kMachineTypes[static_cast<std::size_t>(mtype)].size : 0;
}

const char *kyt_machinetype2string(int mtype) {
  return in_table(mtype, kMachineTypes) ? kMachineTypes[static_cast<std::size_t>(mtype)].name
                                        : kInvalidName;
}

int kyt_datatype2machinetype(int datatype) {
  return in_table(datatype, kDataTypes) ? kDataTypes[static_cast<std::size_t>(datatype)].mtype
                                        : InvalidMType;
}

int kyt_machinetype2datatype(int mtype) {
  return in_table(mtype, kMachineTypes) ? kMachineTypes[static_cast<std::size_t>(mtype)].datatype
                                        : InvalidDType;
}

// Example: {3, 2, 3, 4} gives 24; {2, 3, 0} gives 0, the same as an overflowing product, so 0
// cannot tell an empty array from a failure.
long kyt_dim_product(const long *dim) {
  if (!dim || dim[0] <= 0) return 0;
  long product = 1;
  for (long i = 1; i <= dim[0]; ++i) {
    if (dim[i] <= 0) return 0;
    if (__builtin_mul_overflow(product, dim[i], &product)) return 0;
  }
  return product;
}

void kyt_showdatatypes(int full) {
  if (full) std::printf(kShowTitle, "DataType", "MachineType");
  // Type 0 (Invalid) is skipped; UnAssigned has no machine type and is listed only with `full`.
  for (int type = 1; type <= kLastDataType; ++type) {
    const int mtype = kyt_datatype2machinetype(type);
    if (!full && mtype == InvalidMType) continue;
    std::printf(kShowLine, kyt_datatype2string(type),
                static_cast<unsigned long>(kyt_data_sizeof(type)), kyt_machinetype2string(mtype),
                static_cast<unsigned long>(kyt_machine_sizeof(mtype)));
  }
}

void kyt_showmachinetypes(int full) {
  if (full) std::printf(kShowTitle, "MachineType", "DataType");
  // Starts at 1 so Invalid is never listed; "long double" has no data type and appears only with
  // `full`.
  for (int mtype = 1; mtype <= kLastMachineType; ++mtype) {
    const int type = kyt_machinetype2datatype(mtype);
    if (!full && type == InvalidDType) continue;
    std::printf(kShowLine, kyt_machinetype2string(mtype),
                static_cast<unsigned long>(kyt_machine_sizeof(mtype)), kyt_datatype2string(type),
                static_cast<unsigned long>(kyt_data_sizeof(type)));
  }
}

void kyt_bswap(void *dest, const void *src, std::size_t item, std::size_t n) {
  if (!dest || !src) return null_pointer(kBswapNullPointer);
  auto *d = static_cast<unsigned char *>(dest);
  const auto *s = static_cast<const unsigned char *>(src);
  // Sizes 2, 4 and 8 use the compiler's byte swaps; 0 does nothing and 1 is a plain copy, since
  // one byte has no order.
  switch (item) {
  case 0:
    return;
  case 1:
    if (d != s) std::memmove(d, s, n);
    return;
  case 2:
    swap_words<std::uint16_t>(d, s, n, [](std::uint16_t x) { return __builtin_bswap16(x); });
    return;
  case 4:
    swap_words<std::uint32_t>(d, s, n, [](std::uint32_t x) { return __builtin_bswap32(x); });
    return;
  case 8:
    swap_words<std::uint64_t>(d, s, n, [](std::uint64_t x) { return __builtin_bswap64(x); });
    return;
  default:
    swap_any(d, s, item, n);
  }
}

int kyt_machine2machine(void *dest, int mtype_dest, const void *src, long value_offset,
                        int mtype_src, std::size_t n) {
  if (!dest || !src) {
    null_pointer(kConvertNullPointer);
    return -1;
  }
  auto *d = static_cast<unsigned char *>(dest);
  const auto *s = static_cast<const unsigned char *>(src);
  // MUnsignedInt and MUnsignedLong share uint32_t, MInt and MLong int32_t; "long double" and
  // unknown sources return -1 without writing, and n = 0 writes nothing but returns 0 for a valid
  // pair.
  switch (mtype_src) {
  case MUnsignedChar:
    return convert_from<std::uint8_t>(d, mtype_dest, s, value_offset, n);
  case MChar:
    return convert_from<std::int8_t>(d, mtype_dest, s, value_offset, n);
  case MUnsignedShort:
    return convert_from<std::uint16_t>(d, mtype_dest, s, value_offset, n);
  case MShort:
    return convert_from<std::int16_t>(d, mtype_dest, s, value_offset, n);
  case MUnsignedInt:
  case MUnsignedLong:
    return convert_from<std::uint32_t>(d, mtype_dest, s, value_offset, n);
  case MInt:
  case MLong:
    return convert_from<std::int32_t>(d, mtype_dest, s, value_offset, n);
  case MFloat:
    return convert_from<float>(d, mtype_dest, s, value_offset, n);
  case MDouble:
    return convert_from<double>(d, mtype_dest, s, value_offset, n);
  default:
    return -1;
  }
}

// Tries the written names, then aliases, then a bare number; "2" gives the value at index 2, while
// "99" lies outside CMPR_NONE...CMPR_ZLIB and gives CMPR_INVALID.
int kyt_string2compression(const char *string) {
  if (!string) return CMPR_INVALID;
  for (std::size_t i = 0; i < kCompressions.size(); ++i)
    if (same_name(string, kCompressions[i])) return static_cast<int>(i);
  for (const Name &alias : kCompressionAliases)
    if (same_name(string, alias.name)) return alias.value;
  const int number = small_decimal(string);
  return number >= CMPR_NONE && number <= CMPR_ZLIB ? number : CMPR_INVALID;
}

const char *kyt_compression2string(int compression) {
  return in_table(compression, kCompressions) ? kCompressions[static_cast<std::size_t>(compression)]
                                              : kInvalidName;
}
