// The in-memory model of open kyt files: file table, key comparison, symbol,
// chain and block lists, chain and block numbers, identifications, versions.
#include "kytio_model.h"

#include "expr/numio.h"
#include "kytio_value.h"
#include "text/diag.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Printed when a caller passes a sortmode outside 0 to 2; the caller then proceeds with sortmode
// 0.
constexpr const char *kUnknownSortmode = "ERROR: Unknown sortmode";
constexpr const char *kKeyTooLong = "\nWARNING: The length %lu of %10s... exceeds %ld\n";

// Compares the prefix without regard to case, so "kyt_x" counts here. is_format_key compares it
// exactly.
bool begins_with_kyt_nocase(const char *key) {
  return strncasecmp(key, KytFormatPrefix, std::strlen(KytFormatPrefix)) == 0;
}

// Continuation depth of a key after trimming white space.
int trimmed_depth(const char *key) {
  // Skips leading white space here and trailing white space below, so that "A~1 " gets the same
  // depth as "A~1".
  while (is_white(static_cast<unsigned char>(*key)))
    ++key;
  std::string trimmed(key);
  while (!trimmed.empty() && is_white(static_cast<unsigned char>(trimmed.back())))
    trimmed.pop_back();
  return continuation_depth(trimmed.c_str());
}

// The graph characters of the first KytMaxKeyLen characters of a key, ending
// before "~" when the key is a continuation key.
std::string key_base(const char *key, int depth, bool upper) {
  std::string base;
  // Counts the characters of the raw key, white space included, against KytMaxKeyLen. Later
  // characters never take part in ordering.
  for (int i = 0; i < KytMaxKeyLen && key[i]; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    // For a continuation key the base stops at the first "~", so a key and its continuation keys
    // share one base and differ only in the depth code that sort_key appends.
    if (depth > 0 && c == '~') break;
    // Drops spaces and control characters anywhere in the key. "Center 1" and "Center1" therefore
    // have the same base.
    if (!std::isgraph(c)) continue;
    base.push_back(upper ? static_cast<char>(std::toupper(c)) : static_cast<char>(c));
  }
  return base;
}

// The numeric order of block keys as bytes: the sign first ("-" before all
// others, with the order of the magnitudes reversed), then the base without
// leading zeros as if the shorter of two were padded with "0" on the left.
// Padding compares "0" with the first character of the longer base, so a
// longer base sorts after all shorter ones when it starts above "0" and before
// them when it starts below; equal lengths compare byte by byte. The codes
// are prefix-free, so a reversed code still orders correctly.
std::string numeric_code(std::string base) {
  bool negative = false;
  if (!base.empty() && (base[0] == '+' || base[0] == '-')) {
    negative = base[0] == '-';
    base.erase(0, 1);
  }
  const std::size_t nz = base.find_first_not_of('0');
  // Example: "+007" becomes "7", and "000" becomes "". A "-" is stripped before the zeros, so "-0"
  // is coded apart from "0" and sorts before it.
  base.erase(0, nz == std::string::npos ? base.size() : nz); // "0" and "" are equal
  std::string code;
  if (base.empty()) {
    code.push_back('\x02');
  } else {
    const bool low = static_cast<unsigned char>(base[0]) < '0';
    char length[24];
    // The length is zero-padded to 10 digits so that lengths compare as text. "7" gives
    // "0000000001" and "12" gives "0000000002", so 7 sorts before 12. A low base codes 9999999999
    // minus its length, so longer low bases come first.
    std::snprintf(length, sizeof length, "%010lu",
                  low ? 9999999999UL - base.size() : static_cast<unsigned long>(base.size()));
    code.push_back(low ? '\x01' : '\x03');
    code += length;
    code += base;
  }
  // Complementing every byte reverses the order among negatives. The code of 5 sorts below that of
  // 12, so after complementing -12 sorts below -5. The leading byte 1 then puts all negatives
  // before every code that starts with 2.
  if (negative)
    for (char &c : code)
      c = static_cast<char>(0xff - static_cast<unsigned char>(c));
  code.insert(code.begin(), negative ? '\x01' : '\x02');
  return code;
}

// Shared by block_id and header_id: each call of either overwrites the text returned by the
// previous one.
char shared_id_buffer[193];

} // namespace

KytSettings &kyt_settings() {
  static KytSettings settings;
  return settings;
}

// ---- file table ------------------------------------------------------------

DFile *file_table() {
  // The stream number passed to the public functions is the index into this array.
  static std::array<DFile, KytMaxFiles> table;
  return table.data();
}

void free_data_file(DFile &file) {
  // The stream goes first: it may still flush into its buffer.
  file.Channel.reset();
  // Resets every field, Used included, so new_stream can hand the slot out again.
  file = DFile{};
}

// Returns the lowest unused slot, or -1 when all KytMaxFiles are in use. The slot is not marked
// used here, so the caller must set Used before the next call.
int new_stream() {
  DFile *table = file_table();
  for (int i = 0; i < KytMaxFiles; ++i)
    if (!table[i].Used) return i;
  return -1;
}

// ---- keys ----------------------------------------------------------------

namespace {

// An unknown sortmode is the caller's fault: said, and taken as 0.
int known_sortmode(int sortmode) {
  if (sortmode >= 0 && sortmode <= 2) return sortmode;
  diag_printf(DiagSeverity::Error, "%s\n", kUnknownSortmode);
  return 0;
}

} // namespace

// Builds a byte string whose plain comparison gives the key order. Mode 0 keeps case, mode 1
// upper-cases, mode 2 also orders the base numerically. Keys beginning with the kyt prefix get
// leading byte 1 and so sort before all others. In mode 1, "center_1" and "Center_1 " give
// identical codes.
std::string sort_key(const char *key, int sortmode) {
  sortmode = known_sortmode(sortmode);
  key = key ? key : "";
  std::string code(1, begins_with_kyt_nocase(key) ? '\x01' : '\x02');
  const int depth = trimmed_depth(key);
  const std::string base = key_base(key, depth, sortmode != 0);
  if (sortmode == 2) {
    code += numeric_code(base);
  } else {
    code += base; // graph characters only, so the terminator sorts first
    code.push_back('\0');
  }
  // Depth 0, 1, 2 ... in order, a depth that is no number after all of them.
  char depth_code[16];
  if (depth >= 0)
    std::snprintf(depth_code, sizeof depth_code, "\x01%010d", depth);
  else
    std::snprintf(depth_code, sizeof depth_code, "\x02");
  return code + depth_code;
}

int compare_keys(const char *key1, const char *key2, int sortmode) {
  // Normalising once here means an unknown mode is reported once, not once for each sort_key call.
  sortmode = known_sortmode(sortmode);
  const int r = sort_key(key1, sortmode).compare(sort_key(key2, sortmode));
  return (r > 0) - (r < 0);
}

// Unlike begins_with_kyt_nocase, this prefix test is case-sensitive. A null key is no format key.
bool is_format_key(const char *key) {
  return key && std::strncmp(key, KytFormatPrefix, std::strlen(KytFormatPrefix)) == 0;
}

bool is_writable_key(const char *key) {
  // Refuses null keys, keys opening with "#", and keys containing "=", ";", braces or line breaks.
  if (!key || key[0] == '#' || std::strpbrk(key, "=;{}\r\n")) return false;
  // Keys that the writer sets itself and readers use to find blocks, in
  // every spelling that compares equal to them.
  static const std::array<std::string, 5> own = {
      sort_key(KeyDataFormatVersion, 1), sort_key(KeyDataBlocks, 1), sort_key(KeyHeaderSize, 1),
      sort_key(KeyDataBlockID, 1), sort_key(KeyBinarySize, 1)};
  // The comparison uses mode-1 sort keys, so a reserved key written with other case or white space
  // is refused too. The table is built once, on the first call.
  const std::string sorted = sort_key(key, 1);
  return std::find(own.begin(), own.end(), sorted) == own.end();
}

// The key must not be null. Keys longer than KytMaxKeyLen are cut to that length after a warning.
std::string checked_key(const char *key) {
  const std::size_t len = std::strlen(key);
  if (len <= static_cast<std::size_t>(KytMaxKeyLen)) return key;
  diag_printf(DiagSeverity::Warning, kKeyTooLong, static_cast<unsigned long>(len), key,
              static_cast<long>(KytMaxKeyLen));
  return std::string(key, KytMaxKeyLen);
}

// ---- symbols -------------------------------------------------------------

namespace {
SElement new_symbol(const char *key, const char *value) {
  SElement symbol;
  symbol.Key = checked_key(key);
  // The sort key is made from the possibly shortened key, so lookups by the long spelling still
  // match it.
  symbol.SortKey = sort_key(symbol.Key.c_str(), 1);
  symbol.Value = value;
  return symbol;
}
} // namespace

SElement *search_symbol(DBlock &block, const char *key) {
  // Lookup is by the mode-1 sort key, so case and white space in `key` do not matter.
  return block.Symbols.find(sort_key(key, 1));
}

SElement *insert_symbol(DBlock &block, const char *key, const char *value) {
  // An existing entry keeps its stored spelling; only the raw value is replaced. Its cached
  // decoded String is cleared because it no longer matches.
  if (SElement *s = search_symbol(block, key)) {
    s->Value = value;
    s->String.clear();
    return s;
  }
  return block.Symbols.insert(new_symbol(key, value));
}

SElement *insert_symbol_root(DBlock &block, const char *key, const char *value) {
  // Unlike insert_symbol, this drops any entry with the same key first and then adds the new one
  // through push_front, rather than updating the old entry.
  SElement symbol = new_symbol(key, value);
  remove_symbol(block, symbol.Key.c_str());
  return block.Symbols.push_front(std::move(symbol));
}

void delete_symbol(DBlock &block, SElement *symbol) {
  // `symbol` must belong to `block` and is invalid afterwards.
  block.Symbols.erase(symbol);
}

// Removes only this key. remove_string also removes the continuation keys.
bool remove_symbol(DBlock &block, const char *key) {
  SElement *s = search_symbol(block, key);
  if (!s) return false;
  delete_symbol(block, s);
  return true;
}

bool update_symbol(DBlock &block, const char *key, const char *value) {
  SElement *s = search_symbol(block, key);
  if (!s) return false;
  const std::size_t len = std::strlen(value);
  // The raw value keeps its length. A longer value is refused; a shorter one is padded with
  // spaces, so "7" over "12345" leaves "7    ".
  if (len > s->Value.size()) return false;
  s->Value.replace(0, len, value);
  std::fill(s->Value.begin() + static_cast<std::ptrdiff_t>(len), s->Value.end(), ' ');
  s->String.clear();
  return true;
}

void free_symbol_list(DBlock &block) {
  block.Symbols.clear();
}

bool key_needs_lead(const std::string &key) {
  return !key.empty() && key[0] == '#';
}

// Sums a fixed 7 plus, for each symbol, its key and value lengths, 7 more, and 1 when the key
// starts with "#". Key "A" with value "1" gives 7 + 9 = 16.
unsigned long netto_header_length(const DBlock &block) {
  unsigned long len = 3 + 4;
  for (const SElement &s : block.Symbols)
    len += (key_needs_lead(s.Key) ? 1 : 0) + s.Key.size() + s.Value.size() + 7;
  return len;
}

SElement *insert_string(DBlock &block, const char *key, const char *string) {
  const std::vector<std::string> pieces =
      value_pieces(key, string ? string : "", kyt_settings().MaxLineWidth);
  SElement *base = nullptr;
  unsigned depth = 0;
  for (const std::string &piece : pieces) {
    // Each piece after the first goes under continuation_key(key, depth). Once that yields "" the
    // remaining pieces are not stored.
    const std::string k = depth == 0 ? std::string(key) : continuation_key(key, depth);
    if (k.empty()) break;
    SElement *s = insert_symbol(block, k.c_str(), piece.c_str());
    if (depth == 0) base = s;
    ++depth;
  }
  // Null when nothing was stored, for example when `key` is empty.
  if (!base) return nullptr;
  // Left-overs of an earlier, longer value.
  for (;; ++depth) {
    const std::string k = continuation_key(key, depth);
    if (k.empty() || !remove_symbol(block, k.c_str())) break;
  }
  // The whole decoded value is cached on the base symbol, as search_string would rebuild it. A
  // null string is stored as "".
  base->String = string ? string : "";
  return base;
}

SElement *search_string(DBlock &block, const char *key) {
  SElement *base = search_symbol(block, key);
  if (!base) return nullptr;
  // The continuation keys sort right after their base, depth by depth.
  std::vector<const std::string *> pieces{&base->Value};
  std::size_t total = base->Value.size();
  // Collects pieces until the first depth that is missing, so a gap hides every later piece.
  for (unsigned depth = 1;; ++depth) {
    const std::string k = continuation_key(key, depth);
    const SElement *piece = k.empty() ? nullptr : search_symbol(block, k.c_str());
    if (!piece) break;
    pieces.push_back(&piece->Value);
    total += piece->Value.size();
  }
  // total + 1 bytes hold any single piece, so one buffer serves every val2str call.
  std::vector<char> buffer(total + 1);
  // Cleared first so that repeated lookups rebuild the value instead of appending to it.
  base->String.clear();
  for (const std::string *piece : pieces) {
    val2str(buffer.data(), buffer.size(), piece->c_str());
    base->String += buffer.data();
  }
  return base;
}

bool remove_string(DBlock &block, const char *key) {
  // When the base key is missing, nothing is removed, not even stray continuation keys.
  if (!remove_symbol(block, key)) return false;
  for (unsigned depth = 1;; ++depth) {
    const std::string k = continuation_key(key, depth);
    if (k.empty() || !remove_symbol(block, k.c_str())) break;
  }
  return true;
}

SElement *search_general(DBlock &block, const char *key) {
  if (SElement *s = search_string(block, key)) return s;
  // No fallback for keys with the exact kyt prefix, for blocks not linked to a chain and file, or
  // when the block is the general block itself. The result then points into the general block.
  if (is_format_key(key) || !block.Chain || !block.Chain->File) return nullptr;
  DBlock *general = block.Chain->File->GeneralBlock;
  if (!general || general == &block) return nullptr;
  return search_string(*general, key);
}

// ---- chains and blocks -----------------------------------------------------

DChain *search_data_chain(DFile &file, const char *chainkey) {
  // Chains are found by the mode-1 sort key, that is without regard to case or white space.
  return file.ChainList.find(sort_key(chainkey, 1));
}

DChain *insert_data_chain(DFile &file, const char *chainkey) {
  DChain chain;
  chain.SortKey = sort_key(chainkey, 1);
  // An equal key, in mode 1, returns the chain already there. A new chain stores the key as cut by
  // checked_key, plus a link back to the file.
  if (DChain *found = file.ChainList.find(chain.SortKey)) return found;
  chain.ChainKey = checked_key(chainkey);
  chain.File = &file;
  return file.ChainList.insert(std::move(chain));
}

namespace {
// Forgets the file's pointers into blocks that are about to be freed.
void forget_blocks_of(DFile &file, const DChain &chain) {
  // Each of the three file pointers is cleared when it points into this chain, so none is left
  // pointing at a freed block.
  for (DBlock **p : {&file.GeneralBlock, &file.ActiveBlock, &file.LastBlockInFile})
    if (*p && (*p)->Chain == &chain) *p = nullptr;
}
} // namespace

void free_data_block_list(DChain &chain) {
  if (chain.File) forget_blocks_of(*chain.File, chain);
  // The chain stays in the file; its block numbers are cleared too so they describe no freed
  // blocks.
  chain.BlockList.clear();
  chain.BlockNumbers.clear();
}

void free_data_chain(DFile &file, DChain *chain) {
  forget_blocks_of(file, *chain);
  // `chain` is invalid afterwards.
  file.ChainList.erase(chain);
}

DBlock *search_data_block(DChain &chain, const char *blockkey) {
  // Blocks use numeric order, so "7", "07" and "+7" name the same block.
  return chain.BlockList.find(sort_key(blockkey, 2));
}

DBlock *insert_data_block(DChain &chain, const char *blockkey) {
  DBlock block;
  block.SortKey = sort_key(blockkey, 2);
  if (DBlock *found = chain.BlockList.find(block.SortKey)) return found;
  block.BlockKey = checked_key(blockkey);
  block.Chain = &chain;
  return chain.BlockList.insert(std::move(block));
}

// ---- numbers -------------------------------------------------------------

void print_system_error(const char *label) {
  diag_printf(DiagSeverity::Error, "%s: %s\n", label, std::strerror(errno));
}

namespace {
// Holds the latest note; kyt_system_error returns a copy and kyt_clear_system_error empties it.
std::string last_system_error;
} // namespace

void note_system_error(const std::string &what, const std::string &file) {
  // errno is saved before building the text, which can allocate, and restored afterwards so the
  // caller can still test it.
  const int saved = errno;
  try {
    last_system_error = what + " " + file + ": " + std::strerror(saved);
  } catch (...) {
    // The note is a courtesy; without memory the error value still tells.
  }
  errno = saved;
}

std::string kyt_system_error() {
  return last_system_error;
}

void kyt_clear_system_error() {
  last_system_error.clear();
}

namespace {

// Reports a key that is not a number, as "<routine>->num_str2long(<key>,...):<err>".
void report_number_error(const char *routine, const std::string &key, int err) {
  char label[256];
  // When no number parse failed, for example for a chain key with no known prefix, only the
  // routine name is printed.
  if (err != NumSuccess)
    std::snprintf(label, sizeof label, "%s->num_str2long(%s,...):%d", routine, key.c_str(), err);
  else
    std::snprintf(label, sizeof label, "%s", routine);
  print_system_error(label);
}

bool chain_number(const std::string &key, long &number, int &err) {
  err = NumSuccess;
  // General chain key gives 0, the image key gives 1, and the image key followed by ".3" gives 3.
  // The error key gives -1 or -n the same way. The prefixes are compared case-sensitively.
  if (compare_keys(key.c_str(), KytGeneralChainKey, 1) == 0) {
    number = 0;
    return true;
  }
  for (const auto &[prefix, sign] : {std::pair{KytImageChainKey, 1L}, {KytErrorChainKey, -1L}}) {
    const std::size_t n = std::strlen(prefix);
    if (key.compare(0, n, prefix) != 0) continue;
    if (key.size() == n) {
      number = sign;
      return true;
    }
    // Text after a matching prefix must start with "."; otherwise the key has no number and the
    // other prefix is not tried.
    if (key[n] != '.') return false;
    const long v = num_str2long(key.c_str() + n + 1, nullptr, &err);
    if (err != NumSuccess) return false;
    number = sign * v;
    return true;
  }
  return false;
}

// The chain number n whose key the general block maps to `key` with
// "KYT_DataKey-<n>"; false when no mapping names it.
bool mapped_chain_number(DFile &file, const std::string &key, long &number) {
  if (!file.GeneralBlock) return false;
  DBlock &general = *file.GeneralBlock;
  const std::size_t prefix = std::strlen(KeyDataKey);
  for (const SElement &s : general.Symbols) {
    // The "KYT_DataKey-" prefix is compared without regard to case. The rest must be plain digits
    // giving 1 to LONG_MAX. The first matching symbol, in list order, wins.
    if (strncasecmp(s.Key.c_str(), KeyDataKey, prefix) != 0) continue;
    const char *digits = s.Key.c_str() + prefix;
    if (!*digits || std::strspn(digits, "0123456789") != std::strlen(digits)) continue;
    errno = 0;
    const unsigned long long n = std::strtoull(digits, nullptr, 10);
    if (errno == ERANGE || n == 0 || n > static_cast<unsigned long long>(LONG_MAX)) continue;
    const SElement *value = search_string(general, s.Key.c_str());
    if (value && compare_keys(value->String.c_str(), key.c_str(), 1) == 0) {
      number = static_cast<long>(n);
      return true;
    }
  }
  return false;
}

// Ascending stable insertion sort behind the count in element 0.
void sort_numbers(std::vector<long> &numbers) {
  // Starts at index 2 because index 0 holds the count. {3, 5, -1, 0} becomes {3, -1, 0, 5}.
  for (std::size_t i = 2; i < numbers.size(); ++i)
    for (std::size_t j = i; j > 1 && numbers[j - 1] > numbers[j]; --j)
      std::swap(numbers[j - 1], numbers[j]);
}

} // namespace

bool update_file_info(DFile &file) {
  std::vector<long> numbers{static_cast<long>(file.ChainList.size())};
  for (const DChain &c : file.ChainList) {
    long n = 0;
    int err = NumSuccess;
    // A mapping in the general block takes precedence over the number built into the key. The
    // first chain that has neither makes the call fail and leaves ChainNumbers unchanged.
    if (!mapped_chain_number(file, c.ChainKey, n) && !chain_number(c.ChainKey, n, err)) {
      report_number_error("update_file_info", c.ChainKey, err);
      return false;
    }
    numbers.push_back(n);
  }
  sort_numbers(numbers);
  file.ChainNumbers = std::move(numbers);
  return true;
}

bool update_chain_info(DChain &chain) {
  std::vector<long> numbers{static_cast<long>(chain.BlockList.size())};
  for (const DBlock &b : chain.BlockList) {
    long n = 0;
    int err = NumSuccess;
    // The general block counts as number 0. Every other block key is evaluated as an integer
    // expression.
    if (b.BlockKey != KytGeneralBlockKey) {
      n = num_str2long(b.BlockKey.c_str(), nullptr, &err);
      if (err != NumSuccess) {
        report_number_error("update_chain_info", b.BlockKey, err);
        return false;
      }
    }
    numbers.push_back(n);
  }
  sort_numbers(numbers);
  chain.BlockNumbers = std::move(numbers);
  return true;
}

bool readable_block_number(long number) {
  int err = NumSuccess;
  const std::string key = std::to_string(number);
  // True only when the decimal text of `number` reads back as the same number without error.
  return num_str2long(key.c_str(), nullptr, &err) == number && err == NumSuccess;
}

std::string default_chainkey(long number) {
  if (number == 0) return KytGeneralChainKey;
  const char *base = number > 0 ? KytImageChainKey : KytErrorChainKey;
  // The magnitude is taken in unsigned arithmetic so that LONG_MIN does not overflow. -3 gives the
  // error key followed by ".3".
  const unsigned long n =
      number > 0 ? static_cast<unsigned long>(number) : 0UL - static_cast<unsigned long>(number);
  if (n == 1) return base;
  return std::string(base) + "." + std::to_string(n);
}

std::string chain_key(DFile &file, long chain_number) {
  if (chain_number > 0 && file.GeneralBlock) {
    const std::string key = std::string(KeyDataKey) + std::to_string(chain_number);
    if (SElement *s = search_string(*file.GeneralBlock, key.c_str())) {
      // A mapping that exists but is empty, or longer than KytMaxKeyLen, gives "" rather than the
      // default key.
      if (s->String.empty() || s->String.size() > static_cast<std::size_t>(KytMaxKeyLen))
        return std::string();
      return s->String;
    }
  }
  return default_chainkey(chain_number);
}

// Gives "<blockkey>.<chainkey>", with nothing after the dot for a block not linked to a chain. The
// text is cut at 192 characters.
const char *block_id(const DBlock &block) {
  const char *chainkey = block.Chain ? block.Chain->ChainKey.c_str() : "";
  std::snprintf(shared_id_buffer, sizeof shared_id_buffer, "%s.%s", block.BlockKey.c_str(),
                chainkey);
  return shared_id_buffer;
}

const char *header_id(unsigned long sequence_number) {
  // Sequence number 42 gives "KH:000042:000000:000000". The spaces of the width-6 fields become
  // zeros below, and larger numbers simply take more digits.
  std::snprintf(shared_id_buffer, sizeof shared_id_buffer, "KH:%6lu:%6u:%6u", sequence_number, 0U,
                0U);
  for (char *p = shared_id_buffer; *p; ++p)
    if (*p == ' ') *p = '0';
  return shared_id_buffer;
}

void split_block_id(const char *id, std::string &blockkey, std::string &chainkey) {
  // Splits at the first dot, so "5.a.2" gives block "5" and chain "a.2". Without a dot the chain
  // key is empty, which identify reports as an unreadable id.
  const char *dot = std::strchr(id, '.');
  if (!dot) {
    blockkey = id;
    chainkey.clear();
    return;
  }
  blockkey.assign(id, static_cast<std::size_t>(dot - id));
  chainkey = dot + 1;
}

// ---- versions ------------------------------------------------------------

bool str2version(const char *text, DFVersion &version) {
  const char *p = text ? text : "";
  // Leading non-digits are skipped, so "V2.05" reads as 2.5 and "2" or "2." as 2.0. Null or
  // digit-free text gives false.
  while (*p && !std::isdigit(static_cast<unsigned char>(*p)))
    ++p;
  if (!*p) return false;
  char *end = nullptr;
  const unsigned long major = std::strtoul(p, &end, 10);
  unsigned long minor = 0;
  if (*end == '.' && std::isdigit(static_cast<unsigned char>(end[1])))
    minor = std::strtoul(end + 1, nullptr, 10);
  // Values above 0xffff are clamped rather than wrapped.
  version.Major = static_cast<std::uint16_t>(std::min(major, 0xffffUL));
  version.Minor = static_cast<std::uint16_t>(std::min(minor, 0xffffUL));
  return true;
}

int compare_versions(DFVersion a, DFVersion b) {
  if (a.Major != b.Major) return a.Major < b.Major ? -1 : 1;
  if (a.Minor != b.Minor) return a.Minor < b.Minor ? -1 : 1;
  return 0;
}

// ---- public settings and listings --------------------------------------------

long kyt_maxfiles() {
  return KytMaxFiles;
}
long kyt_maxkeylen() {
  return KytMaxKeyLen;
}
long kyt_maxvallen() {
  return KytMaxValLen;
}
long kyt_maxlinlen() {
  return KytMaxLinLen;
}
long kyt_maxdatachains() {
  return KytMaxDataChains;
}
long kyt_buffersize() {
  return KytBufferSize;
}
long kyt_maxdimensions() {
  return KytMaxDimensions;
}

void kyt_general_block(int flag) {
  kyt_settings().WriteGeneralBlock = flag != 0;
}
void kyt_headersize(int flag) {
  kyt_settings().WriteHeaderSize = flag != 0;
}
void kyt_set_minimumheadersize(unsigned long bytes) {
  kyt_settings().MinimumHeaderSize = bytes;
}
void kyt_set_max_line_width(long width) {
  // A negative width is stored as 0.
  kyt_settings().MaxLineWidth = width > 0 ? width : 0;
}

void kyt_free_data_file() {
  // Resets every slot, used or not, and closes any open stream.
  DFile *table = file_table();
  for (int i = 0; i < KytMaxFiles; ++i)
    free_data_file(table[i]);
}

void kyt_print_filetable(std::FILE *out, int level, int verbose) {
  DFile *table = file_table();
  for (int i = 0; i < KytMaxFiles; ++i) {
    const DFile &f = table[i];
    // Unused slots are listed only in verbose mode. Verbose mode also lists every symbol's raw,
    // still-encoded value. `level` is the indentation in spaces.
    if (!f.Used && !verbose) continue;
    std::fprintf(out, "%*sstream %d: %s (used %d, version %u.%02u, boundary %lu, next %lu)\n",
                 level, "", i, f.Name.c_str(), f.Used, f.Version.Major, f.Version.Minor,
                 f.BlockBoundary, f.NextSequenceNumber);
    for (const DChain &c : f.ChainList) {
      std::fprintf(out, "%*s  chain %s (%zu blocks)\n", level, "", c.ChainKey.c_str(),
                   c.BlockList.size());
      for (const DBlock &b : c.BlockList) {
        std::fprintf(out, "%*s    block %s seq %lu text %ld+%lu binary %ld+%lu%s\n", level, "",
                     b.BlockKey.c_str(), b.SequenceNumber, b.TextPos, b.TextLen, b.BinaryPos,
                     b.BinaryLen, &b == f.ActiveBlock ? " (active)" : "");
        if (verbose)
          for (const SElement &s : b.Symbols)
            std::fprintf(out, "%*s      %s = %s\n", level, "", s.Key.c_str(), s.Value.c_str());
      }
    }
  }
}
