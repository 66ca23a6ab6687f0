// HDF5 files for kyt import and kyt export: image stacks read from any 2-D
// or 3-D dataset, with the geometry of a NeXus tree, and a whole data file
// written as one NeXus entry that reads back into the same data file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kyt {

using KeyList = std::vector<std::pair<std::string, std::string>>;

// One image to import: w x h elements of a kyt data type, in this machine's
// byte order, axis 1 fastest. A file that carries kyt headers gives the
// image its number, its keys and its variance.
struct Page {
  long w = 0, h = 0;
  int type = 0;
  std::vector<unsigned char> bytes;
  long number = 0; // 0: numbered in order from --first
  KeyList keys;    // header keys kept in the file
  std::vector<unsigned char> variance;
  int variance_type = 0;
  KeyList variance_keys;
  KeyList origin; // where a frame of an HDF5 file came from: file, dataset, frame
};

// A geometry value read from the file, in metres (pixels for the centre),
// with the place it came from.
struct SourcedValue {
  double value = 0;
  std::string source;
};

struct Geometry {
  std::optional<SourcedValue> psize[2], center[2], distance, wavelength;
};

// What the command line already gives: those values are not looked for in
// the file (a unit the tool does not know is no failure then).
struct GeometryGiven {
  bool psize = false, center = false, distance = false, wavelength = false;
  bool no_pixel_mask = false;    // the detector's pixel_mask is not read
  std::optional<double> psize_1; // to turn a centre in lengths into pixels
};

// An HDF5 image stack opened for import: the dataset is chosen, its shape,
// type and filters checked, and every size it claims held against what the
// file can store, before a frame is read; the frames are then read one at a
// time, so that memory holds one frame (and its variance) at most. Only the
// objects the import uses are opened: the dataset, the NeXus default path to
// it, the geometry groups of its entry, the variance and kyt headers beside it.
class Hdf5Stack {
public:
  // Opens the frames [first, last) (last < 0: to the end) of `dataset`, or of
  // the NeXus default signal, or else of the first 2-D or 3-D dataset in name
  // order when `dataset` is empty. Error names a missing filter by id and
  // name, an element type by its kind, a claim the file cannot hold, an
  // external link or a virtual dataset's source whose file is missing, a
  // group given as the dataset, and frames beyond the stack.
  Hdf5Stack(const std::string &path, const std::string &dataset, long first, long last,
            const GeometryGiven &given);
  ~Hdf5Stack();
  Hdf5Stack(const Hdf5Stack &) = delete;
  Hdf5Stack &operator=(const Hdf5Stack &) = delete;

  const std::string &dataset() const; // path of the (first) dataset taken
  // Every dataset of the stack in order: a detector's numbered datasets
  // data_NNNNNN of one group, found in the file, are one stack.
  const std::vector<std::string> &datasets() const;
  // The detector's pixel_mask beside the data (non-zero: not to use), one
  // flag per pixel, and its path; empty without one.
  const std::vector<bool> &pixel_mask() const;
  const std::string &pixel_mask_path() const;
  std::size_t count() const; // frames selected
  long width() const;
  long height() const;
  int type() const; // kyt data type of every frame
  const Geometry &geometry() const;
  bool kyt_headers() const; // the frames carry the keys of a kyt export
  // The image numbers an export kept, one per selected frame (empty unless
  // kyt_headers()); not yet checked for range or repeats.
  const std::vector<long> &numbers() const;
  // Reads selected frame i (from 0) into `page`, reusing its buffers: data,
  // variance and, of an export, number and keys.
  void read(std::size_t i, Page &page) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the file starts with the HDF5 signature.
bool is_hdf5_file(const std::string &path);

// A 2-D dataset as doubles, row 0 first; for masks.
std::vector<double> read_hdf5_plane(const std::string &path, const std::string &dataset, long &w,
                                    long &h);

// Writes every image of the data file `in` (and its variance, when every
// image has one) to a new NeXus file at `out`.
void write_hdf5(const std::string &in, const std::string &out, bool lz4, bool quiet);

} // namespace kyt
