// Locating the blocks of a kyt file: the general block at its start, then
// every header in turn with the size and place of its binary section (in the
// file or in an external binary file), checked against the block boundary.
#include "kytio_locate.h"

#include "datafile/kytio_convert.h"
#include "expr/numio.h"
#include "kytio_format.h"
#include "text/diag.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr const char *kImageError = "Image.Error";
constexpr const char *kErrorReadingHeaderValues = "Error reading header values";
constexpr const char *kHeaderEndNotFound = "Header end marker not found";
constexpr const char *kRequires = "ERROR: The key \"%s\" requires the key \"%s\"\n";

bool value_of(DBlock &scratch, const char *key, std::string &value) {
  SElement *s = search_string(scratch, key);
  if (!s) return false;
  value = s->String;
  return true;
}

// A non-negative byte count from a header value: plain decimal digits (of any
// size that fits), or an integer expression.
bool read_size(const std::string &text, unsigned long &size) {
  const std::size_t b = text.find_first_not_of(' ');
  const std::size_t e = text.find_last_not_of(' ');
  if (b != std::string::npos && text.find_first_not_of("0123456789", b) > e) {
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str() + b, nullptr, 10);
    if (errno == ERANGE || v > static_cast<unsigned long long>(LONG_MAX)) return false;
    size = static_cast<unsigned long>(v);
    return true;
  }
  int err = NumSuccess;
  const long v = num_str2long(text.c_str(), nullptr, &err);
  if (err != NumSuccess || v < 0) return false;
  size = static_cast<unsigned long>(v);
  return true;
}

// Binary size of a version-1 block from its dimensions and data type.
bool size_from_dimensions(DBlock &scratch, unsigned long &size) {
  std::string text;
  unsigned long count = 0;
  for (int n = 1; n <= KytMaxDimensions; ++n) {
    if (!value_of(scratch, ("Dim_" + std::to_string(n)).c_str(), text)) break;
    unsigned long dim = 0;
    if (!read_size(text, dim)) return false;
    if (n == 1)
      count = dim;
    else if (dim != 0 && count > std::numeric_limits<unsigned long>::max() / dim)
      return false;
    else
      count *= dim;
  }
  int type = FloatValue;
  if (value_of(scratch, "DataType", text)) type = kyt_string2datatype(text.c_str());
  const unsigned long item = kyt_data_sizeof(type);
  if (item && count > std::numeric_limits<unsigned long>::max() / item) return false;
  size = count * item;
  return true;
}

// The directory of a file name, with its trailing "/", or "" for none.
std::string directory_of(const std::string &name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// A header that ends off the block boundary: a warning for a binary section
// there, after which the file is read with boundary 1.
void check_alignment(DFile &file, long end, bool has_data, bool general) {
  if (file.BlockBoundary > 1 && static_cast<unsigned long>(end) % file.BlockBoundary != 0) {
    if (has_data) {
      diag_printf(DiagSeverity::Warning,
                  "WARNING: The binary section of this block starts at position %lu.\n"
                  "         This is not a multiple of the block boundary %lu%s\n",
                  static_cast<unsigned long>(end), file.BlockBoundary, general ? "." : "");
    }
    diag_printf(DiagSeverity::Info, "\nINFO: Reading the file %s with block boundary 1.\n\n",
                file.Name.c_str());
    file.BlockBoundary = 1;
    file.Flags.Misaligned = 1;
  }
}

// Where the header of the block at `start` ends, checked against the block
// boundary; -1 when there is no end marker.
long header_end(DFile &file, long start, bool has_data, bool general) {
  const long end = find_header_end(file.Channel.get(), start, file.BlockBoundary);
  if (end >= 0) check_alignment(file, end, has_data, general);
  return end;
}

// Whether the "{" just read ends its line, as it does in every header a
// writer begins: only then is a header without end marker one cut short.
bool opens_header(std::FILE *in) {
  int c = std::getc(in);
  if (c == '\r') c = std::getc(in);
  return c == '\n' || c == EOF;
}

// Reads the keys of the header at `start` up to its end marker at `end`
// (all keys, or the format keys first); false when they cannot be read.
bool read_header_keys(std::FILE *in, long start, long end, DBlock &into, bool format_keys_only) {
  return std::fseek(in, start, SEEK_SET) == 0 && check_start(in) == 1 &&
         get_symbol_list(in, into, format_keys_only, end);
}

// The external binary file of a block: false when the position is missing.
bool external_binary(DFile &file, DBlock &scratch, DBlock &block) {
  std::string name;
  if (!value_of(scratch, KeyBinaryFileName, name)) return true;
  std::string text;
  unsigned long pos = 0;
  if (!value_of(scratch, KeyBinaryFilePosition, text) || !read_size(text, pos) ||
      pos > static_cast<unsigned long>(LONG_MAX)) {
    diag_printf(DiagSeverity::Error, kRequires, KeyBinaryFileName, KeyBinaryFilePosition);
    return false;
  }
  unsigned long size = 0;
  if (value_of(scratch, KeyBinaryFileSize, text) && !read_size(text, size)) return false;
  block.BinaryFileName = directory_of(file.Name) + name;
  block.BinaryFilePos = static_cast<long>(pos);
  block.BinaryFileLen = size;
  return true;
}

// Identification of a block by its keys: the key used, block key and chain
// key; false with the message when none is there or it cannot be read.
LocateResult identify(DFile &file, DBlock &scratch, std::string &method, std::string &blockkey,
                      std::string &chainkey) {
  std::string value;
  if (value_of(scratch, KeyDataBlockID, value)) {
    method = KeyDataBlockID;
    split_block_id(value.c_str(), blockkey, chainkey);
    if (blockkey.empty()) {
      print_file_warning(file, "Error reading block id");
      return Unreadable;
    }
    if (chainkey.empty()) {
      print_file_warning(file, "Error reading block id.");
      return Unreadable;
    }
    return Located;
  }
  const bool v1 = file.Version.Major < 2;
  if (v1 && value_of(scratch, KeyImage, value)) {
    method = KeyImage;
    blockkey = value;
    chainkey = KytImageChainKey;
  } else if (v1 && value_of(scratch, kImageError, value)) {
    method = kImageError;
    blockkey = value;
    chainkey = kImageError;
  } else if (v1 && value_of(scratch, KeyHeaderID, value)) {
    method = KeyHeaderID;
    const std::size_t colon = value.find(':');
    unsigned long n = 0;
    if (colon == std::string::npos ||
        !read_size(value.substr(colon + 1, value.find(':', colon + 1) - colon - 1), n)) {
      print_file_warning(file, "Error reading V1.xx header id");
      return Unreadable;
    }
    blockkey = std::to_string(n);
    chainkey = KytImageChainKey;
  } else {
    diag_printf(DiagSeverity::Warning, "WARNING: Missing block id\n");
    return NoId;
  }
  if (blockkey.empty()) {
    print_file_warning(file, "Error reading block id");
    return Unreadable;
  }
  return Located;
}

} // namespace

LocateResult locate_block(DFile &file, long *pos, const char *sequencing, long size) {
  std::FILE *in = file.Channel.get();
  if (std::fseek(in, *pos, SEEK_SET) != 0) {
    print_file_warning(file, "Cannot find start of next block");
    return Unreadable;
  }
  const int start = check_start(in);
  if (start == 0) return EndOfFile;
  if (start < 0) {
    print_file_warning(file, "Expecting EOF or header start");
    return Unreadable;
  }
  // The end marker first, so that the keys are read up to it and never into
  // the next header.
  const bool header_line = opens_header(in);
  const long end = find_header_end(in, *pos, file.BlockBoundary);
  if (end < 0) {
    if (header_line) return Torn;
    print_file_warning(file, kHeaderEndNotFound);
    return Unreadable;
  }
  const bool v1 = file.Version.Major < 2;
  DBlock scratch;
  if (!read_header_keys(in, *pos, end, scratch, !v1)) {
    print_file_warning(file, v1 ? "Error reading header values V1.xx" : kErrorReadingHeaderValues);
    return Unreadable;
  }

  unsigned long binlen = 0;
  std::string text;
  bool sized = false;
  if (value_of(scratch, KeyBinarySize, text) || value_of(scratch, KeySize, text)) {
    sized = read_size(text, binlen);
  } else {
    sized = size_from_dimensions(scratch, binlen);
  }
  if (!sized) {
    print_file_warning(file, v1 ? "Error reading header values V1.xx" : kErrorReadingHeaderValues);
    return Unreadable;
  }
  DBlock located;
  if (!external_binary(file, scratch, located)) {
    print_file_warning(file, "Missing binary file position");
    return Unreadable;
  }
  if (located.BinaryFileName.empty() && binlen > static_cast<unsigned long>(size - end))
    return Torn;
  check_alignment(file, end, binlen > 0, false);

  std::string method, blockkey, chainkey;
  if (strncasecmp(sequencing, kSequenceNumber, std::strlen(kSequenceNumber)) == 0) {
    method = kSequenceNumber;
    blockkey = std::to_string(file.NextSequenceNumber);
    chainkey = KytImageChainKey;
  } else {
    const LocateResult r = identify(file, scratch, method, blockkey, chainkey);
    if (r != Located) return r;
  }
  file.SequencingMode = method;

  DChain *chain = search_data_chain(file, chainkey.c_str());
  if (chain && search_data_block(*chain, blockkey.c_str())) {
    if (method == kSequenceNumber) {
      diag_printf(DiagSeverity::Error, "ERROR: Duplicated %s (%s), file is corrupted.\n",
                  method.c_str(), blockkey.c_str());
      return LocateFailed;
    }
    if (method == KeyDataBlockID || method == KeyImage)
      diag_printf(DiagSeverity::Warning, "WARNING: Duplicated %s (%s) found\n", method.c_str(),
                  blockkey.c_str());
    else
      diag_printf(DiagSeverity::Warning, "WARNING: Duplicated %s (%s)\n", method.c_str(),
                  blockkey.c_str());
    return Duplicated;
  }

  if (binlen > static_cast<unsigned long>(LONG_MAX - end)) {
    print_file_warning(file, "Cannot find start of next block");
    return Unreadable;
  }

  chain = insert_data_chain(file, chainkey.c_str());
  DBlock *block = insert_data_block(*chain, blockkey.c_str());
  block->TextPos = *pos;
  block->TextLen = static_cast<unsigned long>(end - *pos);
  block->BinaryPos = end;
  block->BinaryLen = binlen;
  block->BinaryFileName = located.BinaryFileName;
  block->BinaryFilePos = located.BinaryFilePos;
  block->BinaryFileLen = located.BinaryFileLen;
  block->Flags.DiskBlockUsed = 1;
  block->Flags.DiskBlockFixed = 1;
  block->Flags.HeaderExternal = 1;
  block->SequenceNumber = file.NextSequenceNumber++;
  file.LastBlockInFile = block;
  *pos = end + static_cast<long>(binlen);
  return Located;
}

bool read_general_block(DFile &file, long *pos) {
  std::FILE *in = file.Channel.get();
  *pos = 0;
  std::rewind(in);
  const int start = check_start(in);
  if (start == 0) return true; // an empty file
  if (start < 0) {
    print_file_error(file, "This file is not a KYT file");
    return false;
  }
  // The boundary is not known before the first header has been read: its keys
  // go up to the first end marker.
  const bool header_line = opens_header(in);
  const long first_end = find_header_end(in, 0, 1);
  if (first_end < 0 && header_line) {
    file.TornTail = 0;
    return true;
  }
  DBlock first;
  if (!read_header_keys(in, 0, first_end, first, false)) {
    print_file_error(file, kErrorReadingHeaderValues);
    return false;
  }
  std::string text;
  DBlock &general = *file.GeneralBlock;
  if (!value_of(first, KeyDataFormatVersion, text)) {
    // No general block on disk: version 2.00 when the first block has a block id.
    const bool v2 = search_symbol(first, KeyDataBlockID) != nullptr;
    file.Version = v2 ? DFVersion{2, 0} : DFVersion{1, 0};
    if (!v2) file.BlockBoundary = 1;
    file.Flags.NoGeneralHeader = 1;
    general.Flags.InternalHeader = 1;
    general.Flags.InternalData = 1;
    return true;
  }
  if (!str2version(text.c_str(), file.Version)) {
    print_file_error(file, kErrorReadingHeaderValues);
    return false;
  }
  if (value_of(first, KeyBlockBoundary, text)) {
    unsigned long boundary = 0;
    if (!read_size(text, boundary) || boundary == 0) {
      print_file_error(file, kErrorReadingHeaderValues);
      return false;
    }
    file.BlockBoundary = boundary;
  }
  unsigned long binlen = 0;
  if (value_of(first, KeyBinarySize, text) && !read_size(text, binlen)) {
    print_file_error(file, kErrorReadingHeaderValues);
    return false;
  }
  if (!external_binary(file, first, general)) {
    // The message names both keys.
    return false;
  }
  const long end = header_end(file, 0, binlen > 0, true);
  if (end < 0) {
    print_file_error(file, kHeaderEndNotFound);
    return false;
  }
  if (binlen > static_cast<unsigned long>(LONG_MAX - end)) {
    print_file_error(file, kErrorReadingHeaderValues);
    return false;
  }
  // The general block read from disk replaces the one made in memory.
  general.Symbols = std::move(first.Symbols);
  general.TextPos = 0;
  general.TextLen = static_cast<unsigned long>(end);
  general.BinaryPos = end;
  general.BinaryLen = binlen;
  general.Flags = DBFlags{};
  general.Flags.DiskBlockUsed = 1;
  general.Flags.DiskBlockFixed = 1;
  general.SequenceNumber = file.NextSequenceNumber++;
  file.LastBlockInFile = &general;
  file.Flags.NoGeneralHeader = 0;
  *pos = end + static_cast<long>(binlen);
  return true;
}
