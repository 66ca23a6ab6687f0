// VeskReplacekey: references in square brackets, "[key]", "[key,blkno]" and
// "[key,blkno,npar]", replaced by the value of a header key of an input image
// or by the state of an image block, before a text is evaluated.
//
// A "[" counts as the start of a reference only when a "]" closes it (brackets
// paired from the inside out); any other bracket is an ordinary character.
// References nest up to kMaxDepth levels; a reference deeper than that is
// copied as it stands. Every result is bounded by the caller's room.
#include "VeskReplacekey.h"

#include "VeskError.h"
#include "VeskExpression.h"
#include "datafile/kytio.h"
#include "text/filename.h"
#include "text/strlib.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kVersion = "VeskReplacekey V1.23 Marvane 2015-12-08";

// Deepest nesting of references that is replaced.
constexpr int kMaxDepth = 64;
// Longest text of a block or word number.
constexpr std::size_t kMaxNumberLen = IO_len - 1;
// Room of the file-name helpers.
constexpr std::size_t kNameLen = 4096;
constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

// A text with a fixed room: appends stop when the room is used up.
class Bounded {
public:
  explicit Bounded(std::size_t room) : room_(room) {}
  void append(std::string_view s) {
    if (text_.size() < room_) text_.append(s.substr(0, room_ - text_.size()));
  }
  void push(char c) {
    if (text_.size() < room_) text_.push_back(c);
  }
  const std::string &str() const { return text_; }

private:
  std::size_t room_;
  std::string text_;
};

bool is_separator(char c) {
  return strlib_is_white(static_cast<unsigned char>(c));
}

// Word k (k >= 1) of a value, words being separated by single white-space
// characters; the whole value for k <= 0, empty when there is no word k.
std::string word_of(const std::string &value, long k) {
  if (k <= 0) return value;
  std::size_t start = 0;
  for (long w = 1; w < k; ++w) {
    const auto sep =
        std::find_if(value.begin() + static_cast<std::ptrdiff_t>(start), value.end(), is_separator);
    if (sep == value.end()) return {};
    start = static_cast<std::size_t>(sep - value.begin()) + 1;
  }
  const auto end =
      std::find_if(value.begin() + static_cast<std::ptrdiff_t>(start), value.end(), is_separator);
  return value.substr(start, static_cast<std::size_t>(end - value.begin()) - start);
}

// The result of a file-name helper on `name`; none when it fails.
std::optional<std::string> name_part(char *(*part)(char *, std::size_t, const char *),
                                     const char *name) {
  std::vector<char> buf(kNameLen, '\0');
  if (!part(buf.data(), buf.size(), name)) return std::nullopt;
  return std::string(buf.data());
}

// One replacement run over a text.
class Replacer {
public:
  Replacer(std::string_view in, CmdBlk *pcb, ImgBlk *ib, long *Num, long blkno)
      : in_(in), pcb_(pcb), ib_(ib), Num_(Num), blkno_(blkno), debug_(pcb->TestBit),
        imax_(pcb->ImgBlkLen - 1), match_(in.size(), kNoMatch) {
    // Pairs every "]" with the nearest open "[" before it.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < in_.size(); ++i) {
      if (in_[i] == VESKRPK_START) {
        open.push_back(i);
      } else if (in_[i] == VESKRPK_END && !open.empty()) {
        match_[open.back()] = i;
        open.pop_back();
      }
    }
  }

  // The whole text with its references replaced, at most `room` characters.
  std::string run(std::size_t room, long npar) {
    Bounded out(room);
    spstring(out, 0, in_.size(), 0, npar);
    return out.str();
  }

private:
  // text := { character | reference }
  // Copies in_[pos, end) into out, replacing references with default word
  // number npar; stops at a separator or end mark of the enclosing reference
  // (level > 0). Returns the position where it stopped.
  std::size_t spstring(Bounded &out, std::size_t pos, std::size_t end, int level, long npar) {
    if (debug_ >= 2) std::printf(" -- spstring (level = %d)\n", level);
    if (debug_ >= 3) std::printf("    in = \"%s\"\n", std::string(in_.substr(pos)).c_str());
    while (pos < end) {
      const char c = in_[pos];
      if (level > 0 && (c == VESKRPK_SEPARATOR || c == VESKRPK_END)) break;
      if (c == VESKRPK_START && match_[pos] != kNoMatch) {
        const std::size_t close = match_[pos];
        if (level >= kMaxDepth)
          out.append(in_.substr(pos, close - pos + 1));
        else
          spkey(out, pos, level + 1, npar);
        pos = close + 1;
      } else {
        out.push(c);
        ++pos;
      }
    }
    if (debug_ >= 3) std::printf("    next = \"%s\"\n", std::string(in_.substr(pos)).c_str());
    return pos;
  }

  // number := text, an integer expression after its references are replaced
  // (word 1). Returns the value, or none when the text is empty or not
  // evaluable; `pos` is left at the separator or end mark that follows.
  std::optional<long> spnum(std::size_t &pos, std::size_t end, int level) {
    if (debug_ >= 2) std::printf(" -- spnum");
    Bounded text(kMaxNumberLen);
    pos = spstring(text, pos, end, level, 1);
    const std::string &s = text.str();
    if (std::all_of(s.begin(), s.end(), is_separator)) return std::nullopt;
    int status = Success;
    const long value = longexpr(s.c_str(), &status);
    if (status != Success) return std::nullopt;
    return value;
  }

  // reference := "[" key [ "," blkno [ "," npar { "," ignored } ] ] "]"
  // Writes the value of the reference that starts at `start` into out, or
  // the reference as it stands when the value cannot be obtained.
  void spkey(Bounded &out, std::size_t start, int level, long npar) {
    if (debug_ >= 2) std::printf(" -- spkey (level = %d)\n", level);
    const std::size_t close = match_[start];
    Bounded key(KytMaxKeyLen);
    std::size_t pos = spstring(key, start + 1, close, level, 1);
    long block = blkno_;
    long ipar = npar;
    if (pos < close) {
      ++pos;
      if (const auto b = spnum(pos, close, level)) block = *b;
    }
    if (pos < close) {
      ++pos;
      if (const auto w = spnum(pos, close, level)) ipar = *w;
    }
    // Further parameters are read and ignored.
    while (pos < close) {
      ++pos;
      Bounded ignored(kMaxNumberLen);
      pos = spstring(ignored, pos, close, level, 1);
    }
    const long isblock = std::clamp(block, 0L, static_cast<long>(imax_));
    const long ihblock = std::max(1L, std::min(isblock, static_cast<long>(imax_)));
    if (debug_ >= 2)
      std::printf("    in spkey: key = %s, isblock = %ld, ihblock = %ld, ipar = %ld\n",
                  key.str().c_str(), isblock, ihblock, ipar);

    std::optional<std::string> value;
    if (!special_value(key.str(), isblock, value)) value = header_value(key.str(), ihblock);
    if (value)
      out.append(word_of(*value, ipar));
    else
      out.append(in_.substr(start, close - start + 1));
  }

  // True when key is a special key; value is then its value for block b
  // (none when it cannot be formed).
  bool special_value(const std::string &key, long b, std::optional<std::string> &value) const {
    const ImgBlk &blk = ib_[b];
    auto starts = [&key](const char *name) { return key.rfind(name, 0) == 0; };
    if (starts("FNUM"))
      value = std::to_string(blk.FileNumber);
    else if (starts("LNUM"))
      value = std::to_string(blk.LoopNumber);
    else if (starts("INUM"))
      value = std::to_string(Num_ ? Num_[b] : 1L);
    else if (starts("MNUM"))
      value = std::to_string(blk.Memory.V);
    else if (starts("FNAME"))
      value = std::string(blk.FileName, strnlen(blk.FileName, IO_len));
    else if (starts("FPATH"))
      value = file_part(filename_path, blk);
    else if (starts("FBASE"))
      value = file_part(filename_base, blk);
    else if (starts("FEXT"))
      value = file_part(filename_extension, blk);
    else if (starts("FBODY"))
      value = file_part(filename_body, blk);
    else if (starts("CYCLES"))
      value = std::to_string(pcb_->Cycles);
    else
      return false;
    return true;
  }

  static std::optional<std::string> file_part(char *(*part)(char *, std::size_t, const char *),
                                              const ImgBlk &blk) {
    const std::string name(blk.FileName, strnlen(blk.FileName, IO_len));
    return name_part(part, name.c_str());
  }

  // The value of a header key of the current image of input block b; none
  // when the block has no readable header or the key cannot be read.
  std::optional<std::string> header_value(const std::string &key, long b) const {
    if (b > imax_) {
      if (debug_ >= 2) std::printf("    in spkey: key cannot be read from file (block=%ld)\n", b);
      return std::nullopt;
    }
    const ImgBlk &blk = ib_[b];
    const int stream = blk.Stream;
    const long number = Num_ ? Num_[b] : 1L;
    const int chain = static_cast<int>(blk.Memory.V);
    const bool readable = stream >= 0 && (blk.StreamOpenMode & (IO_DontReadWrite | IO_Dummy)) == 0;
    if (readable) {
      std::array<char, KytMaxLinLen + 1> line{};
      int errval = RoutineSucceeded;
      int status = status_success;
      kyt_read_header_line(stream, number, chain, key.c_str(), line.data(), &errval, &status);
      if (status == status_success) return std::string(line.data());
      SetVeskErrorExternal(errval, kyt_report_data_error);
    }
    if (debug_ >= 2) {
      std::printf("    in spkey: key cannot be read from file (block=%ld)\n", b);
      std::printf("              stream=%d, DataNumber=%ld, DataChain=%d, key=%s\n", stream, number,
                  chain, key.c_str());
    }
    return std::nullopt;
  }

  std::string_view in_;
  CmdBlk *pcb_;
  ImgBlk *ib_;
  long *Num_;
  long blkno_;
  int debug_;
  int imax_;
  std::vector<std::size_t> match_; // position of the "]" closing each "["
};

// The replaced text, at most room characters; the input unchanged without
// command block or image blocks.
std::string replaced(std::size_t room, const char *string, long npar, CmdBlk *pcb, ImgBlk ib[],
                     long Num[], long blkno) {
  const std::string_view in = string ? string : "";
  if (!pcb || !ib || pcb->ImgBlkLen < 1) return std::string(in.substr(0, room));
  const int debug = pcb->TestBit;
  if (debug >= 2) std::printf(" -- replacekey");
  std::string out = Replacer(in, pcb, ib, Num, blkno).run(room, npar);
  if (debug >= 3) std::printf(" -- replacekey: value = %s\n", out.c_str());
  return out;
}

// Copies text (already bounded to buflen-1) into the caller's buffer.
char *deliver(char *buffer, const std::string &text) {
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return buffer;
}

int debug_level(const CmdBlk *pcb) {
  return pcb ? pcb->TestBit : 0;
}

// replacekey into a value routine's own line, guarding the status pointer.
char *replace_into(char *line, const char *string, CmdBlk *pcb, ImgBlk ib[], long Num[], long blkno,
                   int *pstatus) {
  try {
    *pstatus = Success;
    return deliver(line, replaced(IO_len - 1, string, 1, pcb, ib, Num, blkno));
  } catch (...) {
    *pstatus = NotEnoughMemoryAvailable;
    line[0] = '\0';
    return line;
  }
}

// Evaluates the replaced line; an evaluation error leaves the line as the
// error message.
template <class Eval>
auto keyvalue(char *line, const char *string, CmdBlk *pcb, ImgBlk ib[], long Num[], long blkno,
              int *pstatus, Eval eval) -> decltype(eval(line, pstatus)) {
  int local = Success;
  if (!pstatus) pstatus = &local;
  replace_into(line, string, pcb, ib, Num, blkno, pstatus);
  if (*pstatus != Success) return 0;
  const auto value = eval(line, pstatus);
  if (*pstatus != Success) SetVeskErrorMessage(line);
  return value;
}

} // namespace

char *replacekey(char *buffer, std::size_t buflen, const char *string, long npar, CmdBlk *pcb,
                 ImgBlk ib[], long Num[], long blkno, int *pstatus) {
  int local = Success;
  if (!pstatus) pstatus = &local;
  *pstatus = Success;
  if (!buffer || buflen == 0) return nullptr;
  try {
    return deliver(buffer, replaced(buflen - 1, string, npar, pcb, ib, Num, blkno));
  } catch (...) {
    *pstatus = NotEnoughMemoryAvailable;
    buffer[0] = '\0';
    return buffer;
  }
}

double doublekeyvalue(const char *string, CmdBlk *pcb, ImgBlk ib[], long Num[], long blkno,
                      int *pstatus) {
  static char line[IO_len];
  const double value = keyvalue(line, string, pcb, ib, Num, blkno, pstatus, doubleexpr);
  if (debug_level(pcb))
    std::printf("doublekeyvalue: string=%s, line=%s, value=%g\n", string ? string : "", line,
                value);
  return value;
}

float floatkeyvalue(const char *string, CmdBlk *pcb, ImgBlk ib[], long Num[], long blkno,
                    int *pstatus) {
  static char line[IO_len];
  const float value = keyvalue(line, string, pcb, ib, Num, blkno, pstatus, floatexpr);
  if (debug_level(pcb))
    std::printf("floatkeyvalue: string=%s, line=%s, value=%g\n", string ? string : "", line,
                static_cast<double>(value));
  return value;
}

long longkeyvalue(const char *string, CmdBlk *pcb, ImgBlk ib[], long Num[], long blkno,
                  int *pstatus) {
  static char line[IO_len];
  const long value = keyvalue(line, string, pcb, ib, Num, blkno, pstatus, longexpr);
  if (debug_level(pcb))
    std::printf("longkeyvalue: string=%s, line=%s, value=%ld\n", string ? string : "", line, value);
  return value;
}

char *linekeyvalue(char *buffer, std::size_t buflen, const char *string, long npar, CmdBlk *pcb,
                   ImgBlk ib[], long Num[], long blkno, int *pstatus) {
  char *value = replacekey(buffer, buflen, string, npar, pcb, ib, Num, blkno, pstatus);
  if (debug_level(pcb))
    std::printf("linekeyvalue: string=%s, npar=%ld, value=%s\n", string ? string : "", npar,
                value ? value : "");
  return value;
}

int hasreplacekey(const char *string) {
  if (!string) return 0;
  const char *start = std::strchr(string, VESKRPK_START);
  return start && std::strchr(start + 1, VESKRPK_END) ? 1 : 0;
}

const char *replacekey_show() {
  return "    Header keys (case insensitive)\n"
         "     [<key>] or [<key>,<blkno>] or [<key>,<blkno>,<npar>]\n"
         "    Special keys (case sensitive)\n"
         "     Key    Description\n"
         "     FNAME  file name (as given)\n"
         "       <file name> = [FPATH][FBASE][FEXT]\n"
         "     FPATH  file path (filename path, extracted from file name)\n"
         "     FBASE  base name (file name without path, without extension)\n"
         "     FEXT   extension (including separator, extracted from file name)\n"
         "     FNUM   file number, e.g. value of %%%% in name%%%%.kyt\n"
         "     MNUM   memory number (positiv image data, negativ variance data, default 1)\n"
         "     INUM   image number\n"
         "     LNUM   loop number\n"
         "     CYCLES number of cycles before output image is written";
}

const char *replacekey_version() {
  return kVersion;
}
