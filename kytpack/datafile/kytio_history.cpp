// Header history: named blocks, each with a command line built argument by
// argument and the history lines read from an input header, written back into
// output headers or header lists.
#include "datafile/kytio_history.h"

#include "datafile/kytio_headerlist.h"
#include "kytio_open.h"
#include "kytio_value.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The key of the command line inside its block; never written to a header.
constexpr const char *ArgvKey = "_argv_key";
constexpr std::size_t MaxLineLength = MaxHistoryLineSize - 1;

// A history line, or the command line being built.
struct HSymb {
  std::string key;
  std::string SortKey;
  std::string line;
  std::size_t size = MaxHistoryLineSize; // the line never exceeds size - 1
  bool required = true;                  // the next argument appended is required
  std::size_t shortlen = 0;              // up to and including the last required argument
};

struct HBlock {
  std::string key;
  std::string SortKey;
  KeyedList<HSymb> history_line_root;
  HSymb history_argv_root;
  std::string current_history_line_key; // empty: the command line has no key
};

// All history blocks, by key; listed greatest key first.
KeyedList<HBlock> &history_blocks() {
  static KeyedList<HBlock> blocks;
  return blocks;
}

HBlock *find_block(const char *history_key) {
  return history_key ? history_blocks().find(sort_key(history_key, 1)) : nullptr;
}

HSymb new_line(const std::string &key) {
  HSymb symb;
  symb.key = key;
  symb.SortKey = sort_key(key.c_str(), 1);
  return symb;
}

// "History-<n>"
std::string history_line_key(unsigned long n) {
  char key[HistoryKeyBufferSize];
  std::snprintf(key, sizeof key, "%s%lu", HISTORY_KEY_PREFIX, n);
  return key;
}

void empty_block(HBlock &block) {
  block.history_line_root.clear();
  block.history_argv_root = new_line(ArgvKey);
  block.current_history_line_key = history_line_key(1);
}

// Appends one space (when the line holds text and has room) and as much of
// the argument as fits. A required argument moves shortlen behind it; the
// argument after that is required again.
void history_line_add(HSymb &symb, const std::string &argument) {
  const std::size_t limit = symb.size - 1;
  if (!symb.line.empty() && symb.line.size() < limit) symb.line.push_back(' ');
  symb.line.append(argument, 0, limit - std::min(limit, symb.line.size()));
  if (symb.required) symb.shortlen = symb.line.size();
  symb.required = true;
}

// An argument is quoted when it is empty or, not quoted already, would not
// read back as one word.
bool needquotes(const char *argument) {
  if (!*argument) return true;
  if (is_quote(static_cast<unsigned char>(*argument))) return false;
  for (const char *c = argument; *c; ++c)
    if (is_white(static_cast<unsigned char>(*c)) || is_tobequoted(static_cast<unsigned char>(*c)))
      return true;
  return false;
}

void cut_to_required(HSymb &symb) {
  symb.line.resize(std::min(symb.shortlen, symb.line.size()));
}

// Runs `change` on the named block; 0 when there is none.
// With the out-parameters, a missing block is RoutineFailed.
template <class F>
int with_block(const char *history_key, int *pErrorValue, int *pstatus, F &&change) {
  return kyt_guarded<int>(pErrorValue, pstatus, 0, [&]() -> int {
    HBlock *block = find_block(history_key);
    if (!block) {
      kyt_set_result(pErrorValue, pstatus, RoutineFailed);
      return 0;
    }
    return change(*block);
  });
}
template <class F> int with_block(const char *history_key, F &&change) {
  return with_block(history_key, nullptr, nullptr, change);
}

enum class Lookup { Found, Missing, Failed };

// Reads "History-1", "History-2", ... through `lookup(key, value, perr)`
// until one is missing, whose key the command line takes.
template <class F>
int read_history(const char *history_key, int *pErrorValue, int *pstatus, F &&lookup) {
  return with_block(history_key, pErrorValue, pstatus, [&](HBlock &block) -> int {
    block.history_line_root.clear();
    block.current_history_line_key.clear();
    for (unsigned long n = 1;; ++n) {
      std::string key = history_line_key(n);
      std::string value;
      int err = RoutineSucceeded;
      switch (lookup(key.c_str(), value, &err)) {
      case Lookup::Missing:
        block.current_history_line_key = std::move(key);
        kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
        return 1;
      case Lookup::Failed:
        kyt_set_result(pErrorValue, pstatus, err);
        return 0;
      case Lookup::Found:
        break;
      }
      HSymb symb = new_line(key);
      symb.line.assign(value, 0, MaxLineLength);
      block.history_line_root.insert(std::move(symb));
    }
  });
}

// Writes the command line and then the history lines (greatest key first)
// through `store(key, value, perr, pstatus)`, stopping at the first failure.
template <class F>
int write_history(const char *history_key, int *pErrorValue, int *pstatus, F &&store) {
  return with_block(history_key, pErrorValue, pstatus, [&](HBlock &block) -> int {
    int err = RoutineSucceeded, status = status_success;
    HSymb &argv = block.history_argv_root;
    if (!argv.line.empty() && !block.current_history_line_key.empty()) {
      cut_to_required(argv);
      store(block.current_history_line_key.c_str(), argv.line.c_str(), &err, &status);
    }
    auto &lines = block.history_line_root;
    for (auto it = lines.end(); it != lines.begin() && status == status_success;) {
      --it;
      store(it->key.c_str(), it->line.c_str(), &err, &status);
    }
    if (pErrorValue) *pErrorValue = err;
    if (pstatus) *pstatus = status;
    return 1;
  });
}

void print_line(std::FILE *out, const HSymb &symb, int level, int verbose) {
  std::fprintf(out, "%*s  %s = %s\n", level, "", symb.key.c_str(), symb.line.c_str());
  if (verbose)
    std::fprintf(out, "%*s    (size %zu, length %zu, shortlen %zu, required %d)\n", level, "",
                 symb.size, symb.line.size(), symb.shortlen, symb.required ? 1 : 0);
}

void print_block(std::FILE *out, const HBlock &block, int level, int verbose) {
  std::fprintf(out, "%*shistory %s (command line key %s)\n", level, "", block.key.c_str(),
               block.current_history_line_key.empty() ? "none"
                                                      : block.current_history_line_key.c_str());
  print_line(out, block.history_argv_root, level, verbose);
  const auto &lines = block.history_line_root;
  for (auto it = lines.end(); it != lines.begin();)
    print_line(out, *--it, level, verbose);
}

} // namespace

int kyt_history_new(const char *history_key) {
  return kyt_guarded<int>(nullptr, nullptr, 0, [&]() -> int {
    if (!history_key) return 0;
    HBlock *block = find_block(history_key);
    if (!block) {
      HBlock fresh;
      fresh.key = history_key;
      fresh.SortKey = sort_key(history_key, 1);
      block = history_blocks().insert(std::move(fresh));
    }
    empty_block(*block);
    return 1;
  });
}

int kyt_history_argv(const char *history_key, const char *argument) {
  return with_block(history_key, [&](HBlock &block) {
    if (!argument) return 0;
    if (needquotes(argument))
      history_line_add(block.history_argv_root, '"' + std::string(argument) + '"');
    else
      history_line_add(block.history_argv_root, argument);
    return 1;
  });
}

int kyt_history_argv_noquotes(const char *history_key, const char *argument) {
  return with_block(history_key, [&](HBlock &block) {
    if (!argument) return 0;
    history_line_add(block.history_argv_root, argument);
    return 1;
  });
}

int kyt_history_skip(const char *history_key) {
  return with_block(history_key, [](HBlock &block) {
    block.history_argv_root.required = false;
    return 1;
  });
}

int kyt_history_take(const char *history_key) {
  return with_block(history_key, [](HBlock &block) {
    block.history_argv_root.required = true;
    return 1;
  });
}

int kyt_history_argv_shorten(const char *history_key) {
  return with_block(history_key, [](HBlock &block) {
    if (!block.history_argv_root.line.empty() && !block.current_history_line_key.empty())
      cut_to_required(block.history_argv_root);
    return 1;
  });
}

int kyt_read_header_history(int stream, long DataNumber, int DataChain, const char *history_key,
                            int *pErrorValue, int *pstatus) {
  return read_history(
      history_key, pErrorValue, pstatus, [&](const char *key, std::string &value, int *perr) {
        const char *text = nullptr;
        int status = status_success;
        const int found =
            kyt_read_header_string(stream, DataNumber, DataChain, key, &text, perr, &status);
        if (status != status_success) return found ? Lookup::Failed : Lookup::Missing;
        value = text ? text : "";
        return Lookup::Found;
      });
}

int kyt_write_header_history(int stream, long DataNumber, int DataChain, const char *history_key,
                             int *pErrorValue, int *pstatus) {
  return write_history(history_key, pErrorValue, pstatus,
                       [&](const char *key, const char *value, int *perr, int *pst) {
                         kyt_write_header_string(stream, DataNumber, DataChain, key, value, perr,
                                                 pst);
                       });
}

int kyt_history_read_header(const char *header_key, const char *history_key, int *pErrorValue,
                            int *pstatus) {
  return read_history(
      history_key, pErrorValue, pstatus, [&](const char *key, std::string &value, int *perr) {
        const char *text = nullptr;
        int status = status_success;
        const int found = kyt_search_header_element(header_key, key, &text, perr, &status);
        if (status != status_success) return Lookup::Failed;
        if (!found) return Lookup::Missing;
        value = text ? text : "";
        return Lookup::Found;
      });
}

int kyt_history_write_header(const char *header_key, const char *history_key, int *pErrorValue,
                             int *pstatus) {
  return write_history(history_key, pErrorValue, pstatus,
                       [&](const char *key, const char *value, int *perr, int *pst) {
                         kyt_add_header_element(header_key, key, value, perr, pst);
                       });
}

int kyt_history_copy(const char *history_key_copy, const char *history_key) {
  return kyt_guarded<int>(nullptr, nullptr, 0, [&]() -> int {
    const HBlock *source = find_block(history_key);
    if (!source || !history_key_copy) return 0;
    // Emptying the block first would lose the very lines to be copied.
    if (find_block(history_key_copy) == source) return 1;
    if (!kyt_history_new(history_key_copy)) return 0;
    HBlock &copy = *find_block(history_key_copy);
    for (const HSymb &symb : source->history_line_root) {
      HSymb line = symb;
      copy.history_line_root.insert(std::move(line));
    }
    copy.history_argv_root = source->history_argv_root;
    copy.current_history_line_key = source->current_history_line_key;
    return 1;
  });
}

int kyt_history_free(const char *history_key) {
  if (!history_key) {
    kyt_free_all_history();
    return 1;
  }
  return with_block(history_key, [](HBlock &block) {
    history_blocks().erase(&block);
    return 1;
  });
}

void kyt_history_print(std::FILE *out, const char *history_key, int level, int verbose) {
  if (!out) return;
  kyt_guarded<int>(nullptr, nullptr, 0, [&]() -> int {
    const HBlock *only = history_key ? find_block(history_key) : nullptr;
    if (history_key && !only) return 0;
    const auto &blocks = history_blocks();
    for (auto it = blocks.end(); it != blocks.begin();) {
      const HBlock &block = *--it;
      if (!only || &block == only) print_block(out, block, level, verbose);
    }
    return 1;
  });
}

void kyt_free_all_history() {
  history_blocks().clear();
}
