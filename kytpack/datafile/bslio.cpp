// BSL input: the table of BSL streams read from header files, and the opening
// of a header file as a read-only kyt stream whose chains are the memories
// and whose blocks are the frames.
#include "datafile/bslio.h"

#include "kytio_open.h"
#include "text/diag.h"
#include "text/strlib.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *kVersion = "bslio : V0.68 Marvane 2016-06-02";
constexpr const char *kInvalidSmode = "compare: Invalid smode";
constexpr const char *kTitle = "Title";
constexpr const char *kSubTitle = "SubTitle";
constexpr const char *kDimPrefix = "Dim_";
// Characters of a header line, its line end included.
constexpr std::size_t kMaxLineLen = BslBufferSize - 1;
// Characters that keys are compared on in smodes 0 and 1.
constexpr std::size_t kKeyCompareLen = 80;
// Bytes of one "FloatValue" element of a frame.
constexpr long kFrameItem = 4;

struct BslFrame {
  std::string FrameKey;
  BslDataSpec DataSpec;
};

struct BslMemory {
  std::string MemoryKey;
  std::string FileName;
  std::vector<long> Indicator;
  std::vector<BslFrame> FrameList; // frame numbers 1, 2, ... in order
};

// An entry of the BSL table. Members are destroyed in reverse order, so the
// stream is closed before its buffer goes away.
struct BslFile {
  int Used = 0;
  std::string Name;
  std::string Path; // directory of the header file, with its trailing "/"
  std::unique_ptr<char[]> Buffer;
  std::unique_ptr<std::FILE, FileCloser> Channel;
  std::string FirstHeader;
  std::string SecondHeader;
  std::vector<BslMemory> MemoryList; // memory numbers 1, 2, ... in order
};

std::array<BslFile, MaxBslFiles> &bsl_table() {
  static std::array<BslFile, MaxBslFiles> table;
  return table;
}

int &bsl_input_byteorder() {
  static int byteorder = 0;
  return byteorder;
}

// Closes the stream of an entry and resets it; false when the close failed.
bool reset_entry(BslFile &file) {
  std::FILE *channel = file.Channel.release();
  const bool closed = !channel || std::fclose(channel) == 0;
  file = BslFile{};
  return closed;
}

BslFile *bsl_file(int stream) {
  if (stream < 0 || stream >= MaxBslFiles) return nullptr;
  BslFile &file = bsl_table()[static_cast<std::size_t>(stream)];
  return file.Used ? &file : nullptr;
}

// Elements of `list` whose key (member `key`) equals `number` under smode 2;
// the lists are in increasing key order.
template <class T> T *find_by_key(std::vector<T> &list, std::string T::*key, long number) {
  const std::string wanted = std::to_string(number);
  const auto it = std::lower_bound(list.begin(), list.end(), wanted,
                                   [key](const T &item, const std::string &k) {
                                     return compare_bsl_keys((item.*key).c_str(), k.c_str(), 2) < 0;
                                   });
  if (it == list.end() || compare_bsl_keys(((*it).*key).c_str(), wanted.c_str(), 2) != 0)
    return nullptr;
  return &*it;
}

long key_number(const std::string &key) {
  return std::strtol(key.c_str(), nullptr, 10);
}

// ---- header file -------------------------------------------------------------

enum class LineRead { Line, End, Failed };

// line := at most 511 characters up to and including LF. A text cut off by
// the end of the file is no line. The line ends at its first CR or LF.
LineRead read_bsl_line(std::FILE *in, std::string &line) {
  line.clear();
  while (line.size() < kMaxLineLen) {
    const int c = std::getc(in);
    if (c == EOF) return std::ferror(in) ? LineRead::Failed : LineRead::End;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  line.resize(std::min(line.size(), line.find_first_of(std::string("\r\n\0", 3))));
  return LineRead::Line;
}

std::string trimmed(const std::string &text) {
  std::size_t b = 0, e = text.size();
  while (b < e && strlib_is_white(static_cast<unsigned char>(text[b])))
    ++b;
  while (e > b && strlib_is_white(static_cast<unsigned char>(text[e - 1])))
    --e;
  return text.substr(b, e - b);
}

// indicator := { integer } [ rest ]: decimal integers separated by white
// space; a rest that is not only white space counts as one entry of value 0.
std::vector<long> parse_indicator(const std::string &line) {
  std::vector<long> entries;
  const char *p = line.c_str();
  for (;;) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(p, &end, 10);
    if (end == p) break;
    entries.push_back(value);
    p = end;
  }
  if (!strlib_is_empty(p)) entries.push_back(0);
  return entries;
}

// Whole frames that the binary file holds: 0 when it is missing or not a
// regular file. A name without "." is also looked for with a "." appended,
// as the reader of the frames does.
long frames_held(const std::string &binary, long framebytes) {
  struct stat st {};
  bool found = ::stat(binary.c_str(), &st) == 0;
  if (!found && binary.find('.') == std::string::npos)
    found = ::stat((binary + ".").c_str(), &st) == 0;
  if (!found || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  return static_cast<long>(st.st_size / framebytes);
}

// Frame counts granted to the memories of one header file: every frame that
// its binary file holds, up to BslMaxFramesBeyondData frames beyond, and
// BslMaxFrames in all, so that a claim of more frames than exist cannot
// exhaust memory.
struct FrameBudget {
  long total = BslMaxFrames;
  long beyond = BslMaxFramesBeyondData;

  long grant(long declared, long held, long framebytes) {
    const long inside = std::min(declared, held);
    long count = inside + std::min(declared - inside, beyond);
    count = std::min({count, total, LONG_MAX / framebytes});
    total -= count;
    beyond -= count - std::min(count, inside);
    return count;
  }
};

// Reads memory number `number` from its indicator and name lines; false for
// an indicator of fewer than BslIndicNumber entries or whose dimensions give
// no frame.
bool read_memory(BslFile &file, long number, const std::string &indicator, const std::string &name,
                 FrameBudget &budget, BslMemory &memory) {
  memory.MemoryKey = std::to_string(number);
  memory.FileName = name;
  memory.Indicator = parse_indicator(indicator);
  if (memory.Indicator.size() < static_cast<std::size_t>(BslIndicNumber)) return false;
  const long dim1 = memory.Indicator[0];
  const long dim2 = memory.Indicator[1];
  const long declared = memory.Indicator[2];
  if (declared <= 0) return true;
  long framebytes = 0;
  if (dim1 <= 0 || dim2 <= 0 || __builtin_mul_overflow(dim1, dim2, &framebytes) ||
      __builtin_mul_overflow(framebytes, kFrameItem, &framebytes))
    return false;

  const std::string binary = file.Path + name;
  const long frames = budget.grant(declared, frames_held(binary, framebytes), framebytes);
  if (frames < declared)
    diag_printf(DiagSeverity::Warning,
                "WARNING: open_bsl_file: memory %ld of %s declares %ld frames, %ld are used\n",
                number, file.Name.c_str(), declared, frames);
  memory.FrameList.resize(static_cast<std::size_t>(frames));
  for (long f = 1; f <= frames; ++f) {
    BslFrame &frame = memory.FrameList[static_cast<std::size_t>(f - 1)];
    frame.FrameKey = std::to_string(f);
    BslDataSpec &layout = frame.DataSpec;
    layout.BinaryFileName = binary;
    layout.BinaryFilePos = (f - 1) * framebytes; // below LONG_MAX by the grant
    layout.BinaryFileLen = static_cast<unsigned long>(framebytes);
    layout.Dim = {2, dim1, dim2};
  }
  return true;
}

// The two header lines, then the memories as pairs of indicator and name
// line; a pair cut off by the end of the file is no memory.
bool read_bsl_header_file(BslFile &file) {
  std::FILE *in = file.Channel.get();
  std::string line;
  if (read_bsl_line(in, line) != LineRead::Line) return false;
  file.FirstHeader = trimmed(line);
  if (read_bsl_line(in, line) != LineRead::Line) return false;
  file.SecondHeader = trimmed(line);
  FrameBudget budget;
  std::string name;
  for (long number = 1;; ++number) {
    const LineRead r1 = read_bsl_line(in, line);
    const LineRead r2 = r1 == LineRead::Line ? read_bsl_line(in, name) : r1;
    if (r2 == LineRead::Failed) return false;
    if (r2 == LineRead::End) return true;
    BslMemory memory;
    if (!read_memory(file, number, line, name, budget, memory)) return false;
    file.MemoryList.push_back(std::move(memory));
  }
}

// The directory of a header file name with "/" appended: the part before
// the last "/", else the current working directory.
bool directory_of(const std::string &name, std::string &path) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    path = name.substr(0, slash + 1);
    return true;
  }
  std::error_code ec;
  path = std::filesystem::current_path(ec).string();
  if (ec) return false;
  path += '/';
  return true;
}

int open_bsl(const char *FileName, const char *mode) {
  if (!FileName || !mode) return -1;
  const std::string m = mode;
  const char *fmode = nullptr;
  if (m == "read")
    fmode = "rb";
  else if (m == "old" || m == "any")
    fmode = "rb+";
  else
    return -1; // "new" and unknown modes: nothing is created
  int stream = -1;
  for (int i = 0; i < MaxBslFiles && stream < 0; ++i)
    if (!bsl_table()[static_cast<std::size_t>(i)].Used) stream = i;
  if (stream < 0) return -1;

  BslFile &file = bsl_table()[static_cast<std::size_t>(stream)];
  try {
    file.Used = 1;
    file.Name = FileName;
    if (directory_of(file.Name, file.Path)) {
      file.Channel.reset(std::fopen(FileName, fmode));
      file.Buffer.reset(new (std::nothrow) char[BslBufferSize]);
      if (file.Channel && file.Buffer &&
          std::setvbuf(file.Channel.get(), file.Buffer.get(), _IOFBF, BslBufferSize) == 0 &&
          read_bsl_header_file(file))
        return stream;
    }
  } catch (...) {
    // Memory exhausted: the entry is freed below.
  }
  reset_entry(file);
  return -1;
}

// ---- kyt stream ----------------------------------------------------------------

// Gives a block the place and keys of a frame: internal header, data not
// loaded, read from the frame's binary file.
bool describe_frame(DBlock &block, const BslDataSpec &layout) {
  block.Flags.InternalHeader = 1;
  block.Flags.DataExternal = 1;
  block.BinaryFileName = layout.BinaryFileName;
  block.BinaryFilePos = layout.BinaryFilePos;
  block.BinaryFileLen = layout.BinaryFileLen;
  const long count = layout.Dim.empty() ? 0 : layout.Dim[0];
  for (long i = 1; i <= count && static_cast<std::size_t>(i) < layout.Dim.size(); ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "%s%1u", kDimPrefix, static_cast<unsigned>(i));
    if (!insert_string(block, key, std::to_string(layout.Dim[static_cast<std::size_t>(i)]).c_str()))
      return false;
  }
  const int byteorder = bsl_input_byteorder() ? bsl_input_byteorder() : layout.ByteOrder;
  if (!insert_string(block, "DataType", kyt_datatype2string(layout.DataType)) ||
      !insert_string(block, "ByteOrder", kyt_byteorder2string(byteorder)))
    return false;
  if (layout.RasterConfiguration != 1 &&
      !insert_string(block, "DataRasterConfiguration",
                     std::to_string(layout.RasterConfiguration).c_str()))
    return false;
  return insert_string(block, "Compression", kyt_compression2string(layout.Compression)) != nullptr;
}

// Builds the chains and blocks of the memories and frames of BSL stream
// `bsl` in the kyt file; 0 or the error value.
int insert_memories(DFile &file, int bsl) {
  long minmem = 0, maxmem = 0;
  if (bsl_memory_range(bsl, &minmem, &maxmem) != 0) return RoutineSucceeded;
  for (long m = minmem; m <= maxmem; ++m) {
    DChain *chain = insert_data_chain(file, default_chainkey(m).c_str());
    if (!chain) return CouldNotInsertChain;
    long minfra = 0, maxfra = 0;
    if (bsl_frame_range(bsl, m, &minfra, &maxfra) != 0) continue; // a memory without frames
    for (long f = minfra; f <= maxfra; ++f) {
      const BslDataSpec *layout = read_bsl_data_spec(bsl, m, f);
      if (!layout) return CannotOpenAsBslFile;
      DBlock *block = insert_data_block(*chain, std::to_string(f).c_str());
      if (!block) return CouldNotInsertBlock;
      if (!describe_frame(*block, *layout)) return CouldNotInsertSymbol;
    }
  }
  return RoutineSucceeded;
}

// Opens the header file again as the stream of the kyt file, read only.
int reopen_channel(DFile &file) {
  file.Channel.reset(std::fopen(file.Name.c_str(), "rb"));
  if (!file.Channel) return CouldNotOpenFile;
  file.Buffer.reset(new (std::nothrow) char[KytBufferSize]);
  if (!file.Buffer) return CouldNotMallocMemory;
  if (std::setvbuf(file.Channel.get(), file.Buffer.get(), _IOFBF, KytBufferSize) != 0)
    return CouldNotSetBuffer;
  file.Flags.ExistingFile = 1;
  file.Flags.ReadOnlyFile = 1;
  return RoutineSucceeded;
}

// Whether a key is a whole decimal number: an optional sign and digits.
bool is_whole_number(const char *key) {
  if (*key == '+' || *key == '-') ++key;
  if (!*key) return false;
  for (; *key; ++key)
    if (*key < '0' || *key > '9') return false;
  return true;
}

// Compares two whole decimal numbers of any length without converting them.
int compare_numbers(const char *a, const char *b) {
  auto split = [](const char *s, bool &negative) {
    negative = *s == '-';
    if (*s == '+' || *s == '-') ++s;
    while (*s == '0')
      ++s;
    return std::string(s);
  };
  bool na = false, nb = false;
  const std::string ma = split(a, na), mb = split(b, nb);
  if (ma.empty()) na = false; // -0 is 0
  if (mb.empty()) nb = false;
  if (na != nb) return na ? -1 : 1;
  int r = ma.size() != mb.size() ? (ma.size() < mb.size() ? -1 : 1) : ma.compare(mb);
  r = (r > 0) - (r < 0);
  return na ? -r : r;
}

int sign_of(int r) {
  return (r > 0) - (r < 0);
}

} // namespace

// ---- public operations ------------------------------------------------------------

const char *bslio_version() {
  return kVersion;
}

int open_bsl_file(const char *FileName, const char *mode) {
  return open_bsl(FileName, mode);
}

int close_bsl_file(int stream) {
  BslFile *file = bsl_file(stream);
  if (!file) return -1;
  return reset_entry(*file) ? 0 : -1;
}

int bsl_memory_range(int stream, long *minmem, long *maxmem) {
  const BslFile *file = bsl_file(stream);
  if (!file || file->MemoryList.empty()) return -1;
  if (minmem) *minmem = key_number(file->MemoryList.front().MemoryKey);
  if (maxmem) *maxmem = key_number(file->MemoryList.back().MemoryKey);
  return 0;
}

int bsl_frame_range(int stream, long memnum, long *minfra, long *maxfra) {
  BslFile *file = bsl_file(stream);
  if (!file) return -1;
  const BslMemory *memory = find_by_key(file->MemoryList, &BslMemory::MemoryKey, memnum);
  if (!memory || memory->FrameList.empty()) return -1;
  if (minfra) *minfra = key_number(memory->FrameList.front().FrameKey);
  if (maxfra) *maxfra = key_number(memory->FrameList.back().FrameKey);
  return 0;
}

int read_bsl_file_headers(int stream, const char **first_header, const char **second_header) {
  const BslFile *file = bsl_file(stream);
  if (!file) return -1;
  if (first_header) *first_header = file->FirstHeader.c_str();
  if (second_header) *second_header = file->SecondHeader.c_str();
  return 0;
}

const BslDataSpec *read_bsl_data_spec(int stream, long memnum, long franum) {
  BslFile *file = bsl_file(stream);
  if (!file) return nullptr;
  BslMemory *memory = find_by_key(file->MemoryList, &BslMemory::MemoryKey, memnum);
  if (!memory) return nullptr;
  const BslFrame *frame = find_by_key(memory->FrameList, &BslFrame::FrameKey, franum);
  return frame ? &frame->DataSpec : nullptr;
}

void print_bsl_filetable(std::FILE *out, int level, int verbose) {
  if (!out) return;
  const int indent = std::max(level, 0);
  for (int i = 0; i < MaxBslFiles; ++i) {
    const BslFile &f = bsl_table()[static_cast<std::size_t>(i)];
    if (!f.Used && !verbose) continue;
    std::fprintf(out, "%*sbsl stream %d: %s (used %d, path %s)\n", indent, "", i, f.Name.c_str(),
                 f.Used, f.Path.c_str());
    if (!f.Used) continue;
    std::fprintf(out, "%*s  first header  : %s\n", indent, "", f.FirstHeader.c_str());
    std::fprintf(out, "%*s  second header : %s\n", indent, "", f.SecondHeader.c_str());
    for (const BslMemory &m : f.MemoryList) {
      std::fprintf(out, "%*s  memory %s: %s, %zu frames, indicator", indent, "",
                   m.MemoryKey.c_str(), m.FileName.c_str(), m.FrameList.size());
      for (const long v : m.Indicator)
        std::fprintf(out, " %ld", v);
      std::fputc('\n', out);
      if (!verbose) continue;
      for (const BslFrame &fr : m.FrameList) {
        const BslDataSpec &s = fr.DataSpec;
        std::fprintf(out, "%*s    frame %s: %s at %ld, %lu bytes, %s, %s\n", indent, "",
                     fr.FrameKey.c_str(), s.BinaryFileName.c_str(), s.BinaryFilePos,
                     s.BinaryFileLen, kyt_datatype2string(s.DataType),
                     kyt_byteorder2string(s.ByteOrder));
      }
    }
  }
}

int compare_bsl_keys(const char *key1, const char *key2, int smode) {
  key1 = key1 ? key1 : "";
  key2 = key2 ? key2 : "";
  switch (smode) {
  case 0:
    return sign_of(std::strncmp(key1, key2, kKeyCompareLen));
  case 2:
    if (is_whole_number(key1) && is_whole_number(key2)) return compare_numbers(key1, key2);
    [[fallthrough]];
  case 1:
    return sign_of(strlib_ncasecmp(key1, key2, kKeyCompareLen));
  default:
    // The caller's fault: said, and compared as in smode 0.
    diag_printf(DiagSeverity::Error, "%s\n", kInvalidSmode);
    return compare_bsl_keys(key1, key2, 0);
  }
}

void kyt_set_bsl_input_byteorder(int byteorder) {
  const bool known = byteorder >= LowByteFirst && byteorder <= FixedByteOrder;
  bsl_input_byteorder() = known ? byteorder : 0;
}

int kyt_bsl_input_byteorder() {
  return bsl_input_byteorder();
}

void bsl_free_all() {
  for (BslFile &file : bsl_table())
    reset_entry(file);
}

int open_as_bsl_file(const char *fname, const char *mode, int *pErrorValue, int *pstatus) {
  const std::string m = mode ? mode : "";
  if (!fname || (m != "old" && m != "read")) {
    kyt_set_result(pErrorValue, pstatus, CannotOpenAsBslFile);
    return -1;
  }
  int err = RoutineSucceeded;
  int stream = -1;
  try {
    stream = new_file_entry(fname, &err);
  } catch (...) {
    err = ErrorCreatingGeneralBlock;
  }
  if (stream < 0) {
    kyt_set_result(pErrorValue, pstatus, err);
    return -1;
  }
  DFile &file = file_table()[stream];
  int bsl = -1;
  try {
    file.Flags.NoGeneralHeader = 1;
    DBlock *general = file.GeneralBlock;
    if (!general) {
      err = ErrorCreatingGeneralBlock;
    } else {
      general->Flags.InternalHeader = 1;
      general->Flags.InternalData = 1;
      bsl = open_bsl_file(fname, "read");
      err = bsl < 0 ? CannotOpenAsBslFile : RoutineSucceeded;
    }
    if (err == RoutineSucceeded) {
      const char *first = nullptr, *second = nullptr;
      read_bsl_file_headers(bsl, &first, &second);
      if (!insert_string(*general, kTitle, first) || !insert_string(*general, kSubTitle, second))
        err = CouldNotInsertSymbol;
    }
    if (err == RoutineSucceeded) err = insert_memories(file, bsl);
    if (bsl >= 0) close_bsl_file(bsl);
    bsl = -1;
    if (err == RoutineSucceeded) err = reopen_channel(file);
  } catch (...) {
    err = CouldNotMallocMemory;
  }
  if (bsl >= 0) close_bsl_file(bsl);
  if (err != RoutineSucceeded) {
    free_data_file(file);
    kyt_set_result(pErrorValue, pstatus, err);
    return -1;
  }
  kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
  return stream;
}
