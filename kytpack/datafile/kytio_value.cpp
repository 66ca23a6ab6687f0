// Value text of kyt headers: encoding, line breaking, continuation keys and
// decoding of one header value.
#include "kytio_value.h"

#include "datafile/kytio.h"
#include "text/strlib.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr char Backslash = '\\';
constexpr char Quote = '"';
// Inserted at a line break: a backslash joins the line end to the next line.
constexpr std::string_view line_break = "\\\r\n";

bool needs_quote(char c) {
  return is_white(static_cast<unsigned char>(c)) || is_quote(static_cast<unsigned char>(c));
}

bool is_line_end(char c) {
  return c == '\r' || c == '\n';
}

// One plain character (or a CR LF) in its encoded form.
struct Item {
  std::array<char, 4> text;
  std::size_t len;
  std::size_t consumed;
};

// The encoded form of the plain text at `s`; a newline takes backslash "l"
// CR LF while `remaining` positions allow it, else backslash "l" alone.
Item encode_item(const char *s, std::size_t remaining) {
  switch (*s) {
  case '{':
    return {{Backslash, '('}, 2, 1};
  case '}':
    return {{Backslash, ')'}, 2, 1};
  case ';':
    return {{Backslash, ':'}, 2, 1};
  case Backslash:
    return {{Backslash, Backslash}, 2, 1};
  case '\r':
  case '\n': {
    const std::size_t consumed = (s[0] == '\r' && s[1] == '\n') ? 2 : 1;
    if (remaining >= 4) return {{Backslash, 'l', '\r', '\n'}, 4, consumed};
    return {{Backslash, 'l'}, 2, consumed};
  }
  default:
    return {{*s}, 1, 1};
  }
}

// Encodes the start of `plain` into `out` (no terminator) within `positions`
// positions and `cap` characters, quotes included; returns the text length.
// Items are taken whole while the quoted or unquoted result still fits.
std::size_t encode_piece(char *out, std::size_t cap, const char *plain, std::size_t positions,
                         const char **next) {
  std::array<char, KytMaxKeyTextLen> body;
  std::size_t len = 0;
  bool quote_first = false;
  bool quote_last = false;
  const char *s = plain;
  while (*s != '\0' && len < positions) {
    const Item item = encode_item(s, positions - len);
    const bool first = len == 0 ? needs_quote(item.text[0]) : quote_first;
    const bool last = needs_quote(item.text[item.len - 1]);
    const std::size_t total = len + item.len + ((first || last) ? 2 : 0);
    if (total > cap || total > body.size()) break;
    std::memcpy(body.data() + len, item.text.data(), item.len);
    len += item.len;
    quote_first = first;
    quote_last = last;
    s += item.consumed;
  }
  if (next) *next = s;
  const bool quoted = len == 0 || quote_first || quote_last;
  if (!quoted) {
    std::memcpy(out, body.data(), len);
    return len;
  }
  if (cap < 2) return 0;
  out[0] = Quote;
  std::memcpy(out + 1, body.data(), len);
  out[len + 1] = Quote;
  return len + 2;
}

// Skips raw line ends and backslash line-end joins from `i` on; returns the
// start of the next token.
std::size_t skip_dropped(std::string_view t, std::size_t i) {
  while (i < t.size()) {
    if (is_line_end(t[i])) {
      ++i;
    } else if (t[i] == Backslash && i + 1 < t.size() && is_line_end(t[i + 1])) {
      i += (t[i + 1] == '\r' && i + 2 < t.size() && t[i + 2] == '\n') ? 3 : 2;
    } else {
      break;
    }
  }
  return i;
}

// An escape pair, or a single character (also a backslash that ends the text).
std::size_t token_len(std::string_view t, std::size_t i) {
  return (t[i] == Backslash && i + 1 < t.size()) ? 2 : 1;
}

// Output into (out, cap) that takes only whole pieces.
struct Writer {
  char *out;
  std::size_t cap;
  std::size_t len = 0;
  bool complete = true;

  bool put(std::string_view s) {
    if (!complete || s.size() > cap - len) return complete = false;
    std::memcpy(out + len, s.data(), s.size());
    len += s.size();
    return true;
  }
  // The tokens of `t` from `i` up to `end`.
  bool put_tokens(std::string_view t, std::size_t i, std::size_t end) {
    for (i = skip_dropped(t, i); i < end; i = skip_dropped(t, i)) {
      const std::size_t n = token_len(t, i);
      if (!put(t.substr(i, n))) return false;
      i += n;
    }
    return true;
  }
};

struct BreakResult {
  std::size_t len;
  bool complete;  // the whole text was written
  bool held_back; // a break was left out because 1021 characters were written
};

// Breaks the value text `t` into (out, cap) by the rules of breakval.
BreakResult break_text(char *out, std::size_t cap, std::string_view t, long pos1, long pos2) {
  Writer w{out, cap};
  bool held_back = false;
  bool first = true;
  std::size_t i = skip_dropped(t, 0);
  while (i < t.size()) {
    const long pos = first ? pos1 : pos2;
    if (pos1 < 0 || pos < 0) {
      w.put_tokens(t, i, t.size());
      break;
    }
    const std::size_t room = pos < 2 ? 1 : static_cast<std::size_t>(pos) - 1;
    // Gather the tokens of this line; it holds at least one.
    std::size_t j = i;
    std::size_t col = 0;
    std::size_t after_blank = 0;
    std::size_t col_at_blank = 0;
    while (j < t.size()) {
      const std::size_t n = token_len(t, j);
      if (col > 0 && col + n > room) break;
      const bool blank = n == 1 && t[j] == ' ';
      col += n;
      j = skip_dropped(t, j + n);
      if (blank) {
        after_blank = j;
        col_at_blank = col;
      }
    }
    const bool rest_is_single =
        j < t.size() && token_len(t, j) == 1 && skip_dropped(t, j + 1) >= t.size();
    if (j >= t.size() || rest_is_single) {
      w.put_tokens(t, i, t.size());
      break;
    }
    const std::size_t cut = after_blank != 0 ? after_blank : j;
    const std::size_t line_len = after_blank != 0 ? col_at_blank : col;
    if (w.len + line_len >= KytMaxPieceLen) {
      held_back = true;
      w.put_tokens(t, i, t.size());
      break;
    }
    if (!w.put_tokens(t, i, cut) || !w.put(line_break)) break;
    i = cut;
    first = false;
  }
  return {w.len, w.complete, held_back};
}

// Decodes `t` into (out, cap), writing at most cap characters; returns the
// length of the decoded text cut to cap.
std::size_t decode_text(char *out, std::size_t cap, std::string_view t) {
  std::size_t i = 0;
  while (i < t.size() && is_white(static_cast<unsigned char>(t[i])))
    ++i;
  if (i < t.size() && t[i] == Quote) ++i;
  std::size_t n = 0;    // decoded characters, also those beyond cap
  std::size_t keep = 0; // length without trailing unescaped white space
  bool keep_ends_in_quote = false;
  auto emit = [&](char c, bool escaped) {
    if (n < cap) out[n] = c;
    ++n;
    if (escaped || !is_white(static_cast<unsigned char>(c))) {
      keep = n;
      keep_ends_in_quote = !escaped && c == Quote;
    }
  };
  while (i < t.size()) {
    const char c = t[i++];
    if (is_line_end(c)) continue;
    if (c != Backslash) {
      emit(c, false);
      continue;
    }
    if (i >= t.size()) break; // a backslash at the very end is dropped
    const char e = t[i++];
    switch (e) {
    case '\r':
      if (i < t.size() && t[i] == '\n') ++i;
      break;
    case '\n':
      break;
    case ':':
      emit(';', true);
      break;
    case ')':
      emit('}', true);
      break;
    case '(':
      emit('{', true);
      break;
    case 's':
      emit(' ', true);
      break;
    case 't':
      emit('\t', true);
      break;
    case 'f':
      emit('\f', true);
      break;
    case 'v':
      emit('\v', true);
      break;
    case 'n':
    case 'l':
      emit('\n', true);
      break;
    case 'r':
      emit('\r', true);
      break;
    default:
      emit(e, true);
      break;
    }
  }
  const std::size_t len = keep - (keep_ends_in_quote ? 1 : 0);
  return std::min(len, cap);
}

std::string_view trimmed(std::string_view s) {
  std::size_t first = 0;
  std::size_t last = s.size();
  while (first < last && is_white(static_cast<unsigned char>(s[first])))
    ++first;
  while (last > first && is_white(static_cast<unsigned char>(s[last - 1])))
    --last;
  return s.substr(first, last - first);
}

// Break position of a piece's first line for line width `width` and key length
// `keylen`; -1 for never.
long first_break(long width, std::size_t keylen) {
  if (width <= 0) return -1;
  const long pos = width - static_cast<long>(keylen) - 3;
  if (pos < 0) return -1;
  return pos < 2 ? 2 : pos;
}

// One key's text: `plain` encoded within `positions` and broken.
struct Piece {
  std::array<char, KytMaxKeyTextLen> text;
  std::size_t len;
  const char *next;
  bool fits;
};

void make_piece(Piece &p, const char *plain, std::size_t positions, long pos1, long pos2) {
  std::array<char, KytMaxKeyTextLen> encoded;
  const std::size_t n = encode_piece(encoded.data(), encoded.size(), plain, positions, &p.next);
  const BreakResult r =
      break_text(p.text.data(), p.text.size(), std::string_view(encoded.data(), n), pos1, pos2);
  p.len = r.len;
  p.fits = r.complete && !r.held_back;
}

// Broken pieces take the most positions that keep text and breaks within KytMaxKeyTextLen.
void fitted_piece(Piece &p, const char *plain, long pos1, long pos2) {
  make_piece(p, plain, KytMaxPieceLen, pos1, pos2);
  if (p.fits) return;
  std::size_t lo = 1; // a single character or pair with quotes and breaks always fits
  std::size_t hi = KytMaxPieceLen - 1;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    make_piece(p, plain, mid, pos1, pos2);
    if (p.fits)
      lo = mid;
    else
      hi = mid - 1;
  }
  make_piece(p, plain, lo, pos1, pos2);
}

} // namespace

char *str2val(char *buffer, std::size_t buflen, const char *string, const char **next) {
  if (next) *next = string;
  if (!buffer || buflen == 0) return nullptr;
  if (!string) string = "";
  const std::size_t cap = std::min(buflen - 1, KytMaxKeyTextLen);
  const std::size_t n = encode_piece(buffer, cap, string, KytMaxPieceLen, next);
  buffer[n] = '\0';
  return buffer;
}

char *breakval(char *buffer, std::size_t buflen, const char *text, long pos1, long pos2) {
  if (!buffer || buflen == 0) return nullptr;
  const BreakResult r = break_text(buffer, buflen - 1, text ? text : "", pos1, pos2);
  buffer[r.len] = '\0';
  return buffer;
}

char *val2str(char *buffer, std::size_t buflen, const char *text) {
  if (!buffer || buflen == 0) return nullptr;
  const std::size_t n = decode_text(buffer, buflen - 1, text ? text : "");
  buffer[n] = '\0';
  return buffer;
}

std::string val2str(const char *text) {
  try {
    const std::string_view t = text ? text : "";
    std::string plain(t.size(), '\0'); // decoding never lengthens a text
    plain.resize(decode_text(plain.data(), plain.size(), t));
    return plain;
  } catch (...) {
    return std::string();
  }
}

std::string continuation_key(const char *key, unsigned depth) {
  if (!key) return std::string();
  try {
    if (depth == 0) return std::string(key);
    if (std::strchr(key, Continuation) || depth > static_cast<unsigned>(INT_MAX))
      return std::string();
    const std::string_view base = trimmed(key);
    std::array<char, 16> digits;
    const int n = std::snprintf(digits.data(), digits.size(), "%u", depth);
    const std::size_t len = base.size() + 1 + static_cast<std::size_t>(n);
    if (base.empty() || len > static_cast<std::size_t>(KytMaxKeyLen)) return std::string();
    std::string result(base);
    result.push_back(Continuation);
    result.append(digits.data(), static_cast<std::size_t>(n));
    return result;
  } catch (...) {
    return std::string();
  }
}

int continuation_depth(const char *key) {
  if (!key) return 0;
  const std::string_view k = trimmed(key);
  const std::size_t mark = k.find(Continuation);
  if (mark == std::string_view::npos) return 0;
  const std::string_view digits = k.substr(mark + 1);
  if (digits.empty()) return -1;
  long depth = 0;
  for (char c : digits) {
    if (!is_number(static_cast<unsigned char>(c))) return -1;
    depth = depth * 10 + (c - '0');
    if (depth > INT_MAX) return -1;
  }
  return depth > 0 ? static_cast<int>(depth) : -1;
}

std::vector<std::string> value_pieces(const char *key, const char *plain, long max_line_width) {
  std::vector<std::string> pieces;
  if (!key) return pieces;
  try {
    Piece piece;
    const char *rest = plain ? plain : "";
    for (unsigned depth = 0;; ++depth) {
      const std::string k = continuation_key(key, depth);
      if (k.empty()) break;
      const std::size_t keylen = std::min(k.size(), static_cast<std::size_t>(KytMaxKeyLen));
      fitted_piece(piece, rest, first_break(max_line_width, keylen), max_line_width);
      pieces.emplace_back(piece.text.data(), piece.len);
      if (*piece.next == '\0' || piece.next == rest) break;
      rest = piece.next;
    }
  } catch (...) {
    pieces.clear();
  }
  return pieces;
}

char *float2s(char *buffer, std::size_t buflen, float value) {
  if (!buffer || buflen == 0) return nullptr;
  std::snprintf(buffer, buflen, "%g", static_cast<double>(value));
  return buffer;
}

char *long2sn(char *buffer, std::size_t buflen, long value) {
  if (!buffer || buflen == 0) return nullptr;
  std::snprintf(buffer, buflen, "%ld", value);
  return buffer;
}

char *u_long2s(char *buffer, std::size_t buflen, unsigned long value) {
  if (!buffer || buflen == 0) return nullptr;
  std::snprintf(buffer, buflen, "%lu", value);
  return buffer;
}

unsigned long s2u_long(const char *s) {
  if (!s) return 0;
  while (is_white(static_cast<unsigned char>(*s)))
    ++s;
  if (*s == '+') ++s;
  unsigned long value = 0;
  for (; is_number(static_cast<unsigned char>(*s)); ++s) {
    const auto digit = static_cast<unsigned long>(*s - '0');
    if (value > (ULONG_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

char *strtrm(char *buffer, std::size_t buflen, const char *s) {
  if (!buffer || buflen == 0) return nullptr;
  const std::string_view t = trimmed(s ? s : "");
  const std::size_t n = std::min(t.size(), buflen - 1);
  std::memmove(buffer, t.data(), n);
  buffer[n] = '\0';
  return buffer;
}

bool is_quote(int c) {
  return c == Quote;
}

bool is_number(int c) {
  return c >= '0' && c <= '9';
}

bool is_tobequoted(int c) {
  return c > 0 && c <= UCHAR_MAX && std::strchr("()[]{}*", c) != nullptr;
}
