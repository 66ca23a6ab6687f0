// kyt png: an 8-bit preview of one image.
//
// Orientation: the first data row (i_2 = 0) is the bottom row of the picture
// and the first pixel of every row (i_1 = 0) its left end, so axis 1 runs to
// the right and axis 2 upwards, as detector images are usually shown.
#include "commands.h"
#include "common.h"

#include <CLI/CLI.hpp>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kyt {
namespace {

struct PngOptions {
  std::string file;
  long number = 1;
  std::string out;
  std::string chain = "image";
  bool log = false;
  std::vector<double> range;
  std::string colormap = "gray";
  std::string mask_colour;
  bool force = false;
};

struct Rgb {
  double r, g, b;
};

// Colour maps: anchor colours at equal steps from 0 to 1, interpolated.
const std::vector<Rgb> &colormap_table(const std::string &name) {
  static const std::vector<Rgb> gray{{0, 0, 0}, {255, 255, 255}};
  static const std::vector<Rgb> viridis{
      {68, 1, 84},    {72, 40, 120},  {62, 74, 137},  {49, 104, 142}, {38, 130, 142},
      {31, 158, 137}, {53, 183, 121}, {110, 206, 88}, {181, 222, 43}, {253, 231, 37}};
  static const std::vector<Rgb> magma{{0, 0, 4},      {28, 16, 68},    {79, 18, 123},
                                      {129, 37, 129}, {181, 54, 122},  {229, 80, 100},
                                      {251, 135, 97}, {254, 194, 135}, {252, 253, 191}};
  if (name == "viridis") return viridis;
  if (name == "magma") return magma;
  return gray;
}

// Maps t to a colour by linear interpolation between neighbouring anchors; t is clamped to 0 ... 1
// and spread over size - 1 segments, and k is capped at size - 2 so that t = 1 ends on the last
// anchor with f = 1. Example: on viridis (10 anchors) t = 1 gives x = 9, k = 8, f = 1, so the
// result is table[9]; on gray t = 0.5 gives x = 0.5, k = 0, and mix(0, 255) rounds 127.5 to 128.
// The table needs at least two anchors.
std::array<unsigned char, 3> colour(const std::vector<Rgb> &table, double t) {
  const double x = std::clamp(t, 0.0, 1.0) * static_cast<double>(table.size() - 1);
  const std::size_t k = std::min(static_cast<std::size_t>(x), table.size() - 2);
  const double f = x - static_cast<double>(k);
  auto mix = [&](double a, double b) {
    return static_cast<unsigned char>(std::lround(a + (b - a) * f));
  };
  return {mix(table[k].r, table[k + 1].r), mix(table[k].g, table[k + 1].g),
          mix(table[k].b, table[k + 1].b)};
}

// A colour by name or as "R,G,B" with each part 0 ... 255.
std::optional<std::array<unsigned char, 3>> parse_colour(const std::string &text) {
  // Names are tried first; only text that matches none of them is parsed as numbers.
  static const std::pair<const char *, std::array<unsigned char, 3>> names[] = {
      {"red", {255, 0, 0}},     {"green", {0, 255, 0}},     {"blue", {0, 0, 255}},
      {"black", {0, 0, 0}},     {"white", {255, 255, 255}}, {"magenta", {255, 0, 255}},
      {"cyan", {0, 255, 255}},  {"yellow", {255, 255, 0}},  {"gray", {128, 128, 128}},
      {"grey", {128, 128, 128}}};
  for (const auto &[name, rgb] : names)
    if (text == name) return rgb;
  std::array<unsigned char, 3> rgb{};
  std::size_t at = 0;
  // Reads three integers separated by commas, as in "255,128,0"; "1,2" fails on the third part
  // because stoi throws on the empty rest.
  for (int i = 0; i < 3; ++i) {
    std::size_t used = 0;
    int v = -1;
    try {
      v = std::stoi(text.substr(at), &used);
    } catch (const std::exception &) {
      return std::nullopt;
    }
    // std::stoi accepts leading blanks and a sign, so the first character must be a digit; this
    // rejects " 5" and "+5".
    if (used == 0 || v < 0 || v > 255 || !std::isdigit(static_cast<unsigned char>(text[at])))
      return std::nullopt;
    rgb[static_cast<std::size_t>(i)] = static_cast<unsigned char>(v);
    at += used;
    if (i < 2) {
      if (at >= text.size() || text[at] != ',') return std::nullopt;
      ++at;
    }
  }
  // Trailing characters, as in "1,2,3x", make the whole text invalid.
  if (at != text.size()) return std::nullopt;
  return rgb;
}

// The p-th percentile (0 ... 100) of sorted values, linearly interpolated.
double percentile(const std::vector<double> &sorted, double p) {
  // Example: 5 values with p = 99.5 give x = 3.98 and k = 3, so the result is sorted[3] + 0.98 *
  // (sorted[4] - sorted[3]). sorted must not be empty, or size - 1 wraps around.
  const double x = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const std::size_t k = std::min(static_cast<std::size_t>(x), sorted.size() - 1);
  // p = 100 lands exactly on the last element, which has no right neighbour.
  if (k + 1 >= sorted.size()) return sorted[k];
  return sorted[k] + (sorted[k + 1] - sorted[k]) * (x - static_cast<double>(k));
}

// The options are checked before the file is read. Every pixel is then mapped to a value and the
// range is chosen. An RGBA buffer is filled with the picture's top row first, and libpng writes it
// to a pending file that is committed only on success.
int run_png(const PngOptions &opt) {
  if (!opt.range.empty()) {
    if (!std::isfinite(opt.range[0]) || !std::isfinite(opt.range[1]) ||
        !(opt.range[0] < opt.range[1]))
      throw UsageError("--range needs two finite numbers LO < HI");
    // LO goes through log10 below, so it must be positive.
    if (opt.log && !(opt.range[0] > 0)) throw UsageError("--range with --log needs LO > 0");
  }
  std::optional<std::array<unsigned char, 3>> mask_colour;
  if (!opt.mask_colour.empty()) {
    mask_colour = parse_colour(opt.mask_colour);
    if (!mask_colour)
      throw UsageError("--mask-colour wants R,G,B (0 to 255) or a name such as red, not " +
                       opt.mask_colour);
  }
  check_target(opt.out, opt.force);
  ReadFile file(opt.file);
  const Array a = read_image(file, {opt.number, parse_chain(opt.chain)});
  const auto w = static_cast<std::size_t>(a.width()), h = static_cast<std::size_t>(a.height());
  // libpng stores width and height as 32-bit values and refuses sizes above 2^31 - 1.
  if (w > 0x7fffffffu || h > 0x7fffffffu) throw Error("the image is too large for a PNG file");
  const std::size_t n = w * h;

  // The mapped value of every pixel; NaN marks a dummy. On the log scale a
  // value <= 0 lies below every range (the darkest colour) and takes no
  // part in the automatic range, which needs LO > 0.
  std::vector<double> mapped(n);
  // Holds only finite mapped values; dummies and the -infinity of the log scale stay out of the
  // automatic range.
  std::vector<double> valid;
  for (std::size_t i = 0; i < n; ++i) {
    double v = a.values[i];
    if (a.invalid(i)) {
      mapped[i] = std::nan("");
      continue;
    }
    if (opt.log && !(v > 0)) {
      mapped[i] = -std::numeric_limits<double>::infinity();
      continue;
    }
    if (opt.log) v = std::log10(v);
    mapped[i] = v;
    valid.push_back(v);
  }
  // With no --range and no valid pixel, 0 and 1 stay as the range; that case only draws dummies
  // and darkest pixels.
  double lo = 0, hi = 1;
  if (!opt.range.empty()) {
    lo = opt.log ? std::log10(opt.range[0]) : opt.range[0];
    hi = opt.log ? std::log10(opt.range[1]) : opt.range[1];
  } else if (!valid.empty()) {
    std::sort(valid.begin(), valid.end());
    // Pixels above the 99.5th percentile clip to the brightest colour, so a few extreme pixels do
    // not compress the rest into dark shades.
    lo = percentile(valid, 1.0);
    hi = percentile(valid, 99.5);
  }

  const std::vector<Rgb> &table = colormap_table(opt.colormap);
  const std::size_t stride = checked_product(w, 4, "the picture");
  // The buffer starts at zero, so any pixel the loop skips stays transparent black (alpha 0).
  std::vector<unsigned char> rgba(checked_product(stride, h, "the picture"), 0);
  for (std::size_t y = 0; y < h; ++y) {
    // Picture row 0 is the top: the last data row.
    unsigned char *row = rgba.data() + (h - 1 - y) * stride;
    for (std::size_t x = 0; x < w; ++x) {
      const double v = mapped[y * w + x];
      if (mask_colour && a.invalid(y * w + x)) {
        std::memcpy(row + 4 * x, mask_colour->data(), 3);
        row[4 * x + 3] = 255;
        continue;
      }
      if (std::isnan(v)) continue;
      // Example: lo = 10, hi = 110, v = 60 gives t = 0.5. When hi <= lo (all valid values equal),
      // t steps from 0 to 1 at hi. On the log scale -infinity gives t = -infinity, which colour
      // clamps to 0, the darkest colour.
      const double t = hi > lo ? (v - lo) / (hi - lo) : (v >= hi ? 1.0 : 0.0);
      const auto c = colour(table, t);
      std::memcpy(row + 4 * x, c.data(), 3);
      row[4 * x + 3] = 255;
    }
  }

  OutputFile pending(opt.out);
  png_image image;
  // The simplified libpng API needs a zeroed png_image with its version set before writing.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  // A positive row stride tells libpng that the first row in the buffer is the top one. The 0 asks
  // for no 8-bit conversion, and the null pointer means no colour map.
  if (!png_image_write_to_file(&image, pending.path().c_str(), 0, rgba.data(),
                               static_cast<png_int_32>(stride), nullptr)) {
    // The message is copied out of image before png_image_free.
    const std::string message = image.message;
    png_image_free(&image);
    throw Error("cannot write " + opt.out + ": " + message);
  }
  // Reached only after libpng succeeded; a thrown error skips the commit.
  pending.commit(opt.force);
  return 0;
}

} // namespace

CLI::App *add_png_command(CLI::App &app, Runner &run) {
  // The options live in a shared_ptr that the run lambda captures, so they outlive this function
  // and are still filled when the command runs.
  auto opt = std::make_shared<PngOptions>();
  CLI::App *cmd = app.add_subcommand(
      "png", "Write an 8-bit RGBA preview of one image to a PNG file. Orientation: the first "
             "data row (i_2 = 0) is the BOTTOM row of the picture and the first value of every "
             "row (i_1 = 0) is at the left, so axis 1 runs to the right and axis 2 upwards; "
             "the first value of the data is the lower left pixel. Dummies are transparent. "
             "Values map linearly from LO (darkest) to HI (brightest) and clip outside.");
  cmd->add_option("FILE", opt->file, "Data file")->required()->type_name("FILE");
  cmd->add_option("-n,--number", opt->number, "Image number")->required()->type_name("N");
  cmd->add_option("-o,--output", opt->out, "PNG file to write")->required()->type_name("OUT.png");
  cmd->add_option("--chain", opt->chain, "Chain: image, variance or a number")
      ->check(chain_check())
      ->capture_default_str();
  cmd->add_flag("--log", opt->log,
                "Map log10 of the values; values <= 0 take the darkest colour, as values "
                "below LO do");
  cmd->add_option("--range", opt->range,
                  "Values shown darkest and brightest (data values, also with --log); default: "
                  "the 1st and the 99.5th percentile of the valid pixels")
      ->expected(2)
      ->type_name("LO HI");
  cmd->add_option("--colormap", opt->colormap, "Colours: gray, viridis or magma")
      ->check(CLI::IsMember({"gray", "viridis", "magma"}))
      ->capture_default_str();
  cmd->add_option("--mask-colour", opt->mask_colour,
                  "Show dummies opaque in this colour instead of transparent: R,G,B (0 to 255) "
                  "or red, green, blue, black, white, magenta, cyan, yellow, gray")
      ->type_name("COLOUR");
  cmd->add_flag("--force", opt->force, "Replace OUT.png when it exists");
  // run_png runs only when run is called, after CLI11 has parsed the options into *opt.
  run = [opt] { return run_command("png", [&] { return run_png(*opt); }); };
  return cmd;
}

} // namespace kyt
