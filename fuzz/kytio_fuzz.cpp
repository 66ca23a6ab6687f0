// Fuzz target for kyt files: the start check, the key reader (all keys and
// format keys only), value decoding and the end-marker search on arbitrary
// bytes in memory; then the whole file opened for reading with the data of
// the located blocks read as floats, their headers copied into a header list
// and their history read, and the header dump; then one key of one located
// data block changed in the file opened in mode "old". A header rewritten in
// place leaves every other byte of the file as it was (the general header may
// get its block count corrected) and keeps the other keys of the block and
// its data; a change refused, or a header that no longer fits, leaves the
// whole file as it was.
//
// The first byte is not part of the file: bits 0-1 choose the block boundary
// of the search, bits 2-3 the change of the key, bit 4 whether the data is
// read before the change, bits 5-7 the block and the key.
//
// The file lives in a private folder in memory (/dev/shm, else the temporary
// folder), and the library's messages are dropped during a run, as it reports
// every unreadable header.
#include "kytio_format.h"
#include "kytio_model.h"
#include "kytio_open.h"
#include "text/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// The private folder in memory that holds the file of the runs; it goes at
// exit and before a broken promise aborts.
std::string work_folder;
std::string work_name;

// The library reports every unreadable header; a run keeps those reports to
// itself, while crash and sanitizer reports reach standard error.
void drop_message(DiagSeverity, const char *, void *) {}

void remove_work_folder() {
  if (work_folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(work_folder, ec);
  work_folder.clear();
  work_name.clear();
}

// Names the broken promise on standard error and aborts.
[[noreturn]] void fail(const char *promise) {
  remove_work_folder();
  std::fprintf(stderr, "kytio fuzz target: not true: %s\n", promise);
  std::abort();
}

void require(bool condition, const char *promise) {
  if (!condition) fail(promise);
}

// ---- the work file -----------------------------------------------------------

// The name of the file of the runs; the folder is made on first use.
const char *work_file() {
  if (work_name.empty()) {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK | X_OK) != 0) {
      std::error_code ec;
      base = std::filesystem::temp_directory_path(ec).string();
      if (ec) base = "/tmp";
    }
    std::string folder = base + "/kytio_fuzz.XXXXXX";
    if (!::mkdtemp(folder.data())) fail("a work folder can be made");
    work_folder = folder;
    work_name = folder + "/data.kyt";
    std::atexit(remove_work_folder);
  }
  return work_name.c_str();
}

// Replaces the file's bytes.
void write_file(const char *name, const std::uint8_t *data, std::size_t size) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0, "the work file can be written");
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    require(n > 0, "the work file can be written");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// The file's bytes.
std::vector<std::uint8_t> read_file(const char *name) {
  std::vector<std::uint8_t> bytes;
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "the work file can be read");
  std::uint8_t chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    require(n > 0, "the work file can be read");
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);
  return bytes;
}

// ---- the passes ----------------------------------------------------------------

// The header reader and the end-marker search on the bytes as a stream.
// Returns whether the bytes start as a kyt file (else they are BSL input).
bool parse_bytes(const std::uint8_t *data, std::size_t size, unsigned long boundary) {
  static std::uint8_t nothing;
  static char stream_buffer[BUFSIZ];
  // A stream opened for reading never writes into the bytes.
  std::FILE *f = ::fmemopen(size ? const_cast<std::uint8_t *>(data) : &nothing, size, "rb");
  require(f != nullptr && std::setvbuf(f, stream_buffer, _IOFBF, sizeof stream_buffer) == 0,
          "the bytes open as a stream");
  bool kyt = false;
  for (bool format_only : {false, true}) {
    const long end = find_header_end(f, 0, boundary);
    require(end == -1 || (end >= 2 && static_cast<std::size_t>(end) <= size),
            "a header end lies in the bytes");
    std::rewind(f);
    const int start = check_start(f);
    kyt = start >= 0;
    if (start == 1) {
      DBlock block;
      if (get_symbol_list(f, block, format_only, end)) {
        // Up to the end marker, when there is one, else in the bytes.
        const std::size_t limit = end >= 0 ? static_cast<std::size_t>(end) : size;
        for (const SElement &s : block.Symbols) {
          require(s.Key.size() <= static_cast<std::size_t>(KytMaxKeyLen), "a key fits its limit");
          require(s.Value.size() <= static_cast<std::size_t>(KytMaxValLen),
                  "a value fits its limit");
          require(s.KeyPos >= 0 && static_cast<std::size_t>(s.ValPos) <= limit,
                  "a key and its value lie in their header");
        }
        for (SElement &s : block.Symbols)
          search_string(block, s.Key.c_str());
      }
    }
  }
  std::fclose(f);
  return kyt;
}

// A data block located in the file, with its array as floats when it could
// be read.
struct Located {
  long number = 0;
  int chain = 0;
  bool read = false;
  std::vector<std::uint8_t> floats;
};

// The array of a block as floats; false when it cannot be read.
bool read_floats(int stream, long number, int chain, std::vector<std::uint8_t> &floats) {
  int err = 0, status = 0;
  long *dim = nullptr;
  std::size_t bytes = 0;
  void *array = nullptr;
  kyt_read_data(stream, number, chain, &dim, &bytes, &array, MFloat, &err, &status);
  if (status != status_success) return false;
  require(array || bytes == 0, "a read array is delivered");
  const auto *first = static_cast<const std::uint8_t *>(array);
  floats.assign(first, first + (array ? bytes : 0));
  return true;
}

// The block of a stream addressed by number and chain, as the library finds it.
DBlock *block_of(int stream, long number, int chain) {
  DFile &file = file_table()[stream];
  const std::string chainkey = chain_key(file, chain);
  DChain *c = chainkey.empty() ? nullptr : search_data_chain(file, chainkey.c_str());
  return c ? search_data_block(*c, std::to_string(number).c_str()) : nullptr;
}

// Blocks of a chain visited at its start and at its end: the blocks between
// are alike (the frames of a BSL memory, up to thousands) and cost only time.
constexpr std::size_t kBlocksAtEachEnd = 8;

// The file opened for reading: the data, header and history of the blocks at
// both ends of every chain, and the header dump when that was every block.
// Returns the data blocks visited.
std::vector<Located> read_whole_file(const char *name) {
  std::vector<Located> located;
  bool skipped = false;
  int err = 0, status = 0;
  const int stream = kyt_open_data_file(name, "read", &err, &status);
  require((stream >= 0) == (status == status_success), "an open stream means success");
  if (stream < 0) return located;
  // Chain numbers with their count first; without numbers for every chain,
  // the image, error and general chains.
  std::vector<long> chains{3, 1, -1, 0};
  if (const long *numbers = kyt_chain_numbers(stream, &err, &status))
    chains.assign(numbers, numbers + numbers[0] + 1);
  for (std::size_t c = 1; c < chains.size(); ++c) {
    const int chain = static_cast<int>(chains[c]);
    const long *numbers = kyt_block_numbers(stream, chain, &err, &status);
    if (!numbers) continue;
    const std::vector<long> copy(numbers, numbers + numbers[0] + 1);
    for (std::size_t i = 1; i < copy.size(); ++i) {
      if (i > kBlocksAtEachEnd && i + kBlocksAtEachEnd < copy.size()) {
        skipped = true;
        continue;
      }
      Located block;
      block.number = copy[i];
      block.chain = chain;
      block.read = read_floats(stream, block.number, chain, block.floats);
      // The whole header into a list, and its history. A number need not
      // address a block: the key "1 x" counts as 1 but is no block 1.
      kyt_new_header("fuzz");
      const int exists = kyt_test_header(stream, block.number, chain, &err, &status);
      require(kyt_read_header(stream, block.number, chain, "fuzz", &err, &status) == exists,
              "a header list is read exactly from a block that exists");
      kyt_history_new("fuzz");
      kyt_read_header_history(stream, block.number, chain, "fuzz", &err, &status);
      if (exists && chain != 0) located.push_back(std::move(block));
    }
  }
  static std::FILE *const sink = std::fopen("/dev/null", "w");
  if (!skipped) kyt_dump(sink, stream, 10001, nullptr, nullptr, nullptr);
  kyt_close_data_file(stream, &err, &status);
  require(status == status_success, "a stream opened for reading closes");
  kyt_free_all();
  return located;
}

// A key's base (up to a continuation mark) in capitals, without white space.
std::string plain_key(const std::string &key) {
  std::string plain;
  for (char c : key) {
    if (c == '~') break;
    if (std::isgraph(static_cast<unsigned char>(c)))
      plain.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return plain;
}

// Whether changing the key may change how the block is found or its array
// read: format keys, the array description and the version-1 identification.
bool shapes_block(const std::string &plain) {
  static const char *const shaping[] = {
      "DATATYPE", "BYTEORDER",   "COMPRESSION", "DATAVALUEOFFSET", "DATARASTERCONFIGURATION",
      "IMAGE",    "IMAGE.ERROR", "HEADERID"};
  if (plain.rfind("KYT_", 0) == 0 || plain.rfind("DIM_", 0) == 0) return true;
  for (const char *s : shaping)
    if (plain == s) return true;
  return false;
}

// Whether the header writer sets the key itself: "Size", "HeaderID" and the
// key that names the block in version-1 files (its chain key without ".Psd").
bool set_by_writer(const std::string &plain, const std::string &chainkey) {
  const std::string chain = plain_key(chainkey);
  const std::size_t psd = chain.size() >= 4 ? chain.size() - 4 : 0;
  return plain == "SIZE" || plain == "HEADERID" || plain == chain ||
         (chain.compare(psd, std::string::npos, ".PSD") == 0 && plain == chain.substr(0, psd));
}

// The keys of the block other than format keys with their decoded values,
// by sort key.
std::map<std::string, std::pair<std::string, std::string>> keys_of(DBlock &block) {
  std::map<std::string, std::pair<std::string, std::string>> keys;
  for (const SElement &s : block.Symbols) {
    if (plain_key(s.Key).rfind("KYT_", 0) == 0) continue;
    const SElement *decoded = search_string(block, s.Key.c_str());
    require(decoded != nullptr, "a key of a block is found by its name");
    keys[s.SortKey] = {s.Key, decoded->String};
  }
  return keys;
}

enum class Change { NewKey, Empty, Replace, Delete };
constexpr const char *kNewKey = "FuzzNote";
constexpr const char *kNewValue = "changed in place";

// Changes one key of a located block in a file opened in mode "old" and
// checks the file, the header and the data afterwards.
void change_key(const char *name, const std::uint8_t *data, std::size_t size, const Located &target,
                unsigned control) {
  int err = 0, status = 0;
  int stream = kyt_open_data_file(name, "old", &err, &status);
  require(stream >= 0, "a file read with data blocks opens in mode old");
  require(kyt_test_header(stream, target.number, target.chain, &err, &status) == 1,
          "mode old locates the blocks of mode read");
  DFile &file = file_table()[stream];
  DBlock *block = block_of(stream, target.number, target.chain);
  require(block != nullptr, "a block that exists is found by its number");
  if (control & 0x10) {
    std::vector<std::uint8_t> floats;
    const bool read = read_floats(stream, target.number, target.chain, floats);
    require(read == target.read && floats == target.floats, "mode old reads the data of mode read");
  }
  if (!activate_for_reading(file, *block, &err)) {
    kyt_close_data_file(stream, &err, &status);
    kyt_free_all();
    return;
  }
  const auto before = keys_of(*block);
  const std::string chainkey = block->Chain ? block->Chain->ChainKey : std::string();
  // Where the header text may change: the block's own, and the general
  // header that counts the blocks.
  const unsigned long text_pos = static_cast<unsigned long>(block->TextPos);
  const unsigned long text_end = text_pos + block->TextLen;
  const unsigned long general_end =
      file.Flags.NoGeneralHeader || !file.GeneralBlock ? 0 : file.GeneralBlock->TextLen;

  // The key and its change.
  std::vector<std::string> keys;
  for (const SElement &s : block->Symbols) {
    const std::string plain = plain_key(s.Key);
    if (!shapes_block(plain) && !set_by_writer(plain, chainkey)) keys.push_back(s.Key);
  }
  auto change = static_cast<Change>((control >> 2) & 3);
  if (keys.empty()) change = Change::NewKey;
  const std::string key = change == Change::NewKey ? kNewKey : keys[(control >> 5) % keys.size()];
  const std::string value = change == Change::Empty ? "" : kNewValue;
  if (change == Change::Delete)
    kyt_delete_key(stream, target.number, target.chain, key.c_str(), &err, &status);
  else
    kyt_write_header_string(stream, target.number, target.chain, key.c_str(), value.c_str(), &err,
                            &status);
  const bool changed = status == status_success;

  kyt_close_data_file(stream, &err, &status);
  const std::vector<std::uint8_t> after = read_file(name);
  const bool unchanged = after.size() == size && std::equal(after.begin(), after.end(), data);
  if (status != status_success) {
    require(err == WriteDataError, "a close fails only for a header that cannot be written");
    require(unchanged, "a header that cannot be written leaves the file as it was");
    kyt_close_data_file(stream, &err, &status);
    require(status == status_success, "a failed close can be repeated");
    require(read_file(name) == after, "a repeated close leaves the file as it was");
    kyt_free_all();
    return;
  }
  kyt_free_all();
  if (!changed) {
    require(unchanged, "a refused change leaves the file as it was");
    return;
  }
  // Outside the header texts the file is as it was.
  require(after.size() == size, "a header rewrite keeps the size of the file");
  std::vector<std::uint8_t> expected(data, data + size);
  for (auto [from, to] : {std::pair{text_pos, text_end}, std::pair{0UL, general_end}})
    for (unsigned long i = from; i < to && i < size; ++i)
      expected[i] = after[i];
  require(after == expected, "a header rewrite changes nothing outside the header texts");

  // The rewritten file reads back with the change and the same data.
  stream = kyt_open_data_file(name, "read", &err, &status);
  require(stream >= 0, "a file with a rewritten header opens");
  block = block_of(stream, target.number, target.chain);
  require(block != nullptr, "a block keeps its place after its header is rewritten");
  require(activate_for_reading(file_table()[stream], *block, &err),
          "a rewritten header can be read");
  const auto keys_after = keys_of(*block);
  const std::string sortkey = sort_key(key.c_str(), 1);
  if (change == Change::Delete) {
    require(!keys_after.count(sortkey), "a deleted key is gone");
  } else {
    SElement *s = search_string(*block, key.c_str());
    require(s && s->String == value, "a changed key reads back");
  }
  // Every other key keeps its value, except those the writer sets itself;
  // continuation keys go with the key changed.
  for (const auto &[sort, old] : before) {
    const std::string plain = plain_key(old.first);
    if (plain == plain_key(key)) continue;
    const auto now = keys_after.find(sort);
    require(now != keys_after.end(), "a rewritten header keeps every key");
    require(set_by_writer(plain, chainkey) || now->second.second == old.second,
            "a rewritten header keeps every value");
  }
  if (target.read) {
    std::vector<std::uint8_t> floats;
    require(read_floats(stream, target.number, target.chain, floats) && floats == target.floats,
            "a header rewrite keeps the data of the block");
  }
  kyt_close_data_file(stream, &err, &status);
  kyt_free_all();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const DiagSinkGuard quiet_run(drop_message, nullptr);
  const unsigned control = data[0];
  const unsigned long boundaries[] = {512, 1, 4, 16};
  ++data;
  --size;
  const bool kyt = parse_bytes(data, size, boundaries[control % 4]);

  kyt_set_minimumheadersize(0);
  write_file(work_file(), data, size);
  const std::vector<Located> located = read_whole_file(work_file());
  // BSL input is read only.
  if (kyt && !located.empty())
    change_key(work_file(), data, size, located[(control >> 5) % located.size()], control);
  kyt_free_all();
  return 0;
}
