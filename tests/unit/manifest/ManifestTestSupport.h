#pragma once
// Shared by the manifest and in-game resource tests: a main process whose host
// operations do nothing (and count splash reloads), and a capture of the
// telemetry records handed to the process-wide reporter.

#include <rapidjson/document.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MainProcess.h"
#include "rum/LogReporter.h"

namespace ManifestTest {

class QuietHost : public Launcher::MainProcess {
 public:
  void postResultToUIThread(Launcher::RESULT_CODE) override {}
  void onUpdateProgress(float) override {}
  bool lockMutex() override { return true; }
  void unlockMutex() override {}
  void setLoading(bool) override {}
  void showMessageBox(const std::string&, const std::string&) override {}
  void tryToExitLauncher() override {}
  StringList parseCmdLineArgs() override { return {}; }
  Launcher::RESULT_CODE tryToForegroundApp() override { return Launcher::SUCCESS; }
  Launcher::RESULT_CODE runLauncher(const StringList&) override { return Launcher::SUCCESS; }
  Launcher::RESULT_CODE runLauncherInAppData(const StringList&) override {
    return Launcher::SUCCESS;
  }
  using MainProcess::runApp;
  Launcher::RESULT_CODE runApp(const StringList&) override { return Launcher::SUCCESS; }
  // Installed component records are not what these tests look at.
  bool isValidate(Launcher::UPDATE, Launcher::CVersionInfo&) override { return false; }
  void RefreshSplashBackgroundImage() override { ++splashRefreshes; }

  std::atomic<int> splashRefreshes{0};
};

// One telemetry record: its class, name and the text entries of its payload
// ("update_type" for "s@update_type"; null entries are left out).
struct Record {
  std::string logClass;
  std::string name;
  std::map<std::string, std::string> texts;
};

// The listener can never be removed from the reporter, so the capture lives
// for the whole test program.
class RecordCapture {
 public:
  static RecordCapture& instance() {
    static RecordCapture* capture = new RecordCapture();
    return *capture;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _records.clear();
  }
  std::vector<Record> named(const std::string& name) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<Record> found;
    for (const Record& record : _records)
      if (record.name == name) found.push_back(record);
    return found;
  }

 private:
  RecordCapture() {
    RUM::LogReporter::getInstance().addListener([this](const rapidjson::Document& document) {
      Record record;
      if (document.HasMember("LogClass") && document["LogClass"].IsString())
        record.logClass = document["LogClass"].GetString();
      if (document.HasMember("LogName") && document["LogName"].IsString())
        record.name = document["LogName"].GetString();
      auto payload = document.FindMember("~");
      if (payload != document.MemberEnd() && payload->value.IsObject()) {
        for (auto entry = payload->value.MemberBegin(); entry != payload->value.MemberEnd();
             ++entry) {
          const std::string key = entry->name.GetString();
          if (key.compare(0, 2, "s@") == 0 && entry->value.IsString())
            record.texts[key.substr(2)] =
                std::string(entry->value.GetString(), entry->value.GetStringLength());
        }
      }
      std::lock_guard<std::mutex> lock(_mutex);
      _records.push_back(std::move(record));
    });
  }
  std::mutex _mutex;
  std::vector<Record> _records;
};

}  // namespace ManifestTest
