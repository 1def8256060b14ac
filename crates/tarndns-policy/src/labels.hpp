#pragma once
// Walking a domain name label by label from the rightmost label on, the way
// every label tree of this library is read.

#include <string_view>

namespace tarndns::policy::detail {

// Calls `visit(label)` for each label of `name`, rightmost first, until it
// returns false or the labels run out. An empty name has one empty label.
template <class Visit>
void for_each_label_from_right(std::string_view name, Visit&& visit) {
  std::size_t end = name.size();
  while (true) {
    const std::size_t dot = end == 0 ? std::string_view::npos : name.rfind('.', end - 1);
    const std::size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    if (!visit(name.substr(start, end - start))) return;
    if (dot == std::string_view::npos) return;
    end = dot;
  }
}

}  // namespace tarndns::policy::detail
