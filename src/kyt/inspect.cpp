// kyt info, kyt header and kyt diff: looking into data files.
#include "commands.h"
#include "common.h"

#include "kytio.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kyt {
namespace {

std::string dims_text(const std::vector<long> &dim) {
  std::string t;
  for (std::size_t k = 0; k < dim.size(); ++k)
    t += (k ? "x" : "") + std::to_string(dim[k]);
  return t;
}

std::string value_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.7g", v);
  return buf;
}

// Where pixel i of an array is, as "(i_1, i_2)".
std::string position_text(const Array &a, std::size_t i) {
  const auto w = static_cast<std::size_t>(a.width());
  return "(" + std::to_string(i % w) + ", " + std::to_string(i / w) + ")";
}

// ---- info -----------------------------------------------------------------------

struct InfoOptions {
  std::vector<std::string> files;
};

// One row of the table; false when the block could not be read.
bool info_row(const ReadFile &file, const BlockId &id) {
  bool found = false;
  const std::string type = read_key(file, id, "DataType", &found);
  const std::string order = read_key(file, id, "ByteOrder", &found);
  std::string compression = read_key(file, id, "Compression", &found);
  if (!found) compression = "None";
  std::string size = read_key(file, id, "KYT_BinarySize", &found);
  if (!found) size = "-";
  std::printf("%6ld %-8s ", id.number, chain_name(id.chain).c_str());
  // The figures are gathered while the block is read, a piece at a time in
  // the order of the array, so that its values are never held as doubles.
  std::size_t valid = 0, dummies = 0;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0;
  ArrayShape a;
  try {
    a = scan_array(file, id, [&](const ArrayShape &shape, std::span<const double> values) {
      for (const double v : values) {
        if (shape.invalid(v)) {
          ++dummies;
          continue;
        }
        ++valid;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
      }
    });
  } catch (const Error &e) {
    std::printf("%-11s %-13s %-13s %-16s %9s\n", "-", type.empty() ? "-" : type.c_str(),
                order.empty() ? "-" : order.c_str(), compression.c_str(), size.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "kyt info: %s\n", e.what());
    return false;
  }
  const bool any = valid > 0;
  std::printf("%-11s %-13s %-13s %-16s %9s %9zu %9zu %13s %13s %13s\n", dims_text(a.dim).c_str(),
              type.c_str(), order.c_str(), compression.c_str(), size.c_str(), valid, dummies,
              any ? value_text(lo).c_str() : "-", any ? value_text(hi).c_str() : "-",
              any ? value_text(sum / static_cast<double>(valid)).c_str() : "-");
  return true;
}

int run_info(const InfoOptions &opt) {
  int status = 0;
  for (const std::string &name : opt.files) {
    const int s = run_command("info", [&] {
      ReadFile file(name);
      const std::vector<BlockId> blocks = list_blocks(file, false);
      if (opt.files.size() > 1) std::printf("%s:\n", name.c_str());
      std::printf("%6s %-8s %-11s %-13s %-13s %-16s %9s %9s %9s %13s %13s %13s\n", "image", "chain",
                  "dimensions", "type", "byte order", "compression", "bytes", "valid", "dummies",
                  "minimum", "maximum", "mean");
      int result = 0;
      for (const BlockId &id : blocks)
        if (!info_row(file, id)) result = 1;
      std::fflush(stdout);
      return result;
    });
    if (s != 0) status = 1;
  }
  return status;
}

// ---- header ------------------------------------------------------------------------

struct HeaderOptions {
  std::string file;
  std::optional<long> number;
  std::optional<std::string> chain;
  bool json = false;
};

int run_header(const HeaderOptions &opt) {
  ReadFile file(opt.file);
  std::vector<BlockId> blocks;
  if (opt.number) {
    blocks.push_back({*opt.number, opt.chain ? parse_chain(*opt.chain) : kImageChain});
  } else {
    const std::optional<int> chain =
        opt.chain ? std::optional<int>(parse_chain(*opt.chain)) : std::nullopt;
    for (const BlockId &id : list_blocks(file, chain == kGeneralChain))
      if (!chain || id.chain == *chain) blocks.push_back(id);
    if (chain && blocks.empty()) throw Error(opt.file + " has no blocks of chain " + *opt.chain);
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::string text;
  for (const BlockId &id : blocks) {
    const auto keys = read_keys(file, id);
    if (opt.json) {
      nlohmann::ordered_json block;
      block["image"] = id.number;
      block["chain"] = chain_name(id.chain);
      nlohmann::ordered_json header = nlohmann::ordered_json::object();
      for (const auto &[k, v] : keys)
        header[k] = v;
      block["header"] = std::move(header);
      list.push_back(std::move(block));
    } else {
      if (!text.empty()) text += "\n";
      text += "[" + block_name(id) + "]\n";
      for (const auto &[k, v] : keys)
        text += k + " = " + v + "\n";
    }
  }
  if (opt.json)
    // Invalid UTF-8 in a value is replaced rather than refused.
    text = list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::fputs(text.c_str(), stdout);
  return 0;
}

// ---- diff ----------------------------------------------------------------------------

struct DiffOptions {
  std::string a, b;
  std::optional<long> ulps;
  std::optional<double> atol, rtol;
  bool headers = false;
};

// Distance of two finite floats in units of the last place.
std::int64_t ulp_distance(float x, float y) {
  auto ordered = [](float f) {
    std::int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i < 0 ? static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min()) - i
                 : static_cast<std::int64_t>(i);
  };
  const std::int64_t d = ordered(x) - ordered(y);
  return d < 0 ? -d : d;
}

// Compares two blocks and prints one line about them; true when equal within
// the tolerance.
bool diff_block(const DiffOptions &opt, const ReadFile &fa, const ReadFile &fb, const BlockId &id) {
  const std::string name = block_name(id);
  const Array a = read_array(fa, id);
  const Array b = read_array(fb, id);
  if (a.dim != b.dim) {
    std::printf("%s: dimensions %s and %s\n", name.c_str(), dims_text(a.dim).c_str(),
                dims_text(b.dim).c_str());
    return false;
  }
  const bool by_ulps = !opt.atol && !opt.rtol;
  const std::int64_t max_ulps = opt.ulps.value_or(0);
  const double atol = opt.atol.value_or(0), rtol = opt.rtol.value_or(0);
  std::size_t dummy_mismatch = 0, outside = 0, first_dummy = 0, worst = 0;
  double largest = 0;
  std::int64_t largest_ulps = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    const bool da = a.invalid(i), db = b.invalid(i);
    if (da || db) {
      const double x = a.values[i], y = b.values[i];
      // Two invalid pixels match unless only one of them is a number.
      const bool same = da && db && (std::isnan(x) == std::isnan(y)) &&
                        (std::isinf(x) || std::isinf(y) ? x == y : true);
      if (!same && dummy_mismatch++ == 0) first_dummy = i;
      continue;
    }
    const double x = a.values[i], y = b.values[i];
    const double d = std::fabs(x - y);
    const std::int64_t u = ulp_distance(static_cast<float>(x), static_cast<float>(y));
    const bool ok = by_ulps ? (u <= max_ulps && (max_ulps > 0 || x == y))
                            : d <= atol + rtol * std::max(std::fabs(x), std::fabs(y));
    if (!ok) ++outside;
    if (d > largest) {
      largest = d;
      worst = i;
    }
    largest_ulps = std::max(largest_ulps, u);
  }
  std::string line = name + ": ";
  const bool equal = dummy_mismatch == 0 && outside == 0;
  line += equal ? "equal" : "differs";
  line += ", largest difference " + value_text(largest);
  if (by_ulps) line += " (" + std::to_string(largest_ulps) + " ulps)";
  if (largest > 0) line += " at " + position_text(a, worst);
  if (outside > 0) line += ", " + std::to_string(outside) + " pixels outside the tolerance";
  if (dummy_mismatch > 0)
    line += ", " + std::to_string(dummy_mismatch) + " pixels valid in only one file (first at " +
            position_text(a, first_dummy) + ")";
  std::printf("%s\n", line.c_str());
  return equal;
}

bool diff_headers(const ReadFile &fa, const ReadFile &fb, const BlockId &id) {
  const auto ka = read_keys(fa, id), kb = read_keys(fb, id);
  const std::map<std::string, std::string> mb(kb.begin(), kb.end());
  const std::map<std::string, std::string> ma(ka.begin(), ka.end());
  bool same = true;
  for (const auto &[k, v] : ka) {
    const auto it = mb.find(k);
    if (it == mb.end()) {
      std::printf("  key %s only in %s: %s\n", k.c_str(), fa.name().c_str(), v.c_str());
      same = false;
    } else if (it->second != v) {
      std::printf("  key %s: %s | %s\n", k.c_str(), v.c_str(), it->second.c_str());
      same = false;
    }
  }
  for (const auto &[k, v] : kb)
    if (!ma.count(k)) {
      std::printf("  key %s only in %s: %s\n", k.c_str(), fb.name().c_str(), v.c_str());
      same = false;
    }
  return same;
}

int run_diff(const DiffOptions &opt) {
  if (opt.ulps && *opt.ulps < 0) throw UsageError("--ulps must not be negative");
  if ((opt.atol && !(*opt.atol >= 0)) || (opt.rtol && !(*opt.rtol >= 0)))
    throw UsageError("--atol and --rtol must not be negative");
  ReadFile fa(opt.a), fb(opt.b);
  const std::vector<BlockId> la = list_blocks(fa, false), lb = list_blocks(fb, false);
  auto key = [](const BlockId &id) { return std::make_pair(id.number, id.chain); };
  std::map<std::pair<long, int>, int> where; // 1: in A, 2: in B, 3: both
  std::vector<BlockId> order;
  for (const BlockId &id : la) {
    where[key(id)] |= 1;
    order.push_back(id);
  }
  for (const BlockId &id : lb)
    if ((where[key(id)] |= 2) == 2) order.push_back(id);
  bool equal = true;
  for (const BlockId &id : order) {
    const int w = where[key(id)];
    if (w != 3) {
      std::printf("%s: only in %s\n", block_name(id).c_str(), (w == 1 ? fa : fb).name().c_str());
      equal = false;
      continue;
    }
    if (!diff_block(opt, fa, fb, id)) equal = false;
    if (opt.headers && !diff_headers(fa, fb, id)) equal = false;
  }
  std::fflush(stdout);
  return equal ? 0 : 1;
}

} // namespace

CLI::App *add_info_command(CLI::App &app, Runner &run) {
  auto opt = std::make_shared<InfoOptions>();
  CLI::App *cmd = app.add_subcommand(
      "info", "List the blocks of data files: one row per block with image number, chain, "
              "dimensions, data type, byte order, compression, binary size in the file, and "
              "the count of valid pixels, of dummies (by the header's Dummy and DDummy; NaN "
              "and infinite values count with them), the minimum, maximum and mean of the "
              "valid pixels. Exit status 1 when a file or block cannot be read.");
  cmd->add_option("FILE", opt->files, "Data files")->required()->type_name("FILE");
  run = [opt] { return run_info(*opt); };
  return cmd;
}

CLI::App *add_header_command(CLI::App &app, Runner &run) {
  auto opt = std::make_shared<HeaderOptions>();
  CLI::App *cmd = app.add_subcommand(
      "header", "Print the header keys of one block, or of every block in the order of "
                "image numbers (an image before its variance). Keys appear in the library's "
                "key order, with the general block's keys merged in and the library's own "
                "KYT_ keys left out.");
  cmd->add_option("FILE", opt->file, "Data file")->required()->type_name("FILE");
  cmd->add_option("-n,--number", opt->number, "Only the block of this image number")
      ->type_name("N");
  cmd->add_option("--chain", opt->chain,
                  "Chain of the blocks: image (default with -n), variance, general, or a "
                  "number; without -n every block of that chain")
      ->check(chain_check());
  cmd->add_flag("--json", opt->json,
                "Print a JSON array with one object per block: {\"image\": N, \"chain\": "
                "NAME, \"header\": {KEY: VALUE, ...}}, keys in order, values as text");
  run = [opt] {
    return run_command("header", [&] {
      HeaderOptions o = *opt;
      if (o.chain && !o.number && parse_chain(*o.chain) == kGeneralChain) o.number = 0;
      return run_header(o);
    });
  };
  return cmd;
}

CLI::App *add_diff_command(CLI::App &app, Runner &run) {
  auto opt = std::make_shared<DiffOptions>();
  CLI::App *cmd = app.add_subcommand(
      "diff", "Compare the blocks of two data files, matched by image number and chain. A "
              "pixel that is a dummy in one file must be one in the other. Prints the largest "
              "difference of every block. Exit status 0 when all blocks are equal within the "
              "tolerance, 1 when not or when a file cannot be read, 2 for usage errors.");
  cmd->add_option("A", opt->a, "First data file")->required()->type_name("FILE");
  cmd->add_option("B", opt->b, "Second data file")->required()->type_name("FILE");
  CLI::Option *ulps = cmd->add_option(
      "--ulps", opt->ulps,
      "Allowed difference in units of the last place of 32-bit floats (default: values "
      "must be equal)");
  ulps->type_name("N");
  CLI::Option *atol = cmd->add_option("--atol", opt->atol, "Absolute tolerance")->type_name("X");
  CLI::Option *rtol = cmd->add_option("--rtol", opt->rtol,
                                      "Relative tolerance: |a - b| <= atol + rtol * max(|a|, |b|)")
                          ->type_name("Y");
  ulps->excludes(atol)->excludes(rtol);
  cmd->add_flag("--headers", opt->headers,
                "Also compare the header keys and list those that differ; a differing key "
                "makes the files differ");
  run = [opt] { return run_command("diff", [&] { return run_diff(*opt); }); };
  return cmd;
}

} // namespace kyt
