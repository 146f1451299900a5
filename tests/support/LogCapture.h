#pragma once
// Listeners can never be removed from the process logger, so tests share one
// capture that lives for the whole test program.

#include <mutex>
#include <string>
#include <vector>

#include "Logger.h"

namespace ZibTest {

class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture* capture = new LogCapture();
    return *capture;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.clear();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }

 private:
  LogCapture() {
    _Util::Logger::getInstance().on([this](_Util::LogLevel, const std::string& message) {
      std::lock_guard<std::mutex> lock(_mutex);
      _lines.push_back(message);
    });
  }
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

}  // namespace ZibTest
