// The key order table of the kyt library: which keys a written header holds
// first, and the ordered walk over a block's keys or a header list's elements.
#pragma once

#include "kytio_model.h"

#include <vector>

// 0 when the key matches the pattern: both reduced to their graph characters
// in upper case, a "*" skips key characters up to the first occurrence of the
// pattern character that follows it (or to the end when it ends the pattern).
int keyorder_compare(const char *key, const char *pattern);

// The installed key order table, ending with a null entry.
const char *const *keyorder_table();

// The elements of a list (anything with `Key` and `Flags.Read`) in header
// order: with `format_keys_first`, the leading run of "KYT_" keys; then per
// pattern of the key order table every unread element that matches it; then
// all the rest, each group in list order. The `Read` flags are left set.
template <class List>
std::vector<typename List::value_type *> keyorder_walk(List &list, bool format_keys_first) {
  std::vector<typename List::value_type *> order;
  order.reserve(list.size());
  for (auto &e : list)
    e.Flags.Read = 0;
  auto it = list.begin();
  if (format_keys_first)
    for (; it != list.end() && is_format_key(it->Key.c_str()); ++it) {
      it->Flags.Read = 1;
      order.push_back(&*it);
    }
  const auto rest = it;
  for (const char *const *pattern = keyorder_table(); *pattern; ++pattern)
    for (auto p = rest; p != list.end(); ++p)
      if (!p->Flags.Read && keyorder_compare(p->Key.c_str(), *pattern) == 0) {
        p->Flags.Read = 1;
        order.push_back(&*p);
      }
  for (auto p = rest; p != list.end(); ++p)
    if (!p->Flags.Read) {
      p->Flags.Read = 1;
      order.push_back(&*p);
    }
  return order;
}
