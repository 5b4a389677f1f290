#pragma once

#include <string>
#include <vector>

namespace hw::fakes {

// The texts of activity-log lines ("tid:date time:text" ended by CR LF), without thread id and
// time. The time holds two colons of its own; a date-only midnight time is not expected here.
inline std::vector<std::string> log_texts(const std::string& content) {
  std::vector<std::string> texts;
  for (std::size_t start = 0; start < content.size();) {
    const auto end = content.find("\r\n", start);
    const std::string line = content.substr(start, end - start);
    std::size_t colon = line.find(':');
    for (int i = 0; i < 3; ++i) colon = line.find(':', colon + 1);
    texts.push_back(line.substr(colon + 1));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return texts;
}

}  // namespace hw::fakes
