// 'zib-release verify': checks a whole CDN folder before it is uploaded, as a
// launcher with the given release keys would see it: every component's
// manifest, in every channel, must be signed by one of the keys, carry a serial
// (at most _Util::kMaxReleaseSerial) and an expiry more than kExpiryWarningDays
// away (ManifestSigning.h), and name for every item a file of the given size and
// SHA-256. A hidden scratch folder or manifest temporary of a zib-release
// (CdnLeftovers.h) is a fault too: an upload would publish it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/ReleaseSigning.h"

namespace ZibRelease {

struct SVerifyReport {
  std::vector<std::string> problems;  // one line each, naming the file
  std::vector<std::string> checked;   // one line per manifest that passed
};

// Checks the manifests of the three components found in `cdnDir` at time
// `now` (seconds since 1970). False with the reason in `error` only when the
// check itself could not run (no manifest at all); faults found in the CDN
// folder are listed in the report.
bool verifyCdn(const std::string& cdnDir, const std::vector<_Util::SReleaseKey>& keys, int64_t now,
               SVerifyReport* report, std::string* error);

}  // namespace ZibRelease
