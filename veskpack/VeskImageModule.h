// Helpers shared by the source files of the image module (header blocks,
// conditioning, reading, writing, the loop); not part of its public face.
#pragma once

#include "VeskError.h"
#include "VeskImage.h"

#include <cstdio>
#include <string>

// The data-file library's text for an error value (VeskImageRead.cpp).
std::string ReportVeskImageError(int ErrorValue);

namespace vesk_image {

inline constexpr const char *module_name = "VeskImage";

// Attributes later failures to `routine` of the module.
inline void enter(const char *routine, const char *message = nullptr) {
  SetVeskError(module_name, routine, message);
}

// Entry trace of a routine working on one block.
inline void trace(const CmdBlk *pcb, const char *routine, int blkno) {
  if (pcb && pcb->TestBit) std::printf(" %s (blkno = %d)\n", routine, blkno);
}

// Puts a text into the module message and makes it the error message.
inline void set_message(const char *text) {
  std::snprintf(VeskImageMessage, VeskImageMessageLength, "%s", text ? text : "");
  SetVeskErrorMessage(VeskImageMessage);
}

// Registers the outcome of a library call; true when it succeeded, else the
// status is the library's.
inline bool library_ok(int errval, int libstatus, int *pstatus) {
  SetVeskErrorExternal(errval, ReportVeskImageError);
  if (libstatus == 0) return true;
  *pstatus = libstatus;
  return false;
}

// A block whose file is neither read nor written.
inline bool no_file(long mode) {
  return (mode & (IO_DontReadWrite | IO_Dummy)) != 0;
}

} // namespace vesk_image
