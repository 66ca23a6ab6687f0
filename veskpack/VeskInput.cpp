// VeskInput: the text helpers of the line input. Answers, expression texts
// and names are copied, edited and split here, and the special answer words
// are recognised here, so that every reader treats them alike.
#include "VeskInput.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace {

constexpr const char *VeskInputVersionText = "VeskInput V4.41 Marvane 2015-12-07";

// The answer words are recognised within this many leading characters.
constexpr std::size_t AnswerWordRange = 4;

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
char to_lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
char to_upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// None counts as the empty text.
std::string_view view(const char *s) {
  return s ? std::string_view(s) : std::string_view();
}

// Copies text into (sout, len): at most len-1 characters, then the
// terminator; nothing at all is written when there is no room for it.
void copy_bounded(std::string_view text, char *sout, int len) {
  if (!sout || len <= 0) return;
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(len) - 1);
  std::copy_n(text.data(), n, sout);
  sout[n] = '\0';
}

// True when one of the words lies within the first four characters of s,
// compared without regard to case.
bool head_holds_any(const char *s, std::initializer_list<const char *> words) {
  char head[AnswerWordRange + 1] = {};
  for (std::size_t i = 0; i < AnswerWordRange && s[i]; ++i)
    head[i] = to_lower(s[i]);
  return std::any_of(words.begin(), words.end(),
                     [&](const char *word) { return std::strstr(head, word) != nullptr; });
}

// The occurrence of s2 in s1 (first or last), or npos; an empty s2 never
// occurs.
std::size_t find_occurrence(std::string_view s1, std::string_view s2, bool last) {
  if (s2.empty()) return std::string_view::npos;
  return last ? s1.rfind(s2) : s1.find(s2);
}

enum class Side { Left, Right };

// Copies the left or right side of the occurrence into sout; without an
// occurrence copies all of s1 when whole_if_none, else nothing. Returns the
// occurrence in s1 or none.
const char *split(const char *s1, const char *s2, char *sout, int len, bool last, Side side,
                  bool whole_if_none) {
  const std::string_view text = view(s1);
  const std::string_view key = view(s2);
  const std::size_t pos = find_occurrence(text, key, last);
  if (pos == std::string_view::npos) {
    copy_bounded(whole_if_none ? text : std::string_view(), sout, len);
    return nullptr;
  }
  copy_bounded(side == Side::Left ? text.substr(0, pos) : text.substr(pos + key.size()), sout, len);
  return s1 + pos;
}

} // namespace

const char *VeskInputVersion() {
  return VeskInputVersionText;
}

char *CopyLine(const char *s1, char *sout, int len, int conversion) {
  if (!sout || len <= 0) return sout;
  copy_bounded(view(s1), sout, len);
  if (conversion != 0) {
    for (char *p = sout; *p; ++p)
      *p = conversion < 0 ? to_lower(*p) : to_upper(*p);
  }
  return sout;
}

// Works in place: the result is never longer than the input.
char *EditLine(int EditFlag, char *str) {
  if (!str) return str;
  if (EditFlag & EditUncomment) {
    if (char *hash = std::strchr(str, CommentChar)) *hash = '\0';
  }
  // Tabs count as blanks; white space goes, or each run becomes one blank.
  char *out = str;
  for (const char *in = str; *in; ++in) {
    if (!is_space(*in)) {
      *out++ = *in;
    } else if (!(EditFlag & EditCollapse) && (out == str || out[-1] != ' ')) {
      *out++ = ' ';
    }
  }
  *out = '\0';
  if ((EditFlag & EditTrim) && !(EditFlag & EditCollapse)) {
    // Runs are single blanks now: at most one to drop on each side.
    if (out > str && out[-1] == ' ') *--out = '\0';
    if (*str == ' ') std::memmove(str, str + 1, static_cast<std::size_t>(out - str));
  }
  if (EditFlag & (EditLower | EditUpper)) {
    for (char *p = str; *p; ++p)
      *p = EditFlag & EditLower ? to_lower(*p) : to_upper(*p);
  }
  return str;
}

const char *RightFR(const char *s1, const char *s2, char *sout, int len) {
  return split(s1, s2, sout, len, true, Side::Right, true);
}

const char *LeftFR(const char *s1, const char *s2, char *sout, int len) {
  return split(s1, s2, sout, len, true, Side::Left, false);
}

const char *RightFL(const char *s1, const char *s2, char *sout, int len) {
  return split(s1, s2, sout, len, false, Side::Right, false);
}

const char *LeftFL(const char *s1, const char *s2, char *sout, int len) {
  return split(s1, s2, sout, len, false, Side::Left, true);
}

// A terminator word within the first four characters (any case), or the
// end-of-data character anywhere.
int AbortCheck(const char *s) {
  if (!s) return 0;
  if (std::strchr(s, EOD)) return 1;
  return head_holds_any(s, {Terminator1, Terminator2, Terminator3}) ? 1 : 0;
}

// Exactly "...", optionally followed by one control character (the newline
// of a typed line).
int SkipCheck(const char *s) {
  const std::string_view text = view(s);
  const std::string_view skip(SkipToken);
  if (text.substr(0, skip.size()) != skip) return 0;
  if (text.size() == skip.size()) return 1;
  return text.size() == skip.size() + 1 &&
                 std::iscntrl(static_cast<unsigned char>(text.back())) != 0
             ? 1
             : 0;
}

// A null word within the first four characters (any case).
int NullCheck(const char *s) {
  if (!s) return 0;
  return head_holds_any(s, {NullToken1, NullToken2}) ? 1 : 0;
}

// Nothing left after the answer edit: only white space before any comment.
int DefaultCheck(const char *s) {
  for (const char *p = s ? s : ""; *p && *p != CommentChar; ++p) {
    if (!is_space(*p)) return 0;
  }
  return 1;
}
