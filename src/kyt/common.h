// Pieces shared by the kyt commands: failures with their message, output
// files that appear only when complete, reading blocks of data files, and
// the option checks that several commands use.
#pragma once

#include "datafile/pending_file.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
class Validator;
} // namespace CLI

namespace kyt {

// A failure of a command, with the message for standard error.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command line that parsed but makes no sense (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs `body` of command `name`: its status, or 1 (2 for a UsageError) after
// a message on standard error for anything it throws.
int run_command(const char *name, const std::function<int()> &body);

// The library's name of an error value, without line breaks.
std::string library_error(int errval);
// Throws Error("<what>: <library error>") unless `status` is success.
void check(int status, int errval, const std::string &what);
// Shortest text that reads back as the same double.
std::string number_text(double v);

// A command's output file: the library's PendingFile (a hidden file beside
// the target until commit()), with its failures thrown as Error.
class OutputFile {
public:
  explicit OutputFile(const std::filesystem::path &target);

  const std::string &path() const { return file_.path(); }

  // Moves the file onto the target; an existing target is replaced only
  // with `replace`, and atomically in either case.
  void commit(bool replace);

  static Error exists_error(const std::filesystem::path &target);

private:
  PendingFile file_;
};

// Refuses a target that is no file name, a folder, or (without `force`) an
// existing file.
void check_target(const std::string &out, bool force);

// A stream of the library opened for writing a new file; closes it on every
// path, an explicit close() reports its failure.
class OpenStream {
public:
  explicit OpenStream(const std::string &name);
  ~OpenStream();
  OpenStream(const OpenStream &) = delete;
  OpenStream &operator=(const OpenStream &) = delete;

  int stream() const { return stream_; }
  void close(const std::string &what);

private:
  int stream_ = -1;
};

// A data file opened for reading; the stream is closed on destruction.
class ReadFile {
public:
  explicit ReadFile(const std::string &name);
  ~ReadFile();
  ReadFile(const ReadFile &) = delete;
  ReadFile &operator=(const ReadFile &) = delete;

  int stream() const { return stream_; }
  const std::string &name() const { return name_; }

private:
  std::string name_;
  int stream_ = -1;
};

// ---- blocks -------------------------------------------------------------------

// Data chains: 1 images, -1 their variance, 0 the general block.
inline constexpr int kImageChain = 1;
inline constexpr int kVarianceChain = -1;
inline constexpr int kGeneralChain = 0;

// "image", "variance", "general" or a whole number; throws UsageError.
int parse_chain(const std::string &text);
// "image", "variance", "general", or the number as text.
std::string chain_name(int chain);
// Checks the value of a --chain option at parsing.
CLI::Validator chain_check();

struct BlockId {
  long number = 0;
  int chain = 1;
};

// The blocks of the file in the order the library writes them: by image
// number, the image before its variance and other chains after them; the
// general block first, but only with `general`.
std::vector<BlockId> list_blocks(const ReadFile &file, bool general);

// "image 3", "variance of image 3", "general block", "block 3 of chain 2".
std::string block_name(const BlockId &id);

// An array read back as doubles, axis 1 fastest, with the dummy rule of its
// header.
struct Array {
  std::vector<long> dim; // sizes per axis
  std::vector<double> values;
  float dummy = 0, ddummy = 0;

  long width() const { return dim.empty() ? 0 : dim[0]; }
  long height() const { return dim.size() < 2 ? 1 : dim[1]; }
  // A dummy by the header's rule; NaN and infinite values count as dummies.
  bool invalid(std::size_t i) const;
};

// Reads the block; Error when it does not exist or cannot be read.
Array read_array(const ReadFile &file, const BlockId &id);
// Makes the dimensions of a block those of an image, width and height (a
// 1-dimensional block is one row); Error when an axis beyond the second
// has more than one element.
void image_dims(std::vector<long> &dim, const ReadFile &file, const BlockId &id);
// Reads a 2-dimensional (or 1-dimensional, as one row) block.
Array read_image(const ReadFile &file, const BlockId &id);

// The dimensions and dummy rule of a block that is read piece by piece.
struct ArrayShape {
  std::vector<long> dim; // sizes per axis
  float dummy = 0, ddummy = 0;

  // A dummy by the header's rule; NaN and infinite values count as dummies.
  bool invalid(double v) const;
};

// Reads the block as read_array does and hands the same values, in the same
// order, to `visit` a piece at a time, with the block's shape: only the
// stored array and one piece are held, never all values as doubles (a block
// the pieces do not cover, or that does not fit in memory once, is read by
// read_array). Error as read_array.
ArrayShape
scan_array(const ReadFile &file, const BlockId &id,
           const std::function<void(const ArrayShape &, std::span<const double>)> &visit);

// The dummy rule of a block's header: DDummy by default that of its Dummy.
// Error when a key is there but no number.
void read_dummy_rule(const ReadFile &file, const BlockId &id, float &dummy, float &ddummy);

// The header keys of a block in the library's key order (general block keys
// included, the library's own "KYT_" keys left out).
std::vector<std::pair<std::string, std::string>> read_keys(const ReadFile &file, const BlockId &id);

// A header key as text; empty when missing.
std::string read_key(const ReadFile &file, const BlockId &id, const char *key, bool *found);

// Size in bytes of `count` elements of `item` bytes; Error (with `what`)
// when it overflows or exceeds what a process can address.
std::size_t checked_bytes(std::size_t count, std::size_t item, const std::string &what);
std::size_t checked_product(std::size_t a, std::size_t b, const std::string &what);

} // namespace kyt
