// kyt info, kyt header and kyt diff: looking into data files.
#include "commands.h"
#include "common.h"
#include "progress.h"

#include "datafile/kytio.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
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

// Joins the dimensions with "x", axis 1 first: {1024, 512} gives "1024x512", and an empty list
// gives an empty string.
std::string dims_text(const std::vector<long> &dim) {
  std::string t;
  for (std::size_t k = 0; k < dim.size(); ++k)
    t += (k ? "x" : "") + std::to_string(dim[k]);
  return t;
}

// printf into a string of any length.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...) {
  // The first vsnprintf only measures the text and uses up `ap`, so a copy of the list is made
  // before it for the second pass that writes.
  std::va_list ap;
  va_start(ap, fmt);
  std::va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // A negative count, which vsnprintf returns on an encoding error, gives an empty string rather
  // than a huge allocation.
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The size passed is one more than the text, so the terminating null lands on the string's own
  // terminator and all n characters fit.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

std::string value_text(double v) {
  char buf[64];
  // Seven significant digits, about the precision of a 32-bit float: 0.1234567891 prints as
  // "0.1234568".
  std::snprintf(buf, sizeof buf, "%.7g", v);
  return buf;
}

// Where pixel i of an array of these dimensions is, as "(i_1, i_2)".
std::string position_text(const std::vector<long> &dim, std::size_t i) {
  // dim[0] is the length of axis 1, the fastest one, so i % w is the column and i / w the row:
  // with dim {100, 50}, pixel 250 is "(50, 2)". Without dimensions, w is 1 and every pixel lies in
  // column 0.
  const auto w = static_cast<std::size_t>(dim.empty() ? 1 : dim[0]);
  return "(" + std::to_string(i % w) + ", " + std::to_string(i / w) + ")";
}

// Why --json prints JSON Lines rather than one array.
constexpr const char *kJsonLinesWhy =
    "Numbers are JSON numbers, null where the text shows \"-\" or the value is NaN or "
    "infinite. One object per line, so that a script reads each block as soon as it is "
    "done (a line at a time, or as a stream with jq), and the lines before a failure "
    "stay whole.";

// ---- info -----------------------------------------------------------------------

struct InfoOptions {
  std::vector<std::string> files;
  bool json = false;
  bool quiet = false;
};

// A figure of a table for scripts: NaN and infinite values have no JSON
// number and become null.
nlohmann::ordered_json json_number(double v) {
  // Keeps the output valid JSON, since JSON has no NaN or infinity.
  return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
}

// A text of the file, or null where the table shows "-".
nlohmann::ordered_json json_text(const std::string &text) {
  return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

// One line of JSON Lines output; invalid UTF-8 in a name or value is
// replaced rather than refused.
std::string json_line(const nlohmann::ordered_json &object) {
  // An indent of -1 dumps the object without line breaks, so each object takes exactly one line.
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// What info says of one block: the keys of its header and the figures of
// its valid pixels.
struct InfoRow {
  std::string type, order, compression, size; // empty when the key is missing
  ArrayShape shape;
  std::size_t valid = 0, dummies = 0;
  // lo starts at +infinity and hi at -infinity, so the first valid value sets both. They stay at
  // these values when no pixel is valid, which is why every reader checks valid > 0 first.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0;
  std::string error; // why the block could not be read
};

// Reads the header keys first, then scans the data. A block that fails to read still returns its
// keys, with the message in `error`.
InfoRow info_figures(const ReadFile &file, const BlockId &id) {
  InfoRow row;
  bool found = false;
  row.type = read_key(file, id, "DataType", &found);
  row.order = read_key(file, id, "ByteOrder", &found);
  row.compression = read_key(file, id, "Compression", &found);
  // When read_key reports Compression as missing, the column shows None rather than being left
  // empty.
  if (!found) row.compression = "None";
  row.size = read_key(file, id, "KYT_BinarySize", &found);
  // The figures are gathered while the block is read, a piece at a time in
  // the order of the array, so that its values are never held as doubles.
  try {
    // Values the shape calls invalid (dummies, and NaN or infinite values) are only counted. Each
    // other value feeds the count, the extremes and the sum, from which the mean is derived later.
    row.shape = scan_array(file, id, [&](const ArrayShape &shape, std::span<const double> values) {
      for (const double v : values) {
        if (shape.invalid(v)) {
          ++row.dummies;
          continue;
        }
        ++row.valid;
        row.lo = std::min(row.lo, v);
        row.hi = std::max(row.hi, v);
        row.sum += v;
      }
    });
  } catch (const Error &e) {
    // Figures gathered before the failure stay in the row, but info_text and info_json ignore them
    // once `error` is set.
    row.error = e.what();
  }
  return row;
}

// The row of the text table, after its image number and chain.
std::string info_text(const InfoRow &row) {
  const std::string size = row.size.empty() ? "-" : row.size;
  // An unreadable block prints only its header columns. Compression needs no "-" here because
  // info_figures has already filled it with None.
  if (!row.error.empty())
    return format("%-11s %-13s %-13s %-16s %9s\n", "-", row.type.empty() ? "-" : row.type.c_str(),
                  row.order.empty() ? "-" : row.order.c_str(), row.compression.c_str(),
                  size.c_str());
  // With no valid pixel, minimum, maximum and mean show "-" instead of infinities and 0/0.
  // Otherwise the mean is sum / valid: a sum of 10 over 4 valid pixels gives 2.5.
  const bool any = row.valid > 0;
  return format("%-11s %-13s %-13s %-16s %9s %9zu %9zu %13s %13s %13s\n",
                dims_text(row.shape.dim).c_str(), row.type.c_str(), row.order.c_str(),
                row.compression.c_str(), size.c_str(), row.valid, row.dummies,
                any ? value_text(row.lo).c_str() : "-", any ? value_text(row.hi).c_str() : "-",
                any ? value_text(row.sum / static_cast<double>(row.valid)).c_str() : "-");
}

// The row as one JSON object, every column of the text table under its own
// key; null where the table shows "-".
nlohmann::ordered_json info_json(const std::string &name, const BlockId &id, const InfoRow &row) {
  nlohmann::ordered_json o;
  o["file"] = name;
  o["image"] = id.number;
  o["chain"] = chain_name(id.chain);
  // `read` gates the columns that come from the data. `any` additionally needs a valid pixel, as
  // in the text row.
  const bool read = row.error.empty(), any = read && row.valid > 0;
  o["dimensions"] = read ? nlohmann::ordered_json(row.shape.dim) : nlohmann::ordered_json(nullptr);
  o["type"] = json_text(row.type);
  o["byte_order"] = json_text(row.order);
  o["compression"] = row.compression;
  // bytes is a number only when the whole KYT_BinarySize text parses as an unsigned integer.
  // "12a", "-5", an empty text or an overflowing value give null.
  unsigned long long bytes = 0;
  const char *end = row.size.data() + row.size.size();
  const auto res = std::from_chars(row.size.data(), end, bytes);
  o["bytes"] = !row.size.empty() && res.ec == std::errc() && res.ptr == end
                   ? nlohmann::ordered_json(bytes)
                   : nlohmann::ordered_json(nullptr);
  o["valid"] = read ? nlohmann::ordered_json(row.valid) : nlohmann::ordered_json(nullptr);
  o["dummies"] = read ? nlohmann::ordered_json(row.dummies) : nlohmann::ordered_json(nullptr);
  // The extremes are finite, since non-finite values count as dummies. A sum that overflows to
  // infinity gives a null mean through json_number.
  o["minimum"] = any ? json_number(row.lo) : nullptr;
  o["maximum"] = any ? json_number(row.hi) : nullptr;
  o["mean"] = any ? json_number(row.sum / static_cast<double>(row.valid)) : nullptr;
  if (!read) o["error"] = row.error;
  return o;
}

// Below the table: the geometry of the first image that says where its
// values came from (the "<key>_Source" keys of an import), one line each.
void print_geometry_sources(const ReadFile &file, const std::vector<BlockId> &blocks) {
  // Only the first block of the image chain is looked at; a file without one prints nothing here.
  const auto first = std::find_if(blocks.begin(), blocks.end(),
                                  [](const BlockId &b) { return b.chain == kImageChain; });
  if (first == blocks.end()) return;
  const std::vector<std::pair<std::string, std::string>> keys = read_keys(file, *first);
  const std::string suffix = "_Source";
  bool title = false;
  for (const auto &[key, source] : keys) {
    // A key must be longer than the suffix, so a key named exactly "_Source" is skipped. For
    // "Center_1_Source" the value of "Center_1" is looked for.
    if (key.size() <= suffix.size() ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string name = key.substr(0, key.size() - suffix.size());
    const auto value =
        std::find_if(keys.begin(), keys.end(), [&](const auto &k) { return k.first == name; });
    // A source without the value it describes is not printed.
    if (value == keys.end()) continue;
    // The title is printed once, just before the first pair found, so an image without sources
    // prints nothing at all.
    if (!title) std::printf("geometry of image %ld:\n", first->number);
    title = true;
    std::printf("  %s = %s (%s)\n", name.c_str(), value->second.c_str(), source.c_str());
  }
}

int run_info(const InfoOptions &opt) {
  int status = 0;
  for (const std::string &name : opt.files) {
    // Each file runs on its own: a file that fails sets status 1 and the remaining files are still
    // listed.
    const int s = run_command("info", [&] {
      ReadFile file(name);
      const std::vector<BlockId> blocks = list_blocks(file, false);
      Progress progress("kyt info " + name, "block", blocks.size(), opt.quiet);
      if (!opt.json) {
        // Several files are told apart by a line naming each before its table.
        if (opt.files.size() > 1) std::printf("%s:\n", name.c_str());
        // These widths match the row prefix printed below ("%6ld %-8s ") plus info_text, so the
        // columns line up.
        std::printf("%6s %-8s %-11s %-13s %-13s %-16s %9s %9s %9s %13s %13s %13s\n", "image",
                    "chain", "dimensions", "type", "byte order", "compression", "bytes", "valid",
                    "dummies", "minimum", "maximum", "mean");
      }
      int result = 0;
      for (const BlockId &id : blocks) {
        progress.next();
        const InfoRow row = info_figures(file, id);
        if (opt.json) {
          progress.print(stdout, json_line(info_json(name, id, row)));
        } else {
          progress.print(stdout, format("%6ld %-8s ", id.number, chain_name(id.chain).c_str()) +
                                     info_text(row));
        }
        // An unreadable block does not end the listing. Its message goes to stderr and the file's
        // result becomes 1.
        if (!row.error.empty()) {
          progress.print(stderr, "kyt info: " + row.error + "\n");
          result = 1;
        }
      }
      progress.finish();
      // The geometry sources exist only in the text form; the JSON Lines stay one object per
      // block.
      if (!opt.json) print_geometry_sources(file, blocks);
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

// A value on one line of the text listing: line ends and other control
// characters written as \n, \r, \t or \xHH, so that no value looks like a
// key of its own.
std::string one_line(const std::string &value) {
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Printable ASCII and every byte of 0x80 and above pass unchanged, so UTF-8 text stays
    // readable; only C0 controls and DEL are escaped.
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Five bytes hold backslash, x, two hex digits and the null: byte 0x01 becomes "\x01".
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

int run_header(const HeaderOptions &opt) {
  ReadFile file(opt.file);
  std::vector<BlockId> blocks;
  if (opt.number) {
    // With -n exactly one block is asked for, in the image chain unless --chain names another.
    // Whether it exists is left to read_keys.
    blocks.push_back({*opt.number, opt.chain ? parse_chain(*opt.chain) : kImageChain});
  } else {
    const std::optional<int> chain =
        opt.chain ? std::optional<int>(parse_chain(*opt.chain)) : std::nullopt;
    // The second argument of list_blocks is true only when the general chain is asked for. Without
    // --chain every listed block is kept.
    for (const BlockId &id : list_blocks(file, chain == kGeneralChain))
      if (!chain || id.chain == *chain) blocks.push_back(id);
    // Only an explicit chain with no blocks is an error; a file without blocks prints nothing.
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
      // The text is built whole and printed once, with a blank line between blocks.
      if (!text.empty()) text += "\n";
      text += "[" + block_name(id) + "]\n";
      for (const auto &[k, v] : keys)
        text += k + " = " + one_line(v) + "\n";
    }
  }
  // The JSON form prints the whole array with an indent of 2 and no one_line escaping, since JSON
  // strings escape control characters themselves.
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
  bool json = false;
  bool quiet = false;
};

// Distance of two finite floats in units of the last place.
std::int64_t ulp_distance(float x, float y) {
  // Maps the bits of a float to an integer that grows with the float's value. A negative bit
  // pattern i becomes INT32_MIN - i, so -0.0f (INT32_MIN) maps to 0 like +0.0f, and neighbouring
  // floats differ by 1.
  auto ordered = [](float f) {
    std::int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i < 0 ? static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min()) - i
                 : static_cast<std::int64_t>(i);
  };
  // The difference is taken in 64 bits, so even the two ends of the float range cannot overflow.
  const std::int64_t d = ordered(x) - ordered(y);
  return d < 0 ? -d : d;
}

// Where pixel i of an array is, as the pair (i_1, i_2).
nlohmann::ordered_json position_json(const std::vector<long> &dim, std::size_t i) {
  // The same column and row as position_text, as a JSON pair.
  const auto w = static_cast<std::size_t>(dim.empty() ? 1 : dim[0]);
  return nlohmann::ordered_json::array({i % w, i / w});
}

// The comparison of the data of one block in both files.
struct BlockDiff {
  std::vector<long> dim_a, dim_b; // differ: nothing else was compared
  // true when neither --atol nor --rtol is given; the tolerance is then counted in ulps.
  bool by_ulps = true;
  bool equal = false;
  // Largest absolute difference over pixels valid in both files; largest_ulps is tracked in every
  // mode.
  double largest = 0;
  std::int64_t largest_ulps = 0;
  std::size_t worst = 0;          // pixel of the largest difference
  std::size_t outside = 0;        // pixels outside the tolerance
  std::size_t dummy_mismatch = 0; // pixels valid in only one file
  // Pixel index of the first pixel counted in dummy_mismatch.
  std::size_t first_dummy = 0;
};

// Compares the data of two blocks; equal when within the tolerance.
BlockDiff diff_data(const DiffOptions &opt, const ReadFile &fa, const ReadFile &fb,
                    const BlockId &id) {
  // Both arrays are read whole before comparing.
  const Array a = read_array(fa, id);
  const Array b = read_array(fb, id);
  BlockDiff r;
  r.dim_a = a.dim;
  r.dim_b = b.dim;
  // Different dimensions return with equal still false and no pixel compared.
  if (a.dim != b.dim) return r;
  r.by_ulps = !opt.atol && !opt.rtol;
  // Without --ulps the allowance is 0 ulps, which below demands exactly equal values.
  const std::int64_t max_ulps = opt.ulps.value_or(0);
  const double atol = opt.atol.value_or(0), rtol = opt.rtol.value_or(0);
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    const bool da = a.invalid(i), db = b.invalid(i);
    if (da || db) {
      const double x = a.values[i], y = b.values[i];
      // Two invalid pixels match unless only one of them is a number.
      const bool same = da && db && (std::isnan(x) == std::isnan(y)) &&
                        (std::isinf(x) || std::isinf(y) ? x == y : true);
      // The post-increment yields the old count, so first_dummy is set only at the first mismatch.
      if (!same && r.dummy_mismatch++ == 0) r.first_dummy = i;
      continue;
    }
    const double x = a.values[i], y = b.values[i];
    const double d = std::fabs(x - y);
    const std::int64_t u = ulp_distance(static_cast<float>(x), static_cast<float>(y));
    // With 0 ulps, x == y compares the doubles themselves, so two values that round to the same
    // float still fail. Otherwise |x - y| <= atol + rtol * max(|x|, |y|): with --rtol 0.01, 100
    // and 100.5 pass since 0.5 <= 1.005.
    const bool ok = r.by_ulps ? (u <= max_ulps && (max_ulps > 0 || x == y))
                              : d <= atol + rtol * std::max(std::fabs(x), std::fabs(y));
    if (!ok) ++r.outside;
    // Strict > keeps the first pixel of equal differences. worst stays 0 when all values agree,
    // and the text then leaves out "at".
    if (d > r.largest) {
      r.largest = d;
      r.worst = i;
    }
    r.largest_ulps = std::max(r.largest_ulps, u);
  }
  // Differences inside the tolerance still leave the block equal; only pixels outside it or a
  // dummy mismatch do not.
  r.equal = r.dummy_mismatch == 0 && r.outside == 0;
  return r;
}

// The line of the text form about the data of a block.
std::string diff_text(const std::string &name, const BlockDiff &r) {
  // Different dimensions get a line of their own, since no other figure was computed.
  if (r.dim_a != r.dim_b)
    return name + ": dimensions " + dims_text(r.dim_a) + " and " + dims_text(r.dim_b) + "\n";
  std::string line = name + ": ";
  line += r.equal ? "equal" : "differs";
  line += ", largest difference " + value_text(r.largest);
  // The ulp count is printed only in ulp mode, where it is the measure of the tolerance.
  if (r.by_ulps) line += " (" + std::to_string(r.largest_ulps) + " ulps)";
  if (r.largest > 0) line += " at " + position_text(r.dim_a, r.worst);
  if (r.outside > 0) line += ", " + std::to_string(r.outside) + " pixels outside the tolerance";
  if (r.dummy_mismatch > 0)
    line += ", " + std::to_string(r.dummy_mismatch) + " pixels valid in only one file (first at " +
            position_text(r.dim_a, r.first_dummy) + ")";
  return line + "\n";
}

// The figures of that line for scripts; null where the line leaves one out.
void diff_json(const BlockDiff &r, nlohmann::ordered_json &o) {
  o["equal"] = r.equal;
  // With different dimensions, only equal (false here) and both dimension lists are written.
  if (r.dim_a != r.dim_b) {
    o["dimensions"] = {{"a", r.dim_a}, {"b", r.dim_b}};
    return;
  }
  o["largest_difference"] = json_number(r.largest);
  o["ulps"] = r.by_ulps ? nlohmann::ordered_json(r.largest_ulps) : nullptr;
  o["at"] = r.largest > 0 ? position_json(r.dim_a, r.worst) : nullptr;
  o["outside"] = r.outside;
  o["valid_in_one_file"] = r.dummy_mismatch;
  o["first_valid_in_one_file"] =
      r.dummy_mismatch > 0 ? position_json(r.dim_a, r.first_dummy) : nullptr;
}

// A header key that differs: its value in either file, none where missing.
struct KeyDiff {
  std::string key;
  std::optional<std::string> a, b;
};

// The keys of A in their order that are missing in B or differ, then those
// only in B.
std::vector<KeyDiff> diff_headers(const ReadFile &fa, const ReadFile &fb, const BlockId &id) {
  const auto ka = read_keys(fa, id), kb = read_keys(fb, id);
  // The maps give lookup by key. On a repeated key the first value is kept, while the loop below
  // still visits every occurrence in A.
  const std::map<std::string, std::string> mb(kb.begin(), kb.end());
  const std::map<std::string, std::string> ma(ka.begin(), ka.end());
  std::vector<KeyDiff> diffs;
  // Order of the result: A {X=1, Y=2} against B {Y=3, Z=4} lists X only in A, then Y as 2 | 3,
  // then Z only in B.
  for (const auto &[k, v] : ka) {
    const auto it = mb.find(k);
    if (it == mb.end())
      diffs.push_back({k, v, std::nullopt});
    else if (it->second != v)
      diffs.push_back({k, v, it->second});
  }
  for (const auto &[k, v] : kb)
    if (!ma.count(k)) diffs.push_back({k, std::nullopt, v});
  return diffs;
}

std::string key_diff_text(const KeyDiff &d, const ReadFile &fa, const ReadFile &fb) {
  // A missing value is named by its file, so the reader sees which file lacks the key.
  if (!d.b) return "  key " + d.key + " only in " + fa.name() + ": " + *d.a + "\n";
  if (!d.a) return "  key " + d.key + " only in " + fb.name() + ": " + *d.b + "\n";
  return "  key " + d.key + ": " + *d.a + " | " + *d.b + "\n";
}

nlohmann::ordered_json key_diff_json(const KeyDiff &d) {
  return {{"key", d.key},
          {"a", d.a ? nlohmann::ordered_json(*d.a) : nullptr},
          {"b", d.b ? nlohmann::ordered_json(*d.b) : nullptr}};
}

int run_diff(const DiffOptions &opt) {
  if (opt.ulps && *opt.ulps < 0) throw UsageError("--ulps must not be negative");
  // `!(x >= 0)` also rejects NaN, which `x < 0` would let through.
  if ((opt.atol && !(*opt.atol >= 0)) || (opt.rtol && !(*opt.rtol >= 0)))
    throw UsageError("--atol and --rtol must not be negative");
  ReadFile fa(opt.a), fb(opt.b);
  const std::vector<BlockId> la = list_blocks(fa, false), lb = list_blocks(fb, false);
  auto key = [](const BlockId &id) { return std::make_pair(id.number, id.chain); };
  // Bit 1 marks a block of A and bit 2 a block of B; the map key is the image number with the
  // chain.
  std::map<std::pair<long, int>, int> where; // 1: in A, 2: in B, 3: both
  std::vector<BlockId> order;
  for (const BlockId &id : la) {
    where[key(id)] |= 1;
    order.push_back(id);
  }
  for (const BlockId &id : lb)
    if ((where[key(id)] |= 2) == 2) order.push_back(id);
  Progress progress("kyt diff", "block", order.size(), opt.quiet);
  bool equal = true;
  for (const BlockId &id : order) {
    progress.next();
    const int w = where[key(id)];
    nlohmann::ordered_json o{{"image", id.number}, {"chain", chain_name(id.chain)}};
    // The text form prints each line once it is known, the JSON form the
    // whole object.
    const auto say = [&](const std::string &text) {
      if (!opt.json) progress.print(stdout, text);
    };
    // A block in one file only makes the files differ, and its data is not read.
    if (w != 3) {
      const std::string &only = (w == 1 ? fa : fb).name();
      o["equal"] = false;
      o["only_in"] = only;
      say(block_name(id) + ": only in " + only + "\n");
      equal = false;
    } else {
      const BlockDiff r = diff_data(opt, fa, fb, id);
      if (!r.equal) equal = false;
      diff_json(r, o);
      say(diff_text(block_name(id), r));
      // Headers are compared only for blocks both files have.
      if (opt.headers) {
        const std::vector<KeyDiff> keys = diff_headers(fa, fb, id);
        // A differing key sets the exit status but not the object's "equal", which stays the
        // verdict on the data.
        if (!keys.empty()) equal = false;
        o["keys"] = nlohmann::ordered_json::array();
        std::string text;
        for (const KeyDiff &d : keys) {
          o["keys"].push_back(key_diff_json(d));
          text += key_diff_text(d, fa, fb);
        }
        // Prints nothing when no key differs.
        say(text);
      }
    }
    // The JSON object is printed only after every check of the block has added its fields.
    if (opt.json) progress.print(stdout, json_line(o));
  }
  std::fflush(stdout);
  return equal ? 0 : 1;
}

} // namespace

CLI::App *add_info_command(CLI::App &app, Runner &run) {
  // Shared so that the options CLI11 fills outlive this function and reach the runner.
  auto opt = std::make_shared<InfoOptions>();
  CLI::App *cmd = app.add_subcommand(
      "info", "List the blocks of data files: one row per block with image number, chain, "
              "dimensions, data type, byte order, compression, binary size in the file, and "
              "the count of valid pixels, of dummies (by the header's Dummy and DDummy; NaN "
              "and infinite values count with them), the minimum, maximum and mean of the "
              "valid pixels. Exit status 1 when a file or block cannot be read.");
  cmd->add_option("FILE", opt->files, "Data files")->required()->type_name("FILE");
  cmd->add_flag("--json", opt->json,
                std::string("Print one JSON object per line and block instead of the table: "
                            "{\"file\": NAME, \"image\": N, \"chain\": NAME, \"dimensions\": "
                            "[DIM_1, DIM_2], \"type\", \"byte_order\", \"compression\", "
                            "\"bytes\", \"valid\", \"dummies\", \"minimum\", \"maximum\", "
                            "\"mean\"}, plus \"error\" for a block that cannot be read. ") +
                    kJsonLinesWhy);
  add_quiet_flag(*cmd, opt->quiet);
  // The runner reads the options only when it is called, after the command line is parsed.
  run = [opt] { return run_info(*opt); };
  return cmd;
}

CLI::App *add_header_command(CLI::App &app, Runner &run) {
  auto opt = std::make_shared<HeaderOptions>();
  CLI::App *cmd = app.add_subcommand(
      "header", "Print the header keys of one block, or of every block in the order of "
                "image numbers (an image before its variance). Keys appear in the library's "
                "key order, with the general block's keys merged in and the library's own "
                "KYT_ keys left out. A value stays on its line: line ends and other control "
                "characters show as \\n, \\r, \\t or \\xHH (--json keeps them as they are).");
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
      // --chain general without -n means the single general block, taken as number 0. The copy
      // leaves the parsed options untouched.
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
  // --ulps cannot go with --atol or --rtol, but --atol and --rtol can be combined.
  ulps->excludes(atol)->excludes(rtol);
  cmd->add_flag("--headers", opt->headers,
                "Also compare the header keys and list those that differ; a differing key "
                "makes the files differ");
  cmd->add_flag("--json", opt->json,
                std::string("Print one JSON object per line and block instead of the text: "
                            "{\"image\": N, \"chain\": NAME, \"equal\": BOOL} with either "
                            "\"only_in\": FILE, or \"dimensions\": {\"a\": [...], \"b\": "
                            "[...]}, or \"largest_difference\", \"ulps\" (null with --atol or "
                            "--rtol), \"at\": [I_1, I_2], \"outside\", \"valid_in_one_file\", "
                            "\"first_valid_in_one_file\": [I_1, I_2]; with --headers \"keys\": "
                            "[{\"key\", \"a\", \"b\"}] of the keys that differ, null where a "
                            "file lacks one. \"equal\" is the verdict on the data. ") +
                    kJsonLinesWhy);
  add_quiet_flag(*cmd, opt->quiet);
  // Usage errors from run_diff are thrown inside run_command, as in header.
  run = [opt] { return run_command("diff", [&] { return run_diff(*opt); }); };
  return cmd;
}

} // namespace kyt
