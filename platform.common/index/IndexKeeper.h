#pragma once
// Fetching the file index a manifest names and keeping it beside the version
// record of the component it was installed with.

#include <string>

#include "FileIndex.h"
#include "UpdateEnvironment.h"
#include "UpdateInfo.h"

namespace Launcher {

// Called after the record at `recordPath` was saved for `manifest`'s version.
// The old kept index goes first (it describes the version before); then the
// index `manifest` names is downloaded (checked against its "size" and
// "sha256" like any item, at most kMaxFileIndexBytes), read by
// parseFileIndex, checked to name the manifest's component and version, and
// kept. Any failure leaves no kept index, which verify and repair read as
// "no index"; the update itself is never failed by it. A manifest without
// "index" only removes the old one. Runs the transfer in `env`, on the
// update's thread.
// The text of the index `manifest` names, downloaded and checked as above
// (parseFileIndex, the manifest's component and version); empty, with the
// reason logged, when there is none or it is refused. Fetched once per
// manifest: a checked text is kept on it and handed out again. `index`
// (null: not wanted) gets the parsed index with a text.
std::string fetchFileIndex(const CUpdateEnvironment& env, const CUpdateINFO& manifest,
                           FileIndex* index = nullptr);

void keepFileIndex(const CUpdateEnvironment& env, const CUpdateINFO& manifest,
                   const std::string& recordPath);

}  // namespace Launcher
