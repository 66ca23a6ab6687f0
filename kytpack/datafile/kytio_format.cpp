// The bytes of a kyt block on disk. A header is "{" CR LF, one line per key,
// space padding with a line end after every 78 spaces, and CR LF "}" LF ending
// exactly on a block boundary; the binary section follows at once.
#include "kytio_format.h"

#include "kytio_keyorder.h"
#include "kytio_value.h"
#include "text/diag.h"

#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr const char *kHeaderBegin = "{\r\n";
constexpr const char *kHeaderEnd = "\r\n}\n";
constexpr const char *kSeparator = " = ";
constexpr const char *kTerminator = " ;\r\n";
constexpr long PAD_WIDTH = 78;
constexpr const char *kFormatName = "KYT";
constexpr const char *kPsdSuffix = ".Psd";

// `value` rounded up to a multiple of `boundary`; false on overflow.
bool round_up(unsigned long value, unsigned long boundary, unsigned long &result) {
  if (boundary <= 1) {
    result = value;
    return true;
  }
  const unsigned long rest = value % boundary;
  if (rest == 0) {
    result = value;
    return true;
  }
  if (value > std::numeric_limits<unsigned long>::max() - (boundary - rest)) return false;
  result = value + (boundary - rest);
  return true;
}

// The version-1 key that names the block key: "Image" for the image chain,
// otherwise the chain key without a trailing ".Psd".
std::string version1_key(const std::string &chainkey) {
  if (chainkey == KytImageChainKey) return KeyImage;
  std::string upper;
  for (char c : chainkey)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  const std::size_t at = upper.find(".PSD");
  if (at != std::string::npos && at + std::strlen(kPsdSuffix) == chainkey.size())
    return chainkey.substr(0, at);
  return chainkey;
}

// Drops the unescaped CR and LF of a value text read from a file (a reader
// drops them too), keeping backslash line-end pairs: a "}" followed by a line
// end inside a value would be taken for the end of the rewritten header.
void drop_raw_line_ends(std::string &value) {
  if (value.find_first_of("\r\n") == std::string::npos) return;
  std::string kept;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      kept += c;
      kept += value[++i];
      if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') kept += value[++i];
    } else if (c != '\r' && c != '\n') {
      kept += c;
    }
  }
  value = std::move(kept);
}

// Format keys of a data block that readers would take at their new place in
// front of the header, though the block was not read by them: a version key
// makes a first block the general block, and an external binary file that
// was not taken moves the data elsewhere.
void drop_stray_format_keys(DBlock &block) {
  remove_symbol(block, KeyDataFormatVersion);
  if (block.Flags.DiskBlockFixed && block.BinaryFileName.empty())
    for (const char *key : {KeyBinaryFileName, KeyBinaryFilePosition, KeyBinaryFileSize})
      remove_symbol(block, key);
}

// How a block is named in reports: "image 3", "variance of image 3", "the
// general block" or "block 3.Detector".
std::string block_title(const DFile &file, const DBlock &block) {
  if (&block == file.GeneralBlock) return "the general block";
  const std::string chain = block.Chain ? block.Chain->ChainKey : std::string();
  if (chain == KytImageChainKey) return "image " + block.BlockKey;
  if (chain == KytErrorChainKey) return "variance of image " + block.BlockKey;
  return "block " + block.BlockKey + "." + chain;
}

// Reports a failed step of writing a block, keeps the system's reason for
// kyt_system_error(), and takes a new block that was written only in part
// back out of the file: the bytes the stream still holds are dropped and the
// file is cut where the block began, so that no torn block is left at its end.
void fail_step(DFile &file, const DBlock &block, const char *step, long pos, bool new_block) {
  const int saved = errno;
  const std::string label = std::string("flush_data_block->") + step;
  print_system_error(label.c_str());
  note_system_error("writing " + block_title(file, block) + " to", file.Name);
  std::FILE *out = file.Channel.get();
  struct stat st {};
  if (new_block && out && !file.Flags.AppendOnlyFile && pos >= 0 &&
      ::fstat(::fileno(out), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > pos) {
    __fpurge(out);
    std::clearerr(out);
    if (::ftruncate(::fileno(out), pos) != 0) print_system_error("flush_data_block->ftruncate");
  }
  errno = saved;
}

// The padding of `padlen` bytes: spaces with CR LF after every 78 of them; the
// last byte is always a space.
void append_padding(std::string &out, long padlen) {
  long written = 0;
  long column = 0;
  while (written < padlen - 2) {
    if (column < PAD_WIDTH) {
      out.push_back(' ');
      ++written;
      ++column;
    } else {
      out += "\r\n";
      written += 2;
      column = 0;
    }
  }
  for (; written < padlen; ++written)
    out.push_back(' ');
}

// Number of data blocks that have a place in the file.
unsigned long data_blocks_in_file(const DFile &file) {
  unsigned long n = 0;
  for (const DChain &c : file.ChainList)
    for (const DBlock &b : c.BlockList)
      if (&b != file.GeneralBlock && b.SequenceNumber != 0) ++n;
  return n;
}

// Rewrites the value of a symbol at its remembered offset, padded to its old
// length, and returns to the end of the file.
bool rewrite_symbol(std::FILE *out, DBlock &block, const char *key, const char *value) {
  if (!update_symbol(block, key, value)) return true; // nothing to rewrite
  const SElement *s = search_symbol(block, key);
  if (s->ValPos <= 0) return true;
  if (std::fseek(out, s->ValPos, SEEK_SET) != 0) {
    print_system_error("rewrite_symbol->fseek");
    return false;
  }
  if (std::fputs(s->Value.c_str(), out) < 0) {
    print_system_error("rewrite_symbol->fputs");
    return false;
  }
  return true;
}

// Brings "KYT_DataBlocks" of a general block on disk up to date.
bool update_general(DFile &file) {
  DBlock *general = file.GeneralBlock;
  if (!general || file.Flags.NoGeneralHeader || general->Flags.InternalHeader) return true;
  if (!general->Flags.DiskBlockUsed && general->TextLen == 0) return true;
  const std::string count = std::to_string(data_blocks_in_file(file));
  std::FILE *out = file.Channel.get();
  const char *what = "updating the block count in the general block of";
  if (!rewrite_symbol(out, *general, KeyDataBlocks, count.c_str())) {
    note_system_error(what, file.Name);
    return false;
  }
  if (std::fseek(out, 0, SEEK_END) != 0) {
    print_system_error("update_general->fseek");
    note_system_error(what, file.Name);
    return false;
  }
  return true;
}

void print_file_report(const DFile &file, const char *kind, const char *message) {
  long pos = 0;
  if (file.Channel) pos = std::ftell(file.Channel.get());
  if (pos < 0) pos = 0;
  const auto upos = static_cast<unsigned long>(pos);
  const std::string last =
      file.LastBlockInFile && file.LastBlockInFile->Chain
          ? file.LastBlockInFile->BlockKey + "." + file.LastBlockInFile->Chain->ChainKey
          : std::string("(no block read)");
  const DiagSeverity severity =
      std::strcmp(kind, "WARNING") == 0 ? DiagSeverity::Warning : DiagSeverity::Error;
  diag_printf(severity,
              "\n   %s FILE %s\n"
              "   %s\n"
              "   File name    : %s\n"
              "   File position: %lu (%#lx)\n"
              "   Last block ID: %s\n"
              "\n",
              kFormatName, kind, message, file.Name.c_str(), upos, upos, last.c_str());
}

// A byte source over a stream that knows its file offset; the bytes end at
// `limit` (the end of a header) as they end at the end of the file.
struct Reader {
  std::FILE *in;
  long pos;
  long limit = std::numeric_limits<long>::max();
  int get() {
    if (pos >= limit) return EOF;
    // The library is single-threaded and owns its streams: no locking.
    const int c = getc_unlocked(in);
    if (c != EOF) ++pos;
    return c;
  }
};

void separator_error(long pos, int c, char separator) {
  diag_printf(DiagSeverity::Error, "\nERROR: position %ld, '%c' read, separator '%c' not found\n",
              pos, c, separator);
}

} // namespace

// ---- writer ----------------------------------------------------------------

bool flush_data_block(DFile &file, DBlock &block, const void *data, std::size_t nbytes,
                      bool header_only) {
  KytSettings &settings = kyt_settings();
  const bool general = &block == file.GeneralBlock;
  const unsigned long boundary = file.BlockBoundary ? file.BlockBoundary : 1;
  const bool fixed = block.Flags.DiskBlockFixed;

  unsigned long binlen = 0;
  if (!header_only && !round_up(nbytes, boundary, binlen)) return false;
  if (fixed) {
    if (binlen > block.BinaryLen) return false;
    binlen = block.BinaryLen;
  }

  for (SElement &s : block.Symbols)
    drop_raw_line_ends(s.Value);
  // The format keys, placed ahead of all others in header order.
  if (settings.WriteHeaderSize) insert_symbol_root(block, KeyHeaderSize, KytPlaceholder);
  if (!general) {
    drop_stray_format_keys(block);
    insert_symbol_root(block, KeyBinarySize, std::to_string(binlen).c_str());
    insert_symbol_root(block, KeyDataBlockID, block_id(block));
    const std::string chainkey = block.Chain ? block.Chain->ChainKey : std::string();
    insert_symbol(block, version1_key(chainkey).c_str(), block.BlockKey.c_str());
  } else {
    if (SElement *b = search_string(block, KeyBlockBoundary)) {
      const unsigned long declared = std::strtoul(b->String.c_str(), nullptr, 10);
      if (declared > 0) file.BlockBoundary = declared;
    } else {
      insert_symbol_root(block, KeyBlockBoundary, std::to_string(file.BlockBoundary).c_str());
    }
    insert_symbol_root(block, KeyDataBlocks, KytPlaceholder);
    insert_symbol_root(block, KeyDataFormatVersion, kyt_dataformat_version());
    // Readers find the data blocks behind a general block with data of its
    // own only through its binary size.
    if (binlen > 0) insert_symbol(block, KeyBinarySize, std::to_string(binlen).c_str());
  }
  const unsigned long seq = fixed ? block.SequenceNumber : file.NextSequenceNumber;
  insert_symbol(block, KeyHeaderID, header_id(seq));
  insert_symbol(block, KeySize, std::to_string(general ? 0UL : binlen).c_str());

  unsigned long textlen = 0;
  const unsigned long net = netto_header_length(block);
  // A general block may just have declared the file's boundary.
  const unsigned long text_boundary = file.BlockBoundary ? file.BlockBoundary : 1;
  if (!round_up(std::max(settings.MinimumHeaderSize, net), text_boundary, textlen)) return false;
  if (fixed) {
    if (textlen > block.TextLen) return false;
    textlen = block.TextLen;
  }
  // The final size is shorter than the placeholder, so the header still fits.
  if (settings.WriteHeaderSize)
    search_symbol(block, KeyHeaderSize)->Value = std::to_string(textlen);
  const unsigned long padlen = textlen - netto_header_length(block);

  // Position of the block.
  std::FILE *out = file.Channel.get();
  long pos = 0;
  if (fixed) {
    pos = block.TextPos;
  } else if (file.Flags.AppendOnlyFile) {
    if (std::fseek(out, 0, SEEK_END) != 0) {
      fail_step(file, block, "fseek", -1, false);
      return false;
    }
    pos = std::ftell(out);
    if (pos < 0) {
      fail_step(file, block, "get_block_pos", -1, false);
      return false;
    }
  } else if (file.LastBlockInFile) {
    const DBlock &last = *file.LastBlockInFile;
    pos = last.BinaryPos + static_cast<long>(last.BinaryLen);
  }

  // The header text, with the file offsets of every key and value.
  std::string text = kHeaderBegin;
  for (SElement *s : keyorder_walk(block.Symbols, true)) {
    if (key_needs_lead(s->Key)) text += ' ';
    s->KeyPos = pos + static_cast<long>(text.size());
    text += s->Key;
    text += kSeparator;
    s->ValPos = pos + static_cast<long>(text.size());
    text += s->Value;
    text += kTerminator;
  }
  append_padding(text, static_cast<long>(padlen));
  text += kHeaderEnd;

  const auto failed = [&](const char *step) {
    fail_step(file, block, step, pos, !fixed);
    return false;
  };
  if (std::fseek(out, pos, SEEK_SET) != 0) return failed("fseek");
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return failed("fwrite");
  if (!header_only) {
    if (nbytes && std::fwrite(data, 1, nbytes, out) != nbytes) return failed("fwrite");
    for (unsigned long i = nbytes; i < binlen; ++i)
      if (std::fputc(' ', out) == EOF) return failed("fwrite");
  }
  if (std::fflush(out) != 0) return failed("fflush");

  block.TextPos = pos;
  block.TextLen = textlen;
  block.PadLen = padlen;
  block.BinaryPos = pos + static_cast<long>(textlen);
  block.BinaryLen = binlen;
  block.SequenceNumber = seq;
  return update_general(file);
}

bool put_data_block(DFile &file, DBlock &block) {
  const bool general = &block == file.GeneralBlock;
  if (block.Flags.BadBlock) return true;
  if (!block.Flags.HeaderChanged && !block.Flags.DataChanged) return true;
  if (general && (file.Flags.NoGeneralHeader || block.Flags.InternalHeader)) return true;
  // The binary section of a block on disk is the stored array, whatever the
  // block holds in memory (nothing, or the array converted for a caller):
  // unless new data was written, only the header is rewritten.
  const bool header_only = block.Flags.DiskBlockFixed && !block.Flags.DataChanged;
  const void *data = nullptr;
  std::size_t nbytes = 0;
  if (!block.Raw.empty()) {
    data = block.Raw.data();
    nbytes = block.Raw.size();
  } else if (!block.Flags.InternalData && block.Data) {
    data = block.Data;
    nbytes = block.DataLen;
  }
  if (!flush_data_block(file, block, data, nbytes, header_only)) {
    block.Flags.BadBlock = 1;
    return false;
  }
  block.Flags.DiskBlockUsed = 1;
  block.Flags.DiskBlockFixed = 1;
  block.Flags.HeaderChanged = 0;
  block.Flags.DataChanged = 0;
  if (block.SequenceNumber == file.NextSequenceNumber) {
    file.LastBlockInFile = &block;
    ++file.NextSequenceNumber;
  }
  return true;
}

// ---- reader ----------------------------------------------------------------

int check_start(std::FILE *in) {
  int c = std::getc(in);
  if (c == '\r') c = std::getc(in);
  if (c == '\n') c = std::getc(in);
  if (c == EOF) return 0;
  return c == '{' ? 1 : -1;
}

bool get_symbol_list(std::FILE *in, DBlock &block, bool format_keys_only, long end) {
  const long start = std::ftell(in);
  Reader r{in, start < 0 ? 0 : start};
  // The header is the text up to its end marker: nothing after it is read,
  // and its "}" ("}" LF or "}" CR LF just before `end`) ends the header even
  // inside a value that lacks its ";", so the keys of the next header are
  // never taken.
  if (end >= 0) r.limit = end;
  const long marker = end >= 0 ? end - 3 : std::numeric_limits<long>::max();
  int prev = '{';
  for (;;) {
    int c = r.get();
    if (is_white(c) || c == ';') {
      prev = c;
      continue;
    }
    if (c == '#' && prev == '\n') {
      while (c != '\n' && c != EOF)
        c = r.get();
      prev = c;
      continue;
    }
    if (c == '}') {
      int e = r.get();
      if (e == '\r') e = r.get();
      if (e == '\n') return true;
      diag_printf(DiagSeverity::Error,
                  "\nERROR: position %ld, end marker \xb4%c\xb4 not followed by eol\n", r.pos, c);
      return false;
    }
    if (c == EOF) {
      separator_error(r.pos, c, '=');
      return false;
    }
    // Key: up to "=", white space stored as a space, one trailing space removed.
    const long keypos = r.pos - 1;
    std::string key;
    bool dropped = false;
    for (; c != '='; c = r.get()) {
      if (c == ';' || c == '\r' || c == '\n') {
        dropped = true;
        break;
      }
      if (c == '}' || c == EOF) {
        separator_error(r.pos, c, '=');
        return false;
      }
      if (key.size() < static_cast<std::size_t>(KytMaxKeyLen))
        key.push_back(is_white(c) ? ' ' : static_cast<char>(c));
    }
    if (dropped) {
      prev = c;
      continue;
    }
    if (!key.empty() && key.back() == ' ') key.pop_back();
    // Value: up to ";", one trailing white-space character removed.
    do
      c = r.get();
    while (is_white(c));
    const long valpos = r.pos - 1;
    std::string value;
    bool at_end = false;
    for (; c != ';'; c = r.get()) {
      if (c == '}' && r.pos > marker) {
        at_end = true;
        break;
      }
      if (c == EOF) {
        diag_printf(DiagSeverity::Error,
                    "\nERROR: position %ld,'%c' read, terminator '%c' not found\n", r.pos, c, ';');
        return false;
      }
      if (value.size() < static_cast<std::size_t>(KytMaxValLen))
        value.push_back(static_cast<char>(c));
    }
    prev = c;
    if (!value.empty() && is_white(static_cast<unsigned char>(value.back()))) value.pop_back();
    // A value cut short by the end marker also loses the line end before it.
    while (at_end && !value.empty() && is_white(static_cast<unsigned char>(value.back())))
      value.pop_back();
    if (format_keys_only && !is_format_key(key.c_str())) return true;
    SElement *s = insert_symbol(block, key.c_str(), value.c_str());
    s->KeyPos = keypos;
    s->ValPos = valpos;
    if (at_end) return true;
  }
}

// Largest gap between two header end markers that find_header_end reads past.
constexpr unsigned long kReadPastLimit = 4096;

long find_header_end(std::FILE *in, long start, unsigned long boundary) {
  if (boundary >= 4) {
    for (unsigned long k = 1;; ++k) {
      if (boundary > static_cast<unsigned long>(std::numeric_limits<long>::max() - start) / k)
        break;
      const long end = start + static_cast<long>(k * boundary);
      char marker[4];
      // After the first marker the next one is boundary - 4 bytes on: small
      // gaps are read past inside the stream's buffer, since every seek of
      // a stream costs a system call.
      bool there = false;
      if (k > 1 && boundary <= kReadPastLimit) {
        char gap[kReadPastLimit];
        there = std::fread(gap, 1, boundary - 4, in) == boundary - 4;
      } else {
        there = std::fseek(in, end - 4, SEEK_SET) == 0;
      }
      if (!there || std::fread(marker, 1, 4, in) != 4) break;
      if (std::memchr(marker, '\0', 4)) break;
      if (std::memcmp(marker, kHeaderEnd, 4) == 0) return end;
    }
  }
  if (std::fseek(in, start, SEEK_SET) != 0) return -1;
  Reader r{in, start};
  // end-marker := "}" ( LF | CR LF ), outside comment lines: a line that
  // begins with "#" is comment text to its LF for the key reader as well.
  int state = 0; // 1: after "}", 2: after "}" CR
  int prev = 0;
  for (int c = r.get(); c != EOF; prev = c, c = r.get()) {
    if (c == '#' && prev == '\n') {
      while (c != '\n' && c != EOF)
        c = r.get();
      state = 0;
      if (c == EOF) break;
      continue;
    }
    if (c == '\n' && state != 0) return r.pos;
    if (c == '\r' && state == 1)
      state = 2;
    else
      state = c == '}' ? 1 : 0;
  }
  return -1;
}

void print_file_error(const DFile &file, const char *message) {
  print_file_report(file, "ERROR", message);
}

void print_file_warning(const DFile &file, const char *message) {
  print_file_report(file, "WARNING", message);
}
