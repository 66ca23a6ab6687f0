// The kyt data-file library: files of blocks, each an ASCII header of
// `key = value ;` lines padded to a 512-byte boundary, followed by binary data.
//
// Every public operation ends with two out-parameters: the library's error
// value (KytErrorValue) and a status of status_success or status_error.
#pragma once

#include <cstdio>
#include <string>

#include "datafile/kytio_convert.h"
#include "datafile/kytio_data.h"
#include "datafile/kytio_headerlist.h"
#include "datafile/kytio_history.h"
#include "datafile/kytio_keys.h"

// Status reported next to every error value.
inline constexpr int status_success = 0;
inline constexpr int status_error = 100;

// Limits of the library.
inline constexpr int KytMaxFiles = 20;
inline constexpr int KytMaxKeyLen = 64;
inline constexpr int KytMaxValLen = 2048;
inline constexpr int KytMaxLinLen = 1023;
inline constexpr int KytMaxDataChains = 20;
inline constexpr int KytBufferSize = 512;
inline constexpr int KytMaxDimensions = KytBufferSize;
inline constexpr int KytNDigitsFloat = 7;

// The block numbers that readers take (those of the header's integer
// expressions); writers refuse every other one with NumberConversionFailed.
inline constexpr long KytSmallestBlockNumber = -2147483647L - 1;
inline constexpr long KytLargestBlockNumber = 2147483647L;

// Error values of the library. 11 is not used; the names of error_names in
// kytio_error.cpp follow this list.
enum KytErrorValue : int {
  RoutineFailed = -1,
  RoutineSucceeded = 0,
  CouldNotMallocMemory = 1,
  CouldNotFreeHeaders = 2,
  CouldNotGetBinaryArray = 3,
  NoMoreStreamsAvailable = 4,
  InvalidStream = 5,
  CouldNotOpenFile = 6,
  EndOfFileDetected = 7,
  CompressionError = 8,
  CouldNotFindHeader = 9,
  CouldNotFindSymbol = 10,
  BadDataBlock = 12,
  CouldNotFindKeyword = 13,
  WriteDataError = 14,
  ReadDataError = 15,
  NoFileOpen = 16,
  NotKytDataFile = 17,
  NoDataBlocksFound = 18,
  BlockIdDuplication = 19,
  ExternalData = 20,
  FileIsNotWritable = 21,
  FileIsNotOpened = 22,
  IncompatibleOpeningModes = 23,
  CouldNotCloseFile = 24,
  CouldNotCloseBlock = 25,
  CouldNotInsertChain = 26,
  CouldNotInsertBlock = 27,
  CouldNotInsertSymbol = 28,
  MissingKeyDefinition = 29,
  GeneralBlockNotFirst = 30,
  ErrorCreatingGeneralBlock = 31,
  ErrorReadingGeneralBlock = 32,
  ErrorLocatingBlocks = 33,
  CouldNotSetBuffer = 34,
  NumberConversionFailed = 35,
  DataConversionFailed = 36,
  DataBufferTooSmall = 37,
  MissingArrayDimensions = 38,
  NotNdData = 39,
  Not2dData = 40,
  CouldNotWriteDimension = 41,
  CouldNotReadDimension = 42,
  CouldNotWriteBinary = 43,
  CannotReOpenGeneralBlock = 44,
  CannotOpenAsBslFile = 45,
  CouldNotInsertElement = 46,
  CouldNotDeleteString = 47,
  CouldNotFindHeaderKey = 48,
  CouldNotCreateHeader = 49,
  CouldNotReadGeneralHeader = 50,
  CouldNotReadHeader = 51,
  CouldNotFindStatParamKey = 52,
  CouldNotUpdateChainInfo = 53,
  CouldNotUpdateFileInfo = 54,
  NoKeyGiven = 55,
  // Another writer holds the file's lock.
  FileInUse = 56,
};

// What follows a file's name in the message for FileInUse.
inline constexpr const char *KytInUseText = " is in use by another writer";

// The text of an error value: "\n<name>\n", or "\nUnknownErrorValue : <value>\n"
// for a value the library does not use. At most 512 bytes.
std::string kyt_report_data_error(int ErrorValue);

// "kytio : V2.55 Marvane 2016-03-30 (K2.268a_linux)"
const char *kytio_version();
// "K2.268a_linux"
const char *kyt_libversion();
// "2.42", the version of the data format that the library writes.
const char *kyt_dataformat_version();

// ---- opening, locating and closing ----------------------------------------

// Opens a data file in mode "new", "old", "any", "read", "append" or "temp"
// and locates its blocks. Returns the stream (0...19), or -1 on failure. A
// compressed file name (".gz", ".Z") is decompressed for reading and
// compressed at closing; a file that is not a kyt file is read as BSL input
// in modes "old" and "read".
int kyt_open_data_file(const char *fname, const char *mode, int *pErrorValue, int *pstatus);
// The stream already open under exactly this name, or -1 (status 0). A stream
// whose opening does not allow the mode gives IncompatibleOpeningModes.
int kyt_search_stream(const char *fname, const char *mode, int *pErrorValue, int *pstatus);
// Writes what is pending, compresses the file when its name asks for it and
// frees the stream. A failing write keeps the file open. Streams outside
// 0...19 and unused ones are accepted silently.
void kyt_close_data_file(int stream, int *pErrorValue, int *pstatus);
// Lets go of one stream without writing what is pending, as after a close
// that failed or to abandon a file: its file is closed as it is on disk, its
// memory is freed and its number is free again. Other streams, header lists
// and history blocks stay. Streams outside 0...19 and unused ones are
// accepted silently; the error value is always RoutineSucceeded, the status 0.
void kyt_release_data_file(int stream, int *pErrorValue, int *pstatus);
// 1 when block DataNumber of chain DataChain exists, else 0.
int kyt_test_header(int stream, long DataNumber, int DataChain, int *pErrorValue, int *pstatus);
// The sorted chain numbers of the file; element 0 is the count. Owned by the
// library, valid until the next call.
const long *kyt_chain_numbers(int stream, int *pErrorValue, int *pstatus);
// The sorted block numbers of a chain, element 0 the count; none (status 0)
// when the chain does not exist.
const long *kyt_block_numbers(int stream, int DataChain, int *pErrorValue, int *pstatus);
// The order in which the blocks of one image number are listed: the image
// (chain 1), its variance (-1), then the other chains by magnitude, each
// positive chain before its negative one. Negative, 0 or positive as chain
// `a` goes before, with or after chain `b`; every long compares.
int kyt_compare_chains(long a, long b);
// The lowest and highest block number of a chain; 1 when found.
int kyt_search_minmax_number(int stream, int DataChain, long *pMinNumber, long *pMaxNumber,
                             int *pErrorValue, int *pstatus);
// Frees every stream (without writing pending blocks), header list and
// history block.
void kyt_free_all();
// The last failure of a system call that an operation of the library met on
// a data file: what was done, the file and the system's reason, as in
// "writing image 3 to /data/out.kyt: No space left on device". Empty when
// none occurred since kyt_clear_system_error().
std::string kyt_system_error();
void kyt_clear_system_error();
// Debug output of the library and of the modules it uses.
void kytio_debug(int flag);

// Limits of the library, as functions.
long kyt_maxfiles();
long kyt_maxkeylen();
long kyt_maxvallen();
long kyt_maxlinlen();
long kyt_maxdatachains();
long kyt_buffersize();
long kyt_maxdimensions();

// Whether files opened afterwards write a general block (default 0).
void kyt_general_block(int flag);
// Whether "KYT_HeaderSize" is written (default 1).
void kyt_headersize(int flag);
// Lower bound of every written header's size in bytes (default 8192).
void kyt_set_minimumheadersize(unsigned long bytes);
// Maximum width of a header line; 0 (default) never breaks a value.
void kyt_set_max_line_width(long width);

// Frees all entries of the file table, closing open streams without writing
// pending blocks.
void kyt_free_data_file();
// Prints the file table with chains, blocks and symbols, for debugging.
void kyt_print_filetable(std::FILE *out, int level, int verbose);

// Installs a key order table (a list of key patterns ending with null) that
// decides the order of keys in written headers; null restores the default.
// The library keeps the pointer, not a copy.
void kyt_keyorder_set_table(const char *const *table);
// Prints the current key order table, one line per pattern.
void kyt_keyorder_print_table(std::FILE *out);
