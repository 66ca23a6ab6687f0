// kyt view: a local web page for looking at the images of data files.
//
// The server hands out only the files named on the command line, each by its
// position in that list; no part of a request ever becomes a path. Images go
// to the page as little-endian float32 arrays, so that the values it shows
// under the cursor are the file's own; dummies travel as NaN.
#include "commands.h"
#include "common.h"

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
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

// Images larger than this many pixels on a side are fetched in tiles.
constexpr long kTile = 4096;

// The library keeps one file table for the process: requests take turns.
std::mutex library_mutex;

// A whole number from a route's match, or -1 when it is out of range.
long match_number(const std::string &text) {
  try {
    std::size_t used = 0;
    const long v = std::stol(text, &used);
    return used == text.size() ? v : -1;
  } catch (const std::exception &) {
    return -1;
  }
}

void send_json(httplib::Response &res, const nlohmann::ordered_json &j) {
  res.set_content(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                  "application/json");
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
// when it is malformed.
long request_count(const httplib::Request &req, const char *name, long fallback) {
  return req.has_param(name) ? match_number(req.get_param_value(name)) : fallback;
}

// A rectangle of an image as little-endian float32, rows of axis 1.
struct Tile {
  long width = 0, height = 0; // of the whole image
  std::string body;
};

// The rectangle from (x, y) of w x h pixels (-2: up to the image's end) of
// a 2-dimensional block, dummies as NaN, read piece by piece so that no
// array of doubles of the whole image is held. Error when the block cannot
// be read, UsageError for a rectangle outside the image or larger than a
// tile.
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
      if (w == -2) w = tile.width - x;
      if (h == -2) h = tile.height - y;
      if (x > tile.width || y > tile.height || w < 0 || h < 0 || w > tile.width - x ||
          h > tile.height - y)
        throw UsageError("the rectangle is outside the image");
      if (w > kTile || h > kTile) throw UsageError("ask for tiles of the image");
      tile.body.assign(checked_bytes(checked_product(static_cast<std::size_t>(w),
                                                     static_cast<std::size_t>(h), "the tile"),
                                     sizeof(float), "the tile"),
                       '\0');
      out = tile.body.data();
    }
    for (const double v : piece) {
      if (r >= y && r < y + h && c >= x && c < x + w) {
        const float f =
            shape.invalid(v) ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v);
        std::memcpy(out, &f, sizeof f);
        out += sizeof f;
      }
      if (++c == tile.width) {
        c = 0;
        ++r;
      }
    }
  });
  return tile;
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

  ViewOptions opt_;
  httplib::Server server_;
  int port_ = 0;
  std::string host_; // as written in addresses: an IPv6 one in brackets
};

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

  server_.Get("/", [](const httplib::Request &, httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(kViewPage, "text/html; charset=utf-8");
  });

  // [{"index": 0, "name": "a.kyt"}, ...]
  server_.Get("/api/files", [this](const httplib::Request &, httplib::Response &res) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < opt_.files.size(); ++i)
      list.push_back({{"index", i}, {"name", opt_.files[i]}});
    send_json(res, list);
  });

  // [{"image": 1, "chain": "image"}, ...] in the library's order.
  server_.Get(R"(/api/blocks/(\d+))", [this](const httplib::Request &req, httplib::Response &res) {
    const std::string *name = file_of(req.matches[1], res);
    if (!name) return;
    std::lock_guard lock(library_mutex);
    ReadFile file(*name);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const BlockId &id : list_blocks(file, false))
      list.push_back({{"image", id.number}, {"chain", chain_name(id.chain)}});
    send_json(res, list);
  });

  // [["Dim_1", "512"], ...]: the header keys in their order, history keys
  // included.
  server_.Get(R"(/api/header/(\d+)/(-?\d+))",
              [this](const httplib::Request &req, httplib::Response &res) {
                const std::string *name = file_of(req.matches[1], res);
                int chain = 0;
                if (!name) return;
                if (!request_chain(req, chain)) return send_error(res, 400, "bad chain");
                std::lock_guard lock(library_mutex);
                ReadFile file(*name);
                nlohmann::ordered_json list = nlohmann::ordered_json::array();
                try {
                  for (const auto &[k, v] : read_keys(file, {match_number(req.matches[2]), chain}))
                    list.push_back({k, v});
                } catch (const Error &e) {
                  return send_error(res, 404, e.what());
                }
                send_json(res, list);
              });

  // The block as float32 values, axis 1 fastest, dummies as NaN; with x, y,
  // w, h only that rectangle of it. X-Width and X-Height give the whole
  // image's size, X-Tile the largest rectangle to ask for at once.
  server_.Get(R"(/api/data/(\d+)/(-?\d+))",
              [this](const httplib::Request &req, httplib::Response &res) {
                const std::string *name = file_of(req.matches[1], res);
                int chain = 0;
                if (!name) return;
                if (!request_chain(req, chain)) return send_error(res, 400, "bad chain");
                const long x = request_count(req, "x", 0), y = request_count(req, "y", 0);
                const long w = request_count(req, "w", -2), h = request_count(req, "h", -2);
                if (x < 0 || y < 0 || w == -1 || h == -1)
                  return send_error(res, 400, "bad rectangle");
                std::lock_guard lock(library_mutex);
                ReadFile file(*name);
                Tile tile;
                try {
                  tile = read_tile(file, {match_number(req.matches[2]), chain}, x, y, w, h);
                } catch (const Error &e) {
                  return send_error(res, 404, e.what());
                } catch (const UsageError &e) {
                  return send_error(res, 400, e.what());
                }
                res.set_header("X-Width", std::to_string(tile.width));
                res.set_header("X-Height", std::to_string(tile.height));
                res.set_header("X-Tile", std::to_string(kTile));
                res.set_header("Cache-Control", "no-store");
                res.set_content(std::move(tile.body), "application/octet-stream");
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
  for (const std::string &f : opt_.files)
    ReadFile check(f); // refuse a file that does not open before serving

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

  std::thread serving([this] { server_.listen_after_bind(); });
  if (!opt_.no_browser) open_browser(url);
  int signal = 0;
  sigwait(&stop, &signal);
  server_.stop();
  serving.join();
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
