// kyt view: a local web page for looking at the images of data files.
//
// The server hands out only the files named on the command line, each by its
// position in that list; no part of a request ever becomes a path. Images go
// to the page as little-endian float32 arrays, so that the values it shows
// under the cursor are the file's own; dummies travel as NaN.
#include "commands.h"
#include "common.h"
#include "view_server.h"

#include "datafile/kytio.h"
#include "geometry/ipol.h"

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace kyt {
namespace {

// The page, its style and scripts, generated from view_page.html.
#include "view_page.inc"

static_assert(std::endian::native == std::endian::little,
              "the page reads the float32 arrays as little-endian");

struct ViewOptions {
  std::vector<std::string> files;
  int port = 8765;
  std::string host = "127.0.0.1";
  bool no_browser = false;
};

// The limits the page works by, sent to it inside the page: images larger
// than kTile pixels on a side are fetched in tiles of at most kTile x
// kTile; whole images of more than kPreviewPixels pixels show first from
// every kPreviewStep-th value of every kPreviewStep-th row.
constexpr long kTile = 4096;
constexpr long kPreviewPixels = 1L << 20;
constexpr long kPreviewStep = 2;

// The library keeps one file table for the process: its calls take turns.
// Data that lie as they are in a file are read outside this lock.
std::mutex library_mutex;

// A whole number (an optional minus and digits), or nothing when it is
// malformed or out of range.
std::optional<long> parse_number(const std::string &text) {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A whole number from a route's match, or -1 when it is out of range.
long match_number(const std::string &text) {
  return parse_number(text).value_or(-1);
}

std::string json_text(const nlohmann::ordered_json &j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// JSON that may stand inside a script element of the page: "<", ">" and "&"
// only occur inside its strings, where their escapes mean the same.
std::string script_safe(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

void send_json(httplib::Response &res, const nlohmann::ordered_json &j) {
  res.set_content(json_text(j), "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &message) {
  res.status = status;
  res.set_content(message + "\n", "text/plain");
}

// The chain named by the request's "chain" parameter (images by default);
// false when it is not a chain.
bool request_chain(const httplib::Request &req, int &chain) {
  chain = kImageChain;
  if (!req.has_param("chain")) return true;
  try {
    chain = parse_chain(req.get_param_value("chain"));
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

// A parameter that is a whole number >= 0, or `fallback` when missing; -1
// when it is malformed or negative.
long request_count(const httplib::Request &req, const char *name, long fallback) {
  if (!req.has_param(name)) return fallback;
  const long v = match_number(req.get_param_value(name));
  return v < 0 ? -1 : v;
}

// A rectangle of an image as little-endian float32, rows of axis 1.
struct Tile {
  long width = 0, height = 0; // of the whole image
  std::string body;
};

// A rectangle of an image: from (x, y), w x h pixels.
struct Rect {
  long x = 0, y = 0, w = 0, h = 0;
};

// The rectangle asked for, w or h -2 meaning up to the image's end, in an
// image of width x height pixels. UsageError for a rectangle that is empty,
// outside the image or larger than a tile.
Rect checked_rect(long width, long height, long x, long y, long w, long h) {
  if (x >= width || y >= height) throw UsageError("the rectangle is outside the image");
  if (w == -2) w = width - x;
  if (h == -2) h = height - y;
  if (w < 0 || h < 0 || w > width - x || h > height - y)
    throw UsageError("the rectangle is outside the image");
  if (w == 0 || h == 0) throw UsageError("the rectangle is empty");
  if (w > kTile || h > kTile) throw UsageError("ask for tiles of the image");
  return {x, y, w, h};
}

// Appends a value as the page receives it: little-endian float32, a dummy
// as NaN. Returns the place of the next one.
char *put_value(char *out, double v, const ArrayShape &shape) {
  const float f =
      shape.invalid(v) ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v);
  std::memcpy(out, &f, sizeof f);
  return out + sizeof f;
}

std::string tile_body(const Rect &r) {
  return std::string(checked_bytes(checked_product(static_cast<std::size_t>(r.w),
                                                   static_cast<std::size_t>(r.h), "the tile"),
                                   sizeof(float), "the tile"),
                     '\0');
}

// The rectangle from (x, y) of w x h pixels (-2: up to the image's end) of
// a 2-dimensional block, dummies as NaN, read by the library piece by piece
// so that no array of doubles of the whole image is held. Error when the
// block cannot be read, UsageError as checked_rect.
Tile read_tile(const ReadFile &file, const BlockId &id, long x, long y, long w, long h) {
  Tile tile;
  bool started = false;
  char *out = nullptr;
  long r = 0, c = 0; // index of the next value
  scan_array(file, id, [&](const ArrayShape &shape, std::span<const double> piece) {
    if (!started) {
      started = true;
      for (std::size_t k = 2; k < shape.dim.size(); ++k)
        if (shape.dim[k] != 1) throw Error(block_name(id) + " has more than 2 dimensions");
      tile.width = shape.dim.empty() ? 0 : shape.dim[0];
      tile.height = shape.dim.size() < 2 ? 1 : shape.dim[1];
      const Rect rect = checked_rect(tile.width, tile.height, x, y, w, h);
      w = rect.w;
      h = rect.h;
      tile.body = tile_body(rect);
      out = tile.body.data();
    }
    for (const double v : piece) {
      if (r >= y && r < y + h && c >= x && c < x + w) out = put_value(out, v, shape);
      if (++c == tile.width) {
        c = 0;
        ++r;
      }
    }
  });
  return tile;
}

// The values of every step-th pixel of every step-th row of a whole image,
// from the first one on: a preview that the page draws while the whole
// image is on its way. A step beyond the image takes its first pixel.
Tile every_nth(const Tile &whole, long step) {
  Tile out;
  out.width = whole.width;
  out.height = whole.height;
  if (whole.width < 1 || whole.height < 1) return out;
  const auto *in = reinterpret_cast<const float *>(whole.body.data());
  const long w = (whole.width - 1) / step + 1, h = (whole.height - 1) / step + 1;
  out.body.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * sizeof(float));
  auto *to = reinterpret_cast<float *>(out.body.data());
  for (long r = 0; r < h; ++r)
    for (long c = 0; c < w; ++c)
      *to++ = in[r * step * whole.width + c * step];
  return out;
}

// A descriptor of the viewer's own, closed on every path.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// What the library says, under its lock, about a block whose array lies
// as it is in its file: enough to read any rows of it with pread.
struct DirectBlock {
  KytDataLayout layout;
  long width = 0, height = 0;
  ArrayShape shape; // dimensions and the dummy rule
  int mtype = 0;
  std::size_t item = 0;
};

// The direct description of a block, or nothing when the library must read
// it (compressed, rearranged, 64-bit or more than 2-dimensional data, or
// anything unusual, which its readers report in their words).
std::optional<DirectBlock> direct_block(const ReadFile &file, const BlockId &id) {
  DirectBlock d;
  int err = 0, status = 0;
  if (kyt_data_layout(file.stream(), id.number, id.chain, &d.layout, &err, &status) != 1 ||
      status != status_success || !d.layout.Direct || d.layout.RasterConfiguration != 1)
    return std::nullopt;
  d.mtype = kyt_datatype2machinetype(d.layout.DataType);
  d.item = kyt_data_sizeof(d.layout.DataType);
  if (d.mtype == InvalidMType || d.item == 0) return std::nullopt;
  long *dim = nullptr;
  std::size_t stored = 0;
  if (kyt_read_data_dimension(file.stream(), id.number, id.chain, &dim, &stored, &err, &status) !=
          1 ||
      status != status_success || !dim || dim[0] < 1 || stored != d.layout.Bytes)
    return std::nullopt;
  for (long k = 1; k <= dim[0]; ++k) {
    if (dim[k] < 1 || (k > 2 && dim[k] != 1)) return std::nullopt;
    d.shape.dim.push_back(dim[k]);
  }
  d.width = d.shape.dim[0];
  d.height = d.shape.dim.size() < 2 ? 1 : d.shape.dim[1];
  read_dummy_rule(file, id, d.shape.dummy, d.shape.ddummy);
  return d;
}

// The rectangle of a direct block, read with pread from `fd` row by row:
// only the bytes of its pixels, converted as the library converts them.
Tile read_direct(int fd, const DirectBlock &d, const std::string &what, const Rect &r) {
  Tile tile;
  tile.width = d.width;
  tile.height = d.height;
  tile.body = tile_body(r);
  const std::size_t row = static_cast<std::size_t>(r.w);
  std::vector<unsigned char> bytes(row * d.item);
  std::vector<double> values(row);
  char *out = tile.body.data();
  const bool swap = d.layout.ByteOrder != kyt_byteorder();
  for (long k = 0; k < r.h; ++k) {
    const std::size_t first =
        static_cast<std::size_t>(r.y + k) * static_cast<std::size_t>(d.width) +
        static_cast<std::size_t>(r.x);
    off_t at = static_cast<off_t>(d.layout.Position + static_cast<long>(first * d.item));
    for (std::size_t got = 0; got < bytes.size();) {
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw Error("reading " + what + ": " + (n < 0 ? std::strerror(errno) : "the file ends"));
      got += static_cast<std::size_t>(n);
      at += n;
    }
    if (swap) kyt_bswap(bytes.data(), bytes.data(), d.item, row);
    if (kyt_machine2machine(values.data(), MDouble, bytes.data(), d.layout.DataValueOffset, d.mtype,
                            row) != 0)
      throw Error("reading " + what + ": " + library_error(DataConversionFailed));
    for (const double v : values)
      out = put_value(out, v, d.shape);
  }
  return tile;
}

// What tells a file that changed on disk from the one that was read.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  long long mtime_ns = -1;
  bool operator==(const FileStamp &) const = default;
};

FileStamp stamp_of(const struct stat &st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

FileStamp stamp_of(const std::string &name) {
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) return {};
  return stamp_of(st);
}

FileStamp stamp_of(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {};
  return stamp_of(st);
}

// Whole images sent lately, so that stepping back and forth, the second
// view and the first drawing (read ahead while the browser starts) do not
// read the file again. An entry holds while its file is unchanged on disk.
class ImageCache {
public:
  std::shared_ptr<const Tile> find(std::size_t file, const std::string &name, const BlockId &id) {
    for (auto e = entries_.begin(); e != entries_.end(); ++e)
      if (e->file == file && e->id.number == id.number && e->id.chain == id.chain) {
        if (e->stamp != stamp_of(name)) {
          bytes_ -= e->tile->body.size();
          entries_.erase(e);
          return nullptr;
        }
        entries_.splice(entries_.begin(), entries_, e);
        return e->tile;
      }
    return nullptr;
  }

  // `stamp` is the file's before it was read.
  void add(std::size_t file, const BlockId &id, const FileStamp &stamp,
           std::shared_ptr<const Tile> tile) {
    bytes_ += tile->body.size();
    entries_.push_front({file, id, stamp, std::move(tile)});
    while (bytes_ > kBytes && entries_.size() > 1) {
      bytes_ -= entries_.back().tile->body.size();
      entries_.pop_back();
    }
  }

private:
  struct Entry {
    std::size_t file;
    BlockId id;
    FileStamp stamp;
    std::shared_ptr<const Tile> tile;
  };
  static constexpr std::size_t kBytes = std::size_t{256} << 20;
  std::list<Entry> entries_; // the latest first
  std::size_t bytes_ = 0;
};

// The policy of every answer but the page: it loads nothing and runs nothing.
constexpr const char *kAnswerPolicy = "default-src 'none'; frame-ancestors 'none'";

// The page's policy: its own script and style (marked with `nonce`), its
// requests to this server, and no framing by any page.
std::string page_policy(const std::string &nonce) {
  return "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
         "'; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

// 128 random bits in hexadecimal, new for every page.
std::string new_nonce() {
  std::random_device device; // the system's random source
  std::string out;
  for (int k = 0; k < 4; ++k) {
    char word[9];
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(device()));
    out += word;
  }
  return out;
}

// The first image of the first file, which the page shows at once.
struct FirstImage {
  long number = 0;
  bool found = false, variance = false, whole = false;
  long pixels = 0;
};

// The address to listen on: one address of this machine, written as
// given or, for IPv6, also in brackets. UsageError for an empty host or one
// that stands for every address (0.0.0.0, ::, 0, [::] and their other
// spellings), through which anyone who reaches any interface would see the
// files.
std::string listen_host(const std::string &given) {
  std::string host = given;
  const std::string how = "; give one address of this machine, such as 127.0.0.1 or the "
                          "address of one interface";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.find_first_not_of(" \t") == std::string::npos)
    throw UsageError("--host names no address" + how);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    bool every = false;
    for (const addrinfo *a = found; a; a = a->ai_next) {
      if (a->ai_family == AF_INET)
        every |= reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr.s_addr == INADDR_ANY;
      if (a->ai_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr;
        const bool mapped_any = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 0 &&
                                v6.s6_addr[13] == 0 && v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0;
        every |= IN6_IS_ADDR_UNSPECIFIED(&v6) || mapped_any;
      }
    }
    freeaddrinfo(found);
    if (every) throw UsageError("--host " + given + " listens on every address" + how);
  }
  return host;
}

class Viewer {
public:
  Viewer(const ViewOptions &opt) : opt_(opt) {}

  // Serves until a stop signal; returns the exit status.
  int run();

private:
  // The file of a route's index, or nullptr after a 404.
  const std::string *file_of(const std::string &index, httplib::Response &res) const;
  bool host_allowed(const httplib::Request &req) const;
  void routes();
  void open_browser(const std::string &url) const;
  // The rectangle of read_tile, whole images through the cache. The
  // library's lock is held while it describes the block; the data of a
  // block that lies as it is in its file are read outside it.
  std::shared_ptr<const Tile> image_data(std::size_t file, const BlockId &id, long x, long y,
                                         long w, long h);
  FirstImage first_image() const;
  nlohmann::ordered_json files_json() const;
  std::string page(const std::string &nonce) const;

  ViewOptions opt_;
  std::mutex cache_mutex_;
  ImageCache cache_; // under cache_mutex_
  FirstImage first_;
  ViewServer server_;
  int port_ = 0;
  std::string host_; // as written in addresses: an IPv6 one in brackets
};

std::shared_ptr<const Tile> Viewer::image_data(std::size_t file, const BlockId &id, long x, long y,
                                               long w, long h) {
  const std::string &name = opt_.files[file];
  const bool whole = x == 0 && y == 0 && w == -2 && h == -2;
  if (whole) {
    std::lock_guard lock(cache_mutex_);
    if (auto tile = cache_.find(file, name, id)) return tile;
  }
  // The descriptor is opened first: the library's description holds for it
  // when the name still leads to the same file afterwards.
  const Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  const FileStamp stamp = fd.get() >= 0 ? stamp_of(fd.get()) : stamp_of(name);
  std::optional<DirectBlock> direct;
  std::shared_ptr<const Tile> tile;
  {
    std::lock_guard lock(library_mutex);
    ReadFile input(name);
    if (fd.get() >= 0) direct = direct_block(input, id);
    const auto end = static_cast<std::size_t>(direct ? direct->layout.Position : 0) +
                     (direct ? direct->layout.Bytes : 0);
    if (direct &&
        (stamp_of(name) != stamp || stamp.size < 0 || end > static_cast<std::size_t>(stamp.size)))
      direct.reset();
    if (!direct) tile = std::make_shared<const Tile>(read_tile(input, id, x, y, w, h));
  }
  if (direct) {
    const Rect r = checked_rect(direct->width, direct->height, x, y, w, h);
    tile = std::make_shared<const Tile>(
        read_direct(fd.get(), *direct, block_name(id) + " of " + name, r));
  }
  if (whole) {
    std::lock_guard lock(cache_mutex_);
    cache_.add(file, id, stamp, tile);
  }
  return tile;
}

FirstImage Viewer::first_image() const {
  FirstImage first;
  ReadFile file(opt_.files.front());
  const std::vector<BlockId> blocks = list_blocks(file, false);
  const auto image = std::find_if(blocks.begin(), blocks.end(),
                                  [](const BlockId &b) { return b.chain == kImageChain; });
  if (image == blocks.end()) return first;
  first.found = true;
  first.number = image->number;
  first.variance = std::any_of(blocks.begin(), blocks.end(), [&](const BlockId &b) {
    return b.chain == kVarianceChain && b.number == first.number;
  });
  bool found = false;
  const auto dim = [&](const char *key) {
    const std::string v = read_key(file, *image, key, &found);
    return found ? match_number(v) : 1;
  };
  const long w = dim("Dim_1"), h = dim("Dim_2");
  first.whole = w >= 0 && w <= kTile && h >= 0 && h <= kTile;
  first.pixels = first.whole ? w * h : 0;
  return first;
}

// [{"index": 0, "name": "a.kyt"}, ...]
nlohmann::ordered_json Viewer::files_json() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < opt_.files.size(); ++i)
    list.push_back({{"index", i}, {"name", opt_.files[i]}});
  return list;
}

nlohmann::ordered_json blocks_json(const std::string &name) {
  std::lock_guard lock(library_mutex);
  ReadFile file(name);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const BlockId &id : list_blocks(file, false))
    list.push_back({{"image", id.number}, {"chain", chain_name(id.chain)}});
  return list;
}

nlohmann::ordered_json header_json(const std::string &name, const BlockId &id) {
  std::lock_guard lock(library_mutex);
  ReadFile file(name);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto &[k, v] : read_keys(file, id))
    list.push_back({k, v});
  return list;
}

// The page, with the limits it works by and the answers to its first
// requests inside ({"limits": {...}, "answers": {URL: answer, ...}}), and
// the values of its first drawing asked for while the browser reads it;
// its script and style carry `nonce`, the only ones its policy lets run.
std::string Viewer::page(const std::string &nonce) const {
  std::string links;
  const auto preload = [&](const std::string &url) {
    links += "<link rel=\"preload\" href=\"" + url + "\" as=\"fetch\" crossorigin>\n";
  };
  nlohmann::ordered_json boot = {
      {"limits",
       {{"tile", kTile}, {"preview_pixels", kPreviewPixels}, {"preview_step", kPreviewStep}}},
      {"answers", nlohmann::ordered_json::object()}};
  try {
    nlohmann::ordered_json &answers = boot["answers"];
    answers["/api/files"] = files_json();
    answers["/api/blocks/0"] = blocks_json(opt_.files.front());
    if (first_.found) {
      const std::string n = std::to_string(first_.number);
      answers["/api/header/0/" + n] = header_json(opt_.files.front(), {first_.number, kImageChain});
      // A large image shows first from a preview, and the whole image
      // follows it.
      if (first_.whole && first_.pixels > kPreviewPixels) {
        preload("/api/data/0/" + n + "?chain=image&step=" + std::to_string(kPreviewStep));
        preload("/api/data/0/" + n + "?chain=image");
      } else if (first_.whole) {
        preload("/api/data/0/" + n + "?chain=image");
        if (first_.variance) preload("/api/data/0/" + n + "?chain=variance");
      }
    }
  } catch (const std::exception &) {
    // the page asks again and reports what fails
  }
  const std::string answers = script_safe(json_text(boot));
  // The nonce first, so that no text of a file can take its place.
  std::string text = kViewPage;
  const std::string mark = "KYT-NONCE";
  for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += nonce.size())
    text.replace(at, mark.size(), nonce);
  for (const auto &[marker, content] : {std::pair{std::string("<!--preload-->\n"), links},
                                        std::pair{std::string("<!--boot-->"), answers}}) {
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), content);
  }
  return text;
}

const std::string *Viewer::file_of(const std::string &index, httplib::Response &res) const {
  const long i = match_number(index);
  if (i < 0 || static_cast<std::size_t>(i) >= opt_.files.size()) {
    send_error(res, 404, "no such file");
    return nullptr;
  }
  return &opt_.files[static_cast<std::size_t>(i)];
}

// Only the names this server answers to: a page of another site that makes
// its name point here (DNS rebinding) sends its own name and is refused.
bool Viewer::host_allowed(const httplib::Request &req) const {
  const std::string host = req.get_header_value("Host");
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port || host == host_ + port;
}

void Viewer::routes() {
  // Every answer, refusals included: nothing of this server may be framed,
  // run as a script or read by a page of another origin.
  server_.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                               {"Content-Security-Policy", kAnswerPolicy},
                               {"Cross-Origin-Resource-Policy", "same-origin"},
                               {"X-Frame-Options", "DENY"},
                               {"Referrer-Policy", "no-referrer"}});
  server_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    if (host_allowed(req)) return httplib::Server::HandlerResponse::Unhandled;
    send_error(res, 403, "unknown host");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_.set_exception_handler(
      [](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
        std::string message = "failure";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception &e) {
          message = e.what();
        } catch (...) {
        }
        send_error(res, 500, message);
      });

  server_.Get("/", [this](const httplib::Request &, httplib::Response &res) {
    const std::string nonce = new_nonce();
    res.headers.erase("Content-Security-Policy");
    res.set_header("Content-Security-Policy", page_policy(nonce));
    res.set_header("Cache-Control", "no-store");
    res.set_content(page(nonce), "text/html; charset=utf-8");
  });

  // [{"index": 0, "name": "a.kyt"}, ...]
  server_.Get("/api/files", [this](const httplib::Request &, httplib::Response &res) {
    send_json(res, files_json());
  });

  // [{"image": 1, "chain": "image"}, ...] in the library's order; a file
  // that cannot be read is 404, as for its data.
  server_.Get(R"(/api/blocks/(\d+))", [this](const httplib::Request &req, httplib::Response &res) {
    const std::string *name = file_of(req.matches[1], res);
    if (!name) return;
    try {
      send_json(res, blocks_json(*name));
    } catch (const Error &e) {
      send_error(res, 404, e.what());
    }
  });

  // [["Dim_1", "512"], ...]: the header keys in their order, history keys
  // included.
  server_.Get(R"(/api/header/(\d+)/(-?\d+))",
              [this](const httplib::Request &req, httplib::Response &res) {
                const std::string *name = file_of(req.matches[1], res);
                int chain = 0;
                if (!name) return;
                if (!request_chain(req, chain)) return send_error(res, 400, "bad chain");
                const auto number = parse_number(req.matches[2]);
                if (!number) return send_error(res, 404, "no such image");
                try {
                  send_json(res, header_json(*name, {*number, chain}));
                } catch (const Error &e) {
                  return send_error(res, 404, e.what());
                }
              });

  // The block as float32 values, axis 1 fastest, dummies as NaN; with x, y,
  // w, h only that rectangle of it (at most kTile on a side), with step
  // every step-th value of every step-th row of the whole image.
  server_.Get(R"(/api/data/(\d+)/(-?\d+))",
              [this](const httplib::Request &req, httplib::Response &res) {
                const std::string *name = file_of(req.matches[1], res);
                int chain = 0;
                if (!name) return;
                if (!request_chain(req, chain)) return send_error(res, 400, "bad chain");
                const auto number = parse_number(req.matches[2]);
                if (!number) return send_error(res, 404, "no such image");
                const long x = request_count(req, "x", 0), y = request_count(req, "y", 0);
                const long w = request_count(req, "w", -2), h = request_count(req, "h", -2);
                if (x < 0 || y < 0 || w == -1 || h == -1)
                  return send_error(res, 400, "bad rectangle");
                const long step = request_count(req, "step", 1);
                if (step < 1) return send_error(res, 400, "bad step");
                if (step > 1 && (x != 0 || y != 0 || w != -2 || h != -2))
                  return send_error(res, 400, "a step is for whole images");
                std::shared_ptr<const Tile> tile;
                try {
                  tile = image_data(static_cast<std::size_t>(name - opt_.files.data()),
                                    {*number, chain}, x, y, w, h);
                } catch (const Error &e) {
                  return send_error(res, 404, e.what());
                } catch (const UsageError &e) {
                  return send_error(res, 400, e.what());
                }
                if (step > 1) tile = std::make_shared<const Tile>(every_nth(*tile, step));
                res.set_header("Cache-Control", "no-store");
                // The body goes out from the shared tile; a provider of no
                // bytes would never end, so an empty one is plain content.
                const std::size_t size = tile->body.size();
                if (size == 0) return res.set_content("", "application/octet-stream");
                res.set_content_provider(
                    size, "application/octet-stream",
                    [tile](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                      if (offset >= tile->body.size() || length > tile->body.size() - offset)
                        return false;
                      return sink.write(tile->body.data() + offset, length);
                    });
              });
}

// Hands the address to the desktop's opener when there is one; the page
// works without it.
void Viewer::open_browser(const std::string &url) const {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string program = "xdg-open", arg = url;
  char *argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", &actions, &attr, argv, environ) == 0)
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

int Viewer::run() {
  if (opt_.port < 0 || opt_.port > 65535) throw UsageError("--port wants 0 ... 65535");
  opt_.host = listen_host(opt_.host);
  for (const std::string &f : opt_.files)
    ReadFile check(f); // refuse a file that does not open before serving
  first_ = first_image();

  // The stop signals are taken by this thread alone (the server's threads
  // inherit the mask), so that stopping is an ordinary call, not one made
  // inside a signal handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  host_ = opt_.host.find(':') != std::string::npos ? "[" + opt_.host + "]" : opt_.host;
  routes();
  if (opt_.port == 0) {
    port_ = server_.bind_to_any_port(opt_.host);
    if (port_ < 0) throw Error("cannot listen on " + opt_.host);
  } else {
    if (!server_.bind_to_port(opt_.host, opt_.port))
      throw Error("cannot listen on " + opt_.host + ":" + std::to_string(opt_.port));
    port_ = opt_.port;
  }
  const std::string url = "http://" + host_ + ":" + std::to_string(port_) + "/";
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);

  // The first image is read while the browser starts.
  std::thread reading([this] {
    try {
      if (!first_.found || !first_.whole) return;
      image_data(0, {first_.number, kImageChain}, 0, 0, -2, -2);
      if (first_.variance) image_data(0, {first_.number, kVarianceChain}, 0, 0, -2, -2);
    } catch (const std::exception &) {
      // the page's own request reports it
    }
  });
  std::thread serving([this] { server_.listen_after_bind(); });
  if (!opt_.no_browser) open_browser(url);
  int signal = 0;
  sigwait(&stop, &signal);
  server_.stop();
  serving.join();
  reading.join();
  return 0;
}

} // namespace

CLI::App *add_view_command(CLI::App &app, Runner &run) {
  auto opt = std::make_shared<ViewOptions>();
  CLI::App *cmd = app.add_subcommand(
      "view", "Show the images of data files on a local web page: zoom, pan, scales and colour "
              "maps, values and coordinates under the cursor, headers, two files side by side "
              "or their difference, line profiles and radial averages. Prints the page's "
              "address on the first line and serves until Ctrl-C. Only the files given are "
              "served, and only to this machine unless --host says otherwise.");
  cmd->add_option("FILE", opt->files, "Data files")->required()->type_name("FILE...");
  cmd->add_option("--port", opt->port, "Port to listen on (0: any free one)")
      ->capture_default_str()
      ->type_name("N");
  cmd->add_option("--host", opt->host, "Address to listen on")
      ->capture_default_str()
      ->type_name("H");
  cmd->add_flag("--no-browser", opt->no_browser, "Do not open the page in a browser");
  run = [opt] { return run_command("view", [&] { return Viewer(*opt).run(); }); };
  return cmd;
}

} // namespace kyt
