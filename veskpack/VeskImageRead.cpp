// Opening image files and reading images into header blocks.
#include "VeskImageRead.h"
#include "text/diag.h"

#include "VeskError.h"
#include "VeskExpression.h"
#include "VeskImageModule.h"
#include "VeskInput.h"
#include "VeskOption.h"
#include "VeskReplacekey.h"
#include "datafile/bslio.h"
#include "datafile/kytio.h"
#include "expr/numio.h"
#include "geometry/ipol.h"
#include "geometry/raster.h"
#include "text/filename.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vesk_image;

namespace {

// One buffer size serves file names, replaced texts and header lines, so a line read here can
// always be copied into any of them; snprintf truncates it where a header-block field is shorter.
constexpr std::size_t name_length = IO_len; // file names, replaced texts, header lines

// Printed as the head of the error that shows the dimensions of both arrays when a variance array
// does not match its data array.
constexpr const char *vector_mismatch_head =
    "ERROR: Dimensions of data array and variance array are different\n";

// A key that is not there: neither the block nor the key could be found.
bool missing(int found, int errval) {
  // An absent header block or key counts as "not there", not as a failure. Optional keys therefore
  // leave their fields unset and the status untouched, and only other library errors stop a read.
  return !found || errval == CouldNotFindSymbol || errval == CouldNotFindHeader;
}

// The status of a raster-number conversion error.
int raster_status(int errval) {
  // Error values from 1000 up are shifted down by 1000 and mapped by errval2status, so 1003 gives
  // errval2status(3). Every smaller value becomes InvalidOrientation.
  return errval >= 1000 ? errval2status(errval - 1000) : InvalidOrientation;
}

// The message of a header key of an image that could not be read: "<key>
// of <place> is not <what>: <value>" when its value is there but no such
// thing, else "reading <key> of <place>" (or the system's failure).
void key_message(int stream, long number, int chain, const char *key, const std::string &place,
                 const char *what, bool has_value) {
  // Starts empty, so the text is defined even when the value is not read again.
  char value[name_length] = "";
  int err = 0, st = 0;
  if (has_value) kyt_read_header_line(stream, number, chain, key, value, &err, &st);
  std::string text;
  try {
    // The stored value is quoted only when reading it again succeeded. Otherwise the system's
    // reason, when the library has one, wins over the generic "reading" text.
    if (has_value && st == status_success)
      text = std::string(key) + " of " + place + " is not " + what + ": " + value;
    else if (const std::string reason = kyt_system_error(); !reason.empty())
      text = reason;
    else
      text = std::string("reading ") + key + " of " + place;
  } catch (...) {
    // If building the string throws, the text is left empty and the bare key becomes the message,
    // which needs no allocation.
    text.clear();
  }
  // set_message copies the text into the module message before the temporary string is destroyed.
  set_message(text.empty() ? key : text.c_str());
}

// Header keys of one image: 1 read, 0 missing, -1 failed (status and a
// message naming the key, the image and the file set).
struct KeyReader {
  // The block, stream, image number and chain stay fixed for one image and every read uses them.
  // The block is used only for naming the image in messages, and pstatus is written only by fail.
  const ImgBlk &blk;
  int stream;
  long number;
  int chain;
  int *pstatus;

  // Always returns -1, so a read can end with "return fail(...)". It sets the library's status and
  // builds the message, quoting the stored value only when has_value is set.
  int fail(const char *key, int libstatus, const char *what, bool has_value) {
    *pstatus = libstatus;
    key_message(stream, number, chain, key, image_place(blk, number), what, has_value);
    return -1;
  }

  // The field gets flag 1 (from the header) only on success. A missing key leaves it as
  // init_header_block left it. A value that is there but is no number (NumberConversionFailed)
  // fails with that value quoted.
  int read_float(const char *key, IO_float &field) {
    int err = 0, st = 0;
    float value = 0.0f;
    const int found = kyt_read_header_float(stream, number, chain, key, &value, &err, &st);
    // The error value is registered on every outcome, success included, so the report always
    // reflects the last key read.
    SetVeskErrorExternal(err, ReportVeskImageError);
    if (st == status_success) {
      field = {value, 1};
      return 1;
    }
    if (missing(found, err)) return 0;
    return fail(key, st, "a number", err == NumberConversionFailed);
  }

  // The text of the key in `buffer` (name_length bytes).
  int read_line(const char *key, char *buffer) {
    // The caller's buffer must hold name_length bytes. A text key cannot fail a conversion, so a
    // failure never quotes its value.
    int err = 0, st = 0;
    const int found = kyt_read_header_line(stream, number, chain, key, buffer, &err, &st);
    SetVeskErrorExternal(err, ReportVeskImageError);
    if (st == status_success) return 1;
    return missing(found, err) ? 0 : fail(key, st, "a text", false);
  }
};

// Reads the header keys of the image into the header block; false on failure.
bool read_header_keys(KeyReader &rd, ImgHeadBlk &h) {
  struct FloatKey {
    const char *key;
    IO_float *field;
  };
  // Keys are read in table order. The first failing key stops the read and leaves the later fields
  // as they were.
  const FloatKey floats[] = {
      {"Dummy", &h.Dummy},
      {"DDummy", &h.DDummy},
      {"Offset_1", &h.Offset[1]},
      {"Offset_2", &h.Offset[2]},
      {"Center_1", &h.Center[1]},
      {"Center_2", &h.Center[2]},
      {"BSize_1", &h.BinSiz[1]},
      {"BSize_2", &h.BinSiz[2]},
      {"PSize_1", &h.PixSiz[1]},
      {"PSize_2", &h.PixSiz[2]},
      {"SampleDistance", &h.SampleDistance},
      {"WaveLength", &h.WaveLength},
      {"DetectorRotation_1", &h.DetRot[1]},
      {"DetectorRotation_2", &h.DetRot[2]},
      {"DetectorRotation_3", &h.DetRot[3]},
      {"BeamDistance", &h.BeamDistance},
      {"BeamCenter_1", &h.BeamCenter[1]},
      {"BeamCenter_2", &h.BeamCenter[2]},
      {"DetectorTilt_1", &h.DetTilt[1]},
      {"DetectorTilt_2", &h.DetTilt[2]},
      {"DetectorTilt_3", &h.DetTilt[3]},
  };
  for (const FloatKey &k : floats)
    if (rd.read_float(k.key, *k.field) < 0) return false;

  char line[name_length];
  // A missing Title or Time keeps its field and flag. A present one is copied, truncated to the
  // field's size, with flag 1.
  for (auto [key, field] : {std::pair{"Title", &h.Title}, std::pair{"Time", &h.Time}}) {
    const int r = rd.read_line(key, line);
    if (r < 0) return false;
    if (r > 0) {
      std::snprintf(field->V, sizeof field->V, "%s", line);
      field->I = 1;
    }
  }

  constexpr const char *orientation_key = "RasterOrientation";
  int r = rd.read_line(orientation_key, line);
  if (r < 0) return false;
  if (r > 0) {
    int errval = 0;
    const char *tail = nullptr;
    // An orientation that cannot be converted fails the whole image, and the stored text is quoted
    // in the message.
    const long number = raster_str2number(3, line, &tail, &errval);
    if (errval) {
      rd.fail(orientation_key, raster_status(errval), "a raster orientation", true);
      return false;
    }
    h.Orientation = {number, 1};
  }

  r = rd.read_line("ProjectionType", line);
  if (r < 0) return false;
  // The projection text is converted by strtopro, with no status checked here.
  if (r > 0) h.Projection = {strtopro(line), 1};

  for (auto [key, field] :
       {std::pair{"AxisType_1", &h.AxisType[1]}, std::pair{"AxisType_2", &h.AxisType[2]}}) {
    r = rd.read_line(key, line);
    if (r < 0) return false;
    // Both axis types are read the same way as the projection, through strtoaxis.
    if (r > 0) *field = {strtoaxis(line), 1};
  }
  return true;
}

// Reads one array of the image (data or variance) into `dest` of `bytes`
// bytes with dimensions dim[1] x dim[2]; false on failure (status set).
bool read_array(int stream, long number, int chain, const long dim[], float *dest,
                std::size_t bytes, int *pstatus) {
  // An image without pixels (zero bytes) reads nothing and succeeds.
  if (bytes == 0) return true;
  // The first element holds the number of dimensions, as in read_vesk_image, where vdim[0] is that
  // count. The library returns the stored sizes in got[1] and got[2].
  long got[3] = {2, 0, 0};
  long *pdim = got;
  void *pdata = dest;
  std::size_t size = bytes;
  int err = 0, st = 0;
  kyt_read_data(stream, number, chain, &pdim, &size, &pdata, MFloat, &err, &st);
  if (!library_ok(err, st, pstatus)) return false;
  // The stored dimensions must equal those the arrays were allocated with. For example, a stored
  // 100 x 199 array against an allocation of 100 x 200 gives SizeMismatch. A delivery shorter than
  // `bytes`, or one without a pointer, is refused in the same way.
  if (got[1] != dim[1] || got[2] != dim[2] || size < bytes || !pdata) {
    *pstatus = SizeMismatch;
    return false;
  }
  // A stored array larger than the delivered one comes in the library's buffer.
  if (pdata != dest) std::memcpy(dest, pdata, bytes);
  return true;
}

// Copies a float value with its flag into a parameter, and back.
void to_param(SXD &p, const IO_float &v) {
  p.V = v.V;
  p.I = v.I;
}
void from_param(IO_float &v, const SXD &p) {
  // The parameter value is narrowed to float with double2float.
  v.V = double2float(p.V);
  v.I = p.I;
}

} // namespace

// Building the report must not throw into error handling; any exception yields an empty text.
std::string ReportVeskImageError(int ErrorValue) {
  try {
    return kyt_report_data_error(ErrorValue);
  } catch (...) {
    return {};
  }
}

namespace vesk_image {

// Uses the absolute name where filename_full succeeds, else the stored name as is.
std::string image_place(const ImgBlk &b, long number) {
  char full[name_length];
  if (!filename_full(full, sizeof full, b.FileName))
    std::snprintf(full, sizeof full, "%s", b.FileName);
  // The 64 extra bytes leave room for "image ", the number and " of " around a full-length name.
  char text[name_length + 64];
  std::snprintf(text, sizeof text, "image %ld of %s", number, full);
  // Converting to std::string can throw; an empty place is returned then, and callers still build
  // their message.
  try {
    return text;
  } catch (...) {
    return {};
  }
}

// Negative dimensions count as 0 for the byte count, and both products are checked for overflow.
// For example, 1000 x 2000 floats of 4 bytes give "8000000 bytes"; a product past SIZE_MAX gives
// "more than ... bytes". The printed dimensions stay as given.
void out_of_memory_message(const ImgBlk &b, long number, long dim1, long dim2) {
  const long d1 = std::max(dim1, 0L), d2 = std::max(dim2, 0L);
  std::size_t bytes = 0;
  char size[64];
  if (__builtin_mul_overflow(static_cast<std::size_t>(d1), static_cast<std::size_t>(d2), &bytes) ||
      __builtin_mul_overflow(bytes, sizeof(float), &bytes))
    std::snprintf(size, sizeof size, "more than %zu bytes", SIZE_MAX);
  else
    std::snprintf(size, sizeof size, "%zu bytes", bytes);
  char sizes[128];
  std::snprintf(sizes, sizeof sizes, ": %ld x %ld floats (%s)", dim1, dim2, size);
  try {
    set_message(("out of memory for " + image_place(b, number) + sizes).c_str());
  } catch (...) {
    // Skipping the two characters ": " makes the fallback message start with the dimensions when
    // the full text cannot be built.
    set_message(sizes + 2);
  }
}

namespace {

// Files the running image loop created, by absolute name.
std::vector<std::string> created_files;

} // namespace

// Each name is kept only once, so a file opened again in a later step is listed one time.
void note_created_file(const char *fullname) {
  try {
    if (std::find(created_files.begin(), created_files.end(), fullname) == created_files.end())
      created_files.emplace_back(fullname);
  } catch (...) {
    // Without memory the file stays behind after a failure; nothing else.
  }
}

// Runs only for a failed loop, from ImageLoop's finish after all files are closed, so every listed
// name refers to a closed file.
void remove_created_files() {
  // Only regular files: a name that became a link, a device or a folder is
  // no longer the file the loop made.
  for (const std::string &name : created_files) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(name.c_str());
  }
  // The list is emptied after removal, so a later failure cannot remove the same names again.
  created_files.clear();
}

// Drops the list without touching any file. ImageLoop calls it before the loop and at the end, so
// a successful run keeps everything it made.
void forget_created_files() {
  created_files.clear();
}

} // namespace vesk_image

// ------------------------------------------------------------------- files

int reopen_image_file(const char *fullname, const char *mode, int *pstatus) {
  *pstatus = Success;
  // A stream the library already holds for this name and mode is reused; only otherwise is the
  // file opened. Both paths give -1 with the library's status on failure.
  int err = 0, st = 0;
  int stream = kyt_search_stream(fullname, mode, &err, &st);
  if (!library_ok(err, st, pstatus)) return -1;
  if (stream >= 0) return stream;
  stream = kyt_open_data_file(fullname, mode, &err, &st);
  if (!library_ok(err, st, pstatus)) return -1;
  return stream;
}

void OpenImageFile(CmdBlk *pcb, ImgBlk ib[], int blkno, const char *fname, long FileNumber,
                   long OpenMode, int *pstatus) {
  *pstatus = Success;
  // The file name goes into the module message first, so any error reported by this routine names
  // the file.
  set_message(fname);
  enter("OpenImageFile", VeskImageMessage);
  trace(pcb, "OpenImageFile", blkno);
  if (pcb->TestBit >= 3) kytio_debug(1);
  ImgBlk &b = ib[blkno];

  // Header-key references are resolved against the first images of the
  // sequences; block 1 itself has no image yet.
  std::vector<long> numbers;
  long *Num = nullptr;
  // Only names with header-key references need image numbers. Block 1 resolves with Num null.
  if (hasreplacekey(fname) && blkno != 1) {
    try {
      // At least two entries, so numbers[1] exists even when only the output block is present.
      numbers.assign(static_cast<std::size_t>(std::max(pcb->ImgBlkLen, 2)), 0);
    } catch (const std::bad_alloc &) {
      *pstatus = NotEnoughMemoryAvailable;
      return;
    }
    for (int k = 0; k < pcb->ImgBlkLen; ++k)
      numbers[static_cast<std::size_t>(k)] = ib[k].First.V;
    // When block 1's first image was not given but its file is open, the sequence starts at its
    // lowest image for a positive increment, else at its highest. For example, images 3..9 with
    // Inc -1 start at 9.
    if (pcb->ImgBlkLen > 1 && !ib[1].First.I && ib[1].Stream >= 0) {
      long lowest = 1, highest = 0;
      int status = Success;
      SearchMinMaxImage(pcb, ib, 1, &lowest, &highest, &status);
      if (status != Success) {
        *pstatus = status;
        return;
      }
      numbers[1] = ib[1].Inc.V > 0 ? lowest : highest;
      // SearchMinMaxImage registered its own routine; entering again puts later failures back on
      // OpenImageFile.
      enter("OpenImageFile", VeskImageMessage);
    }
    Num = numbers.data();
  }

  char replaced[name_length];
  linekeyvalue(replaced, sizeof replaced, fname, 0, pcb, ib, Num, 1, pstatus);
  if (*pstatus != Success) return;

  char name[name_length], numbered[name_length], full[name_length];
  // Three steps: take the plain name from the parameter text, insert FileNumber into a number
  // pattern, and make the name absolute. A failure in any step is FileNameError.
  if (!filename_parameter(name, sizeof name, replaced, 0) ||
      !filename_pattern(numbered, sizeof numbered, name, FileNumber) ||
      !filename_full(full, sizeof full, numbered)) {
    *pstatus = FileNameError;
    return;
  }

  // The command block's output settings are handed to the library before every opening. The byte
  // order is passed only for the values 1 or 2.
  kyt_general_block(pcb->GeneralBlock.V ? 1 : 0);
  kyt_set_datavalueoffset(pcb->OutputDataValueOffset.V);
  kyt_set_datatype(static_cast<int>(pcb->OutputDataType.V));
  if (pcb->BslInputByteOrder.I && (pcb->BslInputByteOrder.V == 1 || pcb->BslInputByteOrder.V == 2))
    kyt_set_bsl_input_byteorder(static_cast<int>(pcb->BslInputByteOrder.V));
  if (pcb->MaxLineWidth.I) kyt_set_max_line_width(std::max(0L, pcb->MaxLineWidth.V));
  if (pcb->MinHeaderSize.I)
    kyt_set_minimumheadersize(static_cast<unsigned long>(std::max(0L, pcb->MinHeaderSize.V)));

  // The dummy file name turns the block into a dummy, so nothing is opened for it.
  if (std::strcmp(full, DUMMYFILENAME) == 0) OpenMode |= IO_Dummy;

  // The mode is recorded before the open-stream test, so it is stored even when FileAlreadyOpen
  // follows.
  b.StreamOpenMode = OpenMode;
  // A block still holding a stream must first be closed with CloseImageFile, which resets it to
  // -1.
  if (b.Stream >= 0) {
    *pstatus = FileAlreadyOpen;
    return;
  }
  b.FileNumber = FileNumber;
  // The stored name is the numbered one, not the absolute one; AlreadyOpen compares against this
  // form.
  std::snprintf(b.FileName, sizeof b.FileName, "%s", numbered);

  // A block that is not opened, or is a dummy, keeps its name and number but has stream -1.
  if (OpenMode & (IO_DontOpen | IO_Dummy)) return;

  const char *mode = nullptr;
  // IO_Old requires an existing file and opens it "read" under IO_FileProtect, else "old". IO_New
  // gives "new". Without either, the mode is "read" or "any".
  if (OpenMode & IO_Old) {
    if (!filename_exists(full)) {
      *pstatus = FileNotFound;
      return;
    }
    mode = (OpenMode & IO_FileProtect) ? "read" : "old";
  } else if (OpenMode & IO_New) {
    mode = "new";
  } else {
    mode = (OpenMode & IO_FileProtect) ? "read" : "any";
  }
  // A file opened for writing that is not there yet is made by this opening.
  struct stat st {};
  // The check runs before opening. In a writing mode, a name that lstat cannot find is created by
  // this opening and is noted for removal after a failure; an existing file is never noted.
  const bool made =
      std::strcmp(mode, "read") != 0 && std::strcmp(mode, "old") != 0 && ::lstat(full, &st) != 0;
  // The stream is stored only after a successful open, so a failure leaves the block at -1.
  const int stream = reopen_image_file(full, mode, pstatus);
  if (*pstatus != Success) return;
  b.Stream = stream;
  if (made) note_created_file(full);
}

// Returns 0 while any other block uses the same stream, so closing one block never closes a file
// under another. A block without a stream counts as closable.
int StreamCanBeClosed(CmdBlk *pcb, ImgBlk ib[], int blkno, int *pstatus) {
  *pstatus = Success;
  trace(pcb, "StreamCanBeClosed", blkno);
  const int stream = ib[blkno].Stream;
  if (stream < 0) return 1;
  for (int k = 0; k < pcb->ImgBlkLen; ++k)
    if (k != blkno && ib[k].Stream == stream) return 0;
  return 1;
}

void CloseImageFile(CmdBlk *pcb, ImgBlk ib[], int blkno, int *pstatus) {
  *pstatus = Success;
  enter("CloseImageFile", ib[blkno].FileName);
  trace(pcb, "CloseImageFile", blkno);
  ImgBlk &b = ib[blkno];
  // Dummy and unopened blocks, and streams shared with another block, skip the library close.
  // Still, in every case without a library failure the block loses its stream and name.
  if (!(b.StreamOpenMode & (IO_DontOpen | IO_Dummy)) && b.Stream >= 0) {
    int status = Success;
    if (StreamCanBeClosed(pcb, ib, blkno, &status)) {
      int err = 0, st = 0;
      kyt_close_data_file(b.Stream, &err, &st);
      if (!library_ok(err, st, pstatus)) return;
    }
  }
  b.Stream = -1;
  b.FileName[0] = '\0';
  *pstatus = Success;
}

// A block without a stream, or a name that cannot be built, counts as not open, and the caller
// then opens the file again.
int AlreadyOpen(CmdBlk *pcb, ImgBlk ib[], int blkno, const char *fname, long FileNumber,
                int *pstatus) {
  *pstatus = Success;
  enter("AlreadyOpen", fname);
  trace(pcb, "AlreadyOpen", blkno);
  if (ib[blkno].Stream < 0) return 0;
  char name[name_length], numbered[name_length];
  if (!filename_parameter(name, sizeof name, fname, 0) ||
      !filename_pattern(numbered, sizeof numbered, name, FileNumber))
    return 0;
  // Both names are in numbered, non-absolute form, so the same file given with a different path
  // spelling does not compare equal.
  return filename_compare(numbered, ib[blkno].FileName) == 0 ? 1 : 0;
}

// A block without a file reports 1 and 0, an empty range because low is above high, and returns 1
// as found. Otherwise the library searches the block's memory chain.
int SearchMinMaxImage(CmdBlk *pcb, ImgBlk ib[], int blkno, long *pMinImage, long *pMaxImage,
                      int *pstatus) {
  *pstatus = Success;
  enter("SearchMinMaxImage", ib[blkno].FileName);
  trace(pcb, "SearchMinMaxImage", blkno);
  if (no_file(ib[blkno].StreamOpenMode)) {
    *pMinImage = 1;
    *pMaxImage = 0;
    return 1;
  }
  int err = 0, st = 0;
  const int found = kyt_search_minmax_number(ib[blkno].Stream, static_cast<int>(ib[blkno].Memory.V),
                                             pMinImage, pMaxImage, &err, &st);
  // The status is set through library_ok, but found is returned whatever the outcome.
  library_ok(err, st, pstatus);
  return found;
}

// ------------------------------------------------------------------ images

int read_vesk_image(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[], int DontRead,
                    int *pstatus) {
  *pstatus = Success;
  trace(pcb, "read_vesk_image", blkno);
  ImgBlk &b = ib[blkno];
  ImgHeadBlk &h = ihb[blkno];
  // Variances live in the negated chain; for example, Memory 1 keeps its variances in chain -1.
  const int chain = static_cast<int>(b.Memory.V);
  const int varchain = -chain;
  const long number = Num[blkno];
  // Passed to condition_2d as 1 unless data arrays were actually read.
  int simulate = 1;

  // An image the block still holds is released, not dropped.
  free_image_memory(&h);
  // The block is reinitialised only after the old arrays are released, so nothing of the previous
  // image survives.
  init_header_block(ihb, blkno);
  h.ImNum = number;
  h.ImgByteLen = 0;
  h.Data = nullptr;
  // The interpolation mode and weighting are library-wide settings, taken again from the command
  // block at each read.
  Ipolmode(pcb->AntiAliased.V ? IPOL_ANTIALIASED : IPOL_NORMAL);
  Ipolweight(pcb->VarianceWeight.V ? IPOL_WEIGHTED : IPOL_EQUAL);

  // Any failure leaves the block without arrays, programs or header copy.
  auto failed = [&](int result) {
    // Keeps the status across the release and returns the given result, so a failure after the
    // image was found still returns 1 with the status set.
    const int status = *pstatus;
    free_image_memory(&h);
    *pstatus = status;
    return result;
  };

  long fileDim[3] = {2, 0, 0};
  if (!no_file(b.StreamOpenMode)) {
    if (b.Stream < 0) {
      *pstatus = FileMustBeOpen;
      return 0;
    }
    int err = 0, st = 0;
    if (pcb->PassHeader.V) {
      // The passed header is named after the block; for example, block 2 gives "i2".
      std::snprintf(h.Header.V, sizeof h.Header.V, "i%u", static_cast<unsigned>(blkno));
      const int made = kyt_new_header(h.Header.V);
      if (made) {
        h.Header.I = 1;
        kyt_read_header(b.Stream, number, chain, h.Header.V, &err, &st);
      }
      if (!made || !library_ok(err, st, pstatus)) {
        // A header that cannot be created is reported as ExternalErrorReport, and the message is
        // the header's name.
        if (!made) *pstatus = ExternalErrorReport;
        set_message(h.Header.V);
        return failed(0);
      }
    }

    long *pdim = fileDim;
    std::size_t bytes = 0;
    // On failure, found is returned. A missing image then gives 0, which vesk_read_all_images
    // treats as missing before it looks at the status.
    const int found = kyt_read_data_dimension(b.Stream, number, chain, &pdim, &bytes, &err, &st);
    if (!library_ok(err, st, pstatus)) {
      h.Dim[0] = h.Dim[1] = h.Dim[2] = 0;
      return failed(found);
    }
    h.Dim[0] = fileDim[0];
    h.Dim[1] = fileDim[1];
    h.Dim[2] = fileDim[2];

    KeyReader rd{b, b.Stream, number, chain, pstatus};
    if (!read_header_keys(rd, h)) return failed(1);

    // Only block 1's history is read. A missing history block or key is tolerated.
    if (blkno == 1) {
      int herr = 0, hst = 0;
      if (!kyt_read_header_history(b.Stream, number, chain, VeskHistoryKey, &herr, &hst) &&
          !missing(1, herr)) {
        // A failed read that still reports success as its error value is registered as
        // RoutineFailed, and status_error makes library_ok fail.
        library_ok(herr == RoutineSucceeded ? RoutineFailed : herr, status_error, pstatus);
        return failed(1);
      }
      SetVeskErrorExternal(0, ReportVeskImageError);
    }
    *pstatus = Success;
  }

  // Options are merged after the header keys, so given options override what the file says.
  balance_header_block(pcb, blkno, Num, ib, ihb, pstatus);
  if (*pstatus != Success) return failed(1);

  // The orientation after merging must lie in 1..16; 0 or 17, for example, fails the image.
  if (h.Orientation.V < 1 || h.Orientation.V > 16) {
    *pstatus = InvalidOrientation;
    return failed(1);
  }

  // Arrays are read only for ReadImage (DontRead 0) and only when the block's mode neither skips
  // data nor skips all file access.
  if (!DontRead && !(b.StreamOpenMode & (IO_DontReadData | IO_DontReadWrite))) {
    const int variance = pcb->CreateVariance.V ? 1 : 0;
    // A dummy block gets arrays of its merged header dimensions without any reading.
    if (b.StreamOpenMode & IO_Dummy) {
      const long dim[3] = {2, h.Dim[1], h.Dim[2]};
      alloc_image_memory(pcb, dim, &h, h.Dummy.V, 1, variance, 0.0f, 1, pstatus);
      if (*pstatus != Success) {
        // The allocation registered itself for error reports; entering again puts the
        // out-of-memory message on ReadImage.
        enter("ReadImage");
        if (*pstatus == NotEnoughMemoryAvailable) out_of_memory_message(b, number, dim[1], dim[2]);
        return failed(1);
      }
    } else {
      // The data keep the dimensions they are stored with.
      int has_variance = 0;
      // Variances are read from the file only when they are wanted and the data chain is positive,
      // because a negative chain would mirror onto the data chain itself.
      if (variance && chain > 0) {
        int err = 0, st = 0;
        has_variance = kyt_test_header(b.Stream, number, varchain, &err, &st);
        if (!library_ok(err, st, pstatus)) return failed(1);
        if (has_variance) {
          long *vdim = nullptr;
          std::size_t vbytes = 0;
          kyt_read_data_dimension(b.Stream, number, varchain, &vdim, &vbytes, &err, &st);
          if (!library_ok(err, st, pstatus) || !vdim) return failed(1);
          const long vn = vdim[0];
          const long v1 = vn >= 1 ? vdim[1] : 0;
          const long v2 = vn >= 2 ? vdim[2] : 0;
          // The variance array must be two-dimensional with the data's sizes. For example, 100 x
          // 200 data against a one-dimensional variance of 100 prints both shapes and fails.
          if (vn != 2 || v1 != fileDim[1] || v2 != fileDim[2]) {
            diag_printf(DiagSeverity::Error,
                        "%s           %ldd data array[ %ld, %ld]\n"
                        "       %ldd variance array[ %ld, %ld]\n",
                        vector_mismatch_head, fileDim[0], fileDim[1], fileDim[2], vn, v1, v2);
            *pstatus = Failed;
            return failed(1);
          }
        }
      }
      alloc_image_memory(pcb, fileDim, &h, 0.0f, 0, variance, 0.0f, has_variance ? 0 : 1, pstatus);
      // The allocation registered itself; what fails from here is the reading.
      enter("ReadImage", image_place(b, number).c_str());
      if (*pstatus == NotEnoughMemoryAvailable)
        out_of_memory_message(b, number, fileDim[1], fileDim[2]);
      if (*pstatus != Success) return failed(1);
      // h.ImgByteLen was set by alloc_image_memory and is used for the data and for the variance
      // alike.
      if (!read_array(b.Stream, number, chain, fileDim, h.Data, h.ImgByteLen, pstatus))
        return failed(1);
      if (has_variance &&
          !read_array(b.Stream, number, varchain, fileDim, h.VarDat, h.ImgByteLen, pstatus))
        return failed(1);
    }
    simulate = 0;
  }

  condition_2d(&h, h.MinClip, h.MaxClip, h.Gnaw[1], h.Gnaw[2], h.Bin[1], h.Bin[2], h.Val, h.ErrVal,
               h.Factor, h.Const, b.Ave, simulate, pcb->TestBit, pstatus);
  if (*pstatus != Success) return failed(1);

  // The image counts as held only here, so any earlier return leaves the block without an image.
  h.I = 1;
  *pstatus = Success;
  return 1;
}

int ReadImage(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[], int *pstatus) {
  *pstatus = Success;
  enter("ReadImage", ib[blkno].FileName);
  trace(pcb, "ReadImage", blkno);
  // Same reader with DontRead 0, so the data arrays are read as well.
  return read_vesk_image(pcb, ib, blkno, Num, ihb, 0, pstatus);
}

int ReadImageHeader(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[],
                    int *pstatus) {
  *pstatus = Success;
  enter("ReadImageHeader", ib[blkno].FileName);
  trace(pcb, "ReadImageHeader", blkno);
  // DontRead 1: the header and options are merged and conditioned without reading arrays.
  return read_vesk_image(pcb, ib, blkno, Num, ihb, 1, pstatus);
}

namespace {

// Evaluates a block's options against the images `Num`, with header-key
// references resolved from block `blkno` by default. A given option sets its
// header-block field with the flag -1; a failed evaluation sets the status
// and gives false.
struct OptionMerge {
  CmdBlk *pcb;
  ImgBlk *ib;
  long *Num;
  int blkno;
  int *pstatus;
  // The variable names of the value and variance programs.
  char valname[32];
  char errname[32];

  // The output block names its variables "oval"/"oerr"; input block 3, for example, gets
  // "i3val"/"i3err".
  OptionMerge(CmdBlk *pcb_, ImgBlk ib_[], long Num_[], int blkno_, int *pstatus_)
      : pcb(pcb_), ib(ib_), Num(Num_), blkno(blkno_), pstatus(pstatus_) {
    if (blkno == 0) {
      std::snprintf(valname, sizeof valname, "oval");
      std::snprintf(errname, sizeof errname, "oerr");
    } else {
      std::snprintf(valname, sizeof valname, "i%uval", static_cast<unsigned>(blkno));
      std::snprintf(errname, sizeof errname, "i%uerr", static_cast<unsigned>(blkno));
    }
  }

  bool flt(const IO_flexp &opt, IO_float &field) const {
    if (!opt.I) return true;
    const float v = floatkeyvalue(opt.V, pcb, ib, Num, blkno, pstatus);
    if (*pstatus != Success) return false;
    // Flag -1 marks a value set by an option, as opposed to 1 for a value from the header.
    field = {v, -1};
    return true;
  }
  bool lng(const IO_lvexp &opt, IO_long &field) const {
    if (!opt.I) return true;
    const long v = longkeyvalue(opt.V, pcb, ib, Num, blkno, pstatus);
    if (*pstatus != Success) return false;
    field = {v, -1};
    return true;
  }
  // "program-name: expression" compiled from the option text.
  bool prog(const IO_flexp &opt, IO_prog &field, const char *name, int nvar) const {
    if (!opt.I) return true;
    char text[name_length];
    linekeyvalue(text, sizeof text, opt.V, 1, pcb, ib, Num, blkno, pstatus);
    if (*pstatus != Success) return false;
    EditLine(EditExpression, text);
    // Any program compiled for an earlier image is removed before the new one is compiled, so the
    // field holds only one.
    if (field.V) {
      int ignored = 0;
      num_rmprog(field.V, &ignored);
      field = {nullptr, 0};
    }
    int errval = 0;
    // Value programs get one variable and variance programs two. A failure without an error value
    // becomes ProgramError, and the option text is the message.
    NumProg *program = num_str2prog(name, text, nullptr, &errval, nvar, valname, errname);
    if (!program) {
      *pstatus = errval ? errval2status(errval) : ProgramError;
      set_message(opt.V);
      return false;
    }
    field = {program, -1};
    return true;
  }
};

// The options that shape the data: dimensions, clipping, constant and
// factor, the value and variance programs, binning, gnawing and (output
// block only) the shift.
bool merge_data_options(const OptionMerge &m, const ImgBlk &b, ImgHeadBlk &h) {
  for (int k = 0; k < 3; ++k) {
    if (!b.Dim[k].I) continue;
    // Dimension options replace the stored sizes directly, with no flag.
    const long v = longkeyvalue(b.Dim[k].V, m.pcb, m.ib, m.Num, m.blkno, m.pstatus);
    if (*m.pstatus != Success) return false;
    h.Dim[k] = v;
  }
  if (!m.flt(b.MinClip, h.MinClip) || !m.flt(b.MaxClip, h.MaxClip) || !m.flt(b.Const, h.Const) ||
      !m.flt(b.Factor, h.Factor))
    return false;
  if (!m.prog(b.Val, h.Val, m.valname, 1) || !m.prog(b.ErrVal, h.ErrVal, m.errname, 2))
    return false;
  for (int k = 0; k < 3; ++k)
    if (!m.lng(b.Bin[k], h.Bin[k]) || !m.lng(b.Gnaw[k], h.Gnaw[k])) return false;
  // Only the output block takes the shift from the command block.
  if (m.blkno == 0)
    for (int k = 0; k < 3; ++k)
      if (!m.flt(m.pcb->Shift[k], h.Shift[k])) return false;
  return true;
}

// Dummy rules: a header dummy gets at least the default tolerance; a
// dummy option sets its own default tolerance; a "ddum" option is taken as is.
bool apply_dummy_rules(const OptionMerge &m, const ImgBlk &b, ImgHeadBlk &h) {
  // A header without a dummy gets 0 with tolerance MinDDummy. Any tolerance is then raised to at
  // least DDSET of the dummy.
  if (!h.Dummy.I) {
    h.Dummy = {0.0f, 1};
    h.DDummy = {MinDDummy, 1};
  }
  if (!h.DDummy.I)
    h.DDummy = {DDSET(h.Dummy.V), 1};
  else
    h.DDummy.V = std::max(h.DDummy.V, DDSET(h.Dummy.V));
  // A dummy option replaces both the value and its tolerance. A "ddum" option, read last, still
  // overrides that tolerance.
  if (b.Dummy.I) {
    const float v = floatkeyvalue(b.Dummy.V, m.pcb, m.ib, m.Num, m.blkno, m.pstatus);
    if (*m.pstatus != Success) return false;
    h.Dummy = {v, -1};
    h.DDummy = {DDSET(v), -1};
  }
  return m.flt(b.DDummy, h.DDummy);
}

// The geometry options of the axes, distances, wavelength, rotations and
// tilts; an offset neither in the header nor given is 0.
bool merge_geometry_options(const OptionMerge &m, const ImgBlk &b, ImgHeadBlk &h) {
  // Unset offsets become 0 with flag 1 before the options, so an offset option still wins.
  for (int k = 0; k < 3; ++k)
    if (!h.Offset[k].I) h.Offset[k] = {0.0f, 1};

  for (int k = 0; k < 3; ++k) {
    if (!m.flt(b.Offset[k], h.Offset[k]) || !m.flt(b.Center[k], h.Center[k]) ||
        !m.flt(b.BeamCenter[k], h.BeamCenter[k]) || !m.flt(b.BinSiz[k], h.BinSiz[k]) ||
        !m.flt(b.PixSiz[k], h.PixSiz[k]))
      return false;
    if (b.AxisType[k].I) h.AxisType[k] = {b.AxisType[k].V, -1};
  }
  if (!m.flt(b.SampleDistance, h.SampleDistance) || !m.flt(b.BeamDistance, h.BeamDistance) ||
      !m.flt(b.WaveLength, h.WaveLength))
    return false;
  // Indices 0..3 are merged for rotations and tilts, while the header provides only 1..3.
  for (int k = 0; k < 4; ++k)
    if (!m.flt(b.DetRot[k], h.DetRot[k]) || !m.flt(b.DetTilt[k], h.DetTilt[k])) return false;
  return true;
}

// Title and time, the raster orientation and the projection.
bool merge_description_options(const OptionMerge &m, const ImgBlk &b, ImgHeadBlk &h) {
  for (auto [opt, field] : {std::pair{&b.Title, &h.Title}, std::pair{&b.Time, &h.Time}}) {
    if (!opt->I) continue;
    char text[name_length];
    linekeyvalue(text, sizeof text, opt->V, 0, m.pcb, m.ib, m.Num, m.blkno, m.pstatus);
    if (*m.pstatus != Success) return false;
    std::snprintf(field->V, sizeof field->V, "%s", text);
    field->I = -1;
  }

  if (b.Orientation.I) {
    char text[name_length];
    linekeyvalue(text, sizeof text, b.Orientation.V, 1, m.pcb, m.ib, m.Num, m.blkno, m.pstatus);
    if (*m.pstatus != Success) return false;
    int errval = 0;
    const char *tail = nullptr;
    const long number = raster_str2number(3, text, &tail, &errval);
    if (errval) {
      *m.pstatus = raster_status(errval);
      set_message(text);
      return false;
    }
    h.Orientation = {number, -1};
    // The given orientation is also kept in rori.
    h.rori = number;
  }

  if (b.Projection.I) h.Projection = {b.Projection.V, -1};
  return true;
}

// Switches the geometry module's data output on while it lives when `on` is
// set, and puts the setting found before back on every way out.
class GeometryDebugScope {
public:
  // The earlier setting is saved always but put back only when the scope switched output on.
  explicit GeometryDebugScope(bool on) : saved_(sx_debug()), on_(on) {
    if (on_) sx_debug_set(SX_SHOWDATA);
  }
  ~GeometryDebugScope() {
    if (on_) sx_debug_set(saved_);
  }
  GeometryDebugScope(const GeometryDebugScope &) = delete;
  GeometryDebugScope &operator=(const GeometryDebugScope &) = delete;

private:
  int saved_;
  bool on_;
};

// Completes the geometry from what is given (beam values from the PONI and
// the rotations, or the reverse); a failure sets the status and the message.
void complete_geometry(const CmdBlk *pcb, ImgHeadBlk &h, int *pstatus) {
  const GeometryDebugScope debug(pcb->TestBit >= 2);
  SXParams params, completed;
  char text[VeskImageMessageLength];
  vesk_header2params(&h, &params, pstatus);
  if (*pstatus != Success) {
    std::snprintf(text, sizeof text, "vesk_header2params: error (status=%d)\n", *pstatus);
    set_message(text);
    return;
  }
  int errval = 0;
  // No arrays and orientation 0 are passed, so only the parameters go through, and missing ones
  // are derived from those given.
  if (sx_tf_img(&completed, nullptr, nullptr, 0, &params, nullptr, nullptr, 0, 0, 1, &errval) !=
      0) {
    sx_errval2str(text, sizeof text, errval);
    set_message(text);
    *pstatus = Failed;
    return;
  }
  vesk_params2header(&h, &completed, pstatus);
  if (*pstatus != Success) {
    std::snprintf(text, sizeof text, "vesk_params2header: error (status=%d)\n", *pstatus);
    set_message(text);
  }
}

} // namespace

void balance_header_block(CmdBlk *pcb, int blkno, long Num[], ImgBlk ib[], ImgHeadBlk ihb[],
                          int *pstatus) {
  *pstatus = Success;
  trace(pcb, "balance_header_block", blkno);
  const ImgBlk &b = ib[blkno];
  ImgHeadBlk &h = ihb[blkno];
  const OptionMerge merge(pcb, ib, Num, blkno, pstatus);

  // Number, stream and mode are copied before merging, since option values can refer to the
  // current image.
  h.ImNum = Num[blkno];
  h.Stream = b.Stream;
  h.StreamOpenMode = b.StreamOpenMode;

  // The order matters: the dummy rules follow the data options, and the geometry is completed last
  // from the merged values. The first failure stops the rest.
  if (!merge_data_options(merge, b, h) || !apply_dummy_rules(merge, b, h) ||
      !merge_geometry_options(merge, b, h) || !merge_description_options(merge, b, h))
    return;
  complete_geometry(pcb, h, pstatus);
}

void BalanceHeaderBlock(CmdBlk *pcb, ImgBlk ib[], int blkno, long Num[], ImgHeadBlk ihb[],
                        int *pstatus) {
  *pstatus = Success;
  enter("BalanceHeaderBlock", ib[blkno].FileName);
  trace(pcb, "BalanceHeaderBlock", blkno);
  // Works like balance_header_block, but first registers this routine and the file name for error
  // reports.
  balance_header_block(pcb, blkno, Num, ib, ihb, pstatus);
}

int ReadImageDimension(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], long *pDim1, long *pDim2,
                       int *pstatus) {
  *pstatus = Success;
  enter("ReadImageDimension");
  trace(pcb, "ReadImageDimension", blkno);
  ImgBlk *ib = pcb->ib;
  const ImgBlk &b = ib[blkno];
  *pDim1 = -1;
  *pDim2 = -1;
  int result = 0;
  // Two given dimension options make the result 1 without reading the file. Without a file and
  // options, both sizes stay -1.
  if (b.Dim[1].I && b.Dim[2].I) {
    result = 1;
  } else if (!no_file(b.StreamOpenMode)) {
    long dim[3] = {2, 0, 0};
    long *pdim = dim;
    std::size_t bytes = 0;
    int err = 0, st = 0;
    // Reads the stored sizes of the block's current image number.
    result = kyt_read_data_dimension(b.Stream, ihb[blkno].ImNum, static_cast<int>(b.Memory.V),
                                     &pdim, &bytes, &err, &st);
    if (!library_ok(err, st, pstatus)) return result;
    *pDim1 = dim[1];
    *pDim2 = dim[2];
  }
  // Given options override the file's sizes one by one. For example, Dim[1] given and Dim[2] not
  // keeps the stored second size. Key references are resolved against each header block's current
  // image number.
  if (b.Dim[1].I || b.Dim[2].I) {
    std::vector<long> Num;
    const std::size_t count = static_cast<std::size_t>(std::max(pcb->ImgBlkLen, 0));
    try {
      Num.resize(count);
    } catch (const std::bad_alloc &) {
      char text[128];
      std::snprintf(text, sizeof text, "ERROR: Failed to allocate %lu bytes\n",
                    static_cast<unsigned long>(count * sizeof(long)));
      set_message(text);
      *pstatus = NotEnoughMemoryAvailable;
      return 0;
    }
    for (std::size_t k = 0; k < count; ++k)
      Num[k] = ihb[k].ImNum;
    long *sizes[3] = {nullptr, pDim1, pDim2};
    for (int k = 1; k < 3; ++k) {
      if (!b.Dim[k].I) continue;
      const long v = longkeyvalue(b.Dim[k].V, pcb, ib, Num.data(), blkno, pstatus);
      if (*pstatus != Success) return result;
      *sizes[k] = v;
    }
  }
  return result;
}

namespace {

// The common part of the header readers: 1 found, 0 not, with the library's
// status for failures other than a missing block or key.
template <typename Read>
int read_header_key(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *routine,
                    const char *keyword, int *pstatus, Read read) {
  *pstatus = Success;
  enter(routine, keyword);
  if (pcb->TestBit) std::printf(" %s (blkno = %d, keyword = %s)\n", routine, blkno, keyword);
  const ImgHeadBlk &h = ihb[blkno];
  // A block without a file has no header, so every key counts as not found.
  if (no_file(h.StreamOpenMode)) return 0;
  int err = 0, st = 0;
  const int chain = static_cast<int>(pcb->ib[blkno].Memory.V);
  const int found = read(h.Stream, h.ImNum, chain, &err, &st);
  SetVeskErrorExternal(err, ReportVeskImageError);
  if (st == status_success) return 1;
  if (missing(found, err)) return 0;
  *pstatus = st;
  // Only a value that is no number gets the detailed message quoting the stored text.
  if (err == NumberConversionFailed)
    key_message(h.Stream, h.ImNum, chain, keyword, image_place(pcb->ib[blkno], h.ImNum), "a number",
                true);
  // found is returned on failure, so callers must check the status too.
  return found;
}

} // namespace

int ReadHeaderLine(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, char *buffer,
                   std::size_t buflen, int *pstatus) {
  // Read into a local buffer of full size first, then copied truncated to the caller's length.
  char line[name_length] = "";
  const int found = read_header_key(pcb, blkno, ihb, "ReadHeaderLine", keyword, pstatus,
                                    [&](int s, long n, int c, int *e, int *st) {
                                      return kyt_read_header_line(s, n, c, keyword, line, e, st);
                                    });
  if (found && *pstatus == Success) {
    // A null buffer or zero length only reports whether the key exists.
    if (buffer && buflen) std::snprintf(buffer, buflen, "%s", line);
    if (pcb->TestBit) std::printf(" %s = %s\n", keyword, line);
  }
  return found;
}

int ReadHeaderFloat(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, float *pvalue,
                    int *pstatus) {
  float value = 0.0f;
  const int found = read_header_key(pcb, blkno, ihb, "ReadHeaderFloat", keyword, pstatus,
                                    [&](int s, long n, int c, int *e, int *st) {
                                      return kyt_read_header_float(s, n, c, keyword, &value, e, st);
                                    });
  if (found && *pstatus == Success) {
    *pvalue = value;
    if (pcb->TestBit) std::printf(" %s = %g\n", keyword, static_cast<double>(value));
  }
  return found;
}

int ReadHeaderLong(CmdBlk *pcb, int blkno, ImgHeadBlk ihb[], const char *keyword, long *pvalue,
                   int *pstatus) {
  long value = 0;
  const int found = read_header_key(pcb, blkno, ihb, "ReadHeaderLong", keyword, pstatus,
                                    [&](int s, long n, int c, int *e, int *st) {
                                      return kyt_read_header_long(s, n, c, keyword, &value, e, st);
                                    });
  if (found && *pstatus == Success) {
    *pvalue = value;
    if (pcb->TestBit) std::printf(" %s = %ld\n", keyword, value);
  }
  return found;
}

// ---------------------------------------------------------------- geometry

void vesk_header2params(const ImgHeadBlk *pihb, SXParams *params, int *pstatus) {
  // Null arguments fail without touching anything.
  if (!pihb || !params) {
    *pstatus = Failed;
    return;
  }
  *pstatus = Success;
  const ImgHeadBlk &h = *pihb;
  SXParams &p = *params;
  sx_init_params(&p);
  p.pro = {static_cast<int>(h.Projection.V), h.Projection.I};
  p.ori = {h.Orientation.V, h.Orientation.I};
  p.axis1 = {static_cast<int>(h.AxisType[1].V), h.AxisType[1].I};
  p.axis2 = {static_cast<int>(h.AxisType[2].V), h.AxisType[2].I};
  // Dimensions are always passed as known, even when 0.
  p.dim1 = {h.Dim[1], 1};
  p.dim2 = {h.Dim[2], 1};
  to_param(p.off1, h.Offset[1]);
  to_param(p.off2, h.Offset[2]);
  to_param(p.bis1, h.BinSiz[1]);
  to_param(p.bis2, h.BinSiz[2]);
  // The raster parameters are left unset here.
  p.ras1 = {0.0, 0};
  p.ras2 = {0.0, 0};
  to_param(p.pix1, h.PixSiz[1]);
  to_param(p.pix2, h.PixSiz[2]);
  to_param(p.cen1, h.Center[1]);
  to_param(p.cen2, h.Center[2]);
  to_param(p.dis, h.SampleDistance);
  to_param(p.rot1, h.DetRot[1]);
  to_param(p.rot2, h.DetRot[2]);
  to_param(p.rot3, h.DetRot[3]);
  to_param(p.wvl, h.WaveLength);
  to_param(p.bcen1, h.BeamCenter[1]);
  to_param(p.bcen2, h.BeamCenter[2]);
  to_param(p.bdis, h.BeamDistance);
  to_param(p.tilt1, h.DetTilt[1]);
  to_param(p.tilt2, h.DetTilt[2]);
  to_param(p.tilt3, h.DetTilt[3]);
  // Without tilts, a given distance means the rotations are known (zero by
  // default).
  if (!h.DetTilt[1].I && !h.DetTilt[2].I && !h.DetTilt[3].I &&
      (h.SampleDistance.I || h.BeamDistance.I)) {
    p.rot1.I = p.rot2.I = p.rot3.I = 1;
  }
}

void vesk_params2header(ImgHeadBlk *pihb, const SXParams *params, int *pstatus) {
  if (!pihb || !params) {
    *pstatus = Failed;
    return;
  }
  *pstatus = Success;
  ImgHeadBlk &h = *pihb;
  const SXParams &p = *params;
  h.Projection = {p.pro.V, p.pro.I};
  h.Orientation = {p.ori.V, p.ori.I};
  h.AxisType[1] = {p.axis1.V, p.axis1.I};
  h.AxisType[2] = {p.axis2.V, p.axis2.I};
  // Dimensions are copied back only when the parameters mark them as known.
  if (p.dim1.I) h.Dim[1] = p.dim1.V;
  if (p.dim2.I) h.Dim[2] = p.dim2.V;
  from_param(h.Offset[1], p.off1);
  from_param(h.Offset[2], p.off2);
  from_param(h.BinSiz[1], p.bis1);
  from_param(h.BinSiz[2], p.bis2);
  from_param(h.PixSiz[1], p.pix1);
  from_param(h.PixSiz[2], p.pix2);
  from_param(h.Center[1], p.cen1);
  from_param(h.Center[2], p.cen2);
  from_param(h.SampleDistance, p.dis);
  from_param(h.DetRot[1], p.rot1);
  from_param(h.DetRot[2], p.rot2);
  from_param(h.DetRot[3], p.rot3);
  from_param(h.WaveLength, p.wvl);
  // The beam values and tilts are copied by the shared function, which also sets the status.
  vesk_beamparams2header(pihb, params, pstatus);
}

// Copies only the beam centre, beam distance and tilts, leaving the other header fields as they
// are.
void vesk_beamparams2header(ImgHeadBlk *pihb, const SXParams *params, int *pstatus) {
  if (!pihb || !params) {
    *pstatus = Failed;
    return;
  }
  *pstatus = Success;
  ImgHeadBlk &h = *pihb;
  const SXParams &p = *params;
  from_param(h.BeamCenter[1], p.bcen1);
  from_param(h.BeamCenter[2], p.bcen2);
  from_param(h.BeamDistance, p.bdis);
  from_param(h.DetTilt[1], p.tilt1);
  from_param(h.DetTilt[2], p.tilt2);
  from_param(h.DetTilt[3], p.tilt3);
}
