// Fuzz target for header-key references: the input text (up to its first
// zero byte) is replaced for a command block with an output block and two
// input blocks, one of them reading a small kyt file made once in a private
// folder in memory (/dev/shm, else the temporary folder). Into buffers of
// several sizes, every result is terminated inside its buffer, nothing is
// written past it, and a smaller buffer holds the beginning of the result of
// a larger one; a text without a "[" closed by a later "]" is copied as it
// stands. The value routines must return without a crash.
//
// The first byte is not part of the text: bits 0-1 choose the default block,
// bits 2-3 the default word number, bit 4 image numbers per block, bit 5 the
// variance memory of block 1, bit 6 traces (standard output goes to
// /dev/null during a run).
#include "VeskError.h"
#include "VeskOption.h"
#include "VeskReplacekey.h"
#include "datafile/kytio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr int kBlocks = 3;
constexpr std::size_t kGuard = 32;
constexpr char kGuardByte = static_cast<char>(0xA5);

struct Setup {
  std::unique_ptr<CmdBlk> cb = std::make_unique<CmdBlk>();
  std::unique_ptr<ImgBlk[]> ib = std::make_unique<ImgBlk[]>(kBlocks);
  int stream = -1;
  int null_device = -1;
};

// The small kyt file: image 1 with a few keys and its variance, image 2 with
// one key.
int make_file() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                   ? "/dev/shm"
                                   : std::filesystem::temp_directory_path(ec);
  std::string tmpl = (base / "replacekey_fuzz_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return -1;
  const std::string name = tmpl + "/seq.kyt";
  int err = 0, status = 0;
  int stream = kyt_open_data_file(name.c_str(), "new", &err, &status);
  if (stream < 0) return -1;
  const struct {
    long number;
    int chain;
    const char *key;
    const char *value;
  } keys[] = {
      {1, 1, "ExposureTime", "0.5 s"}, {1, 1, "Title", "a  b c"},
      {1, 1, "Dummy", "-1"},           {1, 1, "run_0001_Title", "2*[FNUM]"},
      {2, 1, "ExposureTime", "2"},     {1, -1, "ExposureTime", "7 v"},
  };
  for (const auto &k : keys)
    kyt_write_header_line(stream, k.number, k.chain, k.key, k.value, &err, &status);
  kyt_close_data_file(stream, &err, &status);
  stream = kyt_open_data_file(name.c_str(), "read", &err, &status);
  // The file stays open for the process; its folder goes at once.
  std::filesystem::remove_all(tmpl, ec);
  return stream;
}

Setup &setup() {
  static Setup s = [] {
    Setup s;
    s.stream = make_file();
    s.null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return s;
  }();
  return s;
}

// Sets the blocks to their state for one run.
void reset_blocks(Setup &s, unsigned control) {
  InitOptions("", "fuzz V1", nullptr, 1, s.cb.get(), s.ib.get(), kBlocks);
  s.cb->Cycles = 3;
  s.cb->TestBit = control & 0x40 ? 3 : 0;
  s.ib[0].FileNumber = 5;
  std::strcpy(s.ib[0].FileName, "out%%%%.kyt");
  s.ib[1].FileNumber = 17;
  s.ib[1].Stream = s.stream;
  s.ib[1].Memory.V = control & 0x20 ? -1 : 1;
  std::strcpy(s.ib[1].FileName, "/data/run_0001.kyt");
  s.ib[2].StreamOpenMode = IO_Dummy;
  s.ib[2].Stream = s.stream;
  std::strcpy(s.ib[2].FileName, "$HOME/x.y/z");
}

// replacekey into a guarded buffer of buflen bytes; the text written.
std::string replace_into(Setup &s, const std::string &text, std::size_t buflen, long npar,
                         long *Num, long blkno) {
  std::vector<char> buf(buflen + kGuard, kGuardByte);
  int status = -99;
  char *out = replacekey(buf.data(), buflen, text.c_str(), npar, s.cb.get(), s.ib.get(), Num, blkno,
                         &status);
  for (std::size_t i = buflen; i < buf.size(); ++i)
    require(buf[i] == kGuardByte);
  if (buflen == 0) {
    require(out == nullptr);
    return {};
  }
  require(out == buf.data());
  require(status == Success);
  const void *end = std::memchr(buf.data(), '\0', buflen);
  require(end != nullptr);
  return std::string(buf.data(),
                     static_cast<std::size_t>(static_cast<const char *>(end) - buf.data()));
}

// Standard output goes to /dev/null while this lives.
class QuietStdout {
public:
  explicit QuietStdout(int null_device) {
    std::fflush(stdout);
    saved_ = null_device >= 0 ? ::dup(STDOUT_FILENO) : -1;
    if (saved_ >= 0) ::dup2(null_device, STDOUT_FILENO);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout &) = delete;
  QuietStdout &operator=(const QuietStdout &) = delete;

private:
  int saved_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  Setup &s = setup();
  const unsigned control = data[0];
  const char *chars = reinterpret_cast<const char *>(data + 1);
  const std::string text(chars, strnlen(chars, size - 1));
  reset_blocks(s, control);
  const QuietStdout quiet(s.cb->TestBit ? s.null_device : -1);

  const long blkno = static_cast<long>(control & 3) - 1;
  const long npar = static_cast<long>((control >> 2) & 3) - 1;
  long Num[kBlocks] = {1, 2, 1};
  long *pNum = control & 0x10 ? Num : nullptr;

  const std::string full = replace_into(s, text, text.size() * 4 + 4096, npar, pNum, blkno);
  if (!hasreplacekey(text.c_str())) require(full == text);
  for (std::size_t buflen : {0UL, 1UL, 2UL, 3UL, 7UL, 64UL, 1024UL}) {
    const std::string part = replace_into(s, text, buflen, npar, pNum, blkno);
    require(part.size() + 1 <= buflen || buflen == 0);
    require(full.compare(0, part.size(), part) == 0);
    require(buflen == 0 || part.size() == std::min(full.size(), buflen - 1));
  }

  int status = Success;
  doublekeyvalue(text.c_str(), s.cb.get(), s.ib.get(), pNum, blkno, &status);
  longkeyvalue(text.c_str(), s.cb.get(), s.ib.get(), pNum, blkno, &status);
  floatkeyvalue(text.c_str(), s.cb.get(), s.ib.get(), pNum, blkno, &status);
  VeskError_init();
  return 0;
}
