// Tests of the element-type vocabulary, byte swapping and element conversion of
// the kyt library.
#include "datafile/kytio_convert.h"

#include "capture.h"
#include "guarded_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using test_support::capture_stdout;
using Bytes = std::vector<unsigned char>;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// ---- names -------------------------------------------------------------------

struct NameRow {
  const char *name;
  int value;
};

// Every written name, in the case of the file and bent as a user may type it.
void expect_names_accepted(int (*parse)(const char *), const NameRow *rows, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = rows[i].name;
    // The spaced form starts with a blank and puts a blank after every character, so "None"
    // becomes " N o n e ". The parser must therefore skip white space inside a name as well as
    // around it.
    std::string lower = name, spaced = " ";
    // The char goes through unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (char c : name)
      spaced.append(1, c).append(1, ' ');
    SCOPED_TRACE(name);
    // Each spelling is checked three ways: as written, in lower case, and spaced out. A failure
    // names the row through the trace above.
    EXPECT_EQ(parse(name.c_str()), rows[i].value);
    EXPECT_EQ(parse(lower.c_str()), rows[i].value);
    EXPECT_EQ(parse(spaced.c_str()), rows[i].value);
  }
}

// The codes 0 to 12 are the data types in order. Each name that kyt_datatype2string prints must
// parse back to its own code.
TEST(KytConvertNames, DataTypesWrittenAndAccepted) {
  const NameRow written[] = {
      {"Invalid", 0},     {"UnsignedByte", 1},    {"SignedByte", 2},    {"UnsignedShort", 3},
      {"SignedShort", 4}, {"UnsignedInteger", 5}, {"SignedInteger", 6}, {"Unsigned64", 7},
      {"Signed64", 8},    {"FloatValue", 9},      {"DoubleValue", 10},  {"QuadrupleValue", 11},
      {"UnAssigned", 12},
  };
  for (const NameRow &row : written)
    EXPECT_STREQ(kyt_datatype2string(row.value), row.name);
  expect_names_accepted(kyt_string2datatype, written, std::size(written));

  // Aliases are accepted on input only. Several map to one code: "Unsigned32" and "UnsignedLong"
  // both give 5. The printer still gives only the names in the table above.
  const NameRow accepted[] = {
      {"Unsigned8", 1},     {"Signed8", 2},      {"Unsigned16", 3},   {"Signed16", 4},
      {"Unsigned32", 5},    {"UnsignedLong", 5}, {"Signed32", 6},     {"SignedLong", 6},
      {"FloatIEEE32", 9},   {"Float", 9},        {"FloatIEEE64", 10}, {"Double", 10},
      {"FloatIEEE128", 11}, {"Quadruple", 11},
  };
  expect_names_accepted(kyt_string2datatype, accepted, std::size(accepted));
}

TEST(KytConvertNames, ByteOrdersAndCompressionsWrittenAndAccepted) {
  const NameRow orders[] = {
      {"Invalid", 0}, {"LowByteFirst", 1}, {"HighByteFirst", 2}, {"FixedByteOrder", 3}};
  for (const NameRow &row : orders)
    EXPECT_STREQ(kyt_byteorder2string(row.value), row.name);
  expect_names_accepted(kyt_string2byteorder, orders, std::size(orders));

  const NameRow compressions[] = {
      {"Invalid", 0}, {"None", 1}, {"GzipCompression", 2}, {"ZCompression", 3}};
  for (const NameRow &row : compressions)
    EXPECT_STREQ(kyt_compression2string(row.value), row.name);
  expect_names_accepted(kyt_string2compression, compressions, std::size(compressions));

  const NameRow accepted[] = {{"UnCompressed", 1}, {"NoSpecificValue", 1}, {"Gzip", 2}, {"Z", 3}};
  // Compression aliases fold onto the same codes. "UnCompressed" and "NoSpecificValue" both give
  // 1, as "None" does.
  expect_names_accepted(kyt_string2compression, accepted, std::size(accepted));
  // A method may also be given by its number.
  const NameRow numbers[] = {{"1", 1}, {"2", 2},  {"3", 3},  {" 02 ", 2}, {"0", 0},
                             {"4", 0}, {"-1", 0}, {"+2", 0}, {"2x", 0},   {"2 3", 0}};
  // A number is taken only when the whole string, after blanks are dropped, is an unsigned decimal
  // from 1 to 3. Leading zeros are allowed, so " 02 " gives 2. A sign, a trailing letter, a second
  // number, or 4 give 0.
  for (const NameRow &row : numbers)
    EXPECT_EQ(kyt_string2compression(row.name), row.value) << row.name;
}

// None of these is a spelling or alias of any vocabulary. "Float32" is rejected although
// "FloatIEEE32" is accepted. "4" and "2x" give 0 from all three parsers, so the number form exists
// only for compression and only within 1..3.
TEST(KytConvertNames, UnknownNamesGiveZero) {
  const char *unknown[] = {"",    "   ", "Float32", "FloatValues", "Int", "Float.Value",
                           "Big", "Low", "4",       "2x"};
  for (const char *name : unknown) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kyt_string2datatype(name), 0);
    EXPECT_EQ(kyt_string2byteorder(name), 0);
    EXPECT_EQ(kyt_string2compression(name), 0);
  }
  // A null name gives 0 from each parser, the same as an unknown name.
  EXPECT_EQ(kyt_string2datatype(nullptr), 0);
  EXPECT_EQ(kyt_string2byteorder(nullptr), 0);
  EXPECT_EQ(kyt_string2compression(nullptr), 0);
}

TEST(KytConvertNames, OutOfRangeValuesPrintAsInvalid) {
  // 13 is one past UnAssigned. INT_MIN and INT_MAX check the range test at the extremes of int.
  for (int value : {-1, 13, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(value);
    EXPECT_STREQ(kyt_datatype2string(value), "Invalid");
    EXPECT_STREQ(kyt_machinetype2string(value), "Invalid");
    EXPECT_STREQ(kyt_byteorder2string(value), "Invalid");
    EXPECT_STREQ(kyt_compression2string(value), "Invalid");
  }
  // 4 is one past the last byte order and compression code, and 12 is one past the last machine
  // type. All three print as "Invalid".
  EXPECT_STREQ(kyt_byteorder2string(4), "Invalid");
  EXPECT_STREQ(kyt_compression2string(4), "Invalid");
  EXPECT_STREQ(kyt_machinetype2string(12), "Invalid");
}

// ---- sizes and mappings --------------------------------------------------------

TEST(KytConvertTypes, DataTypeSizesAndMachineTypes) {
  // Each row holds a data-type code, the size of one element in bytes, and the machine type the
  // code maps to.
  struct Row {
    int type;
    std::size_t size;
    int mtype;
  };
  // The mapping is not one to one. The 32-bit integer data types map to the long machine types,
  // not to int. Unsigned64, Signed64 and QuadrupleValue have a size but no machine type.
  // UnAssigned and out-of-range codes give size 0.
  const Row rows[] = {
      {InvalidDType, 0, InvalidMType}, {UnsignedByte, 1, MUnsignedChar},
      {SignedByte, 1, MChar},          {UnsignedShort, 2, MUnsignedShort},
      {SignedShort, 2, MShort},        {UnsignedInteger, 4, MUnsignedLong},
      {SignedInteger, 4, MLong},       {Unsigned64, 8, InvalidMType},
      {Signed64, 8, InvalidMType},     {FloatValue, 4, MFloat},
      {DoubleValue, 8, MDouble},       {QuadrupleValue, 16, InvalidMType},
      {UnAssigned, 0, InvalidMType},   {-1, 0, InvalidMType},
      {13, 0, InvalidMType},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(kyt_data_sizeof(row.type), row.size);
    EXPECT_EQ(kyt_datatype2machinetype(row.type), row.mtype);
  }
}

TEST(KytConvertTypes, MachineTypeNamesSizesAndDataTypes) {
  struct Row {
    int mtype;
    const char *name;
    std::size_t size;
    int type;
  };
  // Going back, int and long both land on the 32-bit data types. Both are listed at 4 bytes. long
  // double has neither a size nor a data type.
  const Row rows[] = {
      {InvalidMType, "Invalid", 0, InvalidDType},
      {MUnsignedChar, "unsigned char", 1, UnsignedByte},
      {MChar, "char", 1, SignedByte},
      {MUnsignedShort, "unsigned short", 2, UnsignedShort},
      {MShort, "short", 2, SignedShort},
      {MUnsignedInt, "unsigned int", 4, UnsignedInteger},
      {MInt, "int", 4, SignedInteger},
      {MUnsignedLong, "unsigned long", 4, UnsignedInteger},
      {MLong, "long", 4, SignedInteger},
      {MFloat, "float", 4, FloatValue},
      {MDouble, "double", 8, DoubleValue},
      {MLongDouble, "long double", 0, InvalidDType},
      {-1, "Invalid", 0, InvalidDType},
      {12, "Invalid", 0, InvalidDType},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.mtype);
    EXPECT_STREQ(kyt_machinetype2string(row.mtype), row.name);
    EXPECT_EQ(kyt_machine_sizeof(row.mtype), row.size);
    EXPECT_EQ(kyt_machinetype2datatype(row.mtype), row.type);
  }
}

TEST(KytConvertTypes, NativeByteOrderMatchesMemory) {
  // If the first byte in memory is the low byte, 0x02, the host stores the low byte first.
  // Otherwise it stores the high byte first.
  const std::uint16_t word = 0x0102;
  unsigned char bytes[2];
  std::memcpy(bytes, &word, 2);
  EXPECT_EQ(kyt_byteorder(), bytes[0] == 0x02 ? LowByteFirst : HighByteFirst);
}

TEST(KytConvertTypes, ShowPrintsTitleAndOneLinePerType) {
  const std::string data_full = capture_stdout([] { kyt_showdatatypes(1); });
  // Both listings are compared character for character, padding included. Names are right-aligned
  // in 16 columns and sizes in 5, so changing either width breaks these lines.
  EXPECT_EQ(data_full.substr(0, data_full.find('\n') + 1),
            "        DataType               =     MachineType\n");
  EXPECT_NE(data_full.find("      FloatValue (    4 bytes) =           float (    4 bytes)\n"),
            std::string::npos);
  EXPECT_NE(data_full.find("  QuadrupleValue (   16 bytes) =         Invalid (    0 bytes)\n"),
            std::string::npos);
  // The full data-type listing is a title line plus twelve rows.
  EXPECT_EQ(std::count(data_full.begin(), data_full.end(), '\n'), 13);

  const std::string data_short = capture_stdout([] { kyt_showdatatypes(0); });
  EXPECT_EQ(data_short.find("DataType "), std::string::npos);
  EXPECT_EQ(data_short.find("Signed64"), std::string::npos);
  EXPECT_NE(data_short.find(" UnsignedInteger (    4 bytes) =   unsigned long (    4 bytes)\n"),
            std::string::npos);
  // The short listing has no title and eight rows. Eight is the count of data types that have a
  // machine type in DataTypeSizesAndMachineTypes, and Signed64, which has none, is absent.
  EXPECT_EQ(std::count(data_short.begin(), data_short.end(), '\n'), 8);

  const std::string machine_full = capture_stdout([] { kyt_showmachinetypes(1); });
  EXPECT_EQ(machine_full.substr(0, machine_full.find('\n') + 1),
            "     MachineType               =        DataType\n");
  EXPECT_NE(machine_full.find("  unsigned short (    2 bytes) =   UnsignedShort (    2 bytes)\n"),
            std::string::npos);
  EXPECT_EQ(std::count(machine_full.begin(), machine_full.end(), '\n'), 12);

  const std::string machine_short = capture_stdout([] { kyt_showmachinetypes(0); });
  EXPECT_EQ(machine_short.find("long double"), std::string::npos);
  // The short machine listing leaves out long double, which has no data type, and has ten rows
  // with no title.
  EXPECT_EQ(std::count(machine_short.begin(), machine_short.end(), '\n'), 10);
}

// ---- dimension products ---------------------------------------------------------

TEST(KytConvertTypes, DimProduct) {
  struct Row {
    // The first entry is the count of extents, followed by the extents themselves.
    std::vector<long> dim;
    long product;
  };
  // The product is 0 for any zero or negative extent, a non-positive count, or a product that
  // exceeds LONG_MAX. The rows assume a 64-bit long. For example, 2^31 · 2^31 = 2^62 fits, but
  // 2^32 · 2^31 = 2^63 does not. LONG_MAX · 2 overflows even though the last factor is 1.
  const Row rows[] = {
      {{2, 100, 200}, 20000},
      {{3, 2, 3, 4}, 24},
      {{1, 7}, 7},
      {{2, 100, 0}, 0},
      {{2, -1, 100}, 0},
      {{0}, 0},
      {{-1, 5}, 0},
      {{2, 1L << 31, 1L << 31}, 1L << 62},
      {{2, LONG_MAX, 1}, LONG_MAX},
      {{2, 1L << 32, 1L << 31}, 0},
      {{3, LONG_MAX, 2, 1}, 0},
      {{4, 1L << 20, 1L << 20, 1L << 20, 1L << 20}, 0},
      {{3, LONG_MAX, 2, 0}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.dim));
    EXPECT_EQ(kyt_dim_product(row.dim.data()), row.product);
  }
  // A null dimension array gives 0 rather than a fault.
  EXPECT_EQ(kyt_dim_product(nullptr), 0);
}

// ---- byte swapping ---------------------------------------------------------------

TEST(KytConvertSwap, ReversesEveryElementInPlaceAndOutOfPlace) {
  constexpr std::size_t n = 5;
  // Element sizes 1 to 16 cover every data-type size. For size 1 the swap must leave the bytes as
  // they are.
  for (std::size_t item : {1, 2, 3, 4, 8, 16}) {
    SCOPED_TRACE(item);
    Bytes src(item * n);
    // The bytes are numbered 1, 2, 3 and so on, so each byte is distinct and any misplacement
    // shows.
    for (std::size_t i = 0; i < src.size(); ++i)
      src[i] = static_cast<unsigned char>(i + 1);
    Bytes expected = src;
    // The expected result reverses each item-sized group on its own. With item 4, the bytes 1 2 3
    // 4 5 6 7 8 become 4 3 2 1 8 7 6 5.
    for (std::size_t i = 0; i < n; ++i)
      std::reverse(expected.begin() + static_cast<long>(i * item),
                   expected.begin() + static_cast<long>((i + 1) * item));

    GuardedBuffer out(src.size());
    kyt_bswap(out.data(), src.data(), item, n);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.data()));
    // The output buffer holds exactly item·n bytes. Intact guards mean nothing was written outside
    // it.
    EXPECT_TRUE(out.guards_intact());
    EXPECT_EQ(src[0], 1); // the source is left alone

    Bytes inplace = src;
    // The same pointer as source and destination must give the same result as the out-of-place
    // swap.
    kyt_bswap(inplace.data(), inplace.data(), item, n);
    EXPECT_EQ(inplace, expected);
  }
}

TEST(KytConvertSwap, ZeroElementsOrZeroSizeWriteNothing) {
  Bytes src = {1, 2, 3, 4};
  GuardedBuffer out(4);
  // Both a count of 0 and an element size of 0 are expected to leave the buffer untouched.
  kyt_bswap(out.data(), src.data(), 4, 0);
  kyt_bswap(out.data(), src.data(), 0, 4);
  EXPECT_TRUE(out.untouched());
}

// A null pointer is said and nothing is done: the process goes on.
TEST(KytConvertSwap, NullPointerIsSaidAndNothingIsDone) {
  unsigned char byte = 7;
  // Either pointer being null prints the same SEVERE line on stderr.
  EXPECT_EQ(test_support::capture_stderr([&] { kyt_bswap(nullptr, &byte, 1, 1); }),
            "SEVERE: kyt_bswap: NULL pointer\n");
  EXPECT_EQ(test_support::capture_stderr([&] { kyt_bswap(&byte, nullptr, 1, 1); }),
            "SEVERE: kyt_bswap: NULL pointer\n");
  // The byte that was passed in keeps its value.
  EXPECT_EQ(byte, 7);
}

// ---- element conversion -------------------------------------------------------------

template <typename T> Bytes bytes_of(T v) {
  // Copies the object's bytes in the host's byte order, which is the layout the conversion reads.
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

// One element of a machine type holding a value of its range.
Bytes encode(int mtype, double value) {
  // A double outside the target range would make these casts undefined, so the rows keep x inside
  // the source type. MUnsignedInt and MUnsignedLong share the 4-byte layout that the type tables
  // give both. The default case serves MDouble.
  switch (mtype) {
  case MUnsignedChar:
    return bytes_of(static_cast<std::uint8_t>(value));
  case MChar:
    return bytes_of(static_cast<std::int8_t>(value));
  case MUnsignedShort:
    return bytes_of(static_cast<std::uint16_t>(value));
  case MShort:
    return bytes_of(static_cast<std::int16_t>(value));
  case MUnsignedInt:
  case MUnsignedLong:
    return bytes_of(static_cast<std::uint32_t>(value));
  case MInt:
  case MLong:
    return bytes_of(static_cast<std::int32_t>(value));
  case MFloat:
    return bytes_of(static_cast<float>(value));
  default:
    return bytes_of(value);
  }
}

template <typename T> double value_of(const unsigned char *p) {
  // The copy through memcpy avoids reading a misaligned T straight from a byte buffer.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return static_cast<double>(v);
}

double decode(int mtype, const unsigned char *p) {
  // These cases cover the destination types used in the conversion rows. Any other type is read as
  // a double.
  switch (mtype) {
  case MUnsignedShort:
    return value_of<std::uint16_t>(p);
  case MShort:
    return value_of<std::int16_t>(p);
  case MInt:
  case MLong:
    return value_of<std::int32_t>(p);
  case MFloat:
    return value_of<float>(p);
  default:
    return value_of<double>(p);
  }
}

// Each row is one element: its source type and value, the offset added during conversion, the
// destination type, and the value expected there.
struct ConversionRow {
  int src;
  double x;
  long offset;
  int dest;
  double expected;
};

void expect_conversions(const ConversionRow *rows, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const ConversionRow &row = rows[i];
    SCOPED_TRACE(std::string(kyt_machinetype2string(row.src)) + " " + std::to_string(row.x) +
                 " offset " + std::to_string(row.offset) + " -> " +
                 kyt_machinetype2string(row.dest));
    // The source is encoded fresh for each row. The output holds exactly one destination element,
    // so the guard check catches any write past it.
    const Bytes src = encode(row.src, row.x);
    GuardedBuffer out(kyt_machine_sizeof(row.dest));
    // The conversion returns 0 on success. ASSERT ends the whole loop at the first failing row.
    ASSERT_EQ(kyt_machine2machine(out.data(), row.dest, src.data(), row.offset, row.src, 1), 0);
    const double got = decode(row.dest, reinterpret_cast<unsigned char *>(out.data()));
    // NaN never compares equal, even to itself, so a NaN expectation is checked with isnan.
    if (std::isnan(row.expected))
      EXPECT_TRUE(std::isnan(got)) << got;
    else
      EXPECT_EQ(got, row.expected);
    EXPECT_TRUE(out.guards_intact());
  }
}

TEST(KytConvertElements, FromIntegerSources) {
  // Worked cases for the rows below. For short, 70000 − 65536 = 4464, 40000 − 65536 = −25536, and
  // 32767 + 1 wraps to −32768. An offset of 65536 is 0 in 16 bits. For unsigned short, the sum is
  // formed without wrapping and then clipped, so 4294967295 + 2^31 − 1 stays 65535 and 4294967295
  // − 4294967288 gives 7.
  const ConversionRow rows[] = {
      // "short" wraps the sum to 16 bits, taking the offset as a 16-bit value.
      {MUnsignedInt, 70000, 0, MShort, 4464},
      {MUnsignedShort, 40000, 0, MShort, -25536},
      {MShort, 32767, 1, MShort, -32768},
      {MUnsignedChar, 5, 65536, MShort, 5},
      {MChar, -1, 0, MShort, -1},
      // "unsigned short" clips the exact sum, whatever the offset.
      {MUnsignedInt, 70000, 0, MUnsignedShort, 65535},
      {MInt, -5, 0, MUnsignedShort, 0},
      {MUnsignedShort, 65535, 1, MUnsignedShort, 65535},
      {MUnsignedShort, 0, 100, MUnsignedShort, 100},
      {MUnsignedInt, 4294967295, LONG_MAX, MUnsignedShort, 65535},
      {MInt, -2147483648, LONG_MIN, MUnsignedShort, 0},
      {MInt, 100, LONG_MIN, MUnsignedShort, 0},
      {MUnsignedInt, 4294967295, -4294967288, MUnsignedShort, 7},
      // "int" and "long" wrap to 32 bits.
      {MUnsignedInt, 4294967295, 0, MInt, -1},
      {MInt, 2147483647, 1, MLong, -2147483648},
      {MUnsignedLong, 3000000000, 0, MLong, -1294967296},
      {MShort, 5, 4294967298, MInt, 7},
      {MChar, -128, 0, MInt, -128},
      // Floating destinations add without wrapping.
      {MUnsignedShort, 51, 100, MFloat, 151},
      {MUnsignedShort, 0, 100, MFloat, 100},
      {MInt, 16777217, 0, MFloat, 16777216},
      {MUnsignedInt, 4294967295, 0, MDouble, 4294967295},
      {MChar, -128, -1, MDouble, -129},
      {MInt, -2147483648, -1, MDouble, -2147483649},
  };
  // For int and long, 3000000000 − 2^32 = −1294967296, and an offset of 4294967298 counts as 2, so
  // 5 + 2 = 7. For float, 16777217 is not representable and becomes 16777216. For double,
  // −2147483648 − 1 keeps its exact value.
  expect_conversions(rows, std::size(rows));
}

TEST(KytConvertElements, FromFloatingSources) {
  // Worked cases for the rows below. 2.5 gives floor(3.0) = 3, −2.5 gives floor(−2.0) = −2, and
  // −2.6 gives floor(−2.1) = −3. 99.4 − 100 + 0.5 = −0.1 floors to −1 and clips to 0. 150.5 − 100
  // + 0.5 = 51. 1e10 − 9999999990 = 10. Infinities clip to the nearest bound.
  const ConversionRow rows[] = {
      // Integer destinations take floor(x + 0.5 + offset), clipped; NaN gives 0.
      {MFloat, 70000, 0, MShort, 32767},
      {MFloat, -70000, 0, MShort, -32768},
      {MFloat, 2.5, 0, MShort, 3},
      {MFloat, -2.5, 0, MShort, -2},
      {MFloat, -2.6, 0, MShort, -3},
      {MFloat, 99.4, -100, MUnsignedShort, 0},
      {MFloat, 150.5, -100, MUnsignedShort, 51},
      {MFloat, 70000, 0, MUnsignedShort, 65535},
      {MDouble, 65534.5, 0, MUnsignedShort, 65535},
      {MDouble, 3e9, 0, MInt, 2147483647},
      {MDouble, -3e9, 0, MLong, -2147483648},
      {MDouble, 2147483646.5, 0, MInt, 2147483647},
      {MDouble, -2147483648.5, 0, MInt, -2147483648},
      {MDouble, 1e10, -9999999990, MInt, 10},
      {MFloat, inf, 0, MInt, 2147483647},
      {MFloat, -inf, 0, MUnsignedShort, 0},
      {MDouble, 1e300, 0, MShort, 32767},
      {MFloat, nan, 0, MShort, 0},
      {MFloat, nan, 5, MUnsignedShort, 0},
      {MDouble, nan, 0, MInt, 0},
      {MDouble, nan, 0, MLong, 0},
      // Floating destinations add the offset; doubles beyond the float range overflow.
      {MFloat, 1.5, 1, MFloat, 2.5},
      {MFloat, 1.5, -1, MDouble, 0.5},
      {MDouble, 0.25, -1, MDouble, -0.75},
      {MDouble, 0.1, 0, MFloat, static_cast<double>(0.1f)},
      {MDouble, 1e300, 0, MFloat, inf},
      {MDouble, -1e300, 0, MFloat, -inf},
      {MDouble, static_cast<double>(FLT_MAX) + 0x1p102, 0, MFloat, FLT_MAX},
      {MDouble, 0x1p128 - 0x1p103, 0, MFloat, inf},
      {MDouble, 3.5e38, -1, MFloat, inf},
      {MFloat, nan, 0, MDouble, nan},
  };
  // FLT_MAX + 2^102 is less than half a float step above FLT_MAX, so it rounds down to FLT_MAX.
  // 2^128 − 2^103 lies exactly halfway to 2^128; ties go to the even neighbour, which is past
  // FLT_MAX, so the result overflows to infinity.
  expect_conversions(rows, std::size(rows));
}

TEST(KytConvertElements, StoredWithOffsetAndReadBack) {
  const float image[] = {99.4f, 150.5f};
  std::uint16_t stored[2];
  // With offset −100, 99.4 is stored as 0 (its value −0.1 rounds to −1 and clips) and 150.5 as 51.
  ASSERT_EQ(kyt_machine2machine(stored, MUnsignedShort, image, -100, MFloat, 2), 0);
  EXPECT_EQ(stored[0], 0);
  EXPECT_EQ(stored[1], 51);
  float back[2];
  // Adding +100 back gives 100 and 151. The value 99.4 is lost to the clip and the rounding.
  ASSERT_EQ(kyt_machine2machine(back, MFloat, stored, 100, MUnsignedShort, 2), 0);
  EXPECT_EQ(back[0], 100.0f);
  EXPECT_EQ(back[1], 151.0f);
}

// Converting in place must give what a separate destination gets, for every pair of
// types: the conversion runs backwards when the destination elements are larger.
TEST(KytConvertElements, InPlaceMatchesOutOfPlaceForEveryPair) {
  constexpr std::size_t n = 37;
  const int destinations[] = {MUnsignedShort, MShort, MInt, MLong, MFloat, MDouble};
  // A fixed seed makes a failing pair reproducible.
  std::mt19937 generator(2016);
  // The loop covers every machine type numbered from MUnsignedChar to MDouble as a source. The
  // destinations leave out the types that InvalidTypesFailWithoutWriting expects to fail.
  for (int src = MUnsignedChar; src <= MDouble; ++src) {
    for (int dest : destinations) {
      // The offsets are zero, negative, and one beyond 16 bits, which makes short and unsigned
      // short wrap or clip.
      for (long offset : {0L, -100L, 70000L}) {
        SCOPED_TRACE(std::string(kyt_machinetype2string(src)) + " -> " +
                     kyt_machinetype2string(dest) + " offset " + std::to_string(offset));
        const std::size_t ss = kyt_machine_sizeof(src), ds = kyt_machine_sizeof(dest);
        Bytes source(ss * n);
        // Random bytes include NaN and infinite floats, which is why the results are compared byte
        // for byte.
        for (unsigned char &b : source)
          b = static_cast<unsigned char>(generator());
        Bytes reference(ds * n);
        ASSERT_EQ(kyt_machine2machine(reference.data(), dest, source.data(), offset, src, n), 0);

        // The buffer is large enough for the source layout and for the larger destination layout.
        Bytes inplace(std::max(ss, ds) * n);
        std::copy(source.begin(), source.end(), inplace.begin());
        ASSERT_EQ(kyt_machine2machine(inplace.data(), dest, inplace.data(), offset, src, n), 0);
        // Only the first ds·n bytes hold converted data, so only those are compared.
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), inplace.begin()));
      }
    }
  }
}

TEST(KytConvertElements, SameFloatingTypeWithoutOffsetKeepsEveryBit) {
  const std::uint32_t float_bits[] = {0x80000000u /* -0 */, 0x7fa00001u /* NaN with payload */,
                                      0x3f800000u};
  const std::uint64_t double_bits[] = {0x8000000000000000u, 0x7ff4000000000001u,
                                       0x3ff0000000000000u};
  // The check is byte-wise: −0 compares equal to 0 as a float, and NaN never compares equal. Only
  // the bytes show that every bit was kept.
  Bytes floats(sizeof float_bits), doubles(sizeof double_bits);
  std::memcpy(floats.data(), float_bits, floats.size());
  std::memcpy(doubles.data(), double_bits, doubles.size());

  Bytes inplace = floats;
  ASSERT_EQ(kyt_machine2machine(inplace.data(), MFloat, inplace.data(), 0, MFloat, 3), 0);
  EXPECT_EQ(inplace, floats);
  Bytes copy(floats.size());
  ASSERT_EQ(kyt_machine2machine(copy.data(), MFloat, floats.data(), 0, MFloat, 3), 0);
  EXPECT_EQ(copy, floats);

  inplace = doubles;
  ASSERT_EQ(kyt_machine2machine(inplace.data(), MDouble, inplace.data(), 0, MDouble, 3), 0);
  EXPECT_EQ(inplace, doubles);
  copy.assign(doubles.size(), 0);
  ASSERT_EQ(kyt_machine2machine(copy.data(), MDouble, doubles.data(), 0, MDouble, 3), 0);
  EXPECT_EQ(copy, doubles);
}

TEST(KytConvertElements, InvalidTypesFailWithoutWriting) {
  const double src[2] = {1.0, 2.0};
  // The char types and unsigned int and long are valid sources but are refused as destinations. So
  // are invalid, long double and out-of-range codes. Each refusal returns −1 and writes nothing.
  for (int dest : std::initializer_list<int>{InvalidMType, MUnsignedChar, MChar, MUnsignedInt,
                                             MUnsignedLong, MLongDouble, 12, -1}) {
    SCOPED_TRACE(dest);
    GuardedBuffer out(16);
    EXPECT_EQ(kyt_machine2machine(out.data(), dest, src, 0, MDouble, 2), -1);
    EXPECT_TRUE(out.untouched());
  }
  // As a source, only invalid, long double and out-of-range codes fail.
  for (int source : std::initializer_list<int>{InvalidMType, MLongDouble, 12, -1}) {
    SCOPED_TRACE(source);
    GuardedBuffer out(16);
    EXPECT_EQ(kyt_machine2machine(out.data(), MFloat, src, 0, source, 2), -1);
    EXPECT_TRUE(out.untouched());
  }
}

TEST(KytConvertElements, NullPointerIsSaidAndFails) {
  float value = 3;
  int r = 0;
  // A null destination or source prints a SEVERE line, returns −1, and leaves the other pointer's
  // value unchanged.
  EXPECT_EQ(test_support::capture_stderr(
                [&] { r = kyt_machine2machine(nullptr, MFloat, &value, 0, MFloat, 1); }),
            "SEVERE: kyt_machine2machine: NULL pointer\n");
  EXPECT_EQ(r, -1);
  EXPECT_EQ(test_support::capture_stderr(
                [&] { r = kyt_machine2machine(&value, MFloat, nullptr, 0, MFloat, 1); }),
            "SEVERE: kyt_machine2machine: NULL pointer\n");
  EXPECT_EQ(r, -1);
  EXPECT_EQ(value, 3);
}

} // namespace
