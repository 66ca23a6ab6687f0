// Header keys of kyt blocks read and written by name: as text, as a number
// read with the expression evaluator (units allowed), or as an integer. Keys
// missing in a data block are looked up in the file's general block, except
// keys beginning with "KYT_". Part of the kyt library's public face.
//
// Every function ends with the error value and the status (status_success or
// status_error); callers must test the status to know whether a value was
// delivered. Read results: 1 when the key was found, 0 when the block
// (CouldNotFindHeader) or the key (CouldNotFindSymbol) is missing, 1 with the
// error value for any other failure.
#pragma once

#include <cstddef>

// Copies the decoded value into `buffer` (at least KytMaxLinLen + 1 = 1024
// bytes): at most 1023 characters, always terminated.
int kyt_read_header_line(int stream, long DataNumber, int DataChain, const char *keyword,
                         char *buffer, int *pErrorValue, int *pstatus);
// Points *pvalue to the decoded value inside the library, valid until the
// block changes or another block of the file becomes active.
int kyt_read_header_string(int stream, long DataNumber, int DataChain, const char *keyword,
                           const char **pvalue, int *pErrorValue, int *pstatus);
// The value evaluated as a floating-point expression. What follows the
// expression must be parted from it by white space ("0.5 s" reads as 0.5);
// a value that is no expression, or goes on without white space ("12abc",
// "abc"), gives NumberConversionFailed and leaves *pvalue as it was.
int kyt_read_header_float(int stream, long DataNumber, int DataChain, const char *keyword,
                          float *pvalue, int *pErrorValue, int *pstatus);
// The value evaluated as an integer expression, with the same rule for what
// follows it.
int kyt_read_header_long(int stream, long DataNumber, int DataChain, const char *keyword,
                         long *pvalue, int *pErrorValue, int *pstatus);

// Stores a text under the key (encoded, over continuation keys when long).
// Result 1 on success, 0 on failure (NumberConversionFailed for a block
// number that readers cannot take, as for kyt_write_data).
int kyt_write_header_line(int stream, long DataNumber, int DataChain, const char *keyword,
                          const char *value, int *pErrorValue, int *pstatus);
int kyt_write_header_string(int stream, long DataNumber, int DataChain, const char *keyword,
                            const char *value, int *pErrorValue, int *pstatus);
// Stores a float with 7 significant digits.
int kyt_write_header_float(int stream, long DataNumber, int DataChain, const char *keyword,
                           float value, int *pErrorValue, int *pstatus);
// Stores a float in a unit: 0.1 in "mm" is written as 100_mm.
int kyt_write_header_unit(int stream, long DataNumber, int DataChain, const char *keyword,
                          float value, const char *unit, int *pErrorValue, int *pstatus);
// Stores an integer ("%ld").
int kyt_write_header_long(int stream, long DataNumber, int DataChain, const char *keyword,
                          long value, int *pErrorValue, int *pstatus);
// Removes a key with its continuation keys; "KYT_" keys cannot be removed
// (CouldNotDeleteString). A block that does not exist is left alone (success).
int kyt_delete_key(int stream, long DataNumber, int DataChain, const char *keyword,
                   int *pErrorValue, int *pstatus);

// 1 when the library takes the two texts for the same header key: keys
// compare without regard to case and white space ("center_1" and
// "Center_1 " are one key), 0 otherwise. Null counts as the empty key.
int kyt_same_key(const char *key1, const char *key2);
