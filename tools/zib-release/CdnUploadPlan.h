// The plan of 'zib-release upload': which files of a CDN folder go up in
// which of three steps, and the rclone command line of each step.
//
// A launcher must never read a manifest that names a file the remote lacks,
// nor a signature for a manifest it has not got yet, so each step starts only
// after the one before it finished:
//   1  packages  every file in a version folder (<component>/linux/<version>/:
//                full packages, incremental items, indexes), immutable once there
//   2  signatures  every "*.sig"
//   3  manifests   manifest.json of every channel, and any other file outside
//                  the version folders (such a file may name others)
// Hidden names (a leading '.' in any part of the path: the tool's lock and
// scratch folders, CdnScratch.h, or a publisher's own) and what a stopped
// zib-release left (CdnLeftovers.h: manifest temporaries) are never uploaded.
// Nothing on the remote is ever deleted: each step is an 'rclone copy', which
// sends only what is missing or differs (size, modification time or hash).
#pragma once

#include <string>
#include <vector>

namespace ZibRelease {

enum class EUploadStep { Packages = 1, Signatures = 2, Manifests = 3 };

// The step of the file at `relativePath` ('/'-separated, below the CDN folder).
EUploadStep uploadStepOf(const std::string& relativePath);

// "packages, patches and indexes" style titles of the steps.
const char* uploadStepTitle(EUploadStep step);

// The Cache-Control value every file of `step` is uploaded with:
// "public, max-age=31536000, immutable" for the version folders, "no-cache"
// (revalidated on every request) for signatures and manifests.
const char* uploadCacheControl(EUploadStep step);

struct SUploadStep {
  EUploadStep step = EUploadStep::Packages;
  std::vector<std::string> files;  // relative to the CDN folder, ordered by bytes
};

// The three steps for the CDN folder `cdnDir`, each listing its files (a step
// may be empty). Refuses (false, `error` set) a folder a launcher must not be
// served: a manifest that cannot be read or names a file that is not there or
// has another size, or a symbolic link outside the hidden names (rclone would
// leave it out).
bool planUpload(const std::string& cdnDir, std::vector<SUploadStep>* steps, std::string* error);

// Whether the remote keeps the headers of an upload.
enum class EHeaderSupport {
  Stored,   // object stores that serve them back (s3, gcs, azureblob, swift, ...)
  Sent,     // sent with the upload; whether the server keeps them is its own affair (webdav)
  Ignored,  // the backend has no headers (a local folder, sftp, ...)
};

// The backend type of the rclone remote `remote`: "local" for a path,
// the type of a connection string (":webdav,url=...:" -> "webdav"), or ""
// for a configured remote ("name:path"), whose type only rclone's
// configuration knows.
std::string remoteBackendType(const std::string& remote);
// The configured remote's name of "name:path" (empty for a path or a
// connection string).
std::string configuredRemoteName(const std::string& remote);
EHeaderSupport headerSupportOf(const std::string& backendType);

struct SRcloneCopy {
  std::string rclone = "rclone";
  std::string cdnDir;
  std::string remote;
  std::string filesFrom;  // a file listing the step's files, one a line
  std::string bwlimit;    // empty: no limit
  bool dryRun = false;
};

// The argument vector of one step's copy: JSON log lines (one per file in a
// dry run, statistics twice a second) on standard error, the step's
// Cache-Control header, and the folder and remote after "--" so that
// neither is ever read as an option.
std::vector<std::string> rcloneCopyArgs(const SRcloneCopy& copy, EUploadStep step);

}  // namespace ZibRelease
