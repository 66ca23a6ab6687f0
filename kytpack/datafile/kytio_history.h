// Header history: every written image carries the command lines of all
// programs that produced it under the keys "History-1", "History-2", ...,
// oldest first. A history block holds the command line that a program builds
// argument by argument and the history lines read from an input header, and
// writes both into output headers, the command line under the next free
// number. Part of the kyt library's public face.
//
// Functions return 1 on success and 0 on failure; a history key that names no
// block is a failure (with the out-parameters: RoutineFailed, status_error).
#pragma once

#include <cstdio>

inline constexpr const char *HISTORY_KEY_PREFIX = "History-";
// A command line holds at most MaxHistoryLineSize - 1 = 2048 characters; a
// history line read from a header is cut to as many.
inline constexpr int MaxHistoryLineSize = 2048 + 1;
inline constexpr int HistoryKeyBufferSize = 1024;

// Creates the block, or empties an existing one (it keeps its place): an empty
// command line whose next argument is required, written under "History-1".
int kyt_history_new(const char *history_key);
// Appends an argument to the command line, after one space, in double quotes
// when it is empty or, not beginning with a double quote, holds white space
// or one of "()[]{}*". What no longer fits into the line is lost.
int kyt_history_argv(const char *history_key, const char *argument);
// Appends an argument as it is.
int kyt_history_argv_noquotes(const char *history_key, const char *argument);
// Makes the next appended argument optional: it stays in the line, but
// kyt_history_argv_shorten drops it unless a required argument follows.
int kyt_history_skip(const char *history_key);
// Makes the next appended argument required again.
int kyt_history_take(const char *history_key);
// Cuts the command line after its last required argument.
int kyt_history_argv_shorten(const char *history_key);

// Replaces the block's history lines by "History-1", "History-2", ... of a
// block header (general block included) up to the first missing number, which
// becomes the key of the command line. Fails with the error of any other
// failing read.
int kyt_read_header_history(int stream, long DataNumber, int DataChain, const char *history_key,
                            int *pErrorValue, int *pstatus);
// Writes the command line, cut after its last required argument, under its key
// and then every history line under its own key, stopping at the first write
// that fails. 1 whenever the block exists: the status tells whether every key
// was written.
int kyt_write_header_history(int stream, long DataNumber, int DataChain, const char *history_key,
                             int *pErrorValue, int *pstatus);
// The same, reading from and adding to the header list `header_key`.
int kyt_history_read_header(const char *header_key, const char *history_key, int *pErrorValue,
                            int *pstatus);
int kyt_history_write_header(const char *header_key, const char *history_key, int *pErrorValue,
                             int *pstatus);

// Makes the block `history_key_copy` (created or emptied) an independent copy
// of the block `history_key`: history lines, command line with its required
// part, and the key of the command line. A missing source leaves the copy
// untouched; a block copied onto itself stays as it is.
int kyt_history_copy(const char *history_key_copy, const char *history_key);
// Frees the named block, or every block when history_key is null.
int kyt_history_free(const char *history_key);
// Debug listing of the named block, or of every block when history_key is
// null, indented by `level`; `verbose` adds sizes and the required length.
void kyt_history_print(std::FILE *out, const char *history_key, int level, int verbose);
// Frees every history block.
void kyt_free_all_history();
