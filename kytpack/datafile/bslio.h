// BSL input: a text header file that lists memories, each a sequence of
// two-dimensional frames of 32-bit floats stored in a binary file of its own.
//
// The header file is read into a process-wide table of BSL streams. Opening
// it through kyt_open_data_file (modes "old" and "read") turns memory m into
// data chain m and frame f into data number f of a read-only kyt stream.
// BSL files are never written. No function here throws.
#pragma once

#include "datafile/cmpr.h"
#include "datafile/kytio_convert.h"

#include <cstdio>
#include <string>
#include <vector>

// Entries of the BSL table.
inline constexpr int MaxBslFiles = 20;
// Stream buffer of a BSL header file, in bytes.
inline constexpr int BslBufferSize = 512;
// Entries an indicator line must have at least.
inline constexpr int BslIndicNumber = 10;
// Most frames a header file yields in all its memories together.
inline constexpr long BslMaxFrames = 1L << 20;
// Most frames of a header file that lie beyond the end of their binary file
// (or whose binary file is missing). A memory claiming more frames than its
// binary file holds gets only these; the frames cannot be read anyway.
inline constexpr long BslMaxFramesBeyondData = 4096;

// Where and how the data of one frame is stored.
struct BslDataSpec {
  std::string BinaryFileName;      // directory of the header file + name
  long BinaryFilePos = 0;          // byte offset of the frame
  unsigned long BinaryFileLen = 0; // bytes of the frame
  void *Data = nullptr;            // never loaded by this module
  std::vector<long> Dim;           // element 0 the count (2), then the dimensions
  int DataType = FloatValue;
  int ByteOrder = kyt_byteorder();
  int RasterConfiguration = 1;
  int Compression = CMPR_NONE;
};

// "bslio : V0.68 Marvane 2016-06-02"
const char *bslio_version();

// Opens a BSL header file in mode "old", "any" or "read" and reads it into
// the lowest free entry of the BSL table. Returns the BSL stream, or -1 for
// another mode, a file that cannot be opened, fewer than two lines, an
// indicator line of fewer than BslIndicNumber entries or with dimensions
// that give no frame, or a read error. Mode "new", and "any" on a missing
// file, fail without creating or truncating anything: BSL files are read only.
int open_bsl_file(const char *FileName, const char *mode);
// Frees the memories, frames and data specifications of a stream, closes it
// and resets its entry. 0, or -1 when the stream was not open or its close
// failed (the entry is reset in either case).
int close_bsl_file(int stream);
// The lowest and highest memory number; -1 when the stream is not open or
// has no memory, else 0.
int bsl_memory_range(int stream, long *minmem, long *maxmem);
// The lowest and highest frame number of memory `memnum`; -1 when there is
// none, else 0.
int bsl_frame_range(int stream, long memnum, long *minfra, long *maxfra);
// The two trimmed header lines, owned by the BSL table and valid until the
// stream is closed. -1 when the stream is not open, else 0.
int read_bsl_file_headers(int stream, const char **first_header, const char **second_header);
// The data specification of frame `franum` of memory `memnum`, owned by the
// BSL table and valid until the stream is closed; null when there is none.
const BslDataSpec *read_bsl_data_spec(int stream, long memnum, long franum);
// Debug listing of the BSL table: used entries (all with `verbose`), their
// memories and, with `verbose`, every frame; indented by `level` spaces.
void print_bsl_filetable(std::FILE *out, int level, int verbose);

// Compares two keys: smode 0 byte-wise, 1 without regard to case (both on at
// most 80 characters), 2 numerically when both are whole decimal numbers and
// else as 1. Returns -1, 0 or 1. Any other smode is said ("compare: Invalid
// smode") and taken as 0.
int compare_bsl_keys(const char *key1, const char *key2, int smode);

// Byte order assumed for the data of BSL files opened afterwards:
// 1 "LowByteFirst", 2 "HighByteFirst", 3 "FixedByteOrder"; 0 (the default)
// and any other value mean the native byte order.
void kyt_set_bsl_input_byteorder(int byteorder);
// The byte order set by kyt_set_bsl_input_byteorder, 0 when none is set.
int kyt_bsl_input_byteorder();

// Closes every BSL stream and resets every entry of the BSL table.
void bsl_free_all();
