// Header keys of kyt blocks by name, as text, floating-point number or
// integer, with the general block supplying keys that a data block lacks.
#include "datafile/kytio_keys.h"

#include "expr/numio.h"
#include "kytio_open.h"
#include "kytio_value.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Finds the decoded value of a key for reading. Returns the function result
// of a read (1 found or failed otherwise, 0 block or key missing) and sets
// the error value; *psymbol is null unless the value was found.
int find_value(int stream, long number, int chain, const char *keyword, SElement **psymbol,
               int *perrval) {
  *psymbol = nullptr;
  // A missing keyword still returns 1, the failure result, with NoKeyGiven; only a missing block
  // or a missing key gives 0.
  if (!keyword) {
    *perrval = NoKeyGiven;
    return 1;
  }
  DBlock *block = open_read_block(stream, number, chain, perrval);
  // A block that does not exist yields 0; any other open error keeps 1 along with the error from
  // open_read_block.
  if (!block) return *perrval == CouldNotFindHeader ? 0 : 1;
  *psymbol = search_general(*block, keyword);
  // When neither the block nor, through search_general, the general block holds the key, the
  // result is 0 with CouldNotFindSymbol.
  if (!*psymbol) {
    *perrval = CouldNotFindSymbol;
    return 0;
  }
  *perrval = RoutineSucceeded;
  return 1;
}

// Stores a plain value under a key of the block, marking it changed.
int store_value(int stream, long number, int chain, const char *keyword, const char *value,
                int *perrval) {
  // Unlike a read, a missing keyword returns 0 here.
  if (!keyword) {
    *perrval = NoKeyGiven;
    return 0;
  }
  // Refused before the block is opened, so that nothing changes.
  if (!is_writable_key(keyword)) {
    *perrval = CouldNotInsertSymbol;
    return 0;
  }
  // Opened for writing only after the key passed the check; its error is passed on unchanged.
  DBlock *block = open_write_block(stream, number, chain, perrval);
  if (!block) return 0;
  // A null value is stored as an empty string; a refused insert leaves HeaderChanged unset.
  if (!insert_string(*block, keyword, value ? value : "")) {
    *perrval = CouldNotInsertSymbol;
    return 0;
  }
  // Marks the header as changed, so that it is written back.
  block->Flags.HeaderChanged = 1;
  *perrval = RoutineSucceeded;
  return 1;
}

// number = expression [ white-space anything ]: what follows the expression
// must be parted from it by white space ("0.5 s", a unit for the reader), so
// that "12abc" or "abc" is no number rather than 12 or the unit "a".
template <typename T, typename Evaluate>
int read_number(const std::string &value, T *pvalue, Evaluate evaluate) {
  const char *tail = nullptr;
  int err = NumSuccess;
  const T v = evaluate(value.c_str(), &tail, &err);
  if (err != NumSuccess || !tail || (*tail != '\0' && !is_white(static_cast<unsigned char>(*tail))))
    return NumberConversionFailed;
  // On failure *pvalue is left untouched; a null pvalue only checks that the text is a number.
  if (pvalue) *pvalue = v;
  return RoutineSucceeded;
}

// A read that delivers the decoded text to `deliver` when found.
template <class Deliver>
int read_with(int stream, long number, int chain, const char *keyword, int *pErrorValue,
              int *pstatus, Deliver &&deliver) {
  return kyt_guarded(pErrorValue, pstatus, 1, [&]() -> int {
    SElement *symbol = nullptr;
    int err = RoutineSucceeded;
    const int result = find_value(stream, number, chain, keyword, &symbol, &err);
    // The result comes from find_value, but for a found value the error is the one deliver
    // returns, so a failed conversion still returns 1 with NumberConversionFailed.
    if (symbol) err = deliver(symbol->String);
    kyt_set_result(pErrorValue, pstatus, err);
    return result;
  });
}

int write_with(int stream, long number, int chain, const char *keyword, const char *value,
               int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, 0, [&]() -> int {
    int err = RoutineSucceeded;
    const int result = store_value(stream, number, chain, keyword, value, &err);
    // Sets both out-parameters from the one error value, success included.
    kyt_set_result(pErrorValue, pstatus, err);
    return result;
  });
}

} // namespace

int kyt_read_header_line(int stream, long DataNumber, int DataChain, const char *keyword,
                         char *buffer, int *pErrorValue, int *pstatus) {
  return read_with(stream, DataNumber, DataChain, keyword, pErrorValue, pstatus,
                   [&](const std::string &value) {
                     // A null buffer still returns 1 from the read, with RoutineFailed as its
                     // error.
                     if (!buffer) return static_cast<int>(RoutineFailed);
                     // Copies at most KytMaxLinLen characters plus a terminator, so the buffer
                     // needs KytMaxLinLen + 1 bytes; longer values are cut without any error.
                     const std::size_t n = std::min<std::size_t>(value.size(), KytMaxLinLen);
                     std::memcpy(buffer, value.data(), n);
                     buffer[n] = '\0';
                     return static_cast<int>(RoutineSucceeded);
                   });
}

int kyt_read_header_string(int stream, long DataNumber, int DataChain, const char *keyword,
                           const char **pvalue, int *pErrorValue, int *pstatus) {
  return read_with(stream, DataNumber, DataChain, keyword, pErrorValue, pstatus,
                   [&](const std::string &value) {
                     // No copy is made: *pvalue takes c_str() of the value that read_with hands
                     // in.
                     if (pvalue) *pvalue = value.c_str();
                     return static_cast<int>(RoutineSucceeded);
                   });
}

int kyt_read_header_float(int stream, long DataNumber, int DataChain, const char *keyword,
                          float *pvalue, int *pErrorValue, int *pstatus) {
  return read_with(stream, DataNumber, DataChain, keyword, pErrorValue, pstatus,
                   [&](const std::string &value) {
                     double v = 0;
                     // Parsed as a double and narrowed to float only after the whole text was
                     // accepted, so *pvalue changes only on success.
                     const int err = read_number(value, &v, num_str2double);
                     if (err == RoutineSucceeded && pvalue) *pvalue = static_cast<float>(v);
                     return err;
                   });
}

int kyt_read_header_long(int stream, long DataNumber, int DataChain, const char *keyword,
                         long *pvalue, int *pErrorValue, int *pstatus) {
  // read_number hands pvalue on, so *pvalue is written only when the text parses.
  return read_with(
      stream, DataNumber, DataChain, keyword, pErrorValue, pstatus,
      [&](const std::string &value) { return read_number(value, pvalue, num_str2long); });
}

int kyt_write_header_line(int stream, long DataNumber, int DataChain, const char *keyword,
                          const char *value, int *pErrorValue, int *pstatus) {
  // Writes the text unchanged, exactly like kyt_write_header_string.
  return write_with(stream, DataNumber, DataChain, keyword, value, pErrorValue, pstatus);
}

int kyt_write_header_string(int stream, long DataNumber, int DataChain, const char *keyword,
                            const char *value, int *pErrorValue, int *pstatus) {
  return write_with(stream, DataNumber, DataChain, keyword, value, pErrorValue, pstatus);
}

int kyt_write_header_unit(int stream, long DataNumber, int DataChain, const char *keyword,
                          float value, const char *unit, int *pErrorValue, int *pstatus) {
  char text[64 + 1];
  int err = NumSuccess;
  // Formats the number with KytNDigitsFloat digits and the given unit; a formatting error returns
  // 0 before any block is opened.
  if (!num_double2str(text, sizeof text, value, unit, KytNDigitsFloat, &err) || err != NumSuccess) {
    kyt_set_result(pErrorValue, pstatus, NumberConversionFailed);
    return 0;
  }
  return write_with(stream, DataNumber, DataChain, keyword, text, pErrorValue, pstatus);
}

int kyt_write_header_float(int stream, long DataNumber, int DataChain, const char *keyword,
                           float value, int *pErrorValue, int *pstatus) {
  // The same as a unit write with a null unit.
  return kyt_write_header_unit(stream, DataNumber, DataChain, keyword, value, nullptr, pErrorValue,
                               pstatus);
}

int kyt_write_header_long(int stream, long DataNumber, int DataChain, const char *keyword,
                          long value, int *pErrorValue, int *pstatus) {
  char text[32];
  // 32 bytes hold any decimal long of up to 64 bits, sign and terminator included.
  if (std::snprintf(text, sizeof text, "%ld", value) <= 0) {
    kyt_set_result(pErrorValue, pstatus, NumberConversionFailed);
    return 0;
  }
  return write_with(stream, DataNumber, DataChain, keyword, text, pErrorValue, pstatus);
}

int kyt_delete_key(int stream, long DataNumber, int DataChain, const char *keyword,
                   int *pErrorValue, int *pstatus) {
  return kyt_guarded(pErrorValue, pstatus, 0, [&]() -> int {
    if (!keyword) {
      kyt_set_result(pErrorValue, pstatus, NoKeyGiven);
      return 0;
    }
    // Format keys are refused before any block is opened.
    if (is_format_key(keyword)) {
      kyt_set_result(pErrorValue, pstatus, CouldNotDeleteString);
      return 0;
    }
    int err = RoutineSucceeded;
    // Loads the keys of the block; a block that does not exist has no key.
    if (!open_read_block(stream, DataNumber, DataChain, &err)) {
      // A missing block counts as success, because the key is already absent.
      kyt_set_result(pErrorValue, pstatus, err == CouldNotFindHeader ? RoutineSucceeded : err);
      return err == CouldNotFindHeader ? 1 : 0;
    }
    // Only a block that exists is reopened for writing.
    DBlock *block = open_write_block(stream, DataNumber, DataChain, &err);
    if (!block) {
      kyt_set_result(pErrorValue, pstatus, err);
      return 0;
    }
    // Deleting a key that is not present succeeds and leaves HeaderChanged as it was.
    if (search_symbol(*block, keyword)) {
      if (!remove_string(*block, keyword)) {
        kyt_set_result(pErrorValue, pstatus, CouldNotDeleteString);
        return 0;
      }
      block->Flags.HeaderChanged = 1;
    }
    kyt_set_result(pErrorValue, pstatus, RoutineSucceeded);
    return 1;
  });
}

int kyt_same_key(const char *key1, const char *key2) {
  // Null keys compare as empty, so two nulls are the same key; returns 1 only when compare_keys
  // reports them equal.
  return compare_keys(key1 ? key1 : "", key2 ? key2 : "", 1) == 0 ? 1 : 0;
}
