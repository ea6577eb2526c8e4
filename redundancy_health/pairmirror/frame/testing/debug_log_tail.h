// Test helper: the messages written to the EM debug log since a mark.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "testing/test_util.h"

class DebugLogTail {
 public:
  DebugLogTail() { mark(); }
  // Forgets everything logged so far.
  void mark() { offset_ = test_util::read_file(em_paths::kDebugLog).size(); }
  // The message part (after "<function>: ") of each debug line since the
  // mark, with its level, as "<level> message".
  std::vector<std::string> lines() const {
    std::string text = test_util::read_file(em_paths::kDebugLog);
    std::vector<std::string> out;
    if (text.size() < offset_) return out;
    std::istringstream in(text.substr(offset_));
    std::string line;
    while (std::getline(in, line)) {
      size_t lv = line.find(" <");
      size_t src = line.find("> ", lv);
      size_t msg = line.find(": ", src);
      if (lv == std::string::npos || src == std::string::npos || msg == std::string::npos) continue;
      out.push_back(line.substr(lv + 1, src - lv) + " " + line.substr(msg + 2));
    }
    return out;
  }

 private:
  size_t offset_ = 0;
};
