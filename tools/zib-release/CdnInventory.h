// What a CDN folder serves for one component: the manifest of every channel
// and the version folders beside them (CdnLayout.h has the layout).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CdnLayout.h"

namespace ZibRelease {

struct SServedItem {
  std::string fromVersion;  // empty for the full package
  std::string file;         // relative to the CDN folder
  uint64_t size = 0;
};

// One channel's manifest as read from the CDN folder.
struct SChannelManifest {
  std::string channel;
  std::string path;     // the manifest file
  std::string problem;  // why it could not be read; the members below are then empty
  std::string version;
  int64_t serial = -1;             // -1: unsigned
  std::string expires;             // empty: unsigned
  std::string notes;               // the release notes it carries, if any
  std::vector<SServedItem> items;  // the full package first, then the "from" items
};

// The manifests of every channel of `component` ("live" first, then the
// others by name). A channel whose manifest cannot be read is listed with its
// problem. False only when the component folder cannot be read.
bool readChannels(const std::string& cdnDir, EComponent component,
                  std::vector<SChannelManifest>* channels, std::string* error);

// The version folders of `component`, oldest first (VersionOrder.h): the
// folders with a version's name that are not channels. Hidden names (staging
// folders of a publish in progress) are left out.
bool listVersionFolders(const std::string& cdnDir, EComponent component,
                        std::vector<std::string>* versions, std::string* error);

// The highest serial of any channel's manifest of `component` (-1: none).
// Every publish and promotion takes the next one, because a launcher keeps one
// highest serial per component whichever channel it reads. False when a
// manifest cannot be read.
bool highestSerial(const std::string& cdnDir, EComponent component, int64_t* serial,
                   std::string* error);

// Whether <component folder>/<name> is a channel's folder (holds a manifest).
bool isChannelFolder(const std::string& cdnDir, EComponent component, const std::string& name);

}  // namespace ZibRelease
