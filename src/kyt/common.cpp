// Shared pieces of the kyt commands.
#include "common.h"

#include "datafile/kytio.h"
#include "geometry/ipol.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kyt {

namespace fs = std::filesystem;

// Runs one subcommand's body and turns what it throws into an exit status with a message prefixed
// by the command's name. A UsageError gives 2; any other failure gives 1. std::bad_alloc is caught
// before std::exception, which it derives from, so that a lack of memory gets its own short
// message and not the library's what() text.
int run_command(const char *name, const std::function<int()> &body) {
  try {
    return body();
  } catch (const UsageError &e) {
    std::fprintf(stderr, "kyt %s: %s\n", name, e.what());
    return 2;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "kyt %s: not enough memory\n", name);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kyt %s: %s\n", name, e.what());
  } catch (...) {
    std::fprintf(stderr, "kyt %s: unexpected failure\n", name);
  }
  return 1;
}

// The library's text for an error code. Its line breaks are removed so that the message stays on
// the single line that each "kyt <command>: ..." report takes.
std::string library_error(int errval) {
  std::string text = kyt_report_data_error(errval);
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

// Turns a failed library call into an Error reading "what: library text", with the system's reason
// in parentheses when one is recorded. For example, a failed close on a full disk reads as
// "closing out.kyt: <library text> (<reason>)". A successful status returns at once, whatever
// errval holds.
void check(int status, int errval, const std::string &what) {
  if (status == status_success) return;
  std::string text = what + ": " + library_error(errval);
  // A failure of the system behind it (a full disk): what, where and why.
  const std::string reason = kyt_system_error();
  // The recorded reason is cleared after it is read, so that a later, unrelated failure does not
  // report it again.
  kyt_clear_system_error();
  if (!reason.empty()) text += " (" + reason + ")";
  throw Error(text);
}

// std::to_chars without a format writes the shortest text that reads back to the same double, so
// 0.1 gives "0.1", not "0.10000000000000001". 64 chars hold any double written this way.
std::string number_text(double v) {
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), res.ptr);
}

// ---- output files ---------------------------------------------------------------

OutputFile::OutputFile(const fs::path &target) : file_(target.string()) {
  // EWOULDBLOCK is reported as the target being in use. Any other nonzero error means the file
  // that was to be created beside the target could not be made.
  if (file_.error() == EWOULDBLOCK) throw Error(target.string() + KytInUseText);
  if (file_.error())
    throw Error("cannot create a file beside " + target.string() + ": " +
                std::strerror(file_.error()));
}

// Puts the written file in place of the target. EEXIST turns into the hint to use --force.
// EWOULDBLOCK is reported as the target being in use, as in the constructor.
void OutputFile::commit(bool replace) {
  const int e = file_.commit(replace);
  if (e == EEXIST) throw exists_error(file_.target());
  if (e == EWOULDBLOCK) throw Error(file_.target() + KytInUseText);
  if (e) throw Error("cannot write " + file_.target() + ": " + std::strerror(e));
}

Error OutputFile::exists_error(const fs::path &target) {
  return Error(target.string() + " exists (use --force to replace it)");
}

// Checks the output name before any work is done. A name ending in a separator such as "out/" has
// an empty filename and is refused. Without force, any existing entry is refused, and
// symlink_status does not follow links, so even a dangling link counts as existing.
void check_target(const std::string &out, bool force) {
  const fs::path target(out);
  if (target.filename().empty()) throw Error(out + " is not a file name");
  std::error_code ec;
  if (fs::is_directory(target, ec)) throw Error(out + " is a folder");
  if (!force && fs::symlink_status(target, ec).type() != fs::file_type::not_found)
    throw OutputFile::exists_error(target);
}

// Opens name for writing in the library's "new" mode. A negative handle or a failed status throws
// with the library's text.
OpenStream::OpenStream(const std::string &name) {
  int err = 0, status = 0;
  stream_ = kyt_open_data_file(name.c_str(), "new", &err, &status);
  if (stream_ < 0 || status != status_success)
    throw Error("cannot open " + name + ": " + library_error(err));
}

// Reached with a live handle only when close() was not called or did not succeed; the stream is
// then released, not closed. Errors here are ignored, since a destructor must not throw.
OpenStream::~OpenStream() {
  int err = 0, status = 0;
  if (stream_ >= 0) kyt_release_data_file(stream_, &err, &status);
}

// The only way to finish a written file with errors reported. stream_ is set to -1 only after
// check passes, so after a failed close the destructor still releases the handle.
void OpenStream::close(const std::string &what) {
  int err = 0, status = 0;
  kyt_close_data_file(stream_, &err, &status);
  check(status, err, "closing " + what);
  stream_ = -1;
}

// ---- input files ----------------------------------------------------------------

ReadFile::ReadFile(const std::string &name) : name_(name) {
  // stat and access come before the library's open, so that a missing, unreadable or folder path
  // is reported with the system's reason and not a library code.
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0)
    throw Error("cannot open " + name + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw Error("cannot open " + name + ": it is a folder");
  if (::access(name.c_str(), R_OK) != 0)
    throw Error("cannot open " + name + ": " + std::strerror(errno));
  int err = 0, status = 0;
  stream_ = kyt_open_data_file(name.c_str(), "read", &err, &status);
  if (stream_ < 0 || status != status_success) {
    // Reset so that the destructor does not close a handle that never opened.
    stream_ = -1;
    // Both library codes mean that the file is not in a form the library reads, and they get the
    // same plain message.
    if (err == NotKytDataFile || err == CannotOpenAsBslFile)
      throw Error(name + " is not a kyt data file");
    throw Error("cannot open " + name + ": " + library_error(err));
  }
}

ReadFile::~ReadFile() {
  if (stream_ >= 0) {
    int err = 0, status = 0;
    kyt_close_data_file(stream_, &err, &status);
  }
}

// ---- blocks -----------------------------------------------------------------------

int parse_chain(const std::string &text) {
  // Names are matched regardless of case ("Image", "VARIANCE"). Anything else must be a whole int,
  // with an optional leading '+' that from_chars itself would refuse. "7" and "+7" give 7. "7x"
  // fails because res.ptr stops before end, "" fails on the empty test, and values beyond int fail
  // with result_out_of_range.
  if (strcasecmp(text.c_str(), "image") == 0) return kImageChain;
  if (strcasecmp(text.c_str(), "variance") == 0) return kVarianceChain;
  if (strcasecmp(text.c_str(), "general") == 0) return kGeneralChain;
  int v = 0;
  const char *end = text.data() + text.size();
  const char *begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  const auto res = std::from_chars(begin, end, v);
  if (text.empty() || res.ec != std::errc() || res.ptr != end)
    throw UsageError("unknown chain " + text + " (image, variance, general or a number)");
  return v;
}

// The inverse of parse_chain for the three named chains. Any other chain is printed as its number.
std::string chain_name(int chain) {
  switch (chain) {
  case kImageChain:
    return "image";
  case kVarianceChain:
    return "variance";
  case kGeneralChain:
    return "general";
  default:
    return std::to_string(chain);
  }
}

// Lets CLI11 refuse a bad chain while parsing. An empty returned string means valid, and any other
// string is the error shown. "CHAIN" is the description CLI11 shows for it.
CLI::Validator chain_check() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        try {
          parse_chain(text);
        } catch (const UsageError &e) {
          return e.what();
        }
        return {};
      },
      "CHAIN");
}

// The library's lists hold their count in element 0 and the items after it. Chains that do not fit
// in an int are skipped. The general chain is left out unless general is set.
std::vector<BlockId> list_blocks(const ReadFile &file, bool general) {
  int err = 0, status = 0;
  std::vector<long> chains;
  const long *cn = kyt_chain_numbers(file.stream(), &err, &status);
  check(status, err, "listing the chains of " + file.name());
  // A null list means no chains, and the result is then empty.
  if (cn) chains.assign(cn + 1, cn + 1 + cn[0]);
  std::vector<BlockId> blocks;
  for (long c : chains) {
    if (c < std::numeric_limits<int>::min() || c > std::numeric_limits<int>::max()) continue;
    const int chain = static_cast<int>(c);
    if (chain == kGeneralChain && !general) continue;
    const long *bn = kyt_block_numbers(file.stream(), chain, &err, &status);
    check(status, err, "listing the blocks of " + file.name());
    if (!bn) continue;
    for (long k = 1; k <= bn[0]; ++k)
      blocks.push_back({bn[k], chain});
  }
  // The general block comes first, then blocks ordered by number, and within one number by the
  // library's chain order. For example, image 2, variance 1 and image 1 give image 1 and variance
  // 1 (in chain order) first, then image 2.
  std::stable_sort(blocks.begin(), blocks.end(), [](const BlockId &a, const BlockId &b) {
    if ((a.chain == kGeneralChain) != (b.chain == kGeneralChain)) return a.chain == kGeneralChain;
    if (a.number != b.number) return a.number < b.number;
    return kyt_compare_chains(a.chain, b.chain) < 0;
  });
  return blocks;
}

std::string block_name(const BlockId &id) {
  const std::string n = std::to_string(id.number);
  switch (id.chain) {
  case kImageChain:
    return "image " + n;
  case kVarianceChain:
    return "variance of image " + n;
  case kGeneralChain:
    return "general block";
  default:
    return "block " + n + " of chain " + std::to_string(id.chain);
  }
}

namespace {

// A dummy by the header's rule; NaN and infinite values count as dummies.
bool invalid_value(double v, float dummy, float ddummy) {
  // NaN and infinities are tested first because they would not match a finite dummy rule. Finite
  // values are narrowed to float, the precision of Dummy and DDummy, before DUMMY compares them.
  if (!std::isfinite(v)) return true;
  return DUMMY(static_cast<float>(v), dummy, ddummy);
}

} // namespace

// i must be below values.size(); it is not checked.
bool Array::invalid(std::size_t i) const {
  return invalid_value(values[i], dummy, ddummy);
}

// Multiplies with an overflow check and also refuses results above PTRDIFF_MAX, the largest size
// an array or a pointer difference can reach. On 64-bit, 2^32 * 2^32 overflows and throws "<what>
// is too large".
std::size_t checked_product(std::size_t a, std::size_t b, const std::string &what) {
  std::size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r) ||
      r > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw Error(what + " is too large");
  return r;
}

// The same check, applied to a byte count: item count times item size.
std::size_t checked_bytes(std::size_t count, std::size_t item, const std::string &what) {
  return checked_product(count, item, what);
}

// The buffer has room for the longest header line plus a terminator and starts zeroed. A missing
// or unreadable key gives an empty string, and found, when given, tells the two apart from an
// empty value.
std::string read_key(const ReadFile &file, const BlockId &id, const char *key, bool *found) {
  int err = 0, status = 0;
  std::vector<char> buf(static_cast<std::size_t>(KytMaxLinLen) + 1, '\0');
  const int r =
      kyt_read_header_line(file.stream(), id.number, id.chain, key, buf.data(), &err, &status);
  const bool ok = r == 1 && status == status_success;
  if (found) *found = ok;
  return ok ? std::string(buf.data()) : std::string();
}

namespace {

// An absent key sets found to false and gives 0. A key that is present but unreadable (r == 1 with
// a failed status) throws instead.
float read_float_key(const ReadFile &file, const BlockId &id, const char *key, bool *found) {
  int err = 0, status = 0;
  float v = 0;
  const int r = kyt_read_header_float(file.stream(), id.number, id.chain, key, &v, &err, &status);
  *found = r == 1 && status == status_success;
  if (r == 1 && status != status_success)
    throw Error("reading " + std::string(key) + " of " + block_name(id) + " in " + file.name() +
                ": " + library_error(err));
  return *found ? v : 0.0f;
}

// 64-bit integers have no machine type in the library: they are read as
// stored and converted here.
void read_wide_integers(const ReadFile &file, const BlockId &id, Array &a) {
  // Called only after block_dims has validated a.dim, so n cannot overflow here.
  int err = 0, status = 0, type = 0, order = 0, raster = 1;
  long *dim = nullptr, offset = 0;
  std::size_t size = 0;
  void *data = nullptr;
  kyt_read_data_raw(file.stream(), id.number, id.chain, &dim, &size, &data, &type, &offset, &order,
                    &raster, &err, &status);
  check(status, err, "reading " + block_name(id) + " of " + file.name());
  std::size_t n = 1;
  for (long d : a.dim)
    n *= static_cast<std::size_t>(d); // checked by the caller
  // The stored bytes must hold all n 8-byte values. Otherwise the block is reported as truncated.
  if (!data || size / 8 < n) throw Error(block_name(id) + " of " + file.name() + " is truncated");
  a.values.resize(n);
  std::vector<unsigned char> bytes(n * 8);
  std::memcpy(bytes.data(), data, n * 8);
  // Swapped to this machine's byte order in 8-byte items before any value is taken.
  if (order != kyt_byteorder()) kyt_bswap(bytes.data(), bytes.data(), 8, n);
  // A raster other than 1 stores the axes in another arrangement. kyt_raster_normalization wants
  // the dimensions with their count in element 0, as the library's own lists hold them.
  if (raster != 1) {
    std::vector<unsigned char> normal(bytes.size());
    std::vector<long> d(a.dim.size() + 1);
    d[0] = static_cast<long>(a.dim.size());
    std::copy(a.dim.begin(), a.dim.end(), d.begin() + 1);
    if (kyt_raster_normalization(normal.data(), bytes.data(), d.data(), raster, 8) != 0)
      throw Error("cannot rearrange " + block_name(id) + " of " + file.name());
    bytes.swap(normal);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (type == Signed64) {
      std::int64_t v;
      std::memcpy(&v, bytes.data() + 8 * i, 8);
      // The offset is added in double, so values beyond 2^53 lose their lowest bits.
      a.values[i] = static_cast<double>(v) + static_cast<double>(offset);
    } else {
      std::uint64_t v;
      std::memcpy(&v, bytes.data() + 8 * i, 8);
      a.values[i] = static_cast<double>(v) + static_cast<double>(offset);
    }
  }
}

// The sizes of a block's axes and its number of values (`stored`: its size
// in bytes as stored); Error when it has none or too many to address.
std::vector<long> block_dims(const ReadFile &file, const BlockId &id, const std::string &what,
                             std::size_t &n, std::size_t *stored = nullptr) {
  // A return of 0 means the block is absent. It is tested before check so that the message names
  // the block.
  int err = 0, status = 0;
  long *dim = nullptr;
  std::size_t size = 0;
  const int there =
      kyt_read_data_dimension(file.stream(), id.number, id.chain, &dim, &size, &err, &status);
  if (there == 0) throw Error(file.name() + " has no " + block_name(id));
  check(status, err, "reading " + what);
  std::vector<long> dims;
  n = 1;
  // Every axis must have at least one element. The product of the axes, and that product times 8
  // bytes, must pass the size checks. For example, 1000 x 1000 gives n = 1000000 and 8000000
  // bytes.
  if (!dim || dim[0] < 1) throw Error(what + " has no data");
  for (long k = 1; k <= dim[0]; ++k) {
    if (dim[k] < 1) throw Error(what + " has no data");
    dims.push_back(dim[k]);
    n = checked_product(n, static_cast<std::size_t>(dim[k]), "the array of " + what);
  }
  checked_bytes(n, sizeof(double), "the array of " + what);
  if (stored) *stored = size;
  return dims;
}

} // namespace

// A missing Dummy gives 0. A missing DDummy is derived from Dummy by DDSET.
void read_dummy_rule(const ReadFile &file, const BlockId &id, float &dummy, float &ddummy) {
  bool has_dummy = false, has_ddummy = false;
  dummy = read_float_key(file, id, "Dummy", &has_dummy);
  ddummy = read_float_key(file, id, "DDummy", &has_ddummy);
  if (!has_ddummy) ddummy = DDSET(dummy);
}

Array read_array(const ReadFile &file, const BlockId &id) {
  const std::string what = block_name(id) + " of " + file.name();
  int err = 0, status = 0;
  Array a;
  std::size_t n = 1;
  a.dim = block_dims(file, id, what, n);
  // The values are allocated only once the library has read the data, so
  // that dimensions a damaged header claims cost no memory.

  bool found = false;
  const std::string type_text = read_key(file, id, "DataType", &found);
  // A missing or unknown DataType gives type 0 and takes the general path below.
  const int type = found ? kyt_string2datatype(type_text.c_str()) : 0;
  if (type == Signed64 || type == Unsigned64) {
    read_wide_integers(file, id, a);
  } else {
    long *rdim = nullptr;
    std::size_t rsize = 0;
    void *data = nullptr;
    // The library converts the values to double (MDouble). At least n doubles must come back, or
    // the block is truncated.
    const int r = kyt_read_data(file.stream(), id.number, id.chain, &rdim, &rsize, &data, MDouble,
                                &err, &status);
    if (r == 0) throw Error(file.name() + " has no " + block_name(id));
    check(status, err, "reading " + what);
    if (!data || rsize / sizeof(double) < n) throw Error(what + " is truncated");
    a.values.resize(n);
    std::memcpy(a.values.data(), data, n * sizeof(double));
  }
  read_dummy_rule(file, id, a.dummy, a.ddummy);
  return a;
}

// Axes after the second must all be 1 and are dropped, and a single axis gets a second axis of 1.
// For example, {640,480,1} becomes {640,480}, {640} becomes {640,1}, and {640,480,3} throws.
void image_dims(std::vector<long> &dim, const ReadFile &file, const BlockId &id) {
  for (std::size_t k = 2; k < dim.size(); ++k)
    if (dim[k] != 1)
      throw Error(block_name(id) + " of " + file.name() + " has " + std::to_string(dim.size()) +
                  " dimensions, not 2");
  if (dim.size() > 2) dim.resize(2);
  if (dim.size() == 1) dim.push_back(1);
}

Array read_image(const ReadFile &file, const BlockId &id) {
  Array a = read_array(file, id);
  image_dims(a.dim, file, id);
  return a;
}

// The same dummy rule as Array::invalid, for a value taken from a piece.
bool ArrayShape::invalid(double v) const {
  return invalid_value(v, dummy, ddummy);
}

namespace {

// Values converted to doubles at once by scan_array.
constexpr std::size_t kScanPiece = std::size_t{1} << 16;

} // namespace

// Hands the block's values to visit in pieces of at most kScanPiece doubles, each call with the
// same shape. When the stored layout is not one this path handles, or a buffer cannot be had, it
// reads the whole array with read_array and calls visit once with all of it.
ArrayShape
scan_array(const ReadFile &file, const BlockId &id,
           const std::function<void(const ArrayShape &, std::span<const double>)> &visit) {
  const auto whole = [&] {
    const Array a = read_array(file, id);
    const ArrayShape shape{a.dim, a.dummy, a.ddummy};
    visit(shape, a.values);
    return shape;
  };
  // The checks of read_array, so that a block fails with the same message
  // either way.
  const std::string what = block_name(id) + " of " + file.name();
  int err = 0, status = 0;
  ArrayShape shape;
  std::size_t n = 1, stored = 0;
  shape.dim = block_dims(file, id, what, n, &stored);

  bool found = false;
  const std::string type_text = read_key(file, id, "DataType", &found);
  const int type = found ? kyt_string2datatype(type_text.c_str()) : 0;
  const bool wide = type == Signed64 || type == Unsigned64;
  const int mtype = wide ? InvalidMType : kyt_datatype2machinetype(type);
  const std::size_t item = kyt_data_sizeof(type);
  // Falls back when the type has no machine type, has no item size, or the stored bytes are not
  // exactly n items.
  if ((!wide && mtype == InvalidMType) || item == 0 || stored % item != 0 || stored / item != n)
    return whole();
  // The stored array goes straight from the file into this buffer. Pages
  // are taken only as the library fills them, so dimensions that a damaged
  // header claims cost no memory before the library refuses them.
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[stored]);
  if (!bytes) return whole();
  long offset = 0;
  int rtype = 0, order = 0, raster = 1;
  std::size_t size = stored;
  // data points at our own buffer for the library to fill. If the library hands back another
  // buffer or another type, the read is done again the general way.
  void *data = bytes.get();
  const int r = kyt_read_data_raw(file.stream(), id.number, id.chain, nullptr, &size, &data, &rtype,
                                  &offset, &order, &raster, &err, &status);
  if (r == 0) throw Error(file.name() + " has no " + block_name(id));
  check(status, err, "reading " + what);
  if (data != bytes.get() || rtype != type) {
    bytes.reset();
    return whole();
  }
  unsigned char *values = bytes.get();
  // Swapped in items of the stored size before conversion.
  if (order != kyt_byteorder()) kyt_bswap(values, values, item, n);
  if (raster != 1) {
    // Another arrangement costs a second copy while it is put in order.
    std::unique_ptr<unsigned char[]> normal(new (std::nothrow) unsigned char[stored]);
    if (!normal) {
      bytes.reset();
      return whole();
    }
    std::vector<long> d{static_cast<long>(shape.dim.size())};
    d.insert(d.end(), shape.dim.begin(), shape.dim.end());
    if (kyt_raster_normalization(normal.get(), values, d.data(), raster, item) != 0)
      throw wide ? Error("cannot rearrange " + what)
                 : Error("reading " + what + ": " + library_error(DataConversionFailed));
    bytes = std::move(normal);
    values = bytes.get();
  }

  // The dummy rule is read before the first visit, so every call sees it in shape.
  read_dummy_rule(file, id, shape.dummy, shape.ddummy);

  // The conversions of read_array, element by element.
  std::vector<double> piece(std::min(n, kScanPiece));
  for (std::size_t i = 0; i < n; i += piece.size()) {
    const std::size_t m = std::min(piece.size(), n - i);
    const unsigned char *src = values + i * item;
    if (type == Signed64) {
      for (std::size_t j = 0; j < m; ++j) {
        std::int64_t v;
        std::memcpy(&v, src + 8 * j, 8);
        piece[j] = static_cast<double>(v) + static_cast<double>(offset);
      }
    } else if (type == Unsigned64) {
      for (std::size_t j = 0; j < m; ++j) {
        std::uint64_t v;
        std::memcpy(&v, src + 8 * j, 8);
        piece[j] = static_cast<double>(v) + static_cast<double>(offset);
      }
    } else if (kyt_machine2machine(piece.data(), MDouble, src, offset, mtype, m) != 0) {
      throw Error("reading " + what + ": " + library_error(DataConversionFailed));
    }
    visit(shape, std::span<const double>(piece.data(), m));
  }
  return shape;
}

std::vector<std::pair<std::string, std::string>> read_keys(const ReadFile &file,
                                                           const BlockId &id) {
  // The header is read into a library list under this name. Free releases it on every way out,
  // throws included.
  constexpr const char *list = "kyt-tool-keys";
  int err = 0, status = 0;
  std::vector<std::pair<std::string, std::string>> keys;
  const int r = kyt_read_header(file.stream(), id.number, id.chain, list, &err, &status);
  struct Free {
    ~Free() { kyt_free_header("kyt-tool-keys"); }
  } free_list;
  if (r == 0) throw Error(file.name() + " has no " + block_name(id));
  check(status, err, "reading the header of " + block_name(id) + " of " + file.name());
  const char *key = nullptr, *value = nullptr;
  // Iteration stops at the first return other than 1 or at a null key. A null value is kept as an
  // empty string. The check after the loop reports a failure during iteration.
  for (int more = kyt_first_header_element(list, &key, &value, &err, &status); more == 1 && key;
       more = kyt_next_header_element(list, &key, &value, &err, &status))
    keys.emplace_back(key, value ? value : "");
  check(status, err, "reading the header of " + block_name(id) + " of " + file.name());
  return keys;
}

} // namespace kyt
