// Header lists: named, process-wide copies of a set of header keys, used to
// pass the header of an input image on to an output image; and the header
// dump for inspection tools. Part of the kyt library's public face.
#pragma once

#include <cstdio>

// Creates the list, or empties an existing one. 1 on success.
int kyt_new_header(const char *header_key);
// Frees the named list, or all lists when header_key is null. 1 on success.
int kyt_free_header(const char *header_key);
// Copies the keys of the general block and then of the block (block keys
// replacing general keys, "KYT_" keys left out) into the list, creating it.
// 0 only when the block does not exist.
int kyt_read_header(int stream, long DataNumber, int DataChain, const char *header_key,
                    int *pErrorValue, int *pstatus);
// Stores every element of the list as a key of the block. 1 on success.
int kyt_write_header(int stream, long DataNumber, int DataChain, const char *header_key,
                     int *pErrorValue, int *pstatus);
// The walk over a list in key order: the first and then the next element;
// *pkey and *pvalue are null at the end. 1 on success.
int kyt_first_header_element(const char *header_key, const char **pkey, const char **pvalue,
                             int *pErrorValue, int *pstatus);
int kyt_next_header_element(const char *header_key, const char **pkey, const char **pvalue,
                            int *pErrorValue, int *pstatus);
// The value of the element with an equal key: 1 when found, 0 when not.
int kyt_search_header_element(const char *header_key, const char *key, const char **pvalue,
                              int *pErrorValue, int *pstatus);
// Stores the key, inserting or replacing, and updates its statistics.
int kyt_add_header_element(const char *header_key, const char *key, const char *value,
                           int *pErrorValue, int *pstatus);
// Removes the element if present.
int kyt_delete_header_element(const char *header_key, const char *key, int *pErrorValue,
                              int *pstatus);
// A statistic of an element: "MinValLen", "MaxValLen", "KeyUpdateCount" or
// "ValueUpdateCount" (0 when the element does not exist).
unsigned long kyt_stat_header_element(const char *header_key, const char *key, const char *statkey,
                                      int *pErrorValue, int *pstatus);
// Debug listings of one list, or of all when header_key is null.
void kyt_print_header(std::FILE *out, const char *header_key, int level, int verbose);
void kyt_print_header_stat(std::FILE *out, const char *header_key, int level, int verbose);
// Frees every header list.
void kyt_free_all_header_lists();

// Prints the keywords of the given chains and blocks of a stream (all when
// the lists, each ending with null, are null) in one of the dump formats.
void kyt_dump(std::FILE *out, int stream, int format, const char *const *chainkeys,
              const char *const *blockkeys, const char *const *keywords);
