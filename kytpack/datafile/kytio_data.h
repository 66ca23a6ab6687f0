// Binary data of kyt blocks: arrays written with their description keys and
// read back in any machine type, native byte order and the normal raster
// arrangement. Part of the kyt library's public face (included by kytio.h).
#pragma once

#include "datafile/kytio_convert.h"

#include <cstddef>

// Element type written by kyt_write_data; 0 (default): the data type of the
// caller's machine type.
void kyt_set_datatype(int type);
// Compression of data written from now on; 0 (default): none.
void kyt_set_datacompression(int compression);
// Offset subtracted before storing and written as "DataValueOffset" (default 0).
void kyt_set_datavalueoffset(long offset);

// Writes the caller's array of `DataType` elements with dimensions `Dim`
// (element 0 the count) to the block at once, with the keys "Dim_<n>",
// "DataType", "DataValueOffset" (only when not 0), "ByteOrder",
// "DataRasterConfiguration" (only when not 1) and "Compression". The library
// keeps no pointer to the array or the dimensions afterwards. A block number
// that readers cannot take (outside KytSmallestBlockNumber ...
// KytLargestBlockNumber) is refused with NumberConversionFailed before
// anything is written, by every writer.
void kyt_write_data_raw(int stream, long DataNumber, int DataChain, const long *Dim, void *pData,
                        int DataType, long DataValueOffset, int ByteOrder, int RasterConfiguration,
                        int *pErrorValue, int *pstatus);
// Writes an array of `MachineType` elements, converted to the output data type
// with the output value offset, in native byte order and arrangement 1.
void kyt_write_data(int stream, long DataNumber, int DataChain, const long *Dim, void *pData,
                    int MachineType, int *pErrorValue, int *pstatus);

// Reads the array of a block converted to `MachineType`, in native byte order
// and arrangement 1, with the value offset applied. On entry *pDim may be the
// caller's dimension array (its element 0 fixes how many dimensions it takes;
// further block dimensions must be 1) and *ppData a buffer of *pDataArraySize
// bytes; without them, or with a buffer too small, the library's arrays are
// returned, valid until the block is written, freed or read again. Result 0
// when the block does not exist, else 1; the status tells success.
int kyt_read_data(int stream, long DataNumber, int DataChain, long **pDim,
                  std::size_t *pDataArraySize, void **ppData, int MachineType, int *pErrorValue,
                  int *pstatus);
// The stored array as in the file (decompressed, neither swapped, rearranged
// nor converted) with its description. A caller's buffer must be large enough.
int kyt_read_data_raw(int stream, long DataNumber, int DataChain, long **pDim,
                      std::size_t *pDataArraySize, void **ppData, int *pDataType,
                      long *pDataValueOffset, int *pByteOrder, int *pRasterConfiguration,
                      int *pErrorValue, int *pstatus);
// The dimensions of a block from its "Dim_" keys and the stored size in
// bytes, without reading the data. Result 0 when the block does not exist.
int kyt_read_data_dimension(int stream, long DataNumber, int DataChain, long **pDim,
                            std::size_t *pDataArraySize, int *pErrorValue, int *pstatus);

// Where the stored array of a block lies in its file, so that a reader with a
// descriptor of its own can fetch a part of it (rows of a large image)
// without the library reading the whole array.
struct KytDataLayout {
  // 1 when the array lies uncompressed and as described below in the file
  // the stream was opened from, from byte `Position` on; 0 when it lies
  // elsewhere (a compressed block or file, an external binary file, data
  // not yet written), and only the library's readers can deliver it.
  int Direct = 0;
  long Position = 0;
  std::size_t Bytes = 0; // of the whole stored array
  int DataType = 0;
  int ByteOrder = 0;
  long RasterConfiguration = 1;
  long DataValueOffset = 0;
};

// The layout of block (DataNumber, DataChain) of a stream opened for
// reading, from its keys alone: no data is read. Result 0 when the block
// does not exist (CouldNotFindHeader), else 1; the status tells success.
// Error values: InvalidStream, NoFileOpen, CouldNotFindHeader,
// MissingKeyDefinition, ReadDataError (from locating the block),
// CouldNotReadDimension (a "Dim_" key that is no size, or an array too
// large to address), CouldNotMallocMemory.
int kyt_data_layout(int stream, long DataNumber, int DataChain, KytDataLayout *pLayout,
                    int *pErrorValue, int *pstatus);

// The raster operations, unchanged, for callers of the kyt library.
int kyt_raster_normalization(void *dest, const void *src, const long *dim,
                             long raster_configuration, std::size_t item);
long kyt_raster_multiplication(long a, long x);
long kyt_raster_inversion(long x);
long kyt_raster_order2number(const long *order);
