// Finding the blocks of a kyt file on disk, internal to the kyt library: the
// general block at the start of a file and every block after it, identified
// by its keys or by its place in the file.
#pragma once

#include "kytio_model.h"

// The block identification that numbers blocks by their place in the file
// instead of reading their ids.
inline constexpr const char *kSequenceNumber = "SequenceNumber";

// What locating one block found.
enum LocateResult {
  Located = 0,
  EndOfFile = 1,
  Unreadable = 2,
  // The file ends inside the block: its header has no end marker, or its
  // binary section goes past the end. What a writer stopped half way leaves.
  Torn = 3,
  Duplicated = -2,
  NoId = -3,
  LocateFailed = -1
};

// Reads the general block at the start of an existing file, or finds that
// the file has none. *pos receives the start of the first data block; a
// first block without end marker is an incomplete block (file.TornTail 0).
// false when the first header cannot be read (file error printed).
bool read_general_block(DFile &file, long *pos);

// Locates the block that starts at *pos and moves *pos to the next one. The
// file is `size` bytes long. With `sequencing` "SequenceNumber" the block is
// keyed by the file's next sequence number, else by its id keys. A located
// block becomes the last block of the file.
LocateResult locate_block(DFile &file, long *pos, const char *sequencing, long size);
