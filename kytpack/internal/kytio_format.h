// The bytes of a kyt block on disk: the header writer with its padding and end
// marker, the header reader, the end-marker search and the file reports.
// Internal to the kyt library.
#pragma once

#include "kytio_model.h"

#include <cstdio>

// Lays out and writes one block at its place in the file: the format keys,
// the key lines in header order, padding up to `TextLen`, the end marker on
// the block boundary, the data bytes and spaces up to `BinaryLen`; then
// rewrites "KYT_DataBlocks" of a general block on disk. A block fixed on disk
// is rewritten in place and may not grow; with `header_only` (for a fixed
// block) its binary section is left as it is on disk. false on failure (message printed).
bool flush_data_block(DFile &file, DBlock &block, const void *data, std::size_t nbytes,
                      bool header_only = false);

// Writes a changed block with its own data (the compressed form when there is
// one) unless it is bad, unchanged or the general block of a file without
// general header. A block on disk whose data did not change gets its header
// rewritten and keeps its binary section byte for byte. Afterwards the block
// is used and fixed on disk and, when it was new, the last block of the file.
// A failure marks the block bad.
bool put_data_block(DFile &file, DBlock &block);

// After at most one CR and one LF: 1 at "{", 0 at the end of the file, -1 at
// anything else. The stream is left after the "{".
int check_start(std::FILE *in);

// Reads the keys of a header from just after its "{" up to and including the
// "}" line end, storing each encoded value with its file positions. With
// `format_keys_only` reading stops at the first key not beginning with "KYT_".
// With the header's `end` (from find_header_end) nothing at or after `end` is
// read, so every key and value lies in the header, and a value without ";"
// ends at the end marker. false when the header is unreadable (message printed).
bool get_symbol_list(std::FILE *in, DBlock &block, bool format_keys_only, long end = -1);

// Offset just after the end marker of the header that starts at `start`: the
// marker is looked for before every block boundary, then by a character scan
// that passes over comment lines as the key reader does. -1 when there is none.
long find_header_end(std::FILE *in, long start, unsigned long boundary);

// The file-error and file-warning reports on standard error.
void print_file_error(const DFile &file, const char *message);
void print_file_warning(const DFile &file, const char *message);
