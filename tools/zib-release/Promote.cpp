/*
 * Re-points a channel's manifest at a version folder already on the CDN. promote first checks that
 * the channel name does not clash with a version folder. It reads what the channel serves now, so
 * an unsigned manifest can be refused over a signed one. It then rebuilds the manifest from the
 * version folder, with notes from whichever channel already serves that version. Finally it writes
 * the manifest through publishManifest with the version marked reused, and prints the change and
 * the written items.
 */
#include "Promote.h"

#include <stdio.h>

#include <vector>

#include "CdnInventory.h"
#include "ManifestSigning.h"
#include "Publisher.h"
#include "ReleaseKeyFiles.h"
#include "VersionFolder.h"
#include "VersionOrder.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

// The channel's manifest as served now; `found` false when it has none.
bool _current(const SPromoteOptions& o, SChannelManifest* current, bool* found,
              std::string* error) {
  std::vector<SChannelManifest> channels;
  if (!readChannels(o.cdnDir, o.component, &channels, error)) return false;
  *found = false;
  // When several entries carry this channel, the last one read wins.
  for (const SChannelManifest& m : channels) {
    if (m.channel != o.channel) continue;
    // A manifest of this channel that could not be read is an error, not "nothing served", so the
    // signing check below is never skipped for it.
    if (!m.problem.empty()) {
      *error = "'" + m.path + "': " + m.problem;
      return false;
    }
    *current = m;
    *found = true;
  }
  return true;
}

// The release notes a channel serves with `version` ("live" asked first):
// promotion and rollback carry them over, since a version folder keeps none.
bool _notesOf(const SPromoteOptions& o, std::string* notes, std::string* error) {
  std::vector<SChannelManifest> channels;
  if (!readChannels(o.cdnDir, o.component, &channels, error)) return false;
  // The first readable manifest that serves this version with non-empty notes supplies them; with
  // none, notes keeps what it held and is still checked.
  for (const SChannelManifest& m : channels)
    if (m.problem.empty() && m.version == o.version && !m.notes.empty()) {
      *notes = m.notes;
      break;
    }
  return checkNotes(*notes, "the notes of " + o.version, error);
}

}  // namespace

bool promote(const SPromoteOptions& o, std::string* error) {
  const std::string folder = CdnLayout::componentFolder(o.cdnDir, o.component);
  // For any channel but the default, an existing entry of that name must be a channel folder, not
  // a version's.
  if (o.channel != CdnLayout::kDefaultChannel && _Util::existsEntry(folder + "/" + o.channel) &&
      !isChannelFolder(o.cdnDir, o.component, o.channel)) {
    *error =
        "'" + folder + "/" + o.channel + "' is a version folder, not channel '" + o.channel + "'";
    return false;
  }
  SChannelManifest current;
  bool served = false;
  if (!_current(o, &current, &served, error)) return false;
  const bool signing = !o.keyFile.empty();
  // A negative serial marks an unsigned manifest; a served signed one requires the key, so a
  // promote cannot turn a signed channel unsigned.
  if (!signing && served && current.serial >= 0) {
    *error = "channel " + o.channel + " of " + CdnLayout::componentName(o.component) +
             " is signed (serial " + std::to_string(current.serial) +
             "): give --key, launchers with release keys refuse an unsigned manifest";
    return false;
  }
  _Util::CEd25519PrivateKey key;
  if (signing && !readPrivateKeyFile(o.keyFile, &key, error)) return false;

  SPlacedVersion placed;
  // Marked reused: nothing is repacked and only the manifest is written.
  placed.reused = true;
  SPublishOptions publish;
  // Fails before any manifest is written when the version folder or the notes cannot be used.
  if (!manifestOfVersionFolder(o.cdnDir, o.component, o.version, signing, &placed.manifest, error) ||
      !_notesOf(o, &publish.notes, error))
    return false;
  publish.cdnDir = o.cdnDir;
  publish.component = o.component;
  publish.version = o.version;
  publish.channel = o.channel;
  publish.serial = o.serial;
  publish.expiresDays = o.expiresDays;
  SManifest written;
  if (!publishManifest(publish, signing ? &key : nullptr, placed, &written, error)) return false;

  const char* name = CdnLayout::componentName(o.component);
  const std::string before = served ? current.version : std::string("nothing");
  // Example: with the channel serving 1.2, promoting 1.1 prints "rolled back ... 1.2 -> 1.1" and
  // 1.3 prints "promoted". Promoting 1.2 again, or any version on a channel serving nothing,
  // prints "re-pointed".
  const char* how = !served || current.version == o.version           ? "re-pointed"
                    : compareVersions(o.version, current.version) < 0 ? "rolled back"
                                                                      : "promoted";
  printf("%s channel %s of %s: %s -> %s\n", how, o.channel.c_str(), name, before.c_str(),
         o.version.c_str());
  printf("  manifest      %s\n", CdnLayout::manifestFile(o.cdnDir, o.component, o.channel).c_str());
  printf("  full package  %s, %llu bytes (every other installed version)\n",
         written.full.file.c_str(), static_cast<unsigned long long>(written.full.size));
  for (const auto& [from, item] : written.from)
    printf("  from %-8s  %s, %llu bytes\n", from.c_str(), item.file.c_str(),
           static_cast<unsigned long long>(item.size));
  // Only a signed manifest has a serial of 0 or more.
  if (written.serial >= 0)
    printf("  signed        serial %lld, expires %s\n", static_cast<long long>(written.serial),
           written.expires.c_str());
  return true;
}

}  // namespace ZibRelease
