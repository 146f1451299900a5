/*
 * Collects the state of a CDN folder once into SStatusFacts and then renders those facts either as
 * text or as one JSON document, so both outputs and their warning counts agree. _gather drives
 * CStatus through the Launcher, AppLoader and AppGame components: it reads each component's
 * channel manifests and version folders, checks every served item's presence and size, and flags
 * version folders no manifest names. It then counts how many components each channel serves and,
 * last, looks for leftovers. The printers only read the gathered facts, and both finish through
 * _reportExpiring, which lists expiring manifests on standard error.
 */
#include "Status.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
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

// present comes from a successful size lookup; sizeMatches is never true unless present is.
struct SItemState {
  bool present = false;
  bool sizeMatches = false;
};

struct SUnnamedFolder {
  std::string version;
  uint64_t bytes = 0;
};

// items runs parallel to channels: items[i] holds one state per item of channels[i], and is empty
// for an unreadable manifest.
struct SComponentStatus {
  EComponent component;
  std::vector<SChannelManifest> channels;
  std::vector<std::vector<SItemState>> items;  // per channel, per item
  std::vector<std::string> versions;
  std::vector<SUnnamedFolder> unnamed;
  std::vector<std::string> warnings;  // printed below the component
};

// The facts of a CDN folder, gathered once and then printed as text or JSON.
struct SStatusFacts {
  std::vector<SComponentStatus> components;
  std::vector<std::string> channelWarnings;  // incomplete channels
  std::vector<SLeftover> leftovers;
  bool writerRunning = false;
  std::vector<std::string> leftoverWarnings;
  // signed manifests that expire within kExpiryWarningDays, have expired or
  // have no valid expiry: "<manifest path>: expires <time>"
  std::vector<std::string> expiring;

  // Expiring lines are not added here; they are returned separately through _reportExpiring.
  size_t warnings() const {
    size_t n = channelWarnings.size() + leftoverWarnings.size();
    for (const SComponentStatus& c : components) n += c.warnings.size();
    return n;
  }
};

class CStatus {
 public:
  CStatus(const std::string& cdnDir, int64_t now, SStatusFacts* facts)
      : _cdnDir(cdnDir), _now(now), _facts(facts) {}

  // Fails only when the channels or the version folders cannot be read. Expiry, size and
  // unnamed-folder findings become warnings, not errors.
  bool component(EComponent component, std::string* error) {
    SComponentStatus status{component, {}, {}, {}, {}, {}};
    if (!readChannels(_cdnDir, component, &status.channels, error) ||
        !listVersionFolders(_cdnDir, component, &status.versions, error))
      return false;
    // A component with neither manifests nor version folders is left out of the facts and adds to
    // no channel's count.
    if (status.channels.empty() && status.versions.empty()) return true;
    const char* name = CdnLayout::componentName(component);
    for (const SChannelManifest& m : status.channels) {
      status.items.push_back(_channel(m, &status.warnings));
      // Counted even when the manifest is unreadable, so such a channel is not also reported as
      // incomplete.
      ++_components[m.channel];
    }
    // Item files are paths below the CDN folder, so a version folder is named when some item file
    // starts with "<component>/<os>/<version>/".
    const std::string base = std::string(name) + "/" + CdnLayout::kOs + "/";
    for (const std::string& v : status.versions) {
      bool named = false;
      for (const SChannelManifest& m : status.channels)
        for (const SServedItem& item : m.items)
          named = named || item.file.compare(0, base.size() + v.size() + 1, base + v + "/") == 0;
      if (named) continue;
      // Only unnamed folders are measured; the size goes into the warning and the JSON.
      const uint64_t bytes = _Util::treeBytes(CdnLayout::versionFolder(_cdnDir, component, v));
      status.unnamed.push_back({v, bytes});
      status.warnings.push_back("version folder " + v + " is named by no manifest (" +
                                formatBytes(bytes) + "; 'zib-release prune' removes it)");
    }
    // Pushed only after every warning of the component has been added, since the status is stored
    // by value.
    _facts->components.push_back(status);
    return true;
  }

  // A channel must serve all three components: a launcher reading it fails
  // on the missing manifest.
  void incompleteChannels() {
    // The literal 3 matches the three components _gather walks. For example, a channel with
    // manifests for two components gets "has no manifest of 1 component(s)".
    std::set<std::string> all;
    for (const auto& [channel, count] : _components) all.insert(channel);
    for (const std::string& channel : all) {
      if (_components[channel] == 3) continue;
      _facts->channelWarnings.push_back("channel " + channel + " has no manifest of " +
                                        std::to_string(3 - _components[channel]) +
                                        " component(s): its launchers fail");
    }
  }

  // Hidden names of a zib-release (CdnLeftovers.h): an upload would publish them.
  bool leftovers(std::string* error) {
    if (!findLeftovers(_cdnDir, &_facts->leftovers, error)) return false;
    // cdnBeingWritten is asked only when leftovers exist; its answer changes the wording of every
    // leftover warning.
    _facts->writerRunning = !_facts->leftovers.empty() && cdnBeingWritten(_cdnDir);
    for (const SLeftover& leftover : _facts->leftovers)
      _facts->leftoverWarnings.push_back(leftoverWarning(leftover, _facts->writerRunning));
    return true;
  }

 private:
  // Returns one state per manifest item, in manifest order, which the JSON output indexes
  // alongside the items. An unreadable manifest yields an empty vector and a single "<path>:
  // <problem>" warning.
  std::vector<SItemState> _channel(const SChannelManifest& m, std::vector<std::string>* warnings) {
    std::vector<SItemState> states;
    if (!m.problem.empty()) {
      warnings->push_back(m.path + ": " + m.problem);
      return states;
    }
    // A negative serial marks an unsigned manifest, which has no expiry to check.
    if (m.serial >= 0) {
      int64_t at = 0;
      // Checked in this order: unparsable, then past (a time equal to now already counts as
      // expired), then soon; only the first match warns.
      if (!_Util::parseUtcTime(m.expires, &at))
        warnings->push_back("channel " + m.channel + ": no valid expiry");
      else if (at <= _now)
        warnings->push_back("channel " + m.channel + " expired at " + m.expires +
                            ": launchers with release keys refuse it; publish or promote again");
      else if (expiresSoon(at, _now))
        warnings->push_back("channel " + m.channel + " expires within 14 days (" + m.expires +
                            "); publish or promote again before then");
      // Parsed again because the first branch may have failed; unparsable expiries and those
      // expiresSoon accepts are listed for standard error.
      if (!_Util::parseUtcTime(m.expires, &at) || expiresSoon(at, _now))
        _facts->expiring.push_back(m.path + ": expires " + m.expires);
    }
    for (const SServedItem& item : m.items) {
      uint64_t size = 0;
      SItemState state;
      // A zero return from fileSizeOf means the file was found and its size filled in.
      state.present = _Util::fileSizeOf(_cdnDir + "/" + item.file, size) == 0;
      state.sizeMatches = state.present && size == item.size;
      states.push_back(state);
      if (!state.sizeMatches)
        warnings->push_back(
            "channel " + m.channel + ": " + item.file +
            (state.present ? " has another size than its manifest says" : " is missing"));
    }
    return states;
  }

  std::string _cdnDir;
  int64_t _now;
  SStatusFacts* _facts;
  std::map<std::string, size_t> _components;  // channel -> components it serves
};

// The folder check comes first so a wrong path gives one plain error. incompleteChannels must run
// after all three components have filled the per-channel counts. Any read error stops the
// gathering with the facts only partly filled.
bool _gather(const std::string& cdnDir, int64_t now, SStatusFacts* facts, std::string* error) {
  if (!_Util::existsDirectory(cdnDir)) {
    *error = "'" + cdnDir + "' is not a folder";
    return false;
  }
  CStatus status(cdnDir, now, facts);
  for (EComponent c : {EComponent::Launcher, EComponent::AppLoader, EComponent::AppGame})
    if (!status.component(c, error)) return false;
  status.incompleteChannels();
  return status.leftovers(error);
}

// An unreadable manifest prints only its channel; its problem text appears among the component's
// warnings printed below.
void _printChannel(const SChannelManifest& m) {
  if (!m.problem.empty()) {
    printf("  %-8s unreadable\n", m.channel.c_str());
    return;
  }
  std::string signing = "unsigned";
  if (m.serial >= 0) signing = "serial " + std::to_string(m.serial) + ", expires " + m.expires;
  printf("  %-8s %-12s %s\n", m.channel.c_str(), m.version.c_str(), signing.c_str());
  for (const SServedItem& item : m.items) {
    // An item without fromVersion is a full download; otherwise it is incremental from that
    // version.
    const std::string what = item.fromVersion.empty() ? "full" : "from " + item.fromVersion;
    printf("    %-14s %s (%s)\n", what.c_str(), item.file.c_str(), formatBytes(item.size).c_str());
  }
}

using TWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Passes the length explicitly, so the whole std::string is written without a strlen.
void _string(TWriter& w, const std::string& s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// states must hold one entry per item; _channel guarantees this for every readable manifest, and
// unreadable ones return before the items are reached.
void _jsonChannel(TWriter& w, const SChannelManifest& m, const std::vector<SItemState>& states) {
  w.StartObject();
  w.Key("channel");
  _string(w, m.channel);
  w.Key("manifest");
  _string(w, m.path);
  if (!m.problem.empty()) {
    w.Key("problem");
    _string(w, m.problem);
    w.EndObject();
    return;
  }
  w.Key("version");
  _string(w, m.version);
  w.Key("signed");
  w.Bool(m.serial >= 0);
  if (m.serial >= 0) {
    w.Key("serial");
    w.Int64(m.serial);
    w.Key("expires");
    _string(w, m.expires);
  }
  w.Key("items");
  w.StartArray();
  for (size_t i = 0; i < m.items.size(); ++i) {
    const SServedItem& item = m.items[i];
    w.StartObject();
    w.Key("from");
    if (item.fromVersion.empty())
      w.Null();
    else
      _string(w, item.fromVersion);
    w.Key("file");
    _string(w, item.file);
    w.Key("size");
    w.Uint64(item.size);
    w.Key("present");
    w.Bool(states[i].present);
    w.Key("size_matches");
    w.Bool(states[i].sizeMatches);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Standard output is flushed first so the report already printed appears before these lines when
// both streams go to the same place. The returned count lets the caller fail the command.
void _reportExpiring(const SStatusFacts& facts, size_t* expiring) {
  fflush(stdout);
  for (const std::string& line : facts.expiring)
    fprintf(stderr, "zib-release: %s (within %lld days or past): publish or promote again\n",
            line.c_str(), static_cast<long long>(kExpiryWarningDays));
  *expiring = facts.expiring.size();
}

}  // namespace

// Text order: per component its channels and then its warnings, followed by channel and leftover
// warnings and the total. Unnamed version folders show only as warnings here.
bool printStatus(const std::string& cdnDir, int64_t now, size_t* warnings, size_t* expiring,
                 std::string* error) {
  SStatusFacts facts;
  if (!_gather(cdnDir, now, &facts, error)) return false;
  for (const SComponentStatus& c : facts.components) {
    printf("%s\n", CdnLayout::componentName(c.component));
    for (const SChannelManifest& m : c.channels) _printChannel(m);
    for (const std::string& line : c.warnings) printf("  warning: %s\n", line.c_str());
  }
  for (const std::string& line : facts.channelWarnings) printf("warning: %s\n", line.c_str());
  for (const std::string& line : facts.leftoverWarnings) printf("warning: %s\n", line.c_str());
  *warnings = facts.warnings();
  printf("%zu warning(s)\n", *warnings);
  _reportExpiring(facts, expiring);
  return true;
}

bool printStatusJson(const std::string& cdnDir, int64_t now, size_t* warnings, size_t* expiring,
                     std::string* error) {
  SStatusFacts facts;
  if (!_gather(cdnDir, now, &facts, error)) return false;
  rapidjson::StringBuffer buffer;
  TWriter w(buffer);
  w.StartObject();
  w.Key("cdn");
  _string(w, cdnDir);
  w.Key("time");
  w.Int64(now);
  w.Key("components");
  w.StartArray();
  for (const SComponentStatus& c : facts.components) {
    w.StartObject();
    w.Key("component");
    w.String(CdnLayout::componentName(c.component));
    w.Key("channels");
    w.StartArray();
    // c.items[i] belongs to c.channels[i]; both were filled in the same loop.
    for (size_t i = 0; i < c.channels.size(); ++i) _jsonChannel(w, c.channels[i], c.items[i]);
    w.EndArray();
    w.Key("version_folders");
    w.StartArray();
    for (const std::string& v : c.versions) _string(w, v);
    w.EndArray();
    w.Key("unnamed_version_folders");
    w.StartArray();
    for (const SUnnamedFolder& f : c.unnamed) {
      w.StartObject();
      w.Key("version");
      _string(w, f.version);
      w.Key("bytes");
      w.Uint64(f.bytes);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("leftovers");
  w.StartArray();
  for (const SLeftover& l : facts.leftovers) {
    w.StartObject();
    w.Key("path");
    _string(w, l.path);
    w.Key("bytes");
    w.Uint64(l.bytes);
    w.EndObject();
  }
  w.EndArray();
  w.Key("writer_running");
  w.Bool(facts.writerRunning);
  w.Key("warnings");
  w.StartArray();
  // Same order as the warning lines printStatus prints.
  for (const SComponentStatus& c : facts.components)
    for (const std::string& line : c.warnings) _string(w, line);
  for (const std::string& line : facts.channelWarnings) _string(w, line);
  for (const std::string& line : facts.leftoverWarnings) _string(w, line);
  w.EndArray();
  w.Key("expiring");
  w.StartArray();
  for (const std::string& line : facts.expiring) _string(w, line);
  w.EndArray();
  w.EndObject();
  // The whole document is printed in one call, with nothing else on standard output.
  printf("%s\n", buffer.GetString());
  *warnings = facts.warnings();
  _reportExpiring(facts, expiring);
  return true;
}

}  // namespace ZibRelease
