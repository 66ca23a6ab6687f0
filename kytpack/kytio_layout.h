// Where the stored array of a kyt block lies in its file, so that a reader
// with a descriptor of its own can fetch a part of it (rows of a large image)
// without the library reading the whole array. Part of the kyt library's
// public face.
#pragma once

#include <cstddef>

// The stored array of a block as it lies on disk.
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
