// HDF5 files: import of image stacks with their NeXus geometry, export of a
// whole data file as one NeXus entry.
//
// Rows keep their order as for TIFF and NumPy: frame k of a dataset of shape
// (n, Dim_2, Dim_1) is an image whose row 0 (data[k, 0, :]) is the first data
// row. Compressed datasets are read through the filters HDF5 finds in its
// plugin path: HDF5_PLUGIN_PATH when set, else the system's plugin folder.
#include "hdf5.h"

#include "common.h"
#include "progress.h"

#include "datafile/kytio.h"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef KYT_HDF5_PLUGIN_DIR
#define KYT_HDF5_PLUGIN_DIR ""
#endif

namespace kyt {
namespace {

constexpr H5Z_filter_t kLz4Filter = 32004;

// Element data a dataset never stored (read as its fill value) are taken up
// to this size; beyond it such a claim is damage, not data.
constexpr std::uint64_t kNeverWrittenBytes = std::uint64_t{64} << 20;
// The most that compression is taken to have shrunk the data of a filtered
// dataset: far above what the filters of detector files reach, and low
// enough that a small file cannot claim an endless stack.
constexpr std::uint64_t kLargestFilterRatio = 1 << 16;
// A group with more links than this is damaged; its search ends there.
constexpr std::size_t kLargestGroup = 1000000;
// Groups nested deeper than this are not searched for a stack.
constexpr int kDeepestGroup = 64;
// A virtual dataset keeps its data in other files, which are not checked;
// its frames are read up to this size.
constexpr std::uint64_t kLargestVirtualFrame = std::uint64_t{1} << 30;

// An HDF5 identifier closed on every path.
class Handle {
public:
  Handle() = default;
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Handle() { reset(); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  Handle(Handle &&o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
  Handle &operator=(Handle &&o) noexcept {
    if (this != &o) {
      reset();
      id_ = o.id_;
      close_ = o.close_;
      o.id_ = -1;
    }
    return *this;
  }
  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

private:
  void reset() {
    if (id_ >= 0) close_(id_);
    id_ = -1;
  }
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

// The library prints its error stack by default; the tool says what failed
// itself. The plugin folder of the system is added once when the
// environment does not name one.
void setup_hdf5() {
  static const bool done = [] {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const char *env = std::getenv("HDF5_PLUGIN_PATH");
    std::error_code ec;
    if ((env == nullptr || *env == '\0') && *KYT_HDF5_PLUGIN_DIR &&
        std::filesystem::is_directory(KYT_HDF5_PLUGIN_DIR, ec))
      H5PLappend(KYT_HDF5_PLUGIN_DIR);
    return true;
  }();
  (void)done;
}

// An HDF5 file opened for reading, with its size on disk: whatever the file
// claims to store has to fit in it.
struct Source {
  Handle file;
  std::string path;
  std::uint64_t bytes = 0;
};

Source open_file(const std::string &path) {
  setup_hdf5();
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) throw Error("cannot read " + path + ": " + ec.message());
  Handle f(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!f) throw Error("cannot read " + path + " as HDF5");
  return {std::move(f), path, static_cast<std::uint64_t>(size)};
}

// The path of every link on the way to `path`, the first one first: "/a/b"
// gives "/a" and "/a/b" (a relative "a/b" gives "a" and "a/b").
std::vector<std::string> link_paths(const std::string &path) {
  std::vector<std::string> links;
  std::string sofar = path[0] == '/' ? "/" : "";
  std::size_t start = path[0] == '/' ? 1 : 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    sofar += (sofar.empty() || sofar.back() == '/' ? "" : "/") + part;
    links.push_back(sofar);
  }
  return links;
}

bool exists(hid_t loc, const std::string &path) {
  // H5Lexists needs every group on the way; walk them one by one.
  for (const std::string &link : link_paths(path))
    if (H5Lexists(loc, link.c_str(), H5P_DEFAULT) <= 0) return false;
  return true;
}

H5O_type_t object_type(hid_t loc, const std::string &path) {
  if (path.empty() || !exists(loc, path)) return H5O_TYPE_UNKNOWN;
  Handle o(H5Oopen(loc, path.c_str(), H5P_DEFAULT), H5Oclose);
  if (!o) return H5O_TYPE_UNKNOWN;
  H5I_type_t t = H5Iget_type(o.get());
  return t == H5I_GROUP ? H5O_TYPE_GROUP : t == H5I_DATASET ? H5O_TYPE_DATASET : H5O_TYPE_UNKNOWN;
}

// The first element of a string attribute, fixed or variable length; none
// when it is missing, no string, or claims more than the file can hold.
std::optional<std::string> string_attribute(hid_t obj, const char *name, std::uint64_t file_bytes) {
  if (H5Aexists(obj, name) <= 0) return std::nullopt;
  Handle a(H5Aopen(obj, name, H5P_DEFAULT), H5Aclose);
  if (!a) return std::nullopt;
  Handle type(H5Aget_type(a.get()), H5Tclose);
  if (!type || H5Tget_class(type.get()) != H5T_STRING) return std::nullopt;
  Handle space(H5Aget_space(a.get()), H5Sclose);
  const hssize_t n = space ? H5Sget_simple_extent_npoints(space.get()) : -1;
  const bool variable = H5Tis_variable_str(type.get()) > 0;
  // A variable-length text is stored as a reference of 16 bytes.
  const std::size_t size = H5Tget_size(type.get());
  const std::size_t stored = variable ? 16 : size;
  if (n < 1 || size == 0 || static_cast<std::uint64_t>(n) > file_bytes / stored)
    return std::nullopt;
  Handle mem(H5Tcopy(type.get()), H5Tclose);
  if (!mem) return std::nullopt;
  if (variable) {
    std::vector<char *> texts(static_cast<std::size_t>(n), nullptr);
    if (H5Aread(a.get(), mem.get(), texts.data()) < 0) return std::nullopt;
    std::string v = texts[0] ? texts[0] : "";
    H5Dvlen_reclaim(mem.get(), space.get(), H5P_DEFAULT, texts.data());
    return v;
  }
  std::vector<char> buf(size * static_cast<std::size_t>(n) + 1, '\0');
  if (H5Aread(a.get(), mem.get(), buf.data()) < 0) return std::nullopt;
  return std::string(buf.data(), strnlen(buf.data(), size));
}

std::optional<std::string> string_attribute(const Source &src, const std::string &path,
                                            const char *name) {
  if (!exists(src.file.get(), path)) return std::nullopt;
  Handle o(H5Oopen(src.file.get(), path.c_str(), H5P_DEFAULT), H5Oclose);
  if (!o) return std::nullopt;
  return string_attribute(o.get(), name, src.bytes);
}

std::string join(const std::string &group, const std::string &name) {
  if (!name.empty() && name[0] == '/') return name;
  return group == "/" ? "/" + name : group + "/" + name;
}

// Where HDF5 looks for the file of an external link or a virtual source
// named `name` in the file at `from`: the name itself when absolute, else
// beside `from`, else from the working folder; empty when it is nowhere.
std::string linked_file(const std::string &from, const std::string &name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(name);
  if (p.is_absolute()) return fs::exists(p, ec) ? name : "";
  const fs::path beside = fs::path(from).parent_path() / p;
  if (fs::exists(beside, ec)) return beside.string();
  return fs::exists(p, ec) ? name : "";
}

// The message for an object at `path` that cannot be opened because an
// external link on the way leads nowhere: the link, its file and object,
// and whether the file is missing; none when no such link is found.
std::optional<std::string> broken_link(const Source &src, const std::string &path) {
  const hid_t file = src.file.get();
  for (const std::string &sofar : link_paths(path)) {
    H5L_info_t info{};
    if (H5Lget_info(file, sofar.c_str(), &info, H5P_DEFAULT) < 0) return std::nullopt;
    if (info.type != H5L_TYPE_EXTERNAL) continue;
    if (Handle o(H5Oopen(file, sofar.c_str(), H5P_DEFAULT), H5Oclose); o) continue;
    std::vector<char> value(info.u.val_size + 1, '\0');
    const char *name = nullptr, *object = nullptr;
    unsigned flags = 0;
    if (H5Lget_val(file, sofar.c_str(), value.data(), info.u.val_size, H5P_DEFAULT) < 0 ||
        H5Lunpack_elink_val(value.data(), info.u.val_size, &flags, &name, &object) < 0 ||
        name == nullptr || object == nullptr)
      return src.path + ":" + sofar + " is an external link that cannot be read";
    const std::string found = linked_file(src.path, name);
    return src.path + ":" + sofar + " is an external link to " + name + ":" + object + ", and " +
           (found.empty() ? std::string(name) + " is missing (not found beside " + src.path + ")"
                          : found + " cannot be opened as HDF5 or has no " + object);
  }
  return std::nullopt;
}

// ---- the dataset to take ---------------------------------------------------------------

herr_t collect_link(hid_t, const char *name, const H5L_info_t *info, void *data) {
  auto &links = *static_cast<std::vector<std::pair<std::string, H5L_type_t>> *>(data);
  // A damaged group may list links without end.
  if (links.size() >= kLargestGroup) return 1;
  links.emplace_back(name, info->type);
  return 0;
}

// The links of a group in name order, with their types.
std::vector<std::pair<std::string, H5L_type_t>> group_links(hid_t group) {
  std::vector<std::pair<std::string, H5L_type_t>> links;
  hsize_t idx = 0;
  H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, &idx, collect_link, &links);
  return links;
}

// The first 2-D or 3-D dataset under `group` in name order, groups taken
// depth first along hard links, each group once: a damaged file whose
// groups contain themselves ends the search instead of running it forever.
std::optional<std::string> first_stack(const Source &src, const std::string &group,
                                       std::set<haddr_t> &seen, int depth) {
  const hid_t file = src.file.get();
  Handle g(H5Gopen2(file, group.c_str(), H5P_DEFAULT), H5Gclose);
  H5O_info_t info{};
  if (!g || depth > kDeepestGroup || H5Oget_info2(g.get(), &info, H5O_INFO_BASIC) < 0 ||
      !seen.insert(info.addr).second)
    return std::nullopt;
  for (const auto &[name, type] : group_links(g.get())) {
    const std::string path = join(group, name);
    Handle o(H5Oopen(g.get(), name.c_str(), H5P_DEFAULT), H5Oclose);
    if (!o) {
      // The data of a detector are often in files of their own: a link to
      // a missing one ends the search, instead of taking whatever follows.
      if (type == H5L_TYPE_EXTERNAL)
        if (auto broken = broken_link(src, path)) throw Error(*broken);
      continue;
    }
    if (H5Iget_type(o.get()) == H5I_DATASET) {
      Handle space(H5Dget_space(o.get()), H5Sclose);
      const int rank = space ? H5Sget_simple_extent_ndims(space.get()) : -1;
      if (rank == 2 || rank == 3) return path;
    } else if (type == H5L_TYPE_HARD && H5Iget_type(o.get()) == H5I_GROUP) {
      if (auto found = first_stack(src, path, seen, depth + 1)) return found;
    }
  }
  return std::nullopt;
}

// The NeXus default plot: root "default" names the entry, its "default" the
// data group, whose "signal" names the dataset.
std::optional<std::string> nexus_signal(const Source &src) {
  const auto entry = string_attribute(src, "/", "default");
  if (!entry) return std::nullopt;
  const std::string entry_path = join("/", *entry);
  const auto data = string_attribute(src, entry_path, "default");
  if (!data) return std::nullopt;
  const std::string data_path = join(entry_path, *data);
  const auto signal = string_attribute(src, data_path, "signal");
  if (!signal) return std::nullopt;
  const std::string path = join(data_path, *signal);
  if (object_type(src.file.get(), path) != H5O_TYPE_DATASET) return std::nullopt;
  return path;
}

// ---- element types and filters -----------------------------------------------------------

struct ElementType {
  int kyt = 0;
  hid_t memory = -1;
};

// A stored element type in words, for the message that refuses it.
std::string type_name(hid_t type) {
  const std::string bits = std::to_string(H5Tget_size(type) * 8) + "-bit ";
  switch (H5Tget_class(type)) {
  case H5T_INTEGER:
    return bits + (H5Tget_sign(type) == H5T_SGN_NONE ? "unsigned integer" : "integer");
  case H5T_FLOAT:
    return bits + "float";
  case H5T_STRING:
    return "string";
  case H5T_COMPOUND:
    return "compound";
  case H5T_ENUM:
    return "enumeration";
  case H5T_BITFIELD:
    return bits + "bitfield";
  case H5T_OPAQUE:
    return "opaque";
  case H5T_REFERENCE:
    return "reference";
  case H5T_VLEN:
    return "variable-length";
  case H5T_ARRAY:
    return "array";
  case H5T_TIME:
    return "time";
  default:
    return "unknown";
  }
}

ElementType element_type(hid_t dataset, const std::string &what) {
  Handle type(H5Dget_type(dataset), H5Tclose);
  if (!type) throw Error(what + ": unreadable element type");
  const H5T_class_t cls = H5Tget_class(type.get());
  const std::size_t size = H5Tget_size(type.get());
  if (cls == H5T_FLOAT) {
    if (size == 4) return {FloatValue, H5T_NATIVE_FLOAT};
    if (size == 8) return {DoubleValue, H5T_NATIVE_DOUBLE};
  } else if (cls == H5T_INTEGER) {
    const bool is_signed = H5Tget_sign(type.get()) == H5T_SGN_2;
    switch (size) {
    case 1:
      return is_signed ? ElementType{SignedByte, H5T_NATIVE_INT8}
                       : ElementType{UnsignedByte, H5T_NATIVE_UINT8};
    case 2:
      return is_signed ? ElementType{SignedShort, H5T_NATIVE_INT16}
                       : ElementType{UnsignedShort, H5T_NATIVE_UINT16};
    case 4:
      return is_signed ? ElementType{SignedInteger, H5T_NATIVE_INT32}
                       : ElementType{UnsignedInteger, H5T_NATIVE_UINT32};
    default:
      break;
    }
  }
  throw Error(what + ": element type " + type_name(type.get()) +
              " is not supported (8, 16, 32-bit integers, 32 and 64-bit floats)");
}

// Names of the filters met in detector files, for the message when one is
// not available.
std::string filter_name(H5Z_filter_t id, const char *stored) {
  static const std::map<H5Z_filter_t, const char *> known{
      {1, "deflate"},   {2, "shuffle"},     {3, "fletcher32"},     {4, "szip"},
      {5, "nbit"},      {6, "scaleoffset"}, {307, "bzip2"},        {32000, "LZF"},
      {32001, "Blosc"}, {32004, "LZ4"},     {32008, "bitshuffle"}, {32015, "Zstandard"}};
  const auto it = known.find(id);
  if (it != known.end()) return it->second;
  return stored && *stored ? stored : "unknown";
}

void check_filters(hid_t dataset, const std::string &what) {
  Handle dcpl(H5Dget_create_plist(dataset), H5Pclose);
  const int n = H5Pget_nfilters(dcpl.get());
  if (n < 0) throw Error(what + ": unreadable filter pipeline");
  for (int i = 0; i < n; ++i) {
    unsigned flags = 0, config = 0;
    std::size_t nvalues = 0;
    char name[256] = "";
    const H5Z_filter_t id = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues,
                                           nullptr, sizeof name, name, &config);
    if (id < 0) throw Error(what + ": unreadable filter pipeline");
    if (H5Zfilter_avail(id) <= 0) {
      const char *env = std::getenv("HDF5_PLUGIN_PATH");
      throw Error(what + ": filter " + std::to_string(id) + " (" + filter_name(id, name) +
                  ") is not available; HDF5 looks for its plugin in " +
                  (env && *env ? std::string(env) + " (HDF5_PLUGIN_PATH)"
                               : std::string(KYT_HDF5_PLUGIN_DIR)));
    }
  }
}

// ---- sizes held against the file -----------------------------------------------------------

std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<std::uint64_t>::max() : p;
}

// How many bytes of elements (as stored) the dataset can give at most:
// contiguous and compact data must lie whole in the file; chunked data give
// their stored chunks, times the largest ratio of compression when filtered,
// plus what was never written. Error when the dataset claims stored bytes
// the file does not have, or keeps its data in files of its own.
std::uint64_t readable_bytes(const Source &src, hid_t dataset, std::uint64_t all_bytes,
                             const std::string &what) {
  Handle dcpl(H5Dget_create_plist(dataset), H5Pclose);
  if (!dcpl) throw Error(what + ": unreadable storage layout");
  if (H5Pget_external_count(dcpl.get()) > 0)
    throw Error(what + " keeps its data in external files, which are not read");
  const std::string held = "; the file has " + std::to_string(src.bytes) + " bytes";
  switch (H5Pget_layout(dcpl.get())) {
  case H5D_CONTIGUOUS: {
    const haddr_t offset = H5Dget_offset(dataset);
    if (offset == HADDR_UNDEF) return std::min(all_bytes, kNeverWrittenBytes);
    if (offset > src.bytes || all_bytes > src.bytes - offset)
      throw Error(what + " claims " + std::to_string(all_bytes) + " bytes of data from byte " +
                  std::to_string(offset) + " on" + held);
    return all_bytes;
  }
  case H5D_COMPACT: {
    const hsize_t stored = H5Dget_storage_size(dataset);
    if (stored < all_bytes || stored > src.bytes)
      throw Error(what + " claims " + std::to_string(all_bytes) + " bytes of data and stores " +
                  std::to_string(stored) + held);
    return all_bytes;
  }
  case H5D_CHUNKED: {
    const hsize_t stored = H5Dget_storage_size(dataset);
    if (stored > src.bytes)
      throw Error(what + " claims " + std::to_string(stored) + " bytes of stored chunks" + held);
    const std::uint64_t ratio = H5Pget_nfilters(dcpl.get()) > 0 ? kLargestFilterRatio : 1;
    const std::uint64_t readable = saturated_product(stored, ratio);
    // Every frame is read in whole chunks.
    Handle type(H5Dget_type(dataset), H5Tclose);
    hsize_t chunk[H5S_MAX_RANK] = {};
    const int rank = H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk);
    std::uint64_t chunk_bytes = type ? H5Tget_size(type.get()) : 0;
    for (int i = 0; i < rank; ++i)
      chunk_bytes = saturated_product(chunk_bytes, chunk[i]);
    if (rank < 1 || chunk_bytes == 0 || chunk_bytes > readable + kNeverWrittenBytes)
      throw Error(what + " claims chunks of " + std::to_string(chunk_bytes) + " bytes and stores " +
                  std::to_string(stored) + held);
    return readable > std::numeric_limits<std::uint64_t>::max() - kNeverWrittenBytes
               ? std::numeric_limits<std::uint64_t>::max()
               : readable + kNeverWrittenBytes;
  }
  case H5D_VIRTUAL:
    return std::numeric_limits<std::uint64_t>::max();
  default:
    throw Error(what + ": unknown storage layout");
  }
}

// ---- reading --------------------------------------------------------------------------------

struct Stack {
  long n = 0, h = 0, w = 0;
  int rank = 0;
};

Stack stack_shape(hid_t dataset, const std::string &what) {
  Handle space(H5Dget_space(dataset), H5Sclose);
  const int rank = space ? H5Sget_simple_extent_ndims(space.get()) : -1;
  if (rank != 2 && rank != 3)
    throw Error(what + " has " + std::to_string(rank) + " dimensions, not 2 or 3");
  hsize_t dims[3] = {1, 1, 1};
  if (H5Sget_simple_extent_dims(space.get(), dims + (3 - rank), nullptr) != rank)
    throw Error(what + ": unreadable shape");
  for (hsize_t d : dims)
    if (d > static_cast<hsize_t>(std::numeric_limits<long>::max()))
      throw Error(what + " is too large");
  Stack s{static_cast<long>(dims[0]), static_cast<long>(dims[1]), static_cast<long>(dims[2]), rank};
  if (s.h == 0 || s.w == 0) throw Error(what + " is empty");
  return s;
}

// The bytes of one stored element of the dataset.
std::size_t stored_size(hid_t dataset, const std::string &what) {
  Handle type(H5Dget_type(dataset), H5Tclose);
  const std::size_t size = type ? H5Tget_size(type.get()) : 0;
  if (size == 0) throw Error(what + ": unreadable element type");
  return size;
}

// Holds `frames` frames of the stack, and its whole storage, against what
// the file can give, before any of it is allocated or read.
void check_frames(const Source &src, hid_t dataset, const Stack &s, std::uint64_t frames,
                  const std::string &what) {
  const std::uint64_t frame = saturated_product(
      saturated_product(static_cast<std::uint64_t>(s.w), static_cast<std::uint64_t>(s.h)),
      stored_size(dataset, what));
  const std::uint64_t all = saturated_product(frame, static_cast<std::uint64_t>(s.n));
  const std::uint64_t readable = readable_bytes(src, dataset, all, what);
  const std::uint64_t wanted = saturated_product(frame, frames);
  Handle dcpl(H5Dget_create_plist(dataset), H5Pclose);
  const bool virtual_data = dcpl && H5Pget_layout(dcpl.get()) == H5D_VIRTUAL;
  if (wanted > readable || (virtual_data && frame > kLargestVirtualFrame))
    throw Error(what + ": " + std::to_string(frames) + " frame" + (frames == 1 ? "" : "s") +
                " of " + std::to_string(s.w) + " x " + std::to_string(s.h) +
                " elements claim more than the file holds (" + std::to_string(src.bytes) +
                " bytes)");
}

// Frame k of a stack (the whole dataset when it is 2-D) into `bytes`, whose
// buffer is reused.
void read_frame(hid_t dataset, const Stack &s, long k, hid_t memtype, const std::string &what,
                std::vector<unsigned char> &bytes) {
  const std::size_t n =
      checked_product(static_cast<std::size_t>(s.w), static_cast<std::size_t>(s.h), what);
  bytes.resize(checked_bytes(n, H5Tget_size(memtype), what));
  Handle file_space(H5Dget_space(dataset), H5Sclose);
  if (s.rank == 3) {
    const hsize_t start[3] = {static_cast<hsize_t>(k), 0, 0};
    const hsize_t count[3] = {1, static_cast<hsize_t>(s.h), static_cast<hsize_t>(s.w)};
    H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr);
  }
  const hsize_t mem_dims[1] = {static_cast<hsize_t>(n)};
  Handle mem_space(H5Screate_simple(1, mem_dims, nullptr), H5Sclose);
  if (!file_space || !mem_space ||
      H5Dread(dataset, memtype, mem_space.get(), file_space.get(), H5P_DEFAULT, bytes.data()) < 0)
    throw Error("cannot read " + what + (s.rank == 3 ? " frame " + std::to_string(k) : ""));
}

// A dataset of one plane, such as a mask: opened with its shape, which the
// caller checks before anything is read.
struct Plane {
  Handle data;
  Stack shape;
  std::string what;
};

Plane open_plane(const Source &src, const std::string &path) {
  Plane p;
  p.what = src.path + ":" + path;
  p.data = Handle(H5Dopen2(src.file.get(), path.c_str(), H5P_DEFAULT), H5Dclose);
  if (!p.data) throw Error("cannot open " + p.what);
  p.shape = stack_shape(p.data.get(), p.what);
  return p;
}

// The first frame of a plane as doubles, row 0 first, once its filters and
// its size against the file are checked.
std::vector<double> read_plane(const Source &src, const Plane &p) {
  check_filters(p.data.get(), p.what);
  check_frames(src, p.data.get(), p.shape, 1, p.what);
  std::vector<unsigned char> bytes;
  read_frame(p.data.get(), p.shape, 0, H5T_NATIVE_DOUBLE, p.what, bytes);
  std::vector<double> v(bytes.size() / sizeof(double));
  std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

// ---- geometry -------------------------------------------------------------------------------

std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// How many of a length unit make one metre (a division rounds 0.172 mm to
// the double nearest 0.000172 m, a product by 1e-3 does not); 0 when the
// unit is unknown.
double per_metre(const std::string &units) {
  static const std::map<std::string, double> table{{"m", 1},
                                                   {"metre", 1},
                                                   {"meter", 1},
                                                   {"metres", 1},
                                                   {"meters", 1},
                                                   {"cm", 1e2},
                                                   {"mm", 1e3},
                                                   {"millimetre", 1e3},
                                                   {"millimeter", 1e3},
                                                   {"millimetres", 1e3},
                                                   {"millimeters", 1e3},
                                                   {"centimetre", 1e2},
                                                   {"centimeter", 1e2},
                                                   {"micrometres", 1e6},
                                                   {"micrometers", 1e6},
                                                   {"nanometre", 1e9},
                                                   {"nanometer", 1e9},
                                                   {"nanometres", 1e9},
                                                   {"nanometers", 1e9},
                                                   {"um", 1e6},
                                                   {"\xc2\xb5m", 1e6},
                                                   {"\xce\xbcm", 1e6},
                                                   {"micron", 1e6},
                                                   {"microns", 1e6},
                                                   {"micrometre", 1e6},
                                                   {"micrometer", 1e6},
                                                   {"nm", 1e9},
                                                   {"angstrom", 1e10},
                                                   {"angstroms", 1e10},
                                                   {"\xc3\x85", 1e10},
                                                   {"\xe2\x84\xab", 1e10},
                                                   {"pm", 1e12}};
  std::string u = units;
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.back())))
    u.pop_back();
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.front())))
    u.erase(0, 1);
  const auto it = table.find(lower(u));
  if (it != table.end()) return it->second;
  const auto exact = table.find(u);
  return exact != table.end() ? exact->second : 0;
}

struct Quantity {
  double value = 0;
  std::optional<std::string> units;
  std::string path;
};

// The first value of a numeric dataset, with its units; only that value is
// read.
std::optional<Quantity> read_quantity(const Source &src, const std::string &group,
                                      const char *name) {
  const std::string path = join(group, name);
  if (object_type(src.file.get(), path) != H5O_TYPE_DATASET) return std::nullopt;
  Handle d(H5Dopen2(src.file.get(), path.c_str(), H5P_DEFAULT), H5Dclose);
  if (!d) return std::nullopt;
  Handle space(H5Dget_space(d.get()), H5Sclose);
  const hssize_t n = space ? H5Sget_simple_extent_npoints(space.get()) : -1;
  Handle type(H5Dget_type(d.get()), H5Tclose);
  const H5T_class_t cls = type ? H5Tget_class(type.get()) : H5T_NO_CLASS;
  if (n < 1 || n > 1000000 || (cls != H5T_FLOAT && cls != H5T_INTEGER)) return std::nullopt;
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank > 0) {
    hsize_t start[H5S_MAX_RANK] = {}, count[H5S_MAX_RANK];
    std::fill(std::begin(count), std::end(count), hsize_t{1});
    H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr);
  }
  Handle one(H5Screate(H5S_SCALAR), H5Sclose);
  double v = 0;
  if (cls == H5T_FLOAT && H5Tget_size(type.get()) <= sizeof(float)) {
    // A float stands for the shortest decimal that reads back as it:
    // 501.3 rather than 501.29998779296875.
    float f = 0;
    if (H5Dread(d.get(), H5T_NATIVE_FLOAT, one.get(), space.get(), H5P_DEFAULT, &f) < 0)
      throw Error("cannot read " + path);
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text - 1, f);
    *r.ptr = '\0';
    v = std::strtod(text, nullptr);
  } else if (H5Dread(d.get(), H5T_NATIVE_DOUBLE, one.get(), space.get(), H5P_DEFAULT, &v) < 0) {
    throw Error("cannot read " + path);
  }
  return Quantity{v, string_attribute(d.get(), "units", src.bytes), path};
}

// The option that gives a geometry key instead of the file.
const char *option_of(const std::string &key) {
  if (key.rfind("PSize", 0) == 0) return "--psize";
  if (key.rfind("Center", 0) == 0) return "--center";
  if (key == "SampleDistance") return "--distance";
  return "--wavelength";
}

// Refuses a value for `key` that is not finite: no program reads it.
SourcedValue finite(const Source &src, const std::string &key, const Quantity &q, double value) {
  if (!std::isfinite(value))
    throw Error(src.path + ":" + q.path + " gives " + key + " = " + number_text(value) +
                ", not a finite number (give " + option_of(key) + " instead)");
  return {value, "nexus:" + q.path};
}

SourcedValue length_of(const Source &src, const std::string &key, const Quantity &q) {
  double divisor = 1; // a length without units is taken in metres
  if (q.units) {
    divisor = per_metre(*q.units);
    if (divisor == 0)
      throw Error(q.path + ": unknown units '" + *q.units +
                  "' (m, mm, um, nm, angstrom; give the value on the command line instead)");
  }
  return finite(src, key, q, q.value / divisor);
}

bool pixel_units(const std::optional<std::string> &u) {
  if (!u) return true;
  const std::string l = lower(*u);
  return l.empty() || l == "pixel" || l == "pixels" || l == "px";
}

// NeXus groups with their classes.
using Groups = std::vector<std::pair<std::string, std::string>>;

// The NeXus groups a geometry and a pixel mask are taken from, with their
// classes: the members of the entry of `dataset` and of its NXinstrument
// groups, depth first in name order; none for a dataset at the root, which
// has no entry. Nothing else of the file is opened.
Groups geometry_groups(const Source &src, const std::string &dataset) {
  Groups found;
  const std::size_t slash = dataset.find('/', 1);
  if (slash == std::string::npos) return found;
  const std::string entry = dataset.substr(0, slash);
  auto visit = [&](const std::string &group, bool top, auto &self) -> void {
    std::vector<std::pair<std::string, H5L_type_t>> links;
    {
      Handle g(H5Gopen2(src.file.get(), group.c_str(), H5P_DEFAULT), H5Gclose);
      if (!g) return;
      links = group_links(g.get());
    }
    for (const auto &[name, type] : links) {
      if (type != H5L_TYPE_HARD && type != H5L_TYPE_SOFT) continue;
      const std::string path = join(group, name);
      Handle g(H5Gopen2(src.file.get(), path.c_str(), H5P_DEFAULT), H5Gclose);
      if (!g) continue;
      const auto cls = string_attribute(g.get(), "NX_class", src.bytes);
      if (!cls) continue;
      found.emplace_back(path, *cls);
      if (top && *cls == "NXinstrument") self(path, false, self);
    }
  };
  visit(entry, true, visit);
  return found;
}

std::optional<std::string> first_of_class(const Groups &groups, const std::string &cls) {
  for (const auto &[path, c] : groups)
    if (c == cls) return path;
  return std::nullopt;
}

Geometry read_geometry(const Source &src, const Groups &groups, const GeometryGiven &given) {
  Geometry g;
  if (const auto det = first_of_class(groups, "NXdetector")) {
    if (!given.psize) {
      if (auto q = read_quantity(src, *det, "x_pixel_size"))
        g.psize[0] = length_of(src, "PSize_1", *q);
      if (auto q = read_quantity(src, *det, "y_pixel_size"))
        g.psize[1] = length_of(src, "PSize_2", *q);
    }
    if (!given.distance)
      for (const char *name : {"distance", "detector_distance"})
        if (auto q = read_quantity(src, *det, name); q && !g.distance)
          g.distance = length_of(src, "SampleDistance", *q);
    if (!given.center) {
      const char *names[2] = {"beam_center_x", "beam_center_y"};
      const char *keys[2] = {"Center_1", "Center_2"};
      for (int i = 0; i < 2; ++i) {
        const auto q = read_quantity(src, *det, names[i]);
        if (!q) continue;
        if (pixel_units(q->units)) {
          g.center[i] = finite(src, keys[i], *q, q->value);
          continue;
        }
        const SourcedValue len = length_of(src, keys[i], *q);
        const std::optional<double> size =
            i == 0 ? (given.psize_1
                          ? given.psize_1
                          : (g.psize[0] ? std::optional<double>(g.psize[0]->value) : std::nullopt))
                   : (g.psize[1] ? std::optional<double>(g.psize[1]->value) : std::nullopt);
        if (!size || !(*size > 0))
          throw Error(q->path + " is a length; its pixel size is needed (give --psize)");
        g.center[i] = finite(src, keys[i], *q, len.value / *size);
      }
    }
  }
  if (!given.wavelength) {
    if (const auto beam = first_of_class(groups, "NXbeam"))
      if (auto q = read_quantity(src, *beam, "incident_wavelength"))
        g.wavelength = length_of(src, "WaveLength", *q);
    if (!g.wavelength)
      if (const auto mono = first_of_class(groups, "NXmonochromator"))
        if (auto q = read_quantity(src, *mono, "wavelength"))
          g.wavelength = length_of(src, "WaveLength", *q);
  }
  return g;
}

// ---- kyt headers of an export -------------------------------------------------------------

constexpr const char *kHeaderGroup = "kyt";
constexpr const char *kNumbers = "image_numbers";
constexpr const char *kVarianceName = "variance";

std::string header_group_name(long number, bool variance) {
  return (variance ? "variance " : "image ") + std::to_string(number);
}

struct KeyVisit {
  KeyList keys;
  std::uint64_t file_bytes = 0;
};

herr_t collect_attribute(hid_t obj, const char *name, const H5A_info_t *, void *data) {
  auto &v = *static_cast<KeyVisit *>(data);
  if (auto text = string_attribute(obj, name, v.file_bytes)) v.keys.emplace_back(name, *text);
  return 0;
}

KeyList read_key_group(const Source &src, const std::string &path) {
  KeyVisit v{{}, src.bytes};
  Handle g(H5Gopen2(src.file.get(), path.c_str(), H5P_DEFAULT), H5Gclose);
  if (!g) return {};
  hsize_t idx = 0;
  // The keys come back in the order they were written.
  if (H5Aiterate2(g.get(), H5_INDEX_CRT_ORDER, H5_ITER_INC, &idx, collect_attribute, &v) < 0) {
    v.keys.clear();
    idx = 0;
    H5Aiterate2(g.get(), H5_INDEX_NAME, H5_ITER_INC, &idx, collect_attribute, &v);
  }
  return std::move(v.keys);
}

// The image numbers an export kept beside the dataset's entry for the
// frames [first, first + count), when they are integers, one per frame.
std::vector<long> export_numbers(const Source &src, const std::string &entry, long frames,
                                 long first, std::size_t count) {
  const std::string path = entry + "/" + kHeaderGroup + "/" + kNumbers;
  if (object_type(src.file.get(), path) != H5O_TYPE_DATASET) return {};
  Handle d(H5Dopen2(src.file.get(), path.c_str(), H5P_DEFAULT), H5Dclose);
  if (!d) return {};
  Handle space(H5Dget_space(d.get()), H5Sclose);
  Handle type(H5Dget_type(d.get()), H5Tclose);
  if (!space || !type || H5Tget_class(type.get()) != H5T_INTEGER ||
      H5Sget_simple_extent_ndims(space.get()) != 1 ||
      H5Sget_simple_extent_npoints(space.get()) != frames)
    return {};
  const std::string what = src.path + ":" + path;
  const std::size_t item = stored_size(d.get(), what);
  const std::uint64_t all = saturated_product(static_cast<std::uint64_t>(frames), item);
  if (saturated_product(count, item) > readable_bytes(src, d.get(), all, what))
    throw Error(what + ": " + std::to_string(count) +
                " image numbers claim more than the file holds (" + std::to_string(src.bytes) +
                " bytes)");
  std::vector<long long> v(count);
  const hsize_t start[1] = {static_cast<hsize_t>(first)}, n[1] = {count};
  H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, n, nullptr);
  Handle mem(H5Screate_simple(1, n, nullptr), H5Sclose);
  if (H5Dread(d.get(), H5T_NATIVE_LLONG, mem.get(), space.get(), H5P_DEFAULT, v.data()) < 0)
    throw Error("cannot read " + what);
  return {v.begin(), v.end()};
}

// An export writes NaN for the dummies of an image; they get its Dummy back.
void restore_dummies(Page &p) {
  if (p.type != FloatValue) return;
  const auto key = std::find_if(p.keys.begin(), p.keys.end(),
                                [](const auto &kv) { return kv.first == "Dummy"; });
  if (key == p.keys.end()) return;
  char *end = nullptr;
  const float dummy = std::strtof(key->second.c_str(), &end);
  if (end == key->second.c_str() || !std::isfinite(dummy)) return;
  const std::size_t n = p.bytes.size() / sizeof(float);
  for (std::size_t i = 0; i < n; ++i) {
    float v;
    std::memcpy(&v, p.bytes.data() + i * sizeof v, sizeof v);
    if (std::isnan(v)) std::memcpy(p.bytes.data() + i * sizeof v, &dummy, sizeof v);
  }
}

} // namespace

bool is_hdf5_file(const std::string &path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return false;
  unsigned char head[8] = {};
  return std::fread(head, 1, 8, f.get()) == 8 && std::memcmp(head, "\x89HDF\r\n\x1a\n", 8) == 0;
}

// One dataset of the stack: a detector writes its frames into numbered
// datasets of one size and type, taken one after another.
struct Part {
  Handle data;
  Stack shape;
  std::string path, what;
};

struct Hdf5Stack::Impl {
  explicit Impl(Source opened) : src(std::move(opened)) {}

  Source src;
  std::string dataset; // of the first part
  std::vector<Part> parts;
  std::vector<std::string> paths;
  Stack shape; // of the whole stack: n counts the frames of every part
  ElementType type;
  Handle variance;
  ElementType variance_type;
  std::string variance_what;
  long first = 0;
  std::size_t count = 0;
  Geometry geometry;
  bool kyt_headers = false;
  std::vector<long> numbers;
  std::string header_base; // the group of the kyt headers, with a slash
  std::vector<bool> pixel_mask;
  std::string pixel_mask_path;
};

namespace {

// The digits after "data_" of a detector's numbered dataset; none for any
// other name.
std::optional<unsigned long> part_number(const std::string &name) {
  constexpr std::string_view prefix = "data_";
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 9 ||
      name.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  for (std::size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
  return std::stoul(name.substr(prefix.size()));
}

// The datasets of a stack that starts at `path`: when it is named data_
// and digits, every link of its group so named, in the order of their
// numbers; else `path` alone.
std::vector<std::string> stack_parts(const Source &src, const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::string group = slash == 0 ? "/" : path.substr(0, slash);
  if (!part_number(path.substr(slash + 1))) return {path};
  Handle g(H5Gopen2(src.file.get(), group.c_str(), H5P_DEFAULT), H5Gclose);
  if (!g) return {path};
  std::vector<std::pair<unsigned long, std::string>> numbered;
  for (const auto &[name, type] : group_links(g.get()))
    if (auto n = part_number(name)) numbered.emplace_back(*n, join(group, name));
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> paths;
  for (auto &[n, p] : numbered)
    paths.push_back(std::move(p));
  return paths;
}

// Refuses `path` when it is no dataset: a link that leads nowhere is named
// with its file, a group with the datasets it holds.
void require_dataset(const Source &src, const std::string &path) {
  const hid_t file = src.file.get();
  const H5O_type_t type = object_type(file, path);
  if (type == H5O_TYPE_DATASET) return;
  if (exists(file, path))
    if (auto broken = broken_link(src, path)) throw Error(*broken);
  if (type != H5O_TYPE_GROUP) throw Error(src.path + " has no dataset " + path);
  Handle g(H5Gopen2(file, path.c_str(), H5P_DEFAULT), H5Gclose);
  std::string names;
  std::size_t listed = 0;
  for (const auto &[name, link] : group_links(g.get())) {
    if (object_type(file, join(path, name)) != H5O_TYPE_DATASET) continue;
    if (++listed > 20) {
      names += ", ...";
      break;
    }
    names += (names.empty() ? "" : ", ") + name;
  }
  throw Error(src.path + ":" + path + " is a group, not a dataset; " +
              (names.empty() ? "it holds no dataset" : "its datasets: " + names));
}

// A virtual dataset reads the frames of a missing source as its fill value
// without a word: every source file has to be there with its dataset, and
// the filters of each source dataset available.
void check_virtual_sources(const Source &src, hid_t dataset, const std::string &what) {
  Handle dcpl(H5Dget_create_plist(dataset), H5Pclose);
  if (!dcpl || H5Pget_layout(dcpl.get()) != H5D_VIRTUAL) return;
  std::size_t count = 0;
  if (H5Pget_virtual_count(dcpl.get(), &count) < 0)
    throw Error(what + ": unreadable virtual mapping");
  if (count > kLargestGroup) throw Error(what + " maps more sources than a file can hold");
  std::map<std::string, Handle> files;
  std::set<std::pair<std::string, std::string>> checked;
  for (std::size_t i = 0; i < count; ++i) {
    auto text = [&](auto get) {
      const ssize_t n = get(dcpl.get(), i, nullptr, 0);
      if (n < 0) throw Error(what + ": unreadable virtual mapping");
      std::string t(static_cast<std::size_t>(n) + 1, '\0');
      get(dcpl.get(), i, t.data(), t.size());
      t.resize(static_cast<std::size_t>(n));
      return t;
    };
    const std::string name = text(H5Pget_virtual_filename);
    const std::string object = text(H5Pget_virtual_dsetname);
    // Names with printf-style patterns stand for many files: not checked.
    if (name.find('%') != std::string::npos || !checked.insert({name, object}).second) continue;
    const std::string source = name + ":" + object;
    hid_t loc = src.file.get();
    if (name != ".") {
      auto it = files.find(name);
      if (it == files.end()) {
        const std::string found = linked_file(src.path, name);
        if (found.empty())
          throw Error(what + " is a virtual dataset whose source file " + name +
                      " is missing (not found beside " + src.path + ")");
        Handle f(H5Fopen(found.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
        if (!f)
          throw Error(what + " is a virtual dataset whose source file " + found +
                      " cannot be read as HDF5");
        it = files.emplace(name, std::move(f)).first;
      }
      loc = it->second.get();
    }
    if (object_type(loc, object) != H5O_TYPE_DATASET)
      throw Error(what + " is a virtual dataset whose source " + source + " is missing");
    Handle d(H5Dopen2(loc, object.c_str(), H5P_DEFAULT), H5Dclose);
    if (!d) throw Error(what + " is a virtual dataset whose source " + source + " cannot be read");
    check_filters(d.get(), what + " (its source " + source + ")");
  }
}

// Opens one dataset of the stack and checks its shape, type and filters.
Part open_part(const Source &src, const std::string &path) {
  require_dataset(src, path);
  Part part;
  part.path = path;
  part.what = src.path + ":" + path;
  part.data = Handle(H5Dopen2(src.file.get(), path.c_str(), H5P_DEFAULT), H5Dclose);
  if (!part.data) throw Error("cannot open " + part.what);
  part.shape = stack_shape(part.data.get(), part.what);
  check_filters(part.data.get(), part.what);
  check_virtual_sources(src, part.data.get(), part.what);
  return part;
}

// The detector's mask of pixels not to use, beside the data: pixel_mask
// of the NXdetector group, or of its detectorSpecific group. Non-zero marks
// a pixel; a mask of another size than the frames is refused.
std::optional<std::string> read_pixel_mask(const Source &src, const Groups &groups, long w, long h,
                                           std::vector<bool> &mask) {
  const auto det = first_of_class(groups, "NXdetector");
  if (!det) return std::nullopt;
  for (const char *name : {"pixel_mask", "detectorSpecific/pixel_mask"}) {
    const std::string path = join(*det, name);
    if (object_type(src.file.get(), path) != H5O_TYPE_DATASET) continue;
    const Plane plane = open_plane(src, path);
    const Stack &s = plane.shape;
    if (s.w != w || s.h != h || s.n != 1)
      throw Error(plane.what + " is " + std::to_string(s.w) + " x " + std::to_string(s.h) +
                  (s.n != 1 ? " x " + std::to_string(s.n) : std::string()) + ", the frames " +
                  std::to_string(w) + " x " + std::to_string(h) +
                  " (give --no-pixel-mask to leave it out)");
    const std::vector<double> values = read_plane(src, plane);
    mask.assign(values.size(), false);
    for (std::size_t i = 0; i < values.size(); ++i)
      mask[i] = values[i] != 0;
    return path;
  }
  return std::nullopt;
}

} // namespace

Hdf5Stack::Hdf5Stack(const std::string &path, const std::string &dataset, long first, long last,
                     const GeometryGiven &given)
    : impl_(std::make_unique<Impl>(open_file(path))) {
  Impl &m = *impl_;
  const hid_t file = m.src.file.get();
  // A dataset named on the command line is taken alone; one found in the
  // file brings the other numbered datasets of its group along.
  if (!dataset.empty()) {
    m.dataset = dataset[0] == '/' ? dataset : "/" + dataset;
    m.paths = {m.dataset};
  } else {
    if (auto signal = nexus_signal(m.src)) {
      m.dataset = *signal;
    } else if (std::set<haddr_t> seen; auto stack = first_stack(m.src, "/", seen, 0)) {
      m.dataset = *stack;
    } else {
      throw Error(path + " has no 2-D or 3-D dataset");
    }
    m.paths = stack_parts(m.src, m.dataset);
  }
  long frames = 0;
  for (const std::string &p : m.paths) {
    Part part = open_part(m.src, p);
    const ElementType type = element_type(part.data.get(), part.what);
    if (!m.parts.empty()) {
      const Part &one = m.parts.front();
      if (part.shape.w != one.shape.w || part.shape.h != one.shape.h || type.kyt != m.type.kyt)
        throw Error(part.what + " differs from " + one.path + " in its frames' size or type");
    } else {
      m.shape = part.shape;
      m.type = type;
    }
    frames += part.shape.n;
    m.parts.push_back(std::move(part));
  }
  m.shape.n = frames;
  const Stack s = m.shape;
  const std::string &what = m.parts.front().what;
  const std::string stack_what = m.parts.size() == 1 ? what : what + " and the datasets after it";

  if (first < 0 || first >= s.n)
    throw Error(stack_what + " has " + std::to_string(s.n) + " frames");
  if (last > s.n)
    throw Error("--frames asks for frames up to " + std::to_string(last) + ", but " + stack_what +
                " has " + std::to_string(s.n));
  const long end = last < 0 ? s.n : last;
  if (end <= first) throw Error("--frames selects no frame of " + stack_what);
  m.first = first;
  m.count = static_cast<std::size_t>(end - first);
  long start = 0;
  for (const Part &part : m.parts) {
    const long from = std::max(first, start), to = std::min(end, start + part.shape.n);
    if (to > from)
      check_frames(m.src, part.data.get(), part.shape, static_cast<std::uint64_t>(to - from),
                   part.what);
    start += part.shape.n;
  }

  // A variance beside the data of an export, and the kyt headers.
  const std::string parent = m.dataset.substr(0, m.dataset.rfind('/'));
  const std::string entry = m.dataset.substr(0, m.dataset.find('/', 1));
  const std::string variance_path = join(parent.empty() ? "/" : parent, kVarianceName);
  if (m.parts.size() == 1 && variance_path != m.dataset &&
      object_type(file, variance_path) == H5O_TYPE_DATASET) {
    const std::string vwhat = path + ":" + variance_path;
    Handle cand(H5Dopen2(file, variance_path.c_str(), H5P_DEFAULT), H5Dclose);
    const Stack vs = stack_shape(cand.get(), vwhat);
    if (vs.n == s.n && vs.h == s.h && vs.w == s.w && vs.rank == s.rank) {
      m.variance_type = element_type(cand.get(), vwhat);
      check_filters(cand.get(), vwhat);
      check_virtual_sources(m.src, cand.get(), vwhat);
      check_frames(m.src, cand.get(), vs, m.count, vwhat);
      m.variance = std::move(cand);
      m.variance_what = vwhat;
    }
  }
  m.numbers =
      m.parts.size() == 1 ? export_numbers(m.src, entry, s.n, first, m.count) : std::vector<long>{};
  m.kyt_headers = !m.numbers.empty();
  m.header_base = entry + "/" + kHeaderGroup + "/";
  if (!m.kyt_headers) {
    const Groups groups = geometry_groups(m.src, m.dataset);
    m.geometry = read_geometry(m.src, groups, given);
    if (!given.no_pixel_mask)
      if (auto found = read_pixel_mask(m.src, groups, s.w, s.h, m.pixel_mask))
        m.pixel_mask_path = *found;
  }
}

Hdf5Stack::~Hdf5Stack() = default;

const std::string &Hdf5Stack::dataset() const {
  return impl_->dataset;
}
std::size_t Hdf5Stack::count() const {
  return impl_->count;
}
long Hdf5Stack::width() const {
  return impl_->shape.w;
}
long Hdf5Stack::height() const {
  return impl_->shape.h;
}
int Hdf5Stack::type() const {
  return impl_->type.kyt;
}
const Geometry &Hdf5Stack::geometry() const {
  return impl_->geometry;
}
bool Hdf5Stack::kyt_headers() const {
  return impl_->kyt_headers;
}
const std::vector<long> &Hdf5Stack::numbers() const {
  return impl_->numbers;
}

const std::vector<std::string> &Hdf5Stack::datasets() const {
  return impl_->paths;
}
const std::vector<bool> &Hdf5Stack::pixel_mask() const {
  return impl_->pixel_mask;
}
const std::string &Hdf5Stack::pixel_mask_path() const {
  return impl_->pixel_mask_path;
}

void Hdf5Stack::read(std::size_t i, Page &p) const {
  const Impl &m = *impl_;
  long k = m.first + static_cast<long>(i);
  const Part *part = &m.parts.front();
  for (const Part &candidate : m.parts) {
    part = &candidate;
    if (k < candidate.shape.n) break;
    k -= candidate.shape.n;
  }
  p.w = m.shape.w;
  p.h = m.shape.h;
  p.type = m.type.kyt;
  read_frame(part->data.get(), part->shape, k, m.type.memory, part->what, p.bytes);
  p.variance.clear();
  p.variance_type = 0;
  if (m.variance) {
    read_frame(m.variance.get(), m.shape, k, m.variance_type.memory, m.variance_what, p.variance);
    p.variance_type = m.variance_type.kyt;
  }
  p.number = 0;
  p.keys.clear();
  p.variance_keys.clear();
  p.origin.clear();
  if (m.kyt_headers) {
    p.number = m.numbers[i];
    p.keys = read_key_group(m.src, m.header_base + header_group_name(p.number, false));
    restore_dummies(p);
    if (m.variance)
      p.variance_keys = read_key_group(m.src, m.header_base + header_group_name(p.number, true));
  } else {
    p.origin = {{"ImportFile", m.src.path},
                {"ImportDataset", part->path},
                {"ImportFrame", std::to_string(k)}};
  }
}

std::vector<double> read_hdf5_plane(const std::string &path, const std::string &dataset, long &w,
                                    long &h) {
  const Source src = open_file(path);
  const std::string name = dataset.empty() || dataset[0] == '/' ? dataset : "/" + dataset;
  if (object_type(src.file.get(), name) != H5O_TYPE_DATASET)
    throw Error(path + " has no dataset " + name);
  const Plane plane = open_plane(src, name);
  if (plane.shape.rank != 2) throw Error(plane.what + " is not 2-D");
  w = plane.shape.w;
  h = plane.shape.h;
  return read_plane(src, plane);
}

// ---- export --------------------------------------------------------------------------------

namespace {

void put_string(hid_t obj, const char *name, const std::string &value) {
  Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.get(), H5T_VARIABLE);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  Handle space(H5Screate(H5S_SCALAR), H5Sclose);
  if (H5Aexists(obj, name) > 0) H5Adelete(obj, name);
  Handle a(H5Acreate2(obj, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  const char *text = value.c_str();
  if (!a || H5Awrite(a.get(), type.get(), &text) < 0)
    throw Error(std::string("cannot write the attribute ") + name);
}

Handle make_group(hid_t loc, const std::string &name, const char *nx_class, bool ordered = false) {
  Handle gcpl(H5Pcreate(H5P_GROUP_CREATE), H5Pclose);
  if (ordered)
    H5Pset_attr_creation_order(gcpl.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
  Handle g(H5Gcreate2(loc, name.c_str(), H5P_DEFAULT, gcpl.get(), H5P_DEFAULT), H5Gclose);
  if (!g) throw Error("cannot create the group " + name);
  if (nx_class) put_string(g.get(), "NX_class", nx_class);
  return g;
}

void put_number(hid_t group, const char *name, double value, const char *units) {
  Handle space(H5Screate(H5S_SCALAR), H5Sclose);
  Handle d(
      H5Dcreate2(group, name, H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
      H5Dclose);
  if (!d || H5Dwrite(d.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) < 0)
    throw Error(std::string("cannot write ") + name);
  put_string(d.get(), "units", units);
}

Handle make_stack(hid_t group, const char *name, long n, long h, long w, bool lz4) {
  const hsize_t dims[3] = {static_cast<hsize_t>(n), static_cast<hsize_t>(h),
                           static_cast<hsize_t>(w)};
  const hsize_t chunk[3] = {1, static_cast<hsize_t>(h), static_cast<hsize_t>(w)};
  Handle space(H5Screate_simple(3, dims, nullptr), H5Sclose);
  Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(dcpl.get(), 3, chunk);
  // Every chunk is written whole: none is filled with zeros first.
  H5Pset_fill_time(dcpl.get(), H5D_FILL_TIME_NEVER);
  if (lz4) {
    if (H5Zfilter_avail(kLz4Filter) <= 0)
      throw Error("filter 32004 (LZ4) is not available; HDF5 looks for its plugin in " +
                  std::string(std::getenv("HDF5_PLUGIN_PATH") ? std::getenv("HDF5_PLUGIN_PATH")
                                                              : KYT_HDF5_PLUGIN_DIR));
    H5Pset_filter(dcpl.get(), kLz4Filter, H5Z_FLAG_MANDATORY, 0, nullptr);
  } else {
    H5Pset_deflate(dcpl.get(), 4);
  }
  Handle d(
      H5Dcreate2(group, name, H5T_IEEE_F32LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
      H5Dclose);
  if (!d) throw Error(std::string("cannot create the dataset ") + name);
  return d;
}

// Frame k of a stack, one whole chunk: the memory space has the chunk's
// shape, so that HDF5 hands the buffer to the filter without gathering it
// element by element.
void write_frame(hid_t d, long k, long h, long w, const std::vector<float> &v) {
  Handle fs(H5Dget_space(d), H5Sclose);
  const hsize_t start[3] = {static_cast<hsize_t>(k), 0, 0};
  const hsize_t count[3] = {1, static_cast<hsize_t>(h), static_cast<hsize_t>(w)};
  H5Sselect_hyperslab(fs.get(), H5S_SELECT_SET, start, nullptr, count, nullptr);
  Handle ms(H5Screate_simple(3, count, nullptr), H5Sclose);
  if (H5Dwrite(d, H5T_NATIVE_FLOAT, ms.get(), fs.get(), H5P_DEFAULT, v.data()) < 0)
    throw Error("cannot write frame " + std::to_string(k));
}

std::optional<double> key_number(const KeyList &keys, const char *key) {
  for (const auto &[k, v] : keys)
    if (k == key) {
      char *end = nullptr;
      const double x = std::strtod(v.c_str(), &end);
      if (end != v.c_str() && *end == '\0') return x;
    }
  return std::nullopt;
}

// A block as floats into `v` (its buffer reused), read a piece at a time;
// with `nan_dummies` the pixels the block's dummy rule makes invalid become
// NaN, which every HDF5 reader takes as a missing value.
ArrayShape read_floats(const ReadFile &src, const BlockId &id, bool nan_dummies,
                       std::vector<float> &v) {
  std::size_t at = 0;
  return scan_array(src, id, [&](const ArrayShape &shape, std::span<const double> piece) {
    if (at == 0) {
      std::size_t n = 1;
      for (long d : shape.dim)
        n *= static_cast<std::size_t>(d);
      v.resize(n);
    }
    for (double x : piece)
      v[at++] = nan_dummies && shape.invalid(x) ? std::numeric_limits<float>::quiet_NaN()
                                                : static_cast<float>(x);
  });
}

} // namespace

void write_hdf5(const std::string &in, const std::string &out, bool lz4, bool quiet) {
  setup_hdf5();
  ReadFile src(in);
  std::vector<BlockId> images;
  std::set<long> with_variance;
  for (const BlockId &id : list_blocks(src, false)) {
    if (id.chain == kImageChain) images.push_back(id);
    if (id.chain == kVarianceChain) with_variance.insert(id.number);
  }
  if (images.empty()) throw Error(in + " has no images");
  // One variance dataset as soon as any image has variances: the frames of
  // images without one hold -1, the value of an unknown variance, so that no
  // variance is left behind.
  const bool variance = !with_variance.empty();
  std::string unknown;
  for (const BlockId &id : images)
    if (variance && with_variance.count(id.number) == 0)
      unknown += (unknown.empty() ? "" : ", ") + std::to_string(id.number);

  // The pending output file is locked by the tool itself until it is
  // committed; HDF5's own lock would refuse it.
  Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  H5Pset_file_locking(fapl.get(), false, true);
  Handle file(H5Fcreate(out.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose);
  if (!file) throw Error("cannot write " + out);
  Handle root(H5Gopen2(file.get(), "/", H5P_DEFAULT), H5Gclose);
  put_string(root.get(), "default", "entry");
  Handle entry = make_group(file.get(), "/entry", "NXentry");
  put_string(entry.get(), "default", "data");
  Handle data = make_group(entry.get(), "data", "NXdata");
  put_string(data.get(), "signal", "data");
  Handle headers = make_group(entry.get(), kHeaderGroup, "NXcollection");

  const long n = static_cast<long>(images.size());
  std::optional<Handle> values, errors;
  long w = 0, h = 0;
  KeyList first_keys;
  std::vector<long long> numbers;
  std::vector<float> frame;
  Progress progress("kyt export", "image", images.size(), quiet);
  for (long k = 0; k < n; ++k) {
    progress.next();
    const BlockId &id = images[static_cast<std::size_t>(k)];
    ArrayShape a = read_floats(src, id, true, frame);
    image_dims(a.dim, src, id);
    if (k == 0) {
      w = a.dim[0];
      h = a.dim[1];
      values.emplace(make_stack(data.get(), "data", n, h, w, lz4));
      if (variance) errors.emplace(make_stack(data.get(), kVarianceName, n, h, w, lz4));
    } else if (a.dim[0] != w || a.dim[1] != h) {
      throw Error(block_name(id) + " is " + std::to_string(a.dim[0]) + " x " +
                  std::to_string(a.dim[1]) + ", the first image " + std::to_string(w) + " x " +
                  std::to_string(h) + ": one stack needs one size");
    }
    write_frame(values->get(), k, h, w, frame);
    const KeyList keys = read_keys(src, id);
    if (k == 0) first_keys = keys;
    Handle g = make_group(headers.get(), header_group_name(id.number, false), nullptr, true);
    for (const auto &[key, value] : keys)
      put_string(g.get(), key.c_str(), value);
    if (variance && with_variance.count(id.number) == 0) {
      frame.assign(frame.size(), -1.0f);
      write_frame(errors->get(), k, h, w, frame);
    } else if (variance) {
      const BlockId vid{id.number, kVarianceChain};
      ArrayShape va = read_floats(src, vid, false, frame);
      image_dims(va.dim, src, vid);
      if (va.dim[0] != w || va.dim[1] != h)
        throw Error(block_name(vid) + " does not have the size of its image");
      write_frame(errors->get(), k, h, w, frame);
      Handle vg = make_group(headers.get(), header_group_name(id.number, true), nullptr, true);
      for (const auto &[key, value] : read_keys(src, vid))
        put_string(vg.get(), key.c_str(), value);
    }
    numbers.push_back(id.number);
  }
  progress.finish();
  if (!unknown.empty())
    std::fprintf(stderr, "kyt export: images without variances (%s) get -1, unknown, in %s\n",
                 unknown.c_str(), kVarianceName);
  {
    const hsize_t dims[1] = {numbers.size()};
    Handle space(H5Screate_simple(1, dims, nullptr), H5Sclose);
    Handle d(H5Dcreate2(headers.get(), kNumbers, H5T_STD_I64LE, space.get(), H5P_DEFAULT,
                        H5P_DEFAULT, H5P_DEFAULT),
             H5Dclose);
    if (!d ||
        H5Dwrite(d.get(), H5T_NATIVE_LLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, numbers.data()) < 0)
      throw Error("cannot write the image numbers");
  }

  // The geometry of the first image, in SI units.
  Handle instrument = make_group(entry.get(), "instrument", "NXinstrument");
  Handle detector = make_group(instrument.get(), "detector", "NXdetector");
  if (auto v = key_number(first_keys, "PSize_1"))
    put_number(detector.get(), "x_pixel_size", *v, "m");
  if (auto v = key_number(first_keys, "PSize_2"))
    put_number(detector.get(), "y_pixel_size", *v, "m");
  if (auto v = key_number(first_keys, "Center_1"))
    put_number(detector.get(), "beam_center_x", *v, "pixel");
  if (auto v = key_number(first_keys, "Center_2"))
    put_number(detector.get(), "beam_center_y", *v, "pixel");
  if (auto v = key_number(first_keys, "SampleDistance"))
    put_number(detector.get(), "distance", *v, "m");
  if (auto v = key_number(first_keys, "WaveLength")) {
    Handle beam = make_group(instrument.get(), "beam", "NXbeam");
    put_number(beam.get(), "incident_wavelength", *v, "m");
  }
  if (H5Fflush(file.get(), H5F_SCOPE_GLOBAL) < 0) throw Error("cannot write " + out);
}

} // namespace kyt
