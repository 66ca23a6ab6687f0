// Whole compressed files, internal to the kyt library: a file opened for
// reading is decompressed into memory or a temporary file, and a stream
// written under a compressed name is compressed into its file when closed.
#pragma once

#include "kytio_model.h"

#include <cstdio>
#include <string>

// Decompresses a whole compressed file from its start for reading; contents
// held in memory go to `file`. Null on failure: errval is the error value of
// the decompression, or 0 when no stream could be made.
std::FILE *unpack_for_reading(DFile &file, std::FILE *packed, int method, int &errval);

// How compressing a stream into its named file ended.
enum class Packing { done, not_opened, not_compressed, not_closed, in_use };

// Compresses `in` into the file `path` opened with `mode`, in place. When
// anything fails, a regular file is cut back to the size it had and a file
// that was not there is removed, so an appended stream arrives whole or not
// at all.
Packing pack_in_place(std::FILE *in, const std::string &path, const char *mode, int method,
                      int &errval);

// Compresses `in` into a new file beside the one named and renames it over
// that one only when it is complete and on disk, so a failure leaves the
// named file as it was and no other file behind. The new file has the
// permissions of the one it replaces, or those a new file gets.
Packing pack_replacing(std::FILE *in, const std::string &name, int method, int &errval);
