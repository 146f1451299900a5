/*
 * Builds the JSON file index of a freshly written full package. Each central-directory entry is
 * paired with its node in the version's tree, then the regular files are hashed in parallel and
 * the index is written durably. Entries keep the package's order. treePaths runs parallel to
 * index.files, so the hashing step finds each file on disk by position.
 */
#include "IndexWriter.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "FileErrors.h"
#include "FileIndex.h"
#include "ManifestSigning.h"
#include "ZipHeaders.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

// Hashes the files of `index` (their tree paths in `treePaths`) on all cores.
bool _hashFiles(const std::string& root, Launcher::FileIndex& index,
                const std::vector<std::string>& treePaths, std::string* error) {
  // Each thread claims the next unclaimed position from this shared counter, so files are spread
  // across threads without fixed slices.
  std::atomic<size_t> next{0};
  std::mutex failure;
  bool failed = false;
  auto work = [&] {
    for (size_t i = next++; i < index.files.size(); i = next++) {
      Launcher::IndexedFile& file = index.files[i];
      if (file.kind != Launcher::IndexedFile::Kind::File) continue;
      std::string why;
      // Every position is claimed by exactly one thread, so writing file.sha256 needs no lock;
      // only the shared error and flag do.
      if (!sha256OfFile(root + "/" + treePaths[i], &file.sha256, &why)) {
        std::lock_guard<std::mutex> lock(failure);
        // Only the first failure's reason is kept. The failing thread stops, while the other
        // threads go on claiming until the counter passes the end.
        if (!failed) *error = why;
        failed = true;
        return;
      }
    }
  };
  // hardware_concurrency may answer 0, hence the floor of one. The calling thread is itself one of
  // the workers, so only threads - 1 helpers are started.
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  return !failed;
}

}  // namespace

std::string indexNameOf(const std::string& fullName) {
  const std::string zip = ".zip";
  // The strict size test leaves a name that is just ".zip" unchanged; "app_game-1.1.0.zip" gives
  // "app_game-1.1.0.index.json".
  const bool zipped = fullName.size() > zip.size() &&
                      fullName.compare(fullName.size() - zip.size(), zip.size(), zip) == 0;
  return (zipped ? fullName.substr(0, fullName.size() - zip.size()) : fullName) + ".index.json";
}

bool writeFileIndex(EComponent component, const std::string& version, const std::string& root,
                    const TTree& tree, const std::string& zipPath, const std::string& outPath,
                    std::string* error) {
  Launcher::CPackageFile package(zipPath);
  Launcher::ZipDirectory directory;
  if (!package.isOpen() || !Launcher::readCentralDirectory(package, directory)) {
    *error = "cannot read the central directory of '" + zipPath + "' to index it";
    return false;
  }
  Launcher::FileIndex index;
  index.component = CdnLayout::componentName(component);
  index.version = version;
  // With no '/' in the path, rfind answers npos and npos + 1 wraps to 0, so the whole path becomes
  // the name.
  index.packageFile = zipPath.substr(zipPath.rfind('/') + 1);
  index.packageSize = package.readable();
  index.files.reserve(directory.entries.size());
  std::vector<std::string> treePaths;
  treePaths.reserve(directory.entries.size());
  for (const Launcher::ZipEntry& entry : directory.entries) {
    std::string path = entry.name;
    while (!path.empty() && path.back() == '/') path.pop_back();
    const auto node = tree.find(path);
    if (node == tree.end()) {
      *error = "the full package's entry '" + entry.name + "' is not in the version's folder";
      return false;
    }
    Launcher::IndexedFile file;
    file.path = entry.name;
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type
    // bits.
    file.mode = node->second.mode & 07777;
    file.localHeaderOffset = entry.localHeaderOffset;
    file.compressedSize = entry.compressedSize;
    file.method = entry.method;
    switch (node->second.kind) {
      case EKind::Dir:
        file.kind = Launcher::IndexedFile::Kind::Directory;
        break;
      case EKind::Symlink:
        file.kind = Launcher::IndexedFile::Kind::Link;
        file.linkTarget = node->second.link;
        break;
      default:
        file.size = entry.uncompressedSize;
        // Only files carry a size. A mismatch with the tree scanned earlier means the file changed
        // between the scan and the packaging.
        if (file.size != node->second.size) {
          *error = "'" + path + "' changed while it was published";
          return false;
        }
    }
    index.files.push_back(std::move(file));
    treePaths.push_back(path);
  }
  // Runs only after every entry has matched the tree, and hashes the files in the folder, not the
  // package's compressed data.
  if (!_hashFiles(root, index, treePaths, error)) return false;
  return fileOk(_Util::writeFileDurably(outPath, Launcher::serializeFileIndex(index)),
                "cannot write", outPath, error);
}

}  // namespace ZibRelease
