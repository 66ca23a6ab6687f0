// Value text of kyt headers: how one plain value is encoded into the text that
// a key holds on disk, broken into lines, spread over continuation keys and
// decoded again. Internal to the kyt library.
//
// On disk "{" "}" ";" and backslash are written as backslash "(" ")" ":" and two
// backslashes, every newline (CR, CR LF or LF) as backslash "l"; a text that is
// empty or begins or ends with white space or a double quote is enclosed in
// double quotes. A newline reads back as LF.
#pragma once

#include "text/strlib.h"

#include <cstddef>
#include <string>
#include <vector>

// Encoded characters that one key holds, the quotes not counted.
inline constexpr std::size_t KytMaxPieceLen = 1021;
// Characters of one key's value text on disk, line breaks included.
inline constexpr std::size_t KytMaxKeyTextLen = 1023;
// A str2val buffer of this size receives every piece whole, quotes and
// terminator included.
inline constexpr std::size_t KytValueBufferLen = KytMaxKeyTextLen + 1;
// Joins a base key and the depth of its continuation keys ("Title~2").
inline constexpr char Continuation = '~';

// Encodes the start of `string` into value text: at most KytMaxPieceLen
// positions, an escape pair beginning at the last position taken whole, a
// newline counted as the four positions of backslash "l" CR LF while four
// remain (the CR LF is written and dropped again by breakval). Quoted when
// needed. The result never exceeds KytMaxKeyTextLen characters (so an escape
// pair at the last position stays out when the text is quoted at its start),
// nor buflen-1: a smaller buffer receives fewer whole characters and pairs.
// *next (if given) is the first plain character not converted. None (nothing
// written) for no buffer or buflen 0; a missing string is the empty text.
char *str2val(char *buffer, std::size_t buflen, const char *string, const char **next);

// Drops raw CR and LF (and existing backslash line-end joins) from a value
// text and inserts backslash CR LF breaks so that the first line holds at most
// pos1-1 characters and every further line pos2-1 before the backslash; pos1 <
// 0 never breaks, pos2 < 0 breaks only the first line, a position below 2
// counts as 2. A line holds at least one character or escape pair; escape
// pairs are never split; a line with a blank breaks after its last blank; no
// break precedes a single last character, nor follows once 1021 characters
// were written. Cut at whole pairs and breaks to buflen-1; `text` must not
// overlap `buffer`. None for no buffer or buflen 0.
char *breakval(char *buffer, std::size_t buflen, const char *text, long pos1, long pos2);

// Decodes value text into plain text, cut to buflen-1 characters: leading white
// space and one leading quote go, escapes are replaced, backslash line-end
// joins and unescaped CR/LF vanish, then trailing unescaped white space and one
// trailing unescaped quote go. None for no buffer or buflen 0.
char *val2str(char *buffer, std::size_t buflen, const char *text);
// The same, whole, for reassembling a value from its pieces ("" when memory
// runs out).
std::string val2str(const char *text);

// The key of `depth`: the key itself for 0, else the key trimmed of white
// space, "~" and the depth in decimal. "" (none) when the key already holds
// "~", the trimmed key is empty, or the result exceeds KytMaxKeyLen.
std::string continuation_key(const char *key, unsigned depth);
// Depth of a key: 0 without "~"; after trimming, the decimal digits that follow
// the first "~" up to the end ("Title~01" is 1, like "Title~1"); -1 for
// anything else ("Title~", "Title~0", "Title~x", "Title~ 2").
int continuation_depth(const char *key);

// The value texts that store `plain` under `key` and its continuation keys 1,
// 2, ... in that order, each at most KytMaxKeyTextLen characters; decoded and
// joined they give `plain` back, every newline as LF. With max_line_width W > 0
// each piece is broken at W - L - 3 (2 when that is 0 or 1, unbroken when
// negative) on its first line and W on further lines, L the length of the
// piece's key.
// A broken piece takes fewer characters when its breaks would pass KytMaxKeyTextLen; the rest goes
// to the next key. A key holding "~" (or whose continuation keys would be too long) keeps its first
// piece only. Empty for a missing or empty key or when memory runs out.
std::vector<std::string> value_pieces(const char *key, const char *plain, long max_line_width);

// "%g", "%ld", "%lu" into the caller's buffer, cut to buflen-1; none for no
// buffer or buflen 0.
char *float2s(char *buffer, std::size_t buflen, float value);
char *long2sn(char *buffer, std::size_t buflen, long value);
char *u_long2s(char *buffer, std::size_t buflen, unsigned long value);
// Reads an unsigned decimal number after leading white space and an optional
// "+"; 0 when there is none, for a "-" sign, or when it exceeds unsigned long.
unsigned long s2u_long(const char *s);
// Copies `s` without leading and trailing white space, cut to buflen-1.
char *strtrm(char *buffer, std::size_t buflen, const char *s);

// Blank, TAB, CR, LF, FF, VT.
inline bool is_white(int c) {
  return strlib_is_white(c);
}
// The double quote.
bool is_quote(int c);
// A decimal digit.
bool is_number(int c);
// One of "()[]{}*".
bool is_tobequoted(int c);
