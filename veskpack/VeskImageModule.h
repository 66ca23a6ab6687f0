// Helpers shared by the source files of the image module (header blocks,
// conditioning, reading, writing, the loop); not part of its public face.
#pragma once

#include "VeskError.h"
#include "VeskImage.h"
#include "datafile/kytio.h"

#include <cstdio>
#include <string>
#include <utility>

// The data-file library's text for an error value (VeskImageRead.cpp).
std::string ReportVeskImageError(int ErrorValue);

namespace vesk_image {

inline constexpr const char *module_name = "VeskImage";

// Attributes later failures to `routine` of the module; a failure of the
// system that the library meets from here on is this routine's.
inline void enter(const char *routine, const char *message = nullptr) {
  SetVeskError(module_name, routine, message);
  kyt_clear_system_error();
}

// Runs a clean-up step after a failure: the step registers itself for error
// reports as every routine does, and the report of the failure is put back.
template <typename Step> void keep_report(Step &&step) {
  VeskErrBlk report = std::move(VeskErrorBlock);
  VeskErrorBlock = VeskErrBlk{};
  step();
  VeskErrorBlock = std::move(report);
}

// "image <number> of <absolute file name>" of the block, for messages
// (VeskImageRead.cpp).
std::string image_place(const ImgBlk &b, long number);

// "out of memory for image <number> of <file>: <dim1> x <dim2> floats
// (<bytes> bytes)" as the error message, after an allocation of the image's
// arrays failed (VeskImageRead.cpp).
void out_of_memory_message(const ImgBlk &b, long number, long dim1, long dim2);

// Output files that the running image loop created: a loop that fails
// removes them again, so that a failed run leaves no file it made
// (VeskImageRead.cpp). forget_created_files starts a new list.
void note_created_file(const char *fullname);
void remove_created_files();
void forget_created_files();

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
// status is the library's, and a failure of the system behind it (what was
// done, the file and the system's reason) becomes the error message.
inline bool library_ok(int errval, int libstatus, int *pstatus) {
  SetVeskErrorExternal(errval, ReportVeskImageError);
  if (libstatus == 0) return true;
  *pstatus = libstatus;
  try {
    const std::string reason = kyt_system_error();
    if (!reason.empty()) set_message(reason.c_str());
  } catch (...) {
    // Without memory for the text the error value still tells.
  }
  return false;
}

// A block whose file is neither read nor written.
inline bool no_file(long mode) {
  return (mode & (IO_DontReadWrite | IO_Dummy)) != 0;
}

} // namespace vesk_image
