// The in-memory model of open kyt files, internal to the kyt library: a file
// table of streams, each file a list of chains, each chain a list of blocks,
// each block a list of header symbols and at most one data array.
//
// Lists keep their elements in std::list, so pointers to chains, blocks and
// symbols stay valid while other elements come and go, with an index by sort
// key so that files of many blocks and headers of many keys are located in
// n log n time. A block's ordered
// walk over its keys is computed whole when a header is written (keyorder_walk),
// so changing a symbol list leaves no walk position behind.
#pragma once

#include "datafile/kytio.h"

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct DFile;
struct DChain;
struct DBlock;

// Key and value texts of the format itself.
inline constexpr const char *KytFormatPrefix = "KYT_";
inline constexpr const char *KytGeneralChainKey = "General";
inline constexpr const char *KytGeneralBlockKey = "All";
inline constexpr const char *KytImageChainKey = "Image.Psd";
inline constexpr const char *KytErrorChainKey = "Image.Error";
inline constexpr const char *KytPlaceholder = "Undetermined";
inline constexpr const char *KeyDataFormatVersion = "KYT_DataFormatVersion";
inline constexpr const char *KeyDataBlocks = "KYT_DataBlocks";
inline constexpr const char *KeyBlockBoundary = "KYT_BlockBoundary";
inline constexpr const char *KeyHeaderSize = "KYT_HeaderSize";
inline constexpr const char *KeyDataKey = "KYT_DataKey-";
inline constexpr const char *KeyDataBlockID = "KYT_DataBlockID";
inline constexpr const char *KeyBinarySize = "KYT_BinarySize";
inline constexpr const char *KeyBinaryFileName = "KYT_BinaryFileName";
inline constexpr const char *KeyBinaryFilePosition = "KYT_BinaryFilePosition";
inline constexpr const char *KeyBinaryFileSize = "KYT_BinaryFileSize";
inline constexpr const char *KeyHeaderID = "HeaderID";
inline constexpr const char *KeySize = "Size";
inline constexpr const char *KeyImage = "Image";

inline constexpr unsigned long BLOCK_BOUNDARY = 512;
inline constexpr unsigned long KytDefaultMinimumHeaderSize = 8192;

// Output settings of the library that shape written headers.
struct KytSettings {
  unsigned long MinimumHeaderSize = KytDefaultMinimumHeaderSize;
  int WriteHeaderSize = 1;   // "KYT_HeaderSize" is written
  int WriteGeneralBlock = 0; // files opened afterwards write a general block
  long MaxLineWidth = 0;     // 0: header values are never broken
  int OutputDataType = 0;    // 0: the data type of the caller's machine type
  int OutputCompression = 0; // 0: none
  long OutputValueOffset = 0;
  int Debug = 0;
};
KytSettings &kyt_settings();

struct DFVersion {
  std::uint16_t Major = 2;
  std::uint16_t Minor = 42;
};

struct DFFlags {
  std::uint16_t ExistingFile = 0;
  std::uint16_t ReadOnlyFile = 0;
  std::uint16_t AppendOnlyFile = 0;
  std::uint16_t TemporaryFile = 0;
  std::uint16_t CompressBeforeClosing = 0;
  std::uint16_t NoGeneralHeader = 0;
  // Locating stopped at bytes that could not be read as a block: a new block
  // would be placed over them, so none is written.
  std::uint16_t UnreadTail = 0;
  // A header did not end on the block boundary, so the file is read with
  // boundary 1: a header written into it could end on a boundary where none
  // ended before and be taken for the end of an earlier header.
  std::uint16_t Misaligned = 0;
};

struct DBFlags {
  std::uint16_t InternalHeader = 0;
  std::uint16_t InternalData = 0;
  std::uint16_t DiskBlockUsed = 0;
  std::uint16_t DiskBlockFixed = 0;
  std::uint16_t HeaderExternal = 0;
  std::uint16_t HeaderChanged = 0;
  std::uint16_t DataExternal = 1;
  std::uint16_t DataChanged = 0;
  std::uint16_t ExternalDimAlloc = 0;
  std::uint16_t ExternalDataAlloc = 0;
  std::uint16_t BadBlock = 0;
};

// Orders keys: "KYT_" keys first, then by base without regard to white space
// (and to case in sortmodes 1 and 2, numerically in sortmode 2), then by
// continuation depth. An unknown sortmode is said ("ERROR: Unknown
// sortmode") and taken as 0.
int compare_keys(const char *key1, const char *key2, int sortmode);
// A text whose byte order is the order of compare_keys: two keys compare
// equal exactly when their sort keys are equal.
std::string sort_key(const char *key, int sortmode);

// A list ordered by the sort keys of its elements (field `SortKey`), except
// for elements put at the front on purpose.
template <class T> class KeyedList {
public:
  using iterator = typename std::list<T>::iterator;
  using const_iterator = typename std::list<T>::const_iterator;
  using value_type = T;

  KeyedList() = default;
  KeyedList(KeyedList &&) noexcept = default;
  KeyedList &operator=(KeyedList &&) noexcept = default;
  KeyedList(const KeyedList &) = delete;
  KeyedList &operator=(const KeyedList &) = delete;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  T &front() { return items_.front(); }
  T &back() { return items_.back(); }
  const T &front() const { return items_.front(); }
  const T &back() const { return items_.back(); }

  T *find(const std::string &sortkey) {
    const auto it = index_.find(sortkey);
    return it == index_.end() ? nullptr : &*it->second;
  }
  // The element with an equal key, or the new one inserted before the first
  // greater key.
  T *insert(T &&item) {
    if (T *found = find(item.SortKey)) return found;
    const auto next = index_.upper_bound(item.SortKey);
    const iterator at =
        items_.insert(next == index_.end() ? items_.end() : next->second, std::move(item));
    index_.emplace(at->SortKey, at);
    return &*at;
  }
  // Puts an element ahead of the order; there must be no equal key.
  T *push_front(T &&item) {
    items_.push_front(std::move(item));
    index_.emplace(items_.front().SortKey, items_.begin());
    return &items_.front();
  }
  void erase(const T *item) {
    const auto it = index_.find(item->SortKey);
    if (it == index_.end() || &*it->second != item) return;
    items_.erase(it->second);
    index_.erase(it);
  }
  void clear() {
    index_.clear();
    items_.clear();
  }

private:
  std::list<T> items_;
  std::map<std::string, iterator> index_;
};

// A header symbol. `Value` is the encoded value text as on disk; `String` the
// decoded plain text of the whole value, rebuilt on every read.
struct SElement {
  std::string Key;
  std::string SortKey;
  std::string Value;
  long KeyPos = 0;
  long ValPos = 0;
  std::string String;
  struct {
    std::uint16_t Read = 0;
  } Flags;
};
using SymbolList = KeyedList<SElement>;

struct DBlock {
  std::string BlockKey;
  std::string SortKey;
  long TextPos = 0;
  long BinaryPos = 0;
  unsigned long TextLen = 0;
  unsigned long BinaryLen = 0;
  unsigned long PadLen = 0;
  std::string BinaryFileName; // empty: the data lies in this file
  long BinaryFilePos = 0;
  unsigned long BinaryFileLen = 0;
  // Data in memory: `Data` points into `DataStore` unless the caller owns it.
  void *Data = nullptr;
  std::size_t DataBufferLen = 0;
  std::size_t DataLen = 0;
  std::vector<unsigned char> DataStore;
  int DataByteOrder = 0;
  int DataRasterConfiguration = 0;
  int DataCompression = 0;
  int DataType = 0;
  long DataValueOffset = 0;
  // Dimension array: element 0 the count N, then N dimensions.
  long *DataDim = nullptr;
  std::vector<long> DataDimStore;
  std::vector<unsigned char> Raw; // the compressed form of Data while it is written
  // The array delivered to a reader of a block whose data never goes to disk,
  // so that its stored array stays as it is.
  std::vector<unsigned char> Converted;
  DBFlags Flags;
  unsigned long SequenceNumber = 0;
  SymbolList Symbols;
  DChain *Chain = nullptr;
};

struct DChain {
  std::string ChainKey;
  std::string SortKey;
  std::uint16_t Flags = 0;
  KeyedList<DBlock> BlockList; // ordered by block key, numerically
  DFile *File = nullptr;
  std::vector<long> BlockNumbers; // element 0 = count, built on request
};

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// A stream of the file table. Members are destroyed in reverse order, so the
// stream is closed before its buffer goes away.
struct DFile {
  int Used = 0;
  std::string Name;
  // The decompressed contents of a compressed file read in memory, which
  // `Channel` then reads; empty otherwise.
  std::unique_ptr<unsigned char[]> Contents;
  std::unique_ptr<char[]> Buffer;
  std::unique_ptr<std::FILE, FileCloser> Channel;
  DFVersion Version;
  unsigned long BlockBoundary = BLOCK_BOUNDARY;
  DFFlags Flags;
  DBlock *GeneralBlock = nullptr;
  DBlock *ActiveBlock = nullptr;
  std::string SequencingMode;
  unsigned long NextSequenceNumber = 1;
  DBlock *LastBlockInFile = nullptr;
  // Where an incomplete block at the end of the file begins, -1 for none: it
  // is no block of the file, and the first new block cuts it off.
  long TornTail = -1;
  KeyedList<DChain> ChainList;    // ordered by chain key
  std::vector<long> ChainNumbers; // element 0 = count, built on request
};

// ---- file table ----------------------------------------------------------

// The table of KytMaxFiles entries; the stream number is the index.
DFile *file_table();
// Resets one entry to its initial state: closes the stream without writing
// pending blocks and frees every chain, block and symbol.
void free_data_file(DFile &file);
// Lowest unused entry, or -1 when all are in use.
int new_stream();

// ---- keys ----------------------------------------------------------------

// Whether the key begins with "KYT_" exactly (with case).
bool is_format_key(const char *key);
// Whether a caller may store a key: no "=", ";", "{", "}" or line end in it,
// no "#" in front (the line would be a comment), and none of the format keys
// that the writer sets itself and readers locate blocks by ("KYT_DataBlockID",
// "KYT_BinarySize", "KYT_HeaderSize", "KYT_DataFormatVersion",
// "KYT_DataBlocks"), in any case.
bool is_writable_key(const char *key);
// Cuts a key to KytMaxKeyLen characters, warning on standard error.
std::string checked_key(const char *key);

// ---- symbols -------------------------------------------------------------

SElement *insert_symbol(DBlock &block, const char *key, const char *value);
SElement *insert_symbol_root(DBlock &block, const char *key, const char *value);
SElement *search_symbol(DBlock &block, const char *key);
bool remove_symbol(DBlock &block, const char *key);
void delete_symbol(DBlock &block, SElement *symbol);
// Overwrites a value in place, padded with spaces to its old length; fails
// when the new text is longer.
bool update_symbol(DBlock &block, const char *key, const char *value);
void free_symbol_list(DBlock &block);
// Whether a key line needs a space in front: a key read from a header may
// begin with "#", which at the start of a line would make it a comment.
bool key_needs_lead(const std::string &key);
unsigned long netto_header_length(const DBlock &block);
// Stores a plain value, encoded and spread over continuation keys. Keys from
// callers are checked with is_writable_key first, where they enter.
SElement *insert_string(DBlock &block, const char *key, const char *string);
// The decoded value of a key with its continuation keys, or null.
SElement *search_string(DBlock &block, const char *key);
bool remove_string(DBlock &block, const char *key);
// search_string in the block, then (for keys not beginning with "KYT_") in
// the file's general block.
SElement *search_general(DBlock &block, const char *key);

// ---- chains and blocks ---------------------------------------------------

DChain *insert_data_chain(DFile &file, const char *chainkey);
DChain *search_data_chain(DFile &file, const char *chainkey);
void free_data_chain(DFile &file, DChain *chain);
DBlock *insert_data_block(DChain &chain, const char *blockkey);
DBlock *search_data_block(DChain &chain, const char *blockkey);
void free_data_block_list(DChain &chain);

// Chain numbers of the file, sorted, element 0 = count; false on a chain key
// that is not a number (message printed).
bool update_file_info(DFile &file);
// Block numbers of the chain, sorted, element 0 = count.
bool update_chain_info(DChain &chain);
// Whether readers can number a block of this number (its key reads back as
// the same whole number): writers refuse every other one.
bool readable_block_number(long number);
// Chain key of a chain number for a file (mapped by "KYT_DataKey-<n>" in the
// general block), or the default chain key; empty when none can be formed.
std::string chain_key(DFile &file, long chain_number);
std::string default_chainkey(long number);
// "<block key>.<chain key>" and the version-1 identification "KH:..." of a
// block; both point into one shared buffer overwritten by the next call.
const char *block_id(const DBlock &block);
const char *header_id(unsigned long sequence_number);
// Cuts an identification at its first ".".
void split_block_id(const char *id, std::string &blockkey, std::string &chainkey);

// Prints a failing operation: the label, ": " and the system's text for errno.
void print_system_error(const char *label);
// Keeps what failed, on which file, and the system's text for errno, for
// kyt_system_error(); errno is left as it was.
void note_system_error(const std::string &what, const std::string &file);

// ---- versions ------------------------------------------------------------

// Reads "%lu.%lu" from the first digit (a missing minor part is 0); false for
// a text without a number, which a reader treats as an unreadable header.
bool str2version(const char *text, DFVersion &version);
int compare_versions(DFVersion a, DFVersion b);
