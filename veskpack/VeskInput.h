// Line input of the framework. This part holds the text helpers that the
// whole framework uses: the special answer words, the bounded copy, the
// in-place line editor and the four splitters.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Special answers and arguments.
inline constexpr const char *SkipToken = "...";
inline constexpr const char *Terminator1 = "$exi";
inline constexpr const char *Terminator2 = "$eod";
inline constexpr const char *Terminator3 = "\\\\";
inline constexpr const char *NullToken1 = "$nul";
inline constexpr const char *NullToken2 = "$nix";
inline constexpr char EOD = '\x04';
inline constexpr char CommentChar = '#';

// EditLine flags, and the two sets the framework uses.
inline constexpr int EditCollapse = 0x01;  // remove all white space (implies EditTrim)
inline constexpr int EditTrim = 0x02;      // remove leading and trailing white space
inline constexpr int EditUpper = 0x04;     // upper-case (unless EditLower)
inline constexpr int EditLower = 0x08;     // lower-case
inline constexpr int EditUncomment = 0x10; // cut at the first "#"
inline constexpr int EditAnswer = EditUncomment | EditTrim;         // 18
inline constexpr int EditExpression = EditUncomment | EditCollapse; // 17

// "VeskInput V4.41 Marvane 2015-12-07"
const char *VeskInputVersion();

// Copies at most len-1 characters of s1 (none: empty) into sout and
// terminates it; conversion -1 lower-cases, +1 upper-cases, 0 copies. Returns
// sout.
char *CopyLine(const char *s1, char *sout, int len, int conversion);
// Edits str in place by the flags above; every tab becomes a blank first.
// Returns str.
char *EditLine(int EditFlag, char *str);

// Split s1 at the last (R) or first (L) occurrence of s2 and copy the right
// or left side into sout (at most len-1 characters); return the occurrence in
// s1 or none. An empty s2 counts as no occurrence.
const char *RightFR(const char *s1, const char *s2, char *sout, int len);
const char *LeftFR(const char *s1, const char *s2, char *sout, int len);
const char *RightFL(const char *s1, const char *s2, char *sout, int len);
const char *LeftFL(const char *s1, const char *s2, char *sout, int len);

// Non-zero when s is an abort, skip, null or default answer.
int AbortCheck(const char *s);
int SkipCheck(const char *s);
int NullCheck(const char *s);
int DefaultCheck(const char *s);

// ------------------------------------------------------ prompting readers
//
// Each prints "<Prompt> ", the default in brackets when Flag is non-zero,
// and ": " on standard output, reads one line of at most 1023 characters
// from Fptr and returns a status: Abort for an abort answer, SkipInput for
// a skip answer, NoDefault for an empty answer without default, an
// expression status for a number that does not evaluate (the value is then
// left unchanged), Success otherwise.

inline constexpr const char *InputSkipped = "... skipped";
inline constexpr const char *InputValue = "Value =";
inline constexpr const char *InputRefSys = "Input reference system is";

int GetLine(std::FILE *Fptr, char Value[], int Flag, const char *Prompt, const char *DefVal);
int GetLong(std::FILE *Fptr, long *Value, int Flag, const char *Prompt, long DefVal);
int GetInteger(std::FILE *Fptr, int *Value, int Flag, const char *Prompt, int DefVal);
int GetReal(std::FILE *Fptr, float *Value, int Flag, const char *Prompt, float DefVal);
int GetDouble(std::FILE *Fptr, double *Value, int Flag, const char *Prompt, double DefVal);
// The answer as a new string.
int GetString(std::FILE *Fptr, std::string *Value, int Flag, const char *Prompt,
              const char *DefVal);
