// Element types, byte orders and compression names of kyt data blocks, and the
// conversion of element arrays between machine types.
//
// A data type is the element type stored in a file ("DataType"); a machine type
// is the element type of an array in memory. Machine types have fixed sizes
// ("long" is 4 bytes, "double" 8), whatever the platform's own sizes are.
// Names are matched without regard to case and white space. No function here
// throws, and none ends the process.
#pragma once

#include <cstddef>

// Element types of stored arrays (the value of "DataType" in memory).
enum KytDataType : int {
  InvalidDType = 0,
  UnsignedByte = 1,
  SignedByte = 2,
  UnsignedShort = 3,
  SignedShort = 4,
  UnsignedInteger = 5,
  SignedInteger = 6,
  Unsigned64 = 7,
  Signed64 = 8,
  FloatValue = 9,
  DoubleValue = 10,
  QuadrupleValue = 11,
  UnAssigned = 12,
};

// Element types of arrays in memory, with the sizes 1, 1, 2, 2, 4, 4, 4, 4, 4,
// 8 bytes; "long double" has no size and cannot be converted.
enum KytMachineType : int {
  InvalidMType = 0,
  MUnsignedChar = 1,
  MChar = 2,
  MUnsignedShort = 3,
  MShort = 4,
  MUnsignedInt = 5,
  MInt = 6,
  MUnsignedLong = 7,
  MLong = 8,
  MFloat = 9,
  MDouble = 10,
  MLongDouble = 11,
};

// Byte orders of stored arrays (the value of "ByteOrder" in memory).
enum KytByteOrder : int {
  InvalidBOrder = 0,
  LowByteFirst = 1,
  HighByteFirst = 2,
  FixedByteOrder = 3,
};

// The written name of a data type; "Invalid" for values outside 0...12.
const char *kyt_datatype2string(int datatype);
// The data type of a written or accepted name ("Float", "Signed32", ...); 0 when unknown.
int kyt_string2datatype(const char *string);
// The name of a byte order; "Invalid" for values outside 0...3.
const char *kyt_byteorder2string(int byteorder);
// The byte order of a name; 0 when unknown.
int kyt_string2byteorder(const char *string);
// The byte order of this machine: LowByteFirst or HighByteFirst.
int kyt_byteorder();
// Bytes of one element of a data type; 0 for "Invalid", "UnAssigned" and unknown values.
std::size_t kyt_data_sizeof(int datatype);
// Bytes of one element of a machine type; 0 for "Invalid", "long double" and unknown values.
std::size_t kyt_machine_sizeof(int mtype);
// The name of a machine type ("unsigned short", "float", ...); "Invalid" outside 0...11.
const char *kyt_machinetype2string(int mtype);
// The machine type that holds a data type; 0 when none does (64-bit, quadruple, unknown).
int kyt_datatype2machinetype(int datatype);
// The data type that stores a machine type; 0 for "long double" and unknown values.
int kyt_machinetype2datatype(int mtype);
// Number of elements of a dimension array (element 0 = N, then N sizes): the product
// of the sizes; 0 for no array, N <= 0, any size <= 0, or a product beyond LONG_MAX.
long kyt_dim_product(const long *dim);
// Prints the data types with their sizes and machine types on standard output: with
// `full` a title line and every type, else only the types that have a machine type.
void kyt_showdatatypes(int full);
// As kyt_showdatatypes, for the machine types and the data types that store them.
void kyt_showmachinetypes(int full);
// Reverses the bytes of each of `n` elements of `item` bytes from `src` into `dest`;
// `dest` may equal `src` but must not overlap it otherwise. A null pointer is said
// ("SEVERE: kyt_bswap: NULL pointer") and nothing is done.
void kyt_bswap(void *dest, const void *src, std::size_t item, std::size_t n);
// Converts `n` elements of machine type `mtype_src` into `mtype_dest`, adding
// `value_offset`: integer destinations round half up and clip a floating source (NaN
// gives 0); "short", "int" and "long" wrap an integer source, "unsigned short" clips it.
// Destinations: "unsigned short", "short", "int", "long", "float", "double"; any other
// type, or a source without size, returns -1 without writing, else 0. `dest` may equal
// `src` but must not overlap it otherwise. A null pointer is said ("SEVERE:
// kyt_machine2machine: NULL pointer") and returns -1.
int kyt_machine2machine(void *dest, int mtype_dest, const void *src, long value_offset,
                        int mtype_src, std::size_t n);
// The compression method of a name ("None", "Gzip", "ZCompression", ...) or of the
// decimal number 1, 2 or 3; 0 for anything else.
int kyt_string2compression(const char *string);
// The written name of a compression method; "Invalid" for values outside 0...3.
const char *kyt_compression2string(int compression);
