// The extension kyt._kyt of the Python package `kyt`: kyt data files as NumPy
// arrays, on the kyt library.
//
// Arrays come and go in NumPy's order: the last axis is axis 1 of the file
// (the fastest), so an image of Dim_1 x Dim_2 pixels has the shape
// (Dim_2, Dim_1) and a[i_2, i_1] is pixel (i_1, i_2). Every failure of the
// library becomes kyt.KytError with the library's error value, status and
// message; an operation on a closed file raises ValueError.
#include "datafile/cmpr.h"
#include "datafile/kytio.h"
#include "datafile/pending_file.h"
#include "expr/numio.h"
#include "geometry/ipol.h"
#include "text/diag.h"
#include "text/strlib.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// ---- errors -------------------------------------------------------------------------

// kyt.KytError and kyt.KytFileNotFoundError (a KytError and a
// FileNotFoundError), created when the module is imported.
PyObject *kyt_error_type = nullptr;
PyObject *kyt_not_found_type = nullptr;

// A failure reported by the library: what was being done, the error value
// and the status. Translated into kyt.KytError at the language boundary,
// with the library's name of the error after `what` unless `what` already
// says all; a file that does not exist (`missing`) becomes
// kyt.KytFileNotFoundError.
struct LibraryError : std::runtime_error {
  LibraryError(const std::string &what, int error_value, int status)
      : std::runtime_error(what), error_value(error_value), status(status) {}
  int error_value;
  int status;
  bool explained = false;
  std::optional<std::string> missing;
};

// The library's text of an error value, without its line breaks.
std::string library_message(int error_value) {
  std::string text = kyt_report_data_error(error_value);
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

void check(int status, int error_value, const std::string &what) {
  if (status != status_success) throw LibraryError(what, error_value, status);
}

// A new file whose target (or hidden file) another writer holds.
[[noreturn]] void raise_in_use(const std::string &path) {
  PyErr_SetString(PyExc_BlockingIOError, (path + KytInUseText).c_str());
  throw py::error_already_set();
}

void raise_kyt_error(const LibraryError &e) {
  const std::string message = library_message(e.error_value);
  std::string text = e.explained ? std::string(e.what()) : std::string(e.what()) + ": " + message;
  // A failure of the system behind it (a full disk): what, where and why.
  const std::string reason = kyt_system_error();
  kyt_clear_system_error();
  if (!reason.empty() && !e.explained && !e.missing) text += " (" + reason + ")";
  if (e.error_value == NoMoreStreamsAvailable)
    text += " (the library keeps at most " + std::to_string(kyt_maxfiles()) +
            " files open at a time; close the files you no longer need)";
  py::object exc;
  if (e.missing) {
    // As Python's own: errno, the reason and the file name, which str() shows.
    exc = py::reinterpret_borrow<py::object>(kyt_not_found_type)(
        ENOENT, std::string(std::strerror(ENOENT)) + " (" + message + ")", *e.missing);
  } else {
    exc = py::reinterpret_borrow<py::object>(kyt_error_type)(text);
  }
  exc.attr("error_value") = e.error_value;
  exc.attr("status") = e.status;
  exc.attr("message") = message;
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
}

// ---- element types ----------------------------------------------------------------

// Data types whose arrays the library converts; equal numbers name the
// machine type of the same elements.
int machine_type_of(int datatype) {
  return kyt_datatype2machinetype(datatype);
}

bool is_wide(int datatype) {
  return datatype == Signed64 || datatype == Unsigned64;
}

// The kyt data type of a NumPy element type; 0 when there is none.
int datatype_of(const py::dtype &dt) {
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'f') return size == 4 ? FloatValue : size == 8 ? DoubleValue : 0;
  if (kind != 'i' && kind != 'u') return 0;
  const bool sign = kind == 'i';
  switch (size) {
  case 1:
    return sign ? SignedByte : UnsignedByte;
  case 2:
    return sign ? SignedShort : UnsignedShort;
  case 4:
    return sign ? SignedInteger : UnsignedInteger;
  case 8:
    return sign ? Signed64 : Unsigned64;
  default:
    return 0;
  }
}

// The NumPy type string ("u2", "f4", ...) of a kyt data type.
const char *numpy_code(int datatype) {
  switch (datatype) {
  case UnsignedByte:
    return "u1";
  case SignedByte:
    return "i1";
  case UnsignedShort:
    return "u2";
  case SignedShort:
    return "i2";
  case UnsignedInteger:
    return "u4";
  case SignedInteger:
    return "i4";
  case Unsigned64:
    return "u8";
  case Signed64:
    return "i8";
  case FloatValue:
    return "f4";
  case DoubleValue:
    return "f8";
  default:
    return nullptr;
  }
}

// The byte order of a NumPy element type: LowByteFirst or HighByteFirst.
int byteorder_of(const py::dtype &dt) {
  const char order = dt.attr("byteorder").cast<std::string>().at(0);
  if (order == '<') return LowByteFirst;
  if (order == '>') return HighByteFirst;
  return kyt_byteorder(); // '=' native, '|' single bytes
}

std::string type_text(const py::dtype &dt) {
  return py::str(static_cast<const py::handle &>(dt)).cast<std::string>();
}

// The shape of an array as Python shows it: "(2, 3, 4)", "(7,)".
std::string shape_text(const py::array &array) {
  return py::repr(array.attr("shape")).cast<std::string>();
}

py::dtype native(const py::dtype &dt) {
  return dt.attr("newbyteorder")("=").cast<py::dtype>();
}

// ---- blocks -------------------------------------------------------------------------

constexpr int kImageChain = 1;
constexpr int kVarianceChain = -1;
constexpr int kGeneralChain = 0;

std::string block_name(long number, int chain) {
  const std::string n = std::to_string(number);
  if (chain == kImageChain) return "image " + n;
  if (chain == kVarianceChain) return "variance of image " + n;
  if (chain == kGeneralChain) return "general block";
  return "block " + n + " of chain " + std::to_string(chain);
}

// The image number of a write: an integer within the readers' range, else
// TypeError or ValueError naming it, before anything is written.
long image_number(const py::object &n) {
  if (!PyIndex_Check(n.ptr()))
    throw py::type_error("an image number is an integer, not " + py::repr(n).cast<std::string>());
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || v < KytSmallestBlockNumber || v > KytLargestBlockNumber)
    throw py::value_error("the image number " + py::str(index).cast<std::string>() +
                          " is out of range: image numbers run from " +
                          std::to_string(KytSmallestBlockNumber) + " to " +
                          std::to_string(KytLargestBlockNumber));
  return static_cast<long>(v);
}

// The dimensions of a block (axis 1 first) and its stored size in bytes.
std::vector<long> block_dimensions(int stream, long number, int chain, const std::string &what) {
  int err = 0, status = 0;
  long *dim = nullptr;
  std::size_t bytes = 0;
  kyt_read_data_dimension(stream, number, chain, &dim, &bytes, &err, &status);
  check(status, err, "reading " + what);
  if (!dim || dim[0] < 1)
    throw LibraryError("reading " + what, MissingArrayDimensions, status_error);
  return std::vector<long>(dim + 1, dim + 1 + dim[0]);
}

// The NumPy shape of dimensions given axis 1 first.
std::vector<py::ssize_t> numpy_shape(const std::vector<long> &dim) {
  return std::vector<py::ssize_t>(dim.rbegin(), dim.rend());
}

// A header key of a block as text, or nothing when it is missing.
std::optional<std::string> read_key(int stream, long number, int chain, const char *key,
                                    const std::string &what) {
  int err = 0, status = 0;
  std::vector<char> buf(static_cast<std::size_t>(KytMaxLinLen) + 1, '\0');
  const int r = kyt_read_header_line(stream, number, chain, key, buf.data(), &err, &status);
  if (r == 0 && err == CouldNotFindSymbol) return std::nullopt;
  check(status, err, "reading " + std::string(key) + " of " + what);
  return std::string(buf.data());
}

// How a read delivers a block: as float32 (the default) or in its stored
// element type, and with its dummies as they are or as NaN.
struct ReadOptions {
  bool stored = false;
  bool nan = false;
};

constexpr const char *kDtypeHelp = "dtype is None (float32) or \"stored\" (the block's own type)";
constexpr const char *kDummiesHelp = "dummies is \"keep\" or \"nan\"";

// The options of read(..., dtype, dummies), refused with ValueError when
// they are neither of their documented values.
ReadOptions read_options(const py::object &dtype, const std::string &dummies) {
  ReadOptions o;
  if (!dtype.is_none()) {
    if (!py::isinstance<py::str>(dtype) || dtype.cast<std::string>() != "stored")
      throw py::value_error(std::string(kDtypeHelp) + ", not " +
                            py::repr(dtype).cast<std::string>());
    o.stored = true;
  }
  if (dummies != "keep" && dummies != "nan")
    throw py::value_error(std::string(kDummiesHelp) + ", not \"" + dummies + "\"");
  o.nan = dummies == "nan";
  return o;
}

std::optional<double> header_text_number(const std::string &text);

// The dummy rule of an image: a value V is a dummy when |V - Dummy| <= DDummy
// while |Dummy| > max(DDummy, 0.1); DDummy defaults to the library's
// tolerance of Dummy, and Dummy to 0 (no dummies).
struct DummyRule {
  float dummy = 0.0f;
  float ddummy = 0.0f;
  bool operator()(float v) const { return DUMMY(v, dummy, ddummy); }
};

DummyRule dummy_rule(std::optional<float> dummy, std::optional<float> ddummy) {
  const float d = dummy.value_or(0.0f);
  return {d, ddummy ? *ddummy : DDSET(d)};
}

// A header value that must be a number, ValueError naming it otherwise.
float key_number(const char *key, const std::string &text) {
  const std::optional<double> v = header_text_number(text);
  if (!v) throw py::value_error(std::string(key) + " = \"" + text + "\" is not a number");
  return static_cast<float>(*v);
}

// The stored data type of a block ("DataType", FloatValue when missing) and
// whether its values have an offset ("DataValueOffset" other than 0; an
// unreadable one counts as an offset).
std::pair<int, bool> stored_type_of(int stream, long number, int chain, const std::string &what) {
  const std::optional<std::string> type_name = read_key(stream, number, chain, "DataType", what);
  const std::optional<std::string> offset =
      read_key(stream, number, chain, "DataValueOffset", what);
  const int type = type_name ? kyt_string2datatype(type_name->c_str()) : FloatValue;
  const std::optional<double> v = offset ? header_text_number(*offset) : std::optional(0.0);
  return {type, !v || *v != 0.0};
}

// The NumPy element type that a read in the stored type gives; ValueError
// for a block whose values its stored type does not hold (a value offset)
// or that NumPy has no type for.
py::dtype stored_dtype(int stream, long number, int chain, const std::string &what) {
  const auto [type, has_offset] = stored_type_of(stream, number, chain, what);
  const char *code = numpy_code(type);
  if (!code)
    throw py::value_error(what + " is stored as " + kyt_datatype2string(type) +
                          ", which has no NumPy type; read it as float32 (dtype=None)");
  if (has_offset)
    throw py::value_error(what + " is stored with a DataValueOffset, so its values are no " +
                          kyt_datatype2string(type) + "; read it as float32 (dtype=None)");
  return py::dtype(code);
}

// Reads the stored elements of a block, `item` bytes each, into `dest` (the
// whole array) in native byte order and the normal arrangement: no
// conversion touches a value. For 64-bit integers, which have no machine
// type in the library, and for reads in the stored type, whose integers the
// library does not all convert into. Gives the block's value offset.
long read_stored(int stream, long number, int chain, const std::vector<long> &dims,
                 std::size_t item, unsigned char *dest, const std::string &what) {
  std::size_t n = 1;
  for (long d : dims)
    n *= static_cast<std::size_t>(d); // the library has checked the product
  const std::size_t bytes = n * item;
  int err = 0, status = 0, type = 0, order = 0, raster = 1;
  long *dim = nullptr, offset = 0;
  std::size_t size = bytes;
  void *data = dest;
  kyt_read_data_raw(stream, number, chain, &dim, &size, &data, &type, &offset, &order, &raster,
                    &err, &status);
  check(status, err, "reading " + what);
  if (!data || kyt_data_sizeof(type) != item || size < bytes)
    throw LibraryError("reading " + what, ReadDataError, status_error);
  if (data != dest) std::memcpy(dest, data, bytes);
  if (item > 1 && order != kyt_byteorder()) kyt_bswap(dest, dest, item, n);
  if (raster != 1) {
    std::vector<unsigned char> normal(bytes);
    std::vector<long> d(dims.size() + 1);
    d[0] = static_cast<long>(dims.size());
    std::copy(dims.begin(), dims.end(), d.begin() + 1);
    if (kyt_raster_normalization(normal.data(), dest, d.data(), raster, item) != 0)
      throw LibraryError("rearranging " + what, DataConversionFailed, status_error);
    std::memcpy(dest, normal.data(), bytes);
  }
  return offset;
}

// `n` 64-bit integers of a data type as float32 values, the value offset added.
void wide_to_float(const unsigned char *bytes, std::size_t n, int type, long offset, float *dest) {
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0;
    if (type == Signed64) {
      std::int64_t x;
      std::memcpy(&x, bytes + 8 * i, 8);
      v = static_cast<double>(x);
    } else {
      std::uint64_t x;
      std::memcpy(&x, bytes + 8 * i, 8);
      v = static_cast<double>(x);
    }
    dest[i] = static_cast<float>(v + static_cast<double>(offset));
  }
}

// Reads the array of a block, stored as `type`, converted by the library
// into float32, the element type of `out`. Stored elements no wider than
// four bytes are read straight into it and converted there; wider ones go
// through the library's own buffer.
void read_float(int stream, long number, int chain, int type, py::array &out,
                const std::string &what) {
  const std::size_t bytes = static_cast<std::size_t>(out.nbytes());
  const bool direct = kyt_data_sizeof(type) <= static_cast<std::size_t>(out.itemsize());
  void *data = direct ? out.mutable_data() : nullptr;
  std::size_t size = direct ? bytes : 0;
  int err = 0, status = 0;
  long *dim = nullptr;
  kyt_read_data(stream, number, chain, &dim, &size, &data, MFloat, &err, &status);
  check(status, err, "reading " + what);
  if (!data || size < bytes) throw LibraryError("reading " + what, ReadDataError, status_error);
  if (data != out.data()) std::memcpy(out.mutable_data(), data, bytes);
}

// Puts NaN in place of the dummies of a float array by the block's own
// Dummy and DDummy (the general block's when the block has none).
template <typename T>
void dummies_to_nan(int stream, long number, int chain, py::array &out, const std::string &what) {
  const std::optional<std::string> d = read_key(stream, number, chain, "Dummy", what);
  const std::optional<std::string> dd = read_key(stream, number, chain, "DDummy", what);
  const DummyRule rule =
      dummy_rule(d ? std::optional<float>(key_number("Dummy", *d)) : std::nullopt,
                 dd ? std::optional<float>(key_number("DDummy", *dd)) : std::nullopt);
  T *v = static_cast<T *>(out.mutable_data());
  const py::ssize_t n = out.size();
  for (py::ssize_t i = 0; i < n; ++i)
    if (rule(static_cast<float>(v[i]))) v[i] = std::numeric_limits<T>::quiet_NaN();
}

// The array of a block of NumPy shape (..., Dim_2, Dim_1): float32 by
// default, converted as the library converts; with `stored` in the stored
// element type, every value as it is in the file. Dummies become NaN with
// `nan` (a stored integer type, which holds no NaN, raises ValueError).
py::array read_block(int stream, long number, int chain, const std::string &what,
                     const ReadOptions &options = {}) {
  const std::vector<long> dims = block_dimensions(stream, number, chain, what);
  const py::dtype dt =
      options.stored ? stored_dtype(stream, number, chain, what) : py::dtype::of<float>();
  if (options.nan && dt.kind() != 'f')
    throw py::value_error(what + " is stored as integers, which hold no NaN: read it with "
                                 "dummies=\"nan\" as float32 (dtype=None), or mask it with "
                                 "kyt.dummy_mask");
  py::array out(dt, numpy_shape(dims));
  if (options.stored) {
    read_stored(stream, number, chain, dims, static_cast<std::size_t>(dt.itemsize()),
                static_cast<unsigned char *>(out.mutable_data()), what);
  } else {
    const int type = stored_type_of(stream, number, chain, what).first;
    if (is_wide(type)) {
      // Every byte is read over, so none is set first.
      const std::size_t n = static_cast<std::size_t>(out.size());
      const auto bytes = std::make_unique_for_overwrite<unsigned char[]>(n * 8);
      const long offset = read_stored(stream, number, chain, dims, 8, bytes.get(), what);
      wide_to_float(bytes.get(), n, type, offset, static_cast<float *>(out.mutable_data()));
    } else {
      read_float(stream, number, chain, type, out, what);
    }
  }
  if (options.nan) {
    if (dt.itemsize() == 8)
      dummies_to_nan<double>(stream, number, chain, out, what);
    else
      dummies_to_nan<float>(stream, number, chain, out, what);
  }
  return out;
}

// The keys of a block in the library's key order, the general block's keys
// merged in and the format's own "KYT_" keys left out.
py::dict read_header(int stream, long number, int chain, const std::string &what) {
  constexpr const char *list = "python-kyt-header";
  struct FreeList {
    ~FreeList() { kyt_free_header(list); }
  } free_list;
  int err = 0, status = 0;
  kyt_read_header(stream, number, chain, list, &err, &status);
  check(status, err, "reading the header of " + what);
  py::dict keys;
  const char *key = nullptr, *value = nullptr;
  for (int more = kyt_first_header_element(list, &key, &value, &err, &status); more == 1 && key;
       more = kyt_next_header_element(list, &key, &value, &err, &status))
    keys[py::str(key)] = py::str(value ? value : "");
  check(status, err, "reading the header of " + what);
  return keys;
}

// ---- output files --------------------------------------------------------------------

// ---- files -----------------------------------------------------------------------------

// The library's mode of a Python mode: "r" read, "a" old, "w" new.
std::string library_mode(const std::string &mode) {
  if (mode == "r" || mode == "read") return "read";
  if (mode == "a" || mode == "old") return "old";
  if (mode == "w" || mode == "new") return "new";
  throw py::value_error("mode must be \"r\" (read), \"a\" (old) or \"w\" (new), not \"" + mode +
                        "\"");
}

// Whether a file begins with the signature of an HDF5 file, which the
// library takes for no format of its own.
bool is_hdf5(const std::string &name) {
  static constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false; // no pipe waits here
  char head[sizeof kSignature] = {};
  std::ifstream in(name, std::ios::binary);
  return in.read(head, sizeof head) && std::memcmp(head, kSignature, sizeof head) == 0;
}

// A stream of the library, opened once more after a garbage collection when
// every stream is taken (File objects waiting in reference cycles).
int open_stream(const std::string &name, const std::string &mode, const std::string &shown) {
  int err = 0, status = 0;
  int stream = kyt_open_data_file(name.c_str(), mode.c_str(), &err, &status);
  if (stream < 0 && err == NoMoreStreamsAvailable) {
    py::module_::import("gc").attr("collect")();
    stream = kyt_open_data_file(name.c_str(), mode.c_str(), &err, &status);
  }
  if (stream < 0 || status != status_success) {
    if (status == status_success) status = status_error;
    LibraryError e("cannot open " + shown, err, status);
    struct stat st {};
    if (err == CouldNotOpenFile && ::stat(name.c_str(), &st) != 0 && errno == ENOENT) {
      e.missing = shown;
    } else if (is_hdf5(name)) {
      e = LibraryError("cannot open " + shown +
                           ": it is an HDF5 file, not a kyt file; convert it with \"kyt import " +
                           shown + " OUT.kyt\" (kyt import --help: its datasets and frames)",
                       err, status);
      e.explained = true;
    }
    throw e;
  }
  return stream;
}

class File {
public:
  File(const std::string &path, const std::string &mode)
      : path_(path), mode_(mode), library_mode_(library_mode(mode)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      PyErr_SetFromErrnoWithFilename(PyExc_IsADirectoryError, path.c_str());
      throw py::error_already_set();
    }
    if (library_mode_ == "new") {
      // The new file replaces the target only when it is closed complete.
      pending_.emplace(path);
      if (pending_->error() == EWOULDBLOCK) {
        pending_.reset();
        raise_in_use(path);
      }
      if (pending_->error()) {
        errno = pending_->error();
        pending_.reset();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::error_already_set();
      }
    }
    stream_ = open_stream(pending_ ? pending_->path() : path, library_mode_, path);
  }

  // A File released without close() keeps what it wrote, as a closed one,
  // unless a write raised: then a new file is dropped, so that a failure the
  // caller caught and forgot never replaces the target by a partial file.
  ~File() {
    try {
      finish(!failed_);
    } catch (...) {
      // A release cannot report; a new file that failed stays unwritten.
    }
  }

  File(const File &) = delete;
  File &operator=(const File &) = delete;

  const std::string &path() const { return path_; }
  const std::string &mode() const { return mode_; }
  bool closed() const { return stream_ < 0; }

  // Writes what is pending and frees the stream; a new file then replaces
  // its target. Closing a closed file does nothing.
  void close() { finish(true); }

  // Leaves the with-block: a new file whose block raised is dropped and an
  // existing target keeps its contents.
  void exit(const py::object &exc_type) { finish(exc_type.is_none()); }

  py::list blocks() const {
    const int s = stream();
    int err = 0, status = 0;
    std::vector<std::pair<long, long>> list;
    const long *cn = kyt_chain_numbers(s, &err, &status);
    check(status, err, "listing the chains of " + path_);
    const std::vector<long> chains =
        cn ? std::vector<long>(cn + 1, cn + 1 + cn[0]) : std::vector<long>();
    for (long c : chains) {
      if (c == kGeneralChain || c < std::numeric_limits<int>::min() ||
          c > std::numeric_limits<int>::max())
        continue;
      const long *bn = kyt_block_numbers(s, static_cast<int>(c), &err, &status);
      check(status, err, "listing the blocks of " + path_);
      if (bn)
        for (long k = 1; k <= bn[0]; ++k)
          list.emplace_back(bn[k], c);
    }
    std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) {
      if (a.first != b.first) return a.first < b.first;
      return kyt_compare_chains(a.second, b.second) < 0;
    });
    py::list out;
    for (const auto &[number, chain] : list)
      out.append(py::make_tuple(number, chain));
    return out;
  }

  py::array read(long number, int chain, const ReadOptions &options = {}) const {
    return read_block(stream(), number, chain, what(number, chain), options);
  }

  // The NumPy type of block n read in its stored type.
  py::dtype stored_dtype(long number, int chain) const {
    return ::stored_dtype(stream(), number, chain, what(number, chain));
  }

  // The numbers of the images (chain 1) in ascending order.
  std::vector<long> image_numbers() const {
    int err = 0, status = 0;
    const long *bn = kyt_block_numbers(stream(), kImageChain, &err, &status);
    check(status, err, "listing the images of " + path_);
    std::vector<long> numbers =
        bn ? std::vector<long>(bn + 1, bn + 1 + bn[0]) : std::vector<long>();
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  bool has_image(long number) const {
    const std::vector<long> numbers = image_numbers();
    return std::binary_search(numbers.begin(), numbers.end(), number);
  }

  // f[n]: image numbers are keys, not positions, so a missing one is a
  // KeyError, and a slice, which would mix the two up (f[-3:-1] holds the
  // images -3 and -2 of a file, not its last ones), a TypeError.
  py::array image(const py::object &key) const {
    if (py::isinstance<py::slice>(key))
      throw py::type_error("image numbers are keys, not positions, so a File takes no slice " +
                           py::str(key).cast<std::string>() +
                           "; read the images of a number range with kyt.read_stack(path, "
                           "numbers=range(a, b)), or [f[n] for n in range(a, b) if n in f]");
    if (!PyIndex_Check(key.ptr()))
      throw py::type_error("an image number is an integer, not " +
                           py::repr(key).cast<std::string>());
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(key.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || n < std::numeric_limits<long>::min() ||
        n > std::numeric_limits<long>::max() || !has_image(static_cast<long>(n)))
      throw py::key_error("there is no image " + py::str(index).cast<std::string>() + " in " +
                          path_);
    return read(static_cast<long>(n), kImageChain);
  }

  // The NumPy shape of a block, from its header alone.
  py::tuple shape(long number, int chain) const {
    const std::vector<py::ssize_t> s =
        numpy_shape(block_dimensions(stream(), number, chain, what(number, chain)));
    py::tuple out(s.size());
    for (std::size_t k = 0; k < s.size(); ++k)
      out[k] = s[k];
    return out;
  }

  py::dict header(long number, int chain) const {
    return read_header(stream(), number, chain, what(number, chain));
  }

  // A write that raises, for whatever reason, marks the file: released
  // without close() it then never replaces the target of a new file.
  void write(const py::object &number, const py::object &array, const py::object &header, int chain,
             const py::object &dtype, const py::object &compression) {
    try {
      write_block(image_number(number), array, header, chain, dtype, compression);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  void write_stack(const py::object &first, const py::object &array, const py::object &header,
                   const py::object &dtype, const py::object &compression) {
    try {
      write_planes(image_number(first), array, header, dtype, compression);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  // The library's stream of an open file.
  int stream() const {
    if (stream_ < 0) throw py::value_error("I/O operation on closed kyt file " + path_);
    return stream_;
  }

private:
  void write_block(long number, const py::object &array, const py::object &header, int chain,
                   const py::object &dtype, const py::object &compression);
  void write_planes(long first, const py::object &array, const py::object &header,
                    const py::object &dtype, const py::object &compression);

  std::string what(long number, int chain) const {
    return block_name(number, chain) + " of " + path_;
  }

  void finish(bool keep) {
    if (stream_ < 0) return;
    int err = 0, status = 0;
    kyt_close_data_file(stream_, &err, &status);
    if (status != status_success) {
      // The library keeps a file open that it could not complete; let go of
      // the stream without writing, so that it does not stay taken.
      int release_err = 0, release_status = 0;
      kyt_release_data_file(stream_, &release_err, &release_status);
      stream_ = -1;
      if (pending_) pending_->discard();
      throw LibraryError("closing " + path_, err, status);
    }
    stream_ = -1;
    if (!pending_) return;
    if (!keep || damaged_) {
      pending_->discard();
      if (keep)
        throw LibraryError("closing " + path_ + " after a failed write (the new file is dropped)",
                           WriteDataError, status_error);
      return;
    }
    if (const int e = pending_->commit(true)) {
      pending_->discard();
      if (e == EWOULDBLOCK) {
        raise_in_use(path_);
      }
      errno = e;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, path_.c_str());
      throw py::error_already_set();
    }
  }

  std::string path_;
  std::string mode_;
  std::string library_mode_;
  std::optional<PendingFile> pending_;
  int stream_ = -1;
  bool damaged_ = false; // a write failed in the library
  bool failed_ = false;  // a write raised
};

// Iteration over a File: (number, image) in image order, each image read
// when it is reached. The numbers are those the file held when the
// iteration began.
class ImageIterator {
public:
  ImageIterator(py::object file, std::vector<long> numbers)
      : file_(std::move(file)), numbers_(std::move(numbers)) {}

  py::tuple next() {
    if (next_ >= numbers_.size()) throw py::stop_iteration();
    const long number = numbers_[next_++];
    return py::make_tuple(number, file_.cast<const File &>().read(number, kImageChain));
  }

private:
  py::object file_; // keeps the File alive while its images are read
  std::vector<long> numbers_;
  std::size_t next_ = 0;
};

// The stored data type and byte order asked for by `dtype`: a NumPy type
// (its byte order included) or a kyt data type name ("FloatValue", ...).
std::pair<int, int> stored_type(const py::object &dtype, const py::dtype &source) {
  if (dtype.is_none()) {
    if (source.kind() == 'b') return {UnsignedByte, kyt_byteorder()};
    if (source.kind() == 'f' && source.itemsize() == 2) return {FloatValue, kyt_byteorder()};
    const int type = datatype_of(source);
    if (type == 0)
      throw py::type_error("arrays of " + type_text(source) +
                           " cannot be stored (integers of 1 to 8 bytes, float32, float64)");
    return {type, byteorder_of(source)};
  }
  if (py::isinstance<py::str>(dtype)) {
    const int type = kyt_string2datatype(dtype.cast<std::string>().c_str());
    if (type != 0 && numpy_code(type)) return {type, kyt_byteorder()};
  }
  py::dtype dt;
  try {
    dt = py::dtype::from_args(dtype);
  } catch (py::error_already_set &) {
    throw py::type_error("unknown data type " + py::repr(dtype).cast<std::string>());
  }
  const int type = datatype_of(dt);
  if (type == 0)
    throw py::type_error(type_text(dt) +
                         " cannot be stored (integers of 1 to 8 bytes, float32, float64)");
  return {type, byteorder_of(dt)};
}

int compression_of(const py::object &compression) {
  if (compression.is_none()) return CMPR_NONE;
  const std::string name = py::str(compression).cast<std::string>();
  const int c = kyt_string2compression(name.c_str());
  if (c == CMPR_INVALID)
    throw py::value_error("unknown compression " + name + " (None, \"gzip\" or \"z\")");
  return c;
}

// Restores the library's output compression when a write returns.
struct CompressionSetting {
  explicit CompressionSetting(int c) { kyt_set_datacompression(c == CMPR_NONE ? 0 : c); }
  ~CompressionSetting() { kyt_set_datacompression(0); }
};

// The keys that the programs read as numbers with every image (the float
// keys of read_header_keys in veskpack/VeskImageRead.cpp).
constexpr const char *kNumberKeys[] = {
    "Dummy",
    "DDummy",
    "Offset_1",
    "Offset_2",
    "Center_1",
    "Center_2",
    "BSize_1",
    "BSize_2",
    "PSize_1",
    "PSize_2",
    "SampleDistance",
    "WaveLength",
    "DetectorRotation_1",
    "DetectorRotation_2",
    "DetectorRotation_3",
    "BeamDistance",
    "BeamCenter_1",
    "BeamCenter_2",
    "DetectorTilt_1",
    "DetectorTilt_2",
    "DetectorTilt_3",
};

// Whether the library reads the key as one of kNumberKeys: keys compare as
// the library compares them (without case and white space).
bool is_number_key(const std::string &key) {
  return std::any_of(std::begin(kNumberKeys), std::end(kNumberKeys),
                     [&](const char *k) { return kyt_same_key(k, key.c_str()) == 1; });
}

// The number the library's reader makes of a header value, as the programs
// read their numeric keys: an expression that ends the text or is followed
// by white space; nothing for any other text.
std::optional<double> header_text_number(const std::string &text) {
  const char *tail = nullptr;
  int err = NumSuccess;
  const double v = num_str2double(text.c_str(), &tail, &err);
  if (err != NumSuccess || !tail || (*tail != '\0' && !strlib_is_white(*tail))) return std::nullopt;
  return v;
}

// Whether the library's number reader reads `text` back as a finite float.
bool reads_as_finite_number(const std::string &text) {
  const std::optional<double> v = header_text_number(text);
  return v && std::isfinite(*v) && std::fabs(*v) <= std::numeric_limits<float>::max();
}

// How a key or value is named in a message: Python's repr, so that control
// characters show, and a long one only by its start and its length.
std::string shown(const py::handle &object) {
  constexpr std::size_t kShown = 66;
  const std::string text = py::repr(object).cast<std::string>();
  if (text.size() <= kShown) return text;
  if (!py::isinstance<py::str>(object)) return text.substr(0, kShown) + "...";
  return text.substr(0, kShown) + "... (" + std::to_string(py::len(object)) + " characters)";
}

// A text as UTF-8, or nothing when it has none (a lone surrogate).
std::optional<std::string> utf8(const py::handle &text) {
  Py_ssize_t size = 0;
  const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// A key as the library compares it: its graph characters in upper case.
std::string compared_key(const std::string &key) {
  std::string out;
  for (const unsigned char c : key)
    if (std::isgraph(c)) out.push_back(static_cast<char>(std::toupper(c)));
  return out;
}

// The keys that the data writer sets in every data block itself: a value
// given for one of them would be overwritten, or would change how the data
// reads back. "Dim_" with a number and the identification key of the chain
// are checked apart.
constexpr const char *kWriterKeys[] = {
    "DataType", "ByteOrder", "DataValueOffset", "DataRasterConfiguration", "Compression",
    "HeaderID", "Size",
};

// The key by which files of the first format version identify a block of the
// chain, which the writer sets to the image number: "Image" for the images,
// else the chain's key without a final ".Psd".
std::string identification_key(int chain) {
  if (chain == kImageChain) return "Image";
  const unsigned long n = chain > 0 ? static_cast<unsigned long>(chain)
                                    : 0UL - static_cast<unsigned long>(static_cast<long>(chain));
  std::string key = chain > 0 ? "Image.Psd" : "Image.Error";
  if (n != 1) key += "." + std::to_string(n);
  return key;
}

// Why the writer's own keys cannot come from a caller, or nothing.
std::optional<std::string> writer_key_reason(const std::string &key, int chain) {
  const std::string c = compared_key(key);
  if (c.rfind("KYT_", 0) == 0) return "belongs to the file format and is not written";
  const bool dim = c.size() > 4 && c.rfind("DIM_", 0) == 0 &&
                   std::all_of(c.begin() + 4, c.end(), [](char d) { return d >= '0' && d <= '9'; });
  if (dim || kyt_same_key(key.c_str(), identification_key(chain).c_str()) == 1 ||
      std::any_of(std::begin(kWriterKeys), std::end(kWriterKeys),
                  [&](const char *k) { return kyt_same_key(k, key.c_str()) == 1; }))
    return "is set by the writer from the array itself";
  return std::nullopt;
}

// Why a key cannot be stored so that it reads back as given, or nothing. A
// key is printable ASCII of at most KytMaxKeyLen characters; blanks may part
// its words but not begin or end it (the reader drops them there); "=", ";",
// "{" and "}" end keys and values, a "#" in front makes the line a comment,
// and "~" joins a key to the pieces of a long value.
std::optional<std::string> key_reason(const std::string &key) {
  if (key.empty()) return "is empty";
  if (key.size() > static_cast<std::size_t>(KytMaxKeyLen))
    return "is longer than the " + std::to_string(KytMaxKeyLen) + " characters of a key";
  for (const unsigned char c : key)
    if (c < 0x20 || c > 0x7e) return "holds a character that is no printable ASCII";
  if (key.front() == ' ' || key.back() == ' ') return "begins or ends with a blank";
  if (key.find_first_of("=;{}~") != std::string::npos)
    return "holds one of the characters = ; { } ~";
  if (key.front() == '#') return "begins with #";
  return std::nullopt;
}

// The encoded characters of a value as the writer counts them when it spreads
// the value over continuation keys: an escaped character takes two, a line
// break four.
std::size_t encoded_length(const std::string &value) {
  std::size_t n = 0;
  for (const char c : value)
    n += c == '\n' ? 4 : std::strchr("{};\\", c) ? 2 : 1;
  return n;
}

// Why a value text cannot be stored so that it reads back as given, or
// nothing. A NUL would end it early, a CR reads back as a line break (LF); a
// value longer than one key holds continues under "<key>~1", "<key>~2", ...,
// which must fit KytMaxKeyLen too.
std::optional<std::string> value_reason(const std::string &key, const std::string &value) {
  if (value.find('\0') != std::string::npos) return "holds a NUL character";
  if (value.find('\r') != std::string::npos)
    return "holds a CR, which would read back as a line break";
  // One key holds 1021 encoded characters; a piece ends at most 3 before
  // that, where a line break or escape no longer fits.
  constexpr std::size_t kPiece = 1018;
  const std::size_t pieces = (encoded_length(value) + kPiece - 1) / kPiece;
  if (pieces > 1) {
    const std::size_t room = key.size() + 1 + std::to_string(pieces - 1).size();
    if (room > static_cast<std::size_t>(KytMaxKeyLen))
      return "is too long for its key: its continuation keys would pass the " +
             std::to_string(KytMaxKeyLen) + " characters of a key";
  }
  return std::nullopt;
}

// The header of a write as (key, text) pairs, every one checked so that it
// reads back as given: a key the file can hold, none the writer sets itself,
// no two that the library takes for one key, a text or a number as value
// (no float that is not finite) that the file can hold, and a finite number
// for a key the programs read as a number. Anything else raises ValueError
// naming the key (TypeError for a key that is no text).
std::vector<std::pair<std::string, std::string>> header_keys(const py::object &header, int chain) {
  std::vector<std::pair<std::string, std::string>> keys;
  if (header.is_none()) return keys;
  const py::module_ numpy = py::module_::import("numpy");
  const py::object floating = numpy.attr("floating");
  const py::tuple number_types = py::make_tuple(numpy.attr("number"), numpy.attr("bool_"),
                                                py::module_::import("numbers").attr("Number"));
  for (const auto &kv : header.attr("items")()) {
    const py::tuple pair = kv.cast<py::tuple>();
    if (!py::isinstance<py::str>(pair[0])) throw py::type_error("header keys must be texts");
    const auto refuse = [&](const std::string &why) {
      throw py::value_error("the header key " + shown(pair[0]) + " " + why);
    };
    const std::optional<std::string> key_text = utf8(pair[0]);
    if (!key_text) refuse("is no UTF-8 text and cannot be stored");
    const std::string &key = *key_text;
    if (const auto why = key_reason(key)) refuse(*why + " and cannot be stored");
    if (const auto why = writer_key_reason(key, chain)) refuse(*why);
    for (const auto &[other, value] : keys)
      if (kyt_same_key(other.c_str(), key.c_str()) == 1)
        refuse("is the same key as " + shown(py::str(other)) +
               " (keys compare without case and blanks)");

    const py::object value = pair[1];
    const bool is_text = py::isinstance<py::str>(value);
    if (!is_text && !py::isinstance(value, number_types))
      refuse("has the value " + shown(value) + "; header values are texts or numbers");
    std::optional<std::string> encoded = utf8(py::str(value));
    if (!encoded) refuse("has a value that is no UTF-8 text");
    std::string text = std::move(*encoded);
    if (const auto why = value_reason(key, text)) refuse("has a value that " + *why);
    const bool is_float = py::isinstance<py::float_>(value) || py::isinstance(value, floating);
    if ((is_float && !std::isfinite(value.cast<double>())) ||
        (is_number_key(key) && !reads_as_finite_number(text)))
      throw py::value_error(key + " = \"" + text + "\" is not a finite number");
    keys.emplace_back(key, std::move(text));
  }
  return keys;
}

void File::write_block(long number, const py::object &array_in, const py::object &header, int chain,
                       const py::object &dtype, const py::object &compression) {
  const int s = stream();
  if (chain == kGeneralChain)
    throw py::value_error("chain 0 is the general block of the file, which holds no array");
  const std::string what_ = what(number, chain);
  py::array array = py::module_::import("numpy").attr("asarray")(array_in);
  // The programs read images only: a block of another number of axes would
  // be written, and then refused by every program that reads the file.
  if (array.ndim() != 2)
    throw py::value_error("an image is a 2-D array of shape (Dim_2, Dim_1), not one of shape " +
                          shape_text(array));
  for (py::ssize_t k = 0; k < array.ndim(); ++k)
    if (array.shape(k) == 0) throw py::value_error("an empty array cannot be stored");

  const py::dtype source = array.dtype();
  const auto [type, order] = stored_type(dtype, source);
  const int compress = compression_of(compression);

  // The elements in native order, C order, in a type the library converts
  // from (or, for 64-bit storage, in the stored type itself).
  py::dtype work = native(source);
  if (source.kind() == 'b') work = py::dtype("u1");
  if (source.kind() == 'f' && source.itemsize() == 2) work = py::dtype("f4");
  const int work_type = datatype_of(work);
  if (work_type == 0)
    throw py::type_error("arrays of " + type_text(source) +
                         " cannot be stored (integers of 1 to 8 bytes, float32, float64)");
  if (is_wide(type)) {
    if (source.kind() != 'i' && source.kind() != 'u' && source.kind() != 'b')
      throw py::type_error(std::string("only integer arrays can be stored as ") +
                           kyt_datatype2string(type));
    work = py::dtype(numpy_code(type));
  } else if (is_wide(work_type)) {
    work = py::dtype("f8"); // converted by the library below, rounding and clipping
  }
  py::array src = py::module_::import("numpy").attr("ascontiguousarray")(array, work);
  const int src_type = datatype_of(src.dtype());
  const std::size_t count = static_cast<std::size_t>(src.size());
  const std::size_t item = kyt_data_sizeof(type);

  std::vector<unsigned char> converted;
  void *data = const_cast<void *>(src.data());
  if (src_type != type) {
    converted.resize(count * item);
    if (kyt_machine2machine(converted.data(), machine_type_of(type), src.data(), 0,
                            machine_type_of(src_type), count) != 0)
      throw py::type_error(std::string("the library cannot convert ") +
                           kyt_datatype2string(src_type) + " into " + kyt_datatype2string(type) +
                           "; convert the array with NumPy first");
    data = converted.data();
  }
  if (order != kyt_byteorder() && item > 1) {
    if (converted.empty()) {
      const auto *p = static_cast<const unsigned char *>(data);
      converted.assign(p, p + count * item);
      data = converted.data();
    }
    kyt_bswap(data, data, item, count);
  }

  // The keys first: the data write puts the whole block into the file. All
  // of them are checked before any is written, so that a refused header
  // leaves no block behind.
  const std::vector<std::pair<std::string, std::string>> keys = header_keys(header, chain);
  std::vector<long> dim(static_cast<std::size_t>(array.ndim()) + 1);
  dim[0] = static_cast<long>(array.ndim());
  for (py::ssize_t k = 0; k < array.ndim(); ++k)
    dim[static_cast<std::size_t>(array.ndim() - k)] = static_cast<long>(array.shape(k));
  // A write the library could not complete (a full disk) may have lost
  // this block or the one before: a new file then never replaces its target.
  try {
    int err = 0, status = 0;
    for (const auto &[key, value] : keys) {
      kyt_write_header_line(s, number, chain, key.c_str(), value.c_str(), &err, &status);
      check(status, err, "writing " + key + " of " + what_);
    }
    const CompressionSetting setting(compress);
    kyt_write_data_raw(s, number, chain, dim.data(), data, type, 0, order, 1, &err, &status);
    check(status, err, "writing " + what_);
  } catch (const LibraryError &) {
    damaged_ = true;
    throw;
  }
}

// One image per plane, numbered from `first` on. Every plane has the type
// and header of the first, so what one write refuses is refused before
// anything is written.
void File::write_planes(long first, const py::object &array_in, const py::object &header,
                        const py::object &dtype, const py::object &compression) {
  stream();
  py::array array = py::module_::import("numpy").attr("asarray")(array_in);
  if (array.ndim() != 3)
    throw py::value_error("a stack is a 3-D array of shape (images, Dim_2, Dim_1), not one of "
                          "shape " +
                          shape_text(array));
  const long planes = static_cast<long>(array.shape(0));
  if (planes > 0 && first > KytLargestBlockNumber - (planes - 1))
    throw py::value_error("image numbers from " + std::to_string(first) + " to " +
                          std::to_string(first + (planes - 1)) + " run past the largest, " +
                          std::to_string(KytLargestBlockNumber));
  for (long k = 0; k < planes; ++k)
    write_block(first + k, array[py::int_(k)], header, kImageChain, dtype, compression);
}

// ---- module functions -------------------------------------------------------------------

py::array read_file(const std::string &path, const std::optional<long> &number,
                    const py::object &dtype, const std::string &dummies) {
  const ReadOptions options = read_options(dtype, dummies);
  File f(path, "r");
  long n = 0;
  if (number) {
    n = *number;
  } else {
    int err = 0, status = 0;
    long high = 0;
    kyt_search_minmax_number(f.stream(), kImageChain, &n, &high, &err, &status);
    check(status, err, "finding the first image of " + path);
  }
  py::array out = f.read(n, kImageChain, options);
  f.close();
  return out;
}

// A header value as a number, evaluated like the library's numeric keys.
std::optional<float> header_number(const py::object &header, const char *key) {
  py::object value = py::none();
  if (header.contains(key)) {
    value = header[key];
  } else {
    for (const auto &k : header.attr("keys")())
      if (py::isinstance<py::str>(k) && strcasecmp(k.cast<std::string>().c_str(), key) == 0)
        value = header[k];
  }
  if (value.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value))
    return value.cast<float>();
  return key_number(key, value.cast<std::string>());
}

// True where a pixel is invalid: a dummy by the header's Dummy and DDummy
// (DDummy defaults to the library's tolerance of the dummy), or not finite.
py::array_t<bool> dummy_mask(const py::array_t<float, py::array::c_style | py::array::forcecast> &a,
                             const py::object &header) {
  const DummyRule rule = header.is_none() ? dummy_rule(std::nullopt, std::nullopt)
                                          : dummy_rule(header_number(header, "Dummy"),
                                                       header_number(header, "DDummy"));
  py::array_t<bool> mask(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
  const float *v = a.data();
  bool *m = mask.mutable_data();
  const py::ssize_t n = a.size();
  for (py::ssize_t i = 0; i < n; ++i)
    m[i] = !std::isfinite(v[i]) || rule(v[i]);
  return mask;
}

} // namespace

// The library's own messages go to the logger "kyt" of Python's logging
// module at the level of their severity (error, warning, info): without any
// logging set up Python prints them on standard error as the library would,
// and a program can silence, collect or format them like its other logs.
void log_library_message(DiagSeverity severity, const char *text, void *) {
  if (!Py_IsInitialized()) {
    std::fputs(text, stderr);
    return;
  }
  py::gil_scoped_acquire gil;
  try {
    std::string message = text;
    const std::size_t begin = message.find_first_not_of('\n');
    const std::size_t end = message.find_last_not_of('\n');
    message = begin == std::string::npos ? std::string() : message.substr(begin, end - begin + 1);
    const char *level = severity == DiagSeverity::Error     ? "error"
                        : severity == DiagSeverity::Warning ? "warning"
                                                            : "info";
    py::module_::import("logging").attr("getLogger")("kyt").attr(level)(message);
  } catch (const py::error_already_set &) {
    // A failing log handler must not break the library call that spoke.
  }
}

// The extension inside the package kyt, which adds the calls written in Python.
PYBIND11_MODULE(_kyt, m) {
  m.doc() = "kyt data files as NumPy arrays.\n\n"
            "Images come as float32 arrays of shape (Dim_2, Dim_1): a[i_2, i_1] is pixel "
            "(i_1, i_2) of the file.";

  kyt_error_type = PyErr_NewExceptionWithDoc(
      "kyt.KytError",
      "A failure reported by the kyt library: error_value (the library's error value), "
      "status (100 on failure) and message (the library's name of the error).",
      nullptr, nullptr);
  if (!kyt_error_type) throw py::error_already_set();
  PyObject_SetAttrString(kyt_error_type, "error_value", Py_None);
  PyObject_SetAttrString(kyt_error_type, "status", Py_None);
  PyObject_SetAttrString(kyt_error_type, "message", Py_None);
  m.attr("KytError") = py::reinterpret_borrow<py::object>(kyt_error_type);
  // Both, so that `except FileNotFoundError` and `except kyt.KytError` catch it.
  const py::tuple not_found_bases =
      py::make_tuple(py::handle(kyt_error_type), py::handle(PyExc_FileNotFoundError));
  kyt_not_found_type = PyErr_NewExceptionWithDoc(
      "kyt.KytFileNotFoundError",
      "A kyt file to read that does not exist: a FileNotFoundError (errno, strerror, "
      "filename) and a KytError (error_value, status, message).",
      not_found_bases.ptr(), nullptr);
  if (!kyt_not_found_type) throw py::error_already_set();
  m.attr("KytFileNotFoundError") = py::reinterpret_borrow<py::object>(kyt_not_found_type);
  diag_set_sink(log_library_message, nullptr);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const LibraryError &e) {
      raise_kyt_error(e);
    }
  });

  py::class_<File>(m, "File",
                   "A kyt data file. Modes: \"r\" reads, \"a\" reads and writes an existing "
                   "file in place, \"w\" writes a new file, which replaces an existing one "
                   "only when it is closed complete. Use it in a with-block, or call close(); a "
                   "released File is closed too, except that a new file released after a write "
                   "that raised is dropped and the target stays as it was.")
      .def(py::init<const std::string &, const std::string &>(), py::arg("path"),
           py::arg("mode") = "r")
      .def("close", &File::close, "Writes what is pending and closes the file.")
      .def(
          "__enter__",
          [](File &f) -> File & {
            f.stream();
            return f;
          },
          py::return_value_policy::reference)
      .def("__exit__",
           [](File &f, const py::object &type, const py::object &, const py::object &) {
             f.exit(type);
             return false;
           })
      .def("blocks", &File::blocks,
           "The data blocks as (number, chain) pairs by image number, an image before its "
           "variance (chain -1).")
      .def(
          "read",
          [](const File &f, long n, int chain, const py::object &dtype,
             const std::string &dummies) { return f.read(n, chain, read_options(dtype, dummies)); },
          py::arg("n"), py::arg("chain") = kImageChain, py::arg("dtype") = py::none(),
          py::arg("dummies") = "keep",
          "The array of block n of shape (Dim_2, Dim_1): float32, or with dtype=\"stored\" in "
          "its stored type (stored_dtype(n)), every integer exact. dummies=\"nan\" puts NaN in "
          "place of every pixel that the header's Dummy and DDummy mark (as dummy_mask does); "
          "the default \"keep\" leaves their values. A stored integer type with "
          "dummies=\"nan\" raises ValueError, as integers hold no NaN.")
      .def("stored_dtype", &File::stored_dtype, py::arg("n"), py::arg("chain") = kImageChain,
           "The NumPy type of block n as stored in the file, which read(n, dtype=\"stored\") "
           "gives; ValueError when NumPy has none or the block stores its values with an offset.")
      .def("header", &File::header, py::arg("n"), py::arg("chain") = kImageChain,
           "The header keys of block n in key order, with the general block's keys.")
      .def("shape", &File::shape, py::arg("n"), py::arg("chain") = kImageChain,
           "The shape (Dim_2, Dim_1) of block n as read() gives it, from its header alone. A "
           "method, not a property: every image of a file has a shape of its own.")
      .def(
          "__len__", [](const File &f) { return f.image_numbers().size(); },
          "The number of images (chain 1); variances and other chains do not count.")
      .def("__contains__", &File::has_image, py::arg("n"), "Whether the file holds image n.")
      .def("__getitem__", &File::image, py::arg("n"),
           "Image n as read(n); KeyError when the file holds no image n. Image numbers are "
           "keys, not positions (f[-1] is image -1), so a slice raises TypeError: take a "
           "number range with kyt.read_stack(path, numbers=range(a, b)).")
      .def(
          "__iter__",
          [](const py::object &self) {
            return ImageIterator(self, self.cast<const File &>().image_numbers());
          },
          "(number, image) pairs in image order, each image read when it is reached.")
      .def("write", &File::write, py::arg("n"), py::arg("array"), py::arg("header") = py::none(),
           py::arg("chain") = kImageChain, py::arg("dtype") = py::none(),
           py::arg("compression") = py::none(),
           "Writes the array (shape (Dim_2, Dim_1)) and the header keys as block n. dtype: the "
           "stored element type, a NumPy type (with its byte order) or a kyt type name; by "
           "default the array's own. compression: None, \"gzip\" or \"z\". A float value "
           "that is not finite, or a value of a key the programs read as a number (Dummy, "
           "DDummy, Center_1, ...) that does not read back as a finite number, raises "
           "ValueError and nothing is written; so do an array that is not 2-D, an image "
           "number outside the 32-bit range, chain 0, and a header key or value that would "
           "not read back as given (a key over 64 characters, with a blank at an end, a "
           "character that is not printable ASCII, = ; { } ~ or a leading #; a key the writer sets "
           "itself, such "
           "as Dim_1, DataType or Size; two keys that differ only in case or blanks; a value "
           "that is neither text nor number, or holds NUL or CR).")
      .def("write_stack", &File::write_stack, py::arg("first"), py::arg("array"),
           py::arg("header") = py::none(), py::arg("dtype") = py::none(),
           py::arg("compression") = py::none(),
           "Writes each plane of a 3-D array (images, Dim_2, Dim_1) as one image, numbered "
           "first, first + 1, ..., each with the same header keys, dtype and compression as "
           "write() takes them.")
      .def_property_readonly("closed", &File::closed)
      .def_property_readonly("name", &File::path)
      .def_property_readonly("mode", &File::mode)
      .def("__repr__", [](const File &f) {
        return std::string("<kyt.File ") + (f.closed() ? "closed " : "") + "'" + f.path() +
               "' mode '" + f.mode() + "'>";
      });

  py::class_<ImageIterator>(m, "ImageIterator", "Iteration over the images of a File.")
      .def("__iter__", [](const py::object &self) { return self; })
      .def("__next__", &ImageIterator::next);

  m.def("read", &read_file, py::arg("path"), py::arg("n") = py::none(),
        py::arg("dtype") = py::none(), py::arg("dummies") = "keep",
        "The image n (by default the first) of a kyt file of shape (Dim_2, Dim_1), with dtype "
        "and dummies as File.read takes them: float32 by default, dtype=\"stored\" in the "
        "stored type, dummies=\"nan\" NaN for the dummies.");
  m.def(
      "check_read_options",
      [](const py::object &dtype, const std::string &dummies) { read_options(dtype, dummies); },
      py::arg("dtype"), py::arg("dummies"),
      "ValueError unless dtype and dummies are values that read() takes; for callers that "
      "read later, such as lazy arrays.");
  m.def("dummy_mask", &dummy_mask, py::arg("array"), py::arg("header"),
        "True where a pixel is invalid: within DDummy of Dummy (DDummy by default "
        "max(0.1, |Dummy| * 1e-5); no dummies when |Dummy| is not above the tolerance), or "
        "not finite.");

  m.attr("MAX_FILES") = kyt_maxfiles();
  // The suite's version, which kyt --version shows too; the data-file
  // library's own is LIBRARY_VERSION.
  m.attr("__version__") = VESK_VERSION;
  m.attr("LIBRARY_VERSION") = kyt_libversion();
}
