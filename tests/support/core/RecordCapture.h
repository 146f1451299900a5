#pragma once
// Telemetry records seen by the reporter, for the whole test program
// (reporter listeners can never be removed).

#include <mutex>
#include <string>
#include <vector>

namespace ZibTest {

struct CapturedRecord {
  std::string logClass;
  std::string logName;
  std::string json;  // the whole record, compact
  // The text of payload entry "s@<name>", or "(absent)".
  std::string text(const std::string& name) const;
};

class RecordCapture {
 public:
  static RecordCapture& instance();
  void clear();
  std::vector<CapturedRecord> records();
  std::vector<CapturedRecord> named(const std::string& logName);

 private:
  RecordCapture();
  std::mutex _mutex;
  std::vector<CapturedRecord> _records;
};

}  // namespace ZibTest
