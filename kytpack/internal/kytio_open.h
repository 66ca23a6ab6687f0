// Streams and their one active block, internal to the kyt library: the
// modules for header keys, data, history and header lists reach blocks only
// through these.
#pragma once

#include "kytio_model.h"

// A compressed file opened for reading that decompresses to at most `limit`
// bytes is read from memory, a larger one from a temporary file (default 64
// MiB). Returns the limit before.
std::size_t kyt_set_inflate_memory_limit(std::size_t limit);

// Sets the error value and the matching status (status_error unless 0).
void kyt_set_result(int *pErrorValue, int *pstatus, int error_value);

// Runs the body of a public operation; memory exhaustion inside becomes the
// error value CouldNotMallocMemory and the fallback result, so that no
// exception leaves the library.
template <class R, class F> R kyt_guarded(int *pErrorValue, int *pstatus, R fallback, F &&body) {
  try {
    return body();
  } catch (...) {
    kyt_set_result(pErrorValue, pstatus, CouldNotMallocMemory);
    return fallback;
  }
}

// The used file entry of a stream, or null with InvalidStream (outside
// 0...19) or NoFileOpen (unused entry).
DFile *kyt_file(int stream, int *perrval);

// Makes block `number` of chain `chain` the active block of the stream for
// reading, loading its keys from disk when they are not in memory. Null with
// InvalidStream, NoFileOpen, MissingKeyDefinition, CouldNotFindHeader (the
// block is not in the file), ReadDataError, or the error of writing the
// previously active block.
DBlock *open_read_block(int stream, long number, int chain, int *perrval);
// The same for a block of the file already found: false with the error value.
bool activate_for_reading(DFile &file, DBlock &block, int *perrval);

// Makes the block the active block for writing, creating chain and block
// when they are new; the keys of a block on disk are loaded first, so that a
// rewrite keeps them. Null with InvalidStream, GeneralBlockNotFirst,
// NoFileOpen, FileIsNotWritable (read-only stream, a block already written to
// an append-only stream, any block of a version-1 file or of a file whose
// headers do not end on its block boundary, or a new block in a file whose
// blocks could not all be read), MissingKeyDefinition,
// CouldNotInsertChain, CouldNotInsertBlock, ReadDataError, or the error of
// writing the previously active block.
DBlock *open_write_block(int stream, long number, int chain, int *perrval);

// Writes a changed block (compressing its data when asked) and then drops
// what can be read again from disk: the keys of a data block on disk and its
// data. false with the error value in *perrval.
bool disk_write_block(DFile &file, DBlock &block, int *perrval);

// Takes the lowest unused entry of the file table for `fname`, initialised
// and marked used, with its general block in memory as the active block
// (internal when the file writes no general block). Returns the stream, or
// -1 with NoMoreStreamsAvailable.
int new_file_entry(const char *fname, int *perrval);

// Opens a file that is not a kyt file as BSL input (mode "old" or "read").
// Returns the stream or -1 with the error value and status.
int open_as_bsl_file(const char *fname, const char *mode, int *pErrorValue, int *pstatus);
