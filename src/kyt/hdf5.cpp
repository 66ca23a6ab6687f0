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

#include "kytio.h"

#include <hdf5.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifndef KYT_HDF5_PLUGIN_DIR
#define KYT_HDF5_PLUGIN_DIR ""
#endif

namespace kyt {
namespace {

constexpr H5Z_filter_t kLz4Filter = 32004;

// An HDF5 identifier closed on every path.
class Handle {
public:
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Handle() {
    if (id_ >= 0) close_(id_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  Handle(Handle &&o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
  hid_t get() const { return id_; }
  explicit operator bool() const { return id_ >= 0; }

private:
  hid_t id_;
  herr_t (*close_)(hid_t);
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

Handle open_file(const std::string &path) {
  setup_hdf5();
  Handle f(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!f) throw Error("cannot read " + path + " as HDF5");
  return f;
}

bool exists(hid_t loc, const std::string &path) {
  // H5Lexists needs every group on the way; walk them one by one.
  std::string sofar;
  std::size_t start = path[0] == '/' ? 1 : 0;
  sofar = path[0] == '/' ? "/" : "";
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, end - start);
    if (!part.empty()) {
      sofar += (sofar.empty() || sofar.back() == '/' ? "" : "/") + part;
      if (H5Lexists(loc, sofar.c_str(), H5P_DEFAULT) <= 0) return false;
    }
    start = end + 1;
  }
  return true;
}

H5O_type_t object_type(hid_t loc, const std::string &path) {
  if (!exists(loc, path)) return H5O_TYPE_UNKNOWN;
  Handle o(H5Oopen(loc, path.c_str(), H5P_DEFAULT), H5Oclose);
  if (!o) return H5O_TYPE_UNKNOWN;
  H5I_type_t t = H5Iget_type(o.get());
  return t == H5I_GROUP ? H5O_TYPE_GROUP : t == H5I_DATASET ? H5O_TYPE_DATASET : H5O_TYPE_UNKNOWN;
}

// The first element of a string attribute, fixed or variable length.
std::optional<std::string> string_attribute(hid_t obj, const char *name) {
  if (H5Aexists(obj, name) <= 0) return std::nullopt;
  Handle a(H5Aopen(obj, name, H5P_DEFAULT), H5Aclose);
  if (!a) return std::nullopt;
  Handle type(H5Aget_type(a.get()), H5Tclose);
  if (H5Tget_class(type.get()) != H5T_STRING) return std::nullopt;
  Handle space(H5Aget_space(a.get()), H5Sclose);
  const hssize_t n = H5Sget_simple_extent_npoints(space.get());
  if (n < 1) return std::nullopt;
  Handle mem(H5Tcopy(type.get()), H5Tclose);
  if (H5Tis_variable_str(type.get()) > 0) {
    std::vector<char *> texts(static_cast<std::size_t>(n), nullptr);
    if (H5Aread(a.get(), mem.get(), texts.data()) < 0) return std::nullopt;
    std::string v = texts[0] ? texts[0] : "";
    H5Dvlen_reclaim(mem.get(), space.get(), H5P_DEFAULT, texts.data());
    return v;
  }
  const std::size_t size = H5Tget_size(type.get());
  std::vector<char> buf(size * static_cast<std::size_t>(n) + 1, '\0');
  if (H5Aread(a.get(), mem.get(), buf.data()) < 0) return std::nullopt;
  return std::string(buf.data(), strnlen(buf.data(), size));
}

std::optional<std::string> string_attribute(hid_t loc, const std::string &path, const char *name) {
  if (!exists(loc, path)) return std::nullopt;
  Handle o(H5Oopen(loc, path.c_str(), H5P_DEFAULT), H5Oclose);
  if (!o) return std::nullopt;
  return string_attribute(o.get(), name);
}

std::string join(const std::string &group, const std::string &name) {
  if (!name.empty() && name[0] == '/') return name;
  return group == "/" ? "/" + name : group + "/" + name;
}

// ---- the dataset to take ---------------------------------------------------------------

struct Visit {
  std::vector<std::string> datasets;                        // 2-D and 3-D, in name order
  std::vector<std::pair<std::string, std::string>> classes; // group path, NX_class
};

herr_t visit_link(hid_t group, const char *name, const H5L_info_t *, void *data) {
  auto &v = *static_cast<Visit *>(data);
  Handle o(H5Oopen(group, name, H5P_DEFAULT), H5Oclose);
  if (!o) return 0;
  const std::string path = std::string("/") + name;
  if (H5Iget_type(o.get()) == H5I_DATASET) {
    Handle space(H5Dget_space(o.get()), H5Sclose);
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank == 2 || rank == 3) v.datasets.push_back(path);
  } else if (H5Iget_type(o.get()) == H5I_GROUP) {
    if (auto c = string_attribute(o.get(), "NX_class")) v.classes.emplace_back(path, *c);
  }
  return 0;
}

Visit visit_file(hid_t file) {
  Visit v;
  H5Lvisit(file, H5_INDEX_NAME, H5_ITER_INC, visit_link, &v);
  return v;
}

// The NeXus default plot: root "default" names the entry, its "default" the
// data group, whose "signal" names the dataset.
std::optional<std::string> nexus_signal(hid_t file) {
  const auto entry = string_attribute(file, "/", "default");
  if (!entry) return std::nullopt;
  const std::string entry_path = join("/", *entry);
  const auto data = string_attribute(file, entry_path, "default");
  if (!data) return std::nullopt;
  const std::string data_path = join(entry_path, *data);
  const auto signal = string_attribute(file, data_path, "signal");
  if (!signal) return std::nullopt;
  const std::string path = join(data_path, *signal);
  if (object_type(file, path) != H5O_TYPE_DATASET) return std::nullopt;
  return path;
}

// ---- element types and filters -----------------------------------------------------------

struct ElementType {
  int kyt = 0;
  hid_t memory = -1;
};

ElementType element_type(hid_t dataset, const std::string &what) {
  Handle type(H5Dget_type(dataset), H5Tclose);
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
  throw Error(what + ": element type of " + std::to_string(size) +
              " bytes is not supported (8, 16, 32-bit integers, 32 and 64-bit floats)");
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

// ---- reading --------------------------------------------------------------------------------

struct Stack {
  long n = 0, h = 0, w = 0;
  int rank = 0;
};

Stack stack_shape(hid_t dataset, const std::string &what) {
  Handle space(H5Dget_space(dataset), H5Sclose);
  const int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank != 2 && rank != 3)
    throw Error(what + " has " + std::to_string(rank) + " dimensions, not 2 or 3");
  hsize_t dims[3] = {1, 1, 1};
  H5Sget_simple_extent_dims(space.get(), dims + (3 - rank), nullptr);
  for (hsize_t d : dims)
    if (d > static_cast<hsize_t>(std::numeric_limits<long>::max()))
      throw Error(what + " is too large");
  Stack s{static_cast<long>(dims[0]), static_cast<long>(dims[1]), static_cast<long>(dims[2]), rank};
  if (s.h == 0 || s.w == 0) throw Error(what + " is empty");
  return s;
}

// Frame k of a stack (the whole dataset when it is 2-D).
std::vector<unsigned char> read_frame(hid_t dataset, const Stack &s, long k, hid_t memtype,
                                      const std::string &what) {
  const std::size_t n =
      checked_product(static_cast<std::size_t>(s.w), static_cast<std::size_t>(s.h), what);
  std::vector<unsigned char> bytes(checked_bytes(n, H5Tget_size(memtype), what));
  Handle file_space(H5Dget_space(dataset), H5Sclose);
  if (s.rank == 3) {
    const hsize_t start[3] = {static_cast<hsize_t>(k), 0, 0};
    const hsize_t count[3] = {1, static_cast<hsize_t>(s.h), static_cast<hsize_t>(s.w)};
    H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr);
  }
  const hsize_t mem_dims[1] = {static_cast<hsize_t>(n)};
  Handle mem_space(H5Screate_simple(1, mem_dims, nullptr), H5Sclose);
  if (H5Dread(dataset, memtype, mem_space.get(), file_space.get(), H5P_DEFAULT, bytes.data()) < 0)
    throw Error("cannot read " + what + (s.rank == 3 ? " frame " + std::to_string(k) : ""));
  return bytes;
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

std::optional<Quantity> read_quantity(hid_t file, const std::string &group, const char *name) {
  const std::string path = join(group, name);
  if (object_type(file, path) != H5O_TYPE_DATASET) return std::nullopt;
  Handle d(H5Dopen2(file, path.c_str(), H5P_DEFAULT), H5Dclose);
  Handle space(H5Dget_space(d.get()), H5Sclose);
  const hssize_t n = H5Sget_simple_extent_npoints(space.get());
  Handle type(H5Dget_type(d.get()), H5Tclose);
  const H5T_class_t cls = H5Tget_class(type.get());
  if (n < 1 || n > 1000000 || (cls != H5T_FLOAT && cls != H5T_INTEGER)) return std::nullopt;
  std::vector<double> v(static_cast<std::size_t>(n));
  if (H5Dread(d.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0)
    throw Error("cannot read " + path);
  return Quantity{v[0], string_attribute(d.get(), "units"), path};
}

SourcedValue length_of(const Quantity &q) {
  double divisor = 1; // a length without units is taken in metres
  if (q.units) {
    divisor = per_metre(*q.units);
    if (divisor == 0)
      throw Error(q.path + ": unknown units '" + *q.units +
                  "' (m, mm, um, nm, angstrom; give the value on the command line instead)");
  }
  return {q.value / divisor, "nexus:" + q.path};
}

bool pixel_units(const std::optional<std::string> &u) {
  if (!u) return true;
  const std::string l = lower(*u);
  return l.empty() || l == "pixel" || l == "pixels" || l == "px";
}

// The first group of a NeXus class, preferring those under `entry`.
std::optional<std::string> first_of_class(const Visit &v, const std::string &cls,
                                          const std::string &entry) {
  std::optional<std::string> any;
  for (const auto &[path, c] : v.classes) {
    if (c != cls) continue;
    if (path.rfind(entry + "/", 0) == 0) return path;
    if (!any) any = path;
  }
  return any;
}

Geometry read_geometry(hid_t file, const Visit &v, const std::string &dataset,
                       const GeometryGiven &given) {
  Geometry g;
  const std::size_t slash = dataset.find('/', 1);
  const std::string entry = dataset.substr(0, slash);
  if (const auto det = first_of_class(v, "NXdetector", entry)) {
    if (!given.psize) {
      if (auto q = read_quantity(file, *det, "x_pixel_size")) g.psize[0] = length_of(*q);
      if (auto q = read_quantity(file, *det, "y_pixel_size")) g.psize[1] = length_of(*q);
    }
    if (!given.distance)
      if (auto q = read_quantity(file, *det, "distance")) g.distance = length_of(*q);
    if (!given.center) {
      const char *names[2] = {"beam_center_x", "beam_center_y"};
      for (int i = 0; i < 2; ++i) {
        const auto q = read_quantity(file, *det, names[i]);
        if (!q) continue;
        if (pixel_units(q->units)) {
          g.center[i] = SourcedValue{q->value, "nexus:" + q->path};
          continue;
        }
        const SourcedValue len = length_of(*q);
        const std::optional<double> size =
            i == 0 ? (given.psize_1
                          ? given.psize_1
                          : (g.psize[0] ? std::optional<double>(g.psize[0]->value) : std::nullopt))
                   : (g.psize[1] ? std::optional<double>(g.psize[1]->value) : std::nullopt);
        if (!size || !(*size > 0))
          throw Error(q->path + " is a length; its pixel size is needed (give --psize)");
        g.center[i] = SourcedValue{len.value / *size, len.source};
      }
    }
  }
  if (!given.wavelength) {
    if (const auto beam = first_of_class(v, "NXbeam", entry))
      if (auto q = read_quantity(file, *beam, "incident_wavelength")) g.wavelength = length_of(*q);
    if (!g.wavelength)
      if (const auto mono = first_of_class(v, "NXmonochromator", entry))
        if (auto q = read_quantity(file, *mono, "wavelength")) g.wavelength = length_of(*q);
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

herr_t collect_attribute(hid_t obj, const char *name, const H5A_info_t *, void *data) {
  auto &keys = *static_cast<KeyList *>(data);
  if (auto v = string_attribute(obj, name)) keys.emplace_back(name, *v);
  return 0;
}

KeyList read_key_group(hid_t file, const std::string &path) {
  KeyList keys;
  Handle g(H5Gopen2(file, path.c_str(), H5P_DEFAULT), H5Gclose);
  if (!g) return keys;
  hsize_t idx = 0;
  // The keys come back in the order they were written.
  if (H5Aiterate2(g.get(), H5_INDEX_CRT_ORDER, H5_ITER_INC, &idx, collect_attribute, &keys) < 0) {
    keys.clear();
    idx = 0;
    H5Aiterate2(g.get(), H5_INDEX_NAME, H5_ITER_INC, &idx, collect_attribute, &keys);
  }
  return keys;
}

// The image numbers of an export beside the dataset's entry, when they
// match its frames.
std::vector<long> export_numbers(hid_t file, const std::string &entry, long frames) {
  const std::string path = entry + "/" + kHeaderGroup + "/" + kNumbers;
  if (object_type(file, path) != H5O_TYPE_DATASET) return {};
  Handle d(H5Dopen2(file, path.c_str(), H5P_DEFAULT), H5Dclose);
  Handle space(H5Dget_space(d.get()), H5Sclose);
  if (H5Sget_simple_extent_npoints(space.get()) != frames) return {};
  std::vector<long long> v(static_cast<std::size_t>(frames));
  if (H5Dread(d.get(), H5T_NATIVE_LLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0) return {};
  return {v.begin(), v.end()};
}

} // namespace

bool is_hdf5_file(const std::string &path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return false;
  unsigned char head[8] = {};
  return std::fread(head, 1, 8, f.get()) == 8 && std::memcmp(head, "\x89HDF\r\n\x1a\n", 8) == 0;
}

Hdf5Input read_hdf5(const std::string &path, const std::string &dataset, long first, long last,
                    const GeometryGiven &given) {
  Handle file = open_file(path);
  const Visit v = visit_file(file.get());
  Hdf5Input in;
  if (!dataset.empty()) {
    in.dataset = dataset[0] == '/' ? dataset : "/" + dataset;
    if (object_type(file.get(), in.dataset) != H5O_TYPE_DATASET)
      throw Error(path + " has no dataset " + in.dataset);
  } else if (auto signal = nexus_signal(file.get())) {
    in.dataset = *signal;
  } else if (!v.datasets.empty()) {
    in.dataset = v.datasets.front();
  } else {
    throw Error(path + " has no 2-D or 3-D dataset");
  }
  const std::string what = path + ":" + in.dataset;
  Handle d(H5Dopen2(file.get(), in.dataset.c_str(), H5P_DEFAULT), H5Dclose);
  if (!d) throw Error("cannot open " + what);
  const Stack s = stack_shape(d.get(), what);
  const ElementType et = element_type(d.get(), what);
  check_filters(d.get(), what);

  if (first < 0 || first >= s.n) throw Error(what + " has " + std::to_string(s.n) + " frames");
  const long end = last < 0 ? s.n : std::min(last, s.n);
  if (end <= first) throw Error("--frames selects no frame of " + what);

  // A variance beside the data of an export, and the kyt headers.
  const std::string parent = in.dataset.substr(0, in.dataset.rfind('/'));
  const std::string entry = in.dataset.substr(0, in.dataset.find('/', 1));
  const std::string variance_path = join(parent.empty() ? "/" : parent, kVarianceName);
  std::optional<Handle> vd;
  ElementType vt;
  if (variance_path != in.dataset && object_type(file.get(), variance_path) == H5O_TYPE_DATASET) {
    Handle cand(H5Dopen2(file.get(), variance_path.c_str(), H5P_DEFAULT), H5Dclose);
    const Stack vs = stack_shape(cand.get(), path + ":" + variance_path);
    if (vs.n == s.n && vs.h == s.h && vs.w == s.w && vs.rank == s.rank) {
      vt = element_type(cand.get(), path + ":" + variance_path);
      check_filters(cand.get(), path + ":" + variance_path);
      vd.emplace(std::move(cand));
    }
  }
  const std::vector<long> numbers = export_numbers(file.get(), entry, s.n);
  in.kyt_headers = !numbers.empty();

  for (long k = first; k < end; ++k) {
    Page p;
    p.w = s.w;
    p.h = s.h;
    p.type = et.kyt;
    p.bytes = read_frame(d.get(), s, k, et.memory, what);
    if (vd) {
      p.variance = read_frame(vd->get(), s, k, vt.memory, path + ":" + variance_path);
      p.variance_type = vt.kyt;
    }
    if (in.kyt_headers) {
      const long number = numbers[static_cast<std::size_t>(k)];
      p.number = number;
      const std::string base = entry + "/" + kHeaderGroup + "/";
      p.keys = read_key_group(file.get(), base + header_group_name(number, false));
      if (vd) p.variance_keys = read_key_group(file.get(), base + header_group_name(number, true));
    }
    in.pages.push_back(std::move(p));
  }
  if (!in.kyt_headers) in.geometry = read_geometry(file.get(), v, in.dataset, given);
  return in;
}

std::vector<double> read_hdf5_plane(const std::string &path, const std::string &dataset, long &w,
                                    long &h) {
  Handle file = open_file(path);
  const std::string name = dataset.empty() || dataset[0] == '/' ? dataset : "/" + dataset;
  if (object_type(file.get(), name) != H5O_TYPE_DATASET)
    throw Error(path + " has no dataset " + name);
  const std::string what = path + ":" + name;
  Handle d(H5Dopen2(file.get(), name.c_str(), H5P_DEFAULT), H5Dclose);
  const Stack s = stack_shape(d.get(), what);
  if (s.rank != 2) throw Error(what + " is not 2-D");
  check_filters(d.get(), what);
  const std::vector<unsigned char> bytes = read_frame(d.get(), s, 0, H5T_NATIVE_DOUBLE, what);
  std::vector<double> v(bytes.size() / sizeof(double));
  std::memcpy(v.data(), bytes.data(), bytes.size());
  w = s.w;
  h = s.h;
  return v;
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

void write_frame(hid_t d, long k, long h, long w, const std::vector<float> &v) {
  Handle fs(H5Dget_space(d), H5Sclose);
  const hsize_t start[3] = {static_cast<hsize_t>(k), 0, 0};
  const hsize_t count[3] = {1, static_cast<hsize_t>(h), static_cast<hsize_t>(w)};
  H5Sselect_hyperslab(fs.get(), H5S_SELECT_SET, start, nullptr, count, nullptr);
  const hsize_t mdims[1] = {v.size()};
  Handle ms(H5Screate_simple(1, mdims, nullptr), H5Sclose);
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

std::vector<float> as_floats(const Array &a) {
  std::vector<float> v(a.values.size());
  std::transform(a.values.begin(), a.values.end(), v.begin(),
                 [](double x) { return static_cast<float>(x); });
  return v;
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
  Progress progress("kyt export", "image", images.size(), quiet);
  for (long k = 0; k < n; ++k) {
    progress.next();
    const BlockId &id = images[static_cast<std::size_t>(k)];
    const Array a = read_image(src, id);
    if (k == 0) {
      w = a.width();
      h = a.height();
      values.emplace(make_stack(data.get(), "data", n, h, w, lz4));
      if (variance) errors.emplace(make_stack(data.get(), kVarianceName, n, h, w, lz4));
    } else if (a.width() != w || a.height() != h) {
      throw Error(block_name(id) + " is " + std::to_string(a.width()) + " x " +
                  std::to_string(a.height()) + ", the first image " + std::to_string(w) + " x " +
                  std::to_string(h) + ": one stack needs one size");
    }
    write_frame(values->get(), k, h, w, as_floats(a));
    const KeyList keys = read_keys(src, id);
    if (k == 0) first_keys = keys;
    Handle g = make_group(headers.get(), header_group_name(id.number, false), nullptr, true);
    for (const auto &[key, value] : keys)
      put_string(g.get(), key.c_str(), value);
    if (variance && with_variance.count(id.number) == 0) {
      write_frame(errors->get(), k, h, w,
                  std::vector<float>(static_cast<std::size_t>(w * h), -1.0f));
    } else if (variance) {
      const BlockId vid{id.number, kVarianceChain};
      const Array va = read_image(src, vid);
      if (va.width() != w || va.height() != h)
        throw Error(block_name(vid) + " does not have the size of its image");
      write_frame(errors->get(), k, h, w, as_floats(va));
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
