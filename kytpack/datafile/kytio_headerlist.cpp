// Header lists: named copies of header keys that outlive the files they were
// read from, handed out in header order; and the header dump.
#include "datafile/kytio_headerlist.h"

#include "kytio_keyorder.h"
#include "kytio_open.h"
#include "kytio_value.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct HEFlags {
  std::uint16_t Read = 0;
};

// One stored key of a header list: found by its SortKey, while Key keeps the spelling from the
// first store under that sort key.
struct HElement {
  std::string Key;
  std::string SortKey;
  std::string Value; // plain text, not encoded
  HEFlags Flags;
  // Shortest and longest value lengths ever stored, both starting at the first value's length.
  unsigned long StatMinValLen = 0;
  unsigned long StatMaxValLen = 0;
  // Stores of the key, and stores that changed its value.
  unsigned long StatKeyUpdateCount = 0;
  unsigned long StatValueUpdateCount = 0;
};

// A named list, looked up in header_lists() by the sort key of its name.
struct HList {
  std::string Key;
  std::string SortKey;
  KeyedList<HElement> ElementRoot;
  // The walk: the sort keys of the elements in header order, fixed when it
  // starts, and the position in it. An element removed meanwhile is passed
  // over; one added meanwhile waits for the next walk.
  std::vector<std::string> Walk;
  // Index into Walk of the next sort key to hand out.
  std::size_t KeyOrderNo = 0;
};

// All header lists, by name; printed greatest name first.
KeyedList<HList> &header_lists() {
  // Created on first use; emptied by kyt_free_header(nullptr) and kyt_free_all_header_lists.
  static KeyedList<HList> lists;
  return lists;
}

// A null name finds nothing; two names with the same sort key name the same list.
HList *find_list(const char *name) {
  return name ? header_lists().find(sort_key(name, 1)) : nullptr;
}

HList *new_list(const char *name) {
  // Asking for an existing name empties that list and restarts its walk instead of adding a second
  // list.
  if (HList *list = find_list(name)) {
    list->ElementRoot.clear();
    list->Walk.clear();
    list->KeyOrderNo = 0;
    return list;
  }
  HList list;
  list.Key = name;
  list.SortKey = sort_key(name, 1);
  return header_lists().insert(std::move(list));
}

// Stores a key and updates its statistics: every store counts as a key
// update; a changed value (the first non-empty one included) as a value update.
void add_element(HList &list, const char *key, const char *value) {
  const std::string sortkey = sort_key(key, 1);
  const unsigned long len = std::strlen(value);
  // A key whose sort key matches an existing element updates that element, which keeps its first
  // spelling of the key.
  HElement *e = list.ElementRoot.find(sortkey);
  if (!e) {
    HElement fresh;
    fresh.Key = key;
    fresh.SortKey = sortkey;
    fresh.StatMinValLen = len;
    fresh.StatMaxValLen = len;
    e = list.ElementRoot.insert(std::move(fresh));
  }
  // Example: storing "a", "a", "bc" leaves MinValLen 1, MaxValLen 2, KeyUpdateCount 3,
  // ValueUpdateCount 2; a first empty value matches the fresh element's empty Value and counts no
  // value update.
  if (e->Value != value) {
    e->Value = value;
    ++e->StatValueUpdateCount;
  }
  ++e->StatKeyUpdateCount;
  e->StatMinValLen = std::min(e->StatMinValLen, len);
  e->StatMaxValLen = std::max(e->StatMaxValLen, len);
}

// Calls f with every key of a block and its decoded value; the continuation
// keys are part of their base key's value and not visited on their own.
template <class F> void for_each_value(DBlock &block, F &&f) {
  // search_string gives the symbol whose String holds the decoded value; a base key it cannot find
  // is passed over.
  for (const SElement &s : block.Symbols)
    if (continuation_depth(s.Key.c_str()) <= 0)
      if (const SElement *decoded = search_string(block, s.Key.c_str())) f(*decoded);
}

// Copies the keys of a block, decoded, leaving out the format keys.
void copy_block(DBlock &block, HList &list) {
  for_each_value(block, [&](const SElement &s) {
    // add_element can throw; the callers of copy_block catch this and report it.
    if (!is_format_key(s.Key.c_str())) add_element(list, s.Key.c_str(), s.String.c_str());
  });
}

// Runs a public element operation on an existing list.
template <class R, class F>
R with_list(const char *header_key, int *pErrorValue, int *pstatus, R fallback, F &&body) {
  return kyt_guarded(pErrorValue, pstatus, fallback, [&]() -> R {
    HList *list = find_list(header_key);
    // A missing list sets CouldNotFindHeaderKey and returns the fallback without running the body.
    if (!list) {
      kyt_set_result(pErrorValue, pstatus, CouldNotFindHeaderKey);
      return fallback;
    }
    return body(*list);
  });
}

// Sort keys whose element was deleted since the walk began are skipped. At the end both outputs
// are null, yet the result is still 1 with RoutineSucceeded, so callers see the end by a null key.
// The pointers lead into the stored strings.
int hand_out(HList &list, const char **pkey, const char **pvalue, int *pErrorValue, int *pstatus) {
  const HElement *e = nullptr;
  while (!e && list.KeyOrderNo < list.Walk.size())
    e = list.ElementRoot.find(list.Walk[list.KeyOrderNo++]);
  if (pkey) *pkey = e ? e->Key.c_str() : nullptr;
  if (pvalue) *pvalue = e ? e->Value.c_str() : nullptr;
  kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
  return 1;
}

// Elements print in ElementRoot's own order, not in header order; "%*s" with an empty string
// indents by two spaces per level.
void print_list(std::FILE *out, const HList &list, int level, bool stat) {
  std::fprintf(out, "%*sHeader list \"%s\" (%lu elements)\n", 2 * level, "", list.Key.c_str(),
               static_cast<unsigned long>(list.ElementRoot.size()));
  for (const HElement &e : list.ElementRoot) {
    std::fprintf(out, "%*s  %s = %s\n", 2 * level, "", e.Key.c_str(), e.Value.c_str());
    if (stat)
      std::fprintf(out,
                   "%*s    MinValLen = %lu, MaxValLen = %lu, KeyUpdateCount = %lu, "
                   "ValueUpdateCount = %lu\n",
                   2 * level, "", e.StatMinValLen, e.StatMaxValLen, e.StatKeyUpdateCount,
                   e.StatValueUpdateCount);
  }
}

// A named list that does not exist prints nothing; the count line comes only with verbose and only
// when all lists are printed.
void print_lists(std::FILE *out, const char *header_key, int level, int verbose, bool stat) {
  if (!out) return;
  if (header_key) {
    if (const HList *list = find_list(header_key)) print_list(out, *list, level, stat);
    return;
  }
  const KeyedList<HList> &lists = header_lists();
  // Walking back from end to begin prints the greatest sort key first.
  for (auto it = lists.end(); it != lists.begin();)
    print_list(out, *--it, level, stat);
  if (verbose)
    std::fprintf(out, "%*s%lu header lists\n", 2 * level, "",
                 static_cast<unsigned long>(lists.size()));
}

} // namespace

// 1 on success; a null name gives 0, an existing name empties that list.
int kyt_new_header(const char *header_key) {
  return kyt_guarded<int>(nullptr, nullptr, 0,
                          [&] { return header_key && new_list(header_key) ? 1 : 0; });
}

// A null name frees every list and returns 1; an unknown name returns 0.
int kyt_free_header(const char *header_key) {
  return kyt_guarded<int>(nullptr, nullptr, 0, [&] {
    if (!header_key) {
      header_lists().clear();
      return 1;
    }
    HList *list = find_list(header_key);
    if (!list) return 0;
    header_lists().erase(list);
    return 1;
  });
}

void kyt_free_all_header_lists() {
  header_lists().clear();
}

// Keys are added to what the list already holds. The general block's keys go in first and the
// block's own keys second, so a key found in both ends up with the block's value. The only 0
// result is a block that was not found with CouldNotFindHeader; every other failure returns 1 and
// sets an error value.
int kyt_read_header(int stream, long DataNumber, int DataChain, const char *header_key,
                    int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, 1, [&]() -> int {
    HList *list = find_list(header_key);
    if (!list) {
      try {
        // Creating the list can throw; this is reported as CouldNotCreateHeader.
        list = header_key ? new_list(header_key) : nullptr;
      } catch (...) {
        list = nullptr;
      }
      if (!list) {
        kyt_set_result(pErrorValue, pstatus, CouldNotCreateHeader);
        return 1;
      }
    }
    int err = RoutineSucceeded;
    DBlock *block = open_read_block(stream, DataNumber, DataChain, &err);
    if (!block) {
      kyt_set_result(pErrorValue, pstatus, err);
      return err == CouldNotFindHeader ? 0 : 1;
    }
    DFile *file = kyt_file(stream, &err);
    DBlock *general = file ? file->GeneralBlock : nullptr;
    // When the requested block is the general block itself, its keys are copied only once, by the
    // second copy below.
    if (general && general != block) {
      try {
        copy_block(*general, *list);
      } catch (...) {
        // A failure while copying general keys empties the list; a failure at the block's own keys
        // below keeps what was copied.
        list->ElementRoot.clear();
        kyt_set_result(pErrorValue, pstatus, CouldNotReadGeneralHeader);
        return 1;
      }
    }
    try {
      copy_block(*block, *list);
    } catch (...) {
      kyt_set_result(pErrorValue, pstatus, CouldNotReadHeader);
      return 1;
    }
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}

// Returns 1 with RoutineSucceeded, otherwise 0 with an error value. Every key is checked before
// the block is opened, so an unwritable key leaves the block untouched.
int kyt_write_header(int stream, long DataNumber, int DataChain, const char *header_key,
                     int *pErrorValue, int *pstatus) {
  return with_list(header_key, pErrorValue, pstatus, 0, [&](HList &list) -> int {
    // A list copied from a header may hold a key that cannot be written back:
    // the whole list is refused before the block changes.
    for (const HElement &e : list.ElementRoot)
      if (!is_writable_key(e.Key.c_str())) {
        kyt_set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
        return 0;
      }
    int err = RoutineSucceeded;
    DBlock *block = open_write_block(stream, DataNumber, DataChain, &err);
    if (!block) {
      kyt_set_result(pErrorValue, pstatus, err);
      return 0;
    }
    for (const HElement &e : list.ElementRoot)
      if (!insert_string(*block, e.Key.c_str(), e.Value.c_str())) {
        // The keys inserted before the failure are already in the block, so it is still marked as
        // changed for put_data_block.
        block->Flags.HeaderChanged = 1;
        kyt_set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
        return 0;
      }
    block->Flags.HeaderChanged = 1;
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}

// Takes a snapshot of the sort keys in header order and resets the position, so a new first call
// restarts the walk.
int kyt_first_header_element(const char *header_key, const char **pkey, const char **pvalue,
                             int *pErrorValue, int *pstatus) {
  return with_list(header_key, pErrorValue, pstatus, 0, [&](HList &list) {
    list.Walk.clear();
    for (const HElement *e : keyorder_walk(list.ElementRoot, false))
      list.Walk.push_back(e->SortKey);
    list.KeyOrderNo = 0;
    return hand_out(list, pkey, pvalue, pErrorValue, pstatus);
  });
}

// After the last element, every further call hands out a null key and value.
int kyt_next_header_element(const char *header_key, const char **pkey, const char **pvalue,
                            int *pErrorValue, int *pstatus) {
  return with_list(header_key, pErrorValue, pstatus, 0,
                   [&](HList &list) { return hand_out(list, pkey, pvalue, pErrorValue, pstatus); });
}

// 1 if the key is found, 0 if not, both with RoutineSucceeded; *pvalue is left unchanged when
// nothing is found.
int kyt_search_header_element(const char *header_key, const char *key, const char **pvalue,
                              int *pErrorValue, int *pstatus) {
  return with_list(header_key, pErrorValue, pstatus, 0, [&](HList &list) {
    const HElement *e = key ? list.ElementRoot.find(sort_key(key, 1)) : nullptr;
    if (e && pvalue) *pvalue = e->Value.c_str();
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return e ? 1 : 0;
  });
}

// A null value is stored as an empty string; keys are checked with the same test as
// kyt_write_header.
int kyt_add_header_element(const char *header_key, const char *key, const char *value,
                           int *pErrorValue, int *pstatus) {
  return with_list(header_key, pErrorValue, pstatus, 0, [&](HList &list) {
    if (!key) {
      kyt_set_result(pErrorValue, pstatus, CouldNotInsertElement);
      return 0;
    }
    if (!is_writable_key(key)) {
      kyt_set_result(pErrorValue, pstatus, CouldNotInsertSymbol);
      return 0;
    }
    try {
      add_element(list, key, value ? value : "");
    } catch (...) {
      kyt_set_result(pErrorValue, pstatus, CouldNotInsertElement);
      return 0;
    }
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}

// A missing or null key still succeeds; a walk that is running passes over the deleted element.
int kyt_delete_header_element(const char *header_key, const char *key, int *pErrorValue,
                              int *pstatus) {
  return with_list(header_key, pErrorValue, pstatus, 0, [&](HList &list) {
    if (const HElement *e = key ? list.ElementRoot.find(sort_key(key, 1)) : nullptr)
      list.ElementRoot.erase(e);
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}

// An unknown statistic name gives 0 with CouldNotFindStatParamKey; an unknown key gives 0 with
// RoutineSucceeded, the same as a statistic that is zero.
unsigned long kyt_stat_header_element(const char *header_key, const char *key, const char *statkey,
                                      int *pErrorValue, int *pstatus) {
  return with_list(header_key, pErrorValue, pstatus, 0ul, [&](HList &list) -> unsigned long {
    static const char *const names[] = {"MinValLen", "MaxValLen", "KeyUpdateCount",
                                        "ValueUpdateCount"};
    int which = 0;
    // which is 1-based, so 0 means no name matched.
    for (int i = 0; i < 4 && statkey && !which; ++i)
      if (compare_keys(statkey, names[i], 1) == 0) which = i + 1;
    if (!which) {
      kyt_set_result(pErrorValue, pstatus, CouldNotFindStatParamKey);
      return 0;
    }
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    const HElement *e = key ? list.ElementRoot.find(sort_key(key, 1)) : nullptr;
    if (!e) return 0;
    switch (which) {
    case 1:
      return e->StatMinValLen;
    case 2:
      return e->StatMaxValLen;
    case 3:
      return e->StatKeyUpdateCount;
    default:
      return e->StatValueUpdateCount;
    }
  });
}

// A null out prints nothing.
void kyt_print_header(std::FILE *out, const char *header_key, int level, int verbose) {
  kyt_guarded<int>(nullptr, nullptr, 0, [&] {
    print_lists(out, header_key, level, verbose, false);
    return 1;
  });
}

void kyt_print_header_stat(std::FILE *out, const char *header_key, int level, int verbose) {
  kyt_guarded<int>(nullptr, nullptr, 0, [&] {
    print_lists(out, header_key, level, verbose, true);
    return 1;
  });
}

// The header dump -------------------------------------------------------------

namespace {

// A null list lets every key through; otherwise the list ends at a null entry.
bool listed(const char *const *keys, const std::string &key) {
  if (!keys) return true;
  for (; *keys; ++keys)
    if (compare_keys(*keys, key.c_str(), 1) == 0) return true;
  return false;
}

// The keyword values of a block, each with its key and symbol; without
// keywords every key of the block in list order.
struct Found {
  std::string key;
  const SElement *symbol;
};

// With keywords, there is one entry per keyword in the given order, with a null symbol where
// search_general finds nothing, so the tab formats keep their columns by printing an empty field.
std::vector<Found> keyword_values(DBlock &block, const char *const *keywords) {
  std::vector<Found> found;
  if (keywords) {
    for (; *keywords; ++keywords)
      found.push_back({*keywords, search_general(block, *keywords)});
    return found;
  }
  for_each_value(block, [&](const SElement &s) { found.push_back({s.Key, &s}); });
  return found;
}

void dump_block(std::FILE *out, const DFile &file, DBlock &block, int format, bool newchain,
                const char *const *keywords) {
  // Format 6 ends lines with LF, every other format with CR LF.
  const char *eol = format == 6 ? "\n" : "\r\n";
  // Chain is dereferenced without a check, so the block must belong to a chain.
  const std::string &chain = block.Chain->ChainKey;
  const std::vector<Found> values = keyword_values(block, keywords);
  switch (format) {
  // 10000 adds the header and binary positions, 10001 also each key's and value's offsets;
  // keywords that were not found are left out.
  case 0:
  case 10000:
  case 10001:
    if (newchain) std::fprintf(out, "chain = %s%s", chain.c_str(), eol);
    std::fprintf(out, "  block = %s%s", block.BlockKey.c_str(), eol);
    if (format != 0) {
      std::fprintf(out, "   HeaderBlockPos = %lu (%#lx), Length = %lu (%#lx)%s",
                   static_cast<unsigned long>(block.TextPos),
                   static_cast<unsigned long>(block.TextPos), block.TextLen, block.TextLen, eol);
      std::fprintf(out, "   BinaryBlockPos = %lu (%#lx), Length = %lu (%#lx)%s",
                   static_cast<unsigned long>(block.BinaryPos),
                   static_cast<unsigned long>(block.BinaryPos), block.BinaryLen, block.BinaryLen,
                   eol);
    }
    for (const Found &f : values) {
      if (!f.symbol) continue;
      std::fprintf(out, "   %s = %s%s", f.key.c_str(), f.symbol->String.c_str(), eol);
      if (format == 10001)
        std::fprintf(out, "      KeyPos = %ld (%#lx), ValPos = %ld (%#lx)%s", f.symbol->KeyPos,
                     static_cast<unsigned long>(f.symbol->KeyPos), f.symbol->ValPos,
                     static_cast<unsigned long>(f.symbol->ValPos), eol);
    }
    break;
  // One line per chain: file and chain name, then the block keys tab-separated, ended by kyt_dump
  // after the chain.
  case 101:
    if (newchain) std::fprintf(out, "%s\t%s", file.Name.c_str(), chain.c_str());
    std::fprintf(out, "\t%s", block.BlockKey.c_str());
    break;
  case 1:
    std::fprintf(out, "%s\t%s\t%s", file.Name.c_str(), chain.c_str(), block.BlockKey.c_str());
    for (const Found &f : values)
      std::fprintf(out, "\t%s", f.symbol ? f.symbol->String.c_str() : "");
    std::fputs(eol, out);
    break;
  // Any format not named above also prints only the values here.
  default: // 2 and 6
    for (std::size_t i = 0; i < values.size(); ++i)
      std::fprintf(out, "%s%s", i ? "\t" : "",
                   values[i].symbol ? values[i].symbol->String.c_str() : "");
    std::fputs(eol, out);
    break;
  }
}

} // namespace

// Keys that are not general blocks pass the chain and block filters, and each block is made ready
// for reading before it is printed. Blocks that cannot be made ready are skipped without a report.
void kyt_dump(std::FILE *out, int stream, int format, const char *const *chainkeys,
              const char *const *blockkeys, const char *const *keywords) {
  int err = 0, status = 0;
  kyt_guarded(&err, &status, 0, [&] {
    DFile *file = kyt_file(stream, &err);
    if (!file || !out) return 0;
    // Format 1 without keywords would print only names per block, so it becomes 101, which prints
    // one line per chain.
    if (format == 1 && !keywords) format = 101;
    if (format == 0 || format >= 10000) std::fprintf(out, "file = %s\r\n", file->Name.c_str());
    for (DChain &chain : file->ChainList) {
      if (!listed(chainkeys, chain.ChainKey)) continue;
      bool newchain = true;
      std::vector<DBlock *> blocks;
      for (DBlock &block : chain.BlockList)
        if (&block != file->GeneralBlock && listed(blockkeys, block.BlockKey))
          blocks.push_back(&block);
      for (DBlock *block : blocks) {
        // A skipped block leaves newchain set, so the chain name comes with the first block that
        // is printed.
        if (!activate_for_reading(*file, *block, &err)) continue;
        dump_block(out, *file, *block, format, newchain, keywords);
        newchain = false;
      }
      // The chain ends with a line end only if a block was printed, and only for formats 101,
      // 10000 and 10001.
      if (!newchain && (format == 101 || format > 9)) std::fputs("\r\n", out);
    }
    return 1;
  });
}
