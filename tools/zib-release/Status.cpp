#include "Status.h"

#include <stdio.h>

#include <map>
#include <set>
#include <vector>

#include "CdnInventory.h"
#include "CdnLeftovers.h"
#include "FileErrors.h"
#include "ManifestSigning.h"
#include "Progress.h"
#include "util/ReleaseSigning.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

class CStatus {
 public:
  CStatus(const std::string& cdnDir, int64_t now) : _cdnDir(cdnDir), _now(now) {}

  bool component(EComponent component, std::string* error) {
    std::vector<SChannelManifest> channels;
    std::vector<std::string> versions;
    if (!readChannels(_cdnDir, component, &channels, error) ||
        !listVersionFolders(_cdnDir, component, &versions, error))
      return false;
    if (channels.empty() && versions.empty()) return true;
    const char* name = CdnLayout::componentName(component);
    printf("%s\n", name);
    std::vector<std::string> lines;
    for (const SChannelManifest& m : channels) {
      _channel(m, &lines);
      ++_components[m.channel];
    }
    const std::string base = std::string(name) + "/" + CdnLayout::kOs + "/";
    for (const std::string& v : versions) {
      bool named = false;
      for (const SChannelManifest& m : channels)
        for (const SServedItem& item : m.items)
          named = named || item.file.compare(0, base.size() + v.size() + 1, base + v + "/") == 0;
      if (!named)
        lines.push_back(
            "version folder " + v + " is named by no manifest (" +
            formatBytes(_Util::treeBytes(CdnLayout::versionFolder(_cdnDir, component, v))) +
            "; 'zib-release prune' removes it)");
    }
    for (const std::string& line : lines) printf("  warning: %s\n", line.c_str());
    _warnings += lines.size();
    return true;
  }

  // A channel must serve all three components: a launcher reading it fails
  // on the missing manifest.
  void incompleteChannels() {
    std::set<std::string> all;
    for (const auto& [channel, count] : _components) all.insert(channel);
    for (const std::string& channel : all) {
      if (_components[channel] == 3) continue;
      printf("warning: channel %s has no manifest of %zu component(s): its launchers fail\n",
             channel.c_str(), 3 - _components[channel]);
      ++_warnings;
    }
  }

  // Hidden names of a zib-release (CdnLeftovers.h): an upload would publish them.
  bool leftovers(std::string* error) {
    std::vector<SLeftover> found;
    if (!findLeftovers(_cdnDir, &found, error)) return false;
    const bool writing = !found.empty() && cdnBeingWritten(_cdnDir);
    for (const SLeftover& leftover : found)
      printf("warning: %s\n", leftoverWarning(leftover, writing).c_str());
    _warnings += found.size();
    return true;
  }

  size_t warnings() const { return _warnings; }
  // One line per signed manifest that expires within kExpiryWarningDays,
  // has expired or has no valid expiry.
  const std::vector<std::string>& expiring() const { return _expiring; }

 private:
  void _channel(const SChannelManifest& m, std::vector<std::string>* warnings) {
    if (!m.problem.empty()) {
      printf("  %-8s unreadable\n", m.channel.c_str());
      warnings->push_back(m.path + ": " + m.problem);
      return;
    }
    std::string signing = "unsigned";
    if (m.serial >= 0) {
      signing = "serial " + std::to_string(m.serial) + ", expires " + m.expires;
      int64_t at = 0;
      if (!_Util::parseUtcTime(m.expires, &at))
        warnings->push_back("channel " + m.channel + ": no valid expiry");
      else if (at <= _now)
        warnings->push_back("channel " + m.channel + " expired at " + m.expires +
                            ": launchers with release keys refuse it; publish or promote again");
      else if (expiresSoon(at, _now))
        warnings->push_back("channel " + m.channel + " expires within 14 days (" + m.expires +
                            "); publish or promote again before then");
      if (!_Util::parseUtcTime(m.expires, &at) || expiresSoon(at, _now))
        _expiring.push_back(m.path + ": expires " + m.expires);
    }
    printf("  %-8s %-12s %s\n", m.channel.c_str(), m.version.c_str(), signing.c_str());
    for (const SServedItem& item : m.items) {
      uint64_t size = 0;
      const bool there = _Util::fileSizeOf(_cdnDir + "/" + item.file, size) == 0;
      const std::string what = item.fromVersion.empty() ? "full" : "from " + item.fromVersion;
      printf("    %-14s %s (%s)\n", what.c_str(), item.file.c_str(),
             formatBytes(item.size).c_str());
      if (!there || size != item.size)
        warnings->push_back("channel " + m.channel + ": " + item.file +
                            (there ? " has another size than its manifest says" : " is missing"));
    }
  }

  std::string _cdnDir;
  int64_t _now;
  size_t _warnings = 0;
  std::vector<std::string> _expiring;
  std::map<std::string, size_t> _components;  // channel -> components it serves
};

}  // namespace

bool printStatus(const std::string& cdnDir, int64_t now, size_t* warnings, size_t* expiring,
                 std::string* error) {
  if (!_Util::existsDirectory(cdnDir)) {
    *error = "'" + cdnDir + "' is not a folder";
    return false;
  }
  CStatus status(cdnDir, now);
  for (EComponent c : {EComponent::Launcher, EComponent::AppLoader, EComponent::AppGame})
    if (!status.component(c, error)) return false;
  status.incompleteChannels();
  if (!status.leftovers(error)) return false;
  *warnings = status.warnings();
  printf("%zu warning(s)\n", *warnings);
  fflush(stdout);
  for (const std::string& line : status.expiring())
    fprintf(stderr, "zib-release: %s (within %lld days or past): publish or promote again\n",
            line.c_str(), static_cast<long long>(kExpiryWarningDays));
  *expiring = status.expiring().size();
  return true;
}

}  // namespace ZibRelease
