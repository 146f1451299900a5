// The install check against a file index: which entries to look at, in which
// order, on how many threads, and what each finding means.
#include "Verify.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "UsableCores.h"
#include "util/Util_File.h"

namespace Launcher {

namespace {

// Entries a stat worker takes at a time: large enough that the shared counter
// costs nothing, small enough that the workers finish together.
constexpr size_t kStatChunk = 512;
// Below this many entries one thread stats faster than several start.
constexpr size_t kParallelStatEntries = 4096;

enum class _Verdict { Fine, Missing, Changed };

// The entry's place beneath the install folder: '/'-joined components, "."
// dropped, no trailing slash (the index's names are checked on load).
std::string _place(std::string_view path) {
  std::string place;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      if (!place.empty()) place += '/';
      place.append(component.data(), component.size());
    }
    start = end + 1;
  }
  return place;
}

std::string _onDisk(const std::string& installDir, const std::string& place) {
  if (place.empty()) return installDir;
  if (!installDir.empty() && installDir.back() == '/') return installDir + place;
  return installDir + "/" + place;
}

// Whether `path` is its own place already: no empty or "." component and no
// trailing slash (most entries; the others are turned into their place).
bool _isPlace(std::string_view path) {
  if (path.empty() || path.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const size_t size = (end == std::string::npos ? path.size() : end) - start;
    if (size == 0 || (size == 1 && path[start] == '.')) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Where the entries are looked at: through the opened folder when it could
// be opened, else by path (the outcome is the same; a missing folder makes
// every entry missing).
struct _Tree {
  const std::string& installDir;
  const CInstallFolder& folder;

  PathState stat(const std::string& path) const {
    if (!folder.isOpen()) return statPath(_onDisk(installDir, _place(path)));
    if (_isPlace(path)) return folder.stat(path.c_str());
    const std::string place = _place(path);
    return place.empty() ? statPath(installDir) : folder.stat(place.c_str());
  }
};

// One worker's way to the entries: the folder of the last entry stays open
// for the next, which most often lies in it too (one name looked up per
// entry, not its whole path). Not shared between threads. Takes names that
// need not end in a NUL (views into a compact index): they are copied into
// buffers the cursor reuses, so no entry allocates.
class _Cursor {
 public:
  explicit _Cursor(const _Tree& tree) : tree(tree) {}

  PathState stat(std::string_view path) {
    _whole.assign(path.data(), path.size());
    if (!tree.folder.isOpen() || !_isPlace(path)) return tree.stat(_whole);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return tree.folder.stat(_whole.c_str());
    if (_name.size() != slash || path.compare(0, slash, _name) != 0) {
      _name.assign(path.data(), slash);
      _open = _folder.openBeneath(tree.folder, _name);
    }
    // a folder that cannot be opened: the whole path says why, as before
    return _open ? _folder.stat(_whole.c_str() + slash + 1) : tree.stat(_whole);
  }

  const _Tree& tree;

 private:
  std::string _name;
  std::string _whole;
  CInstallFolder _folder;
  bool _open = false;
};

// The verdict on the presence, kind and size of the entry `path` of `kind`
// and `size`; with `linkTarget` (a link's expected content) the link is read
// too.
_Verdict _checkShape(IndexedFile::Kind kind, uint64_t size, std::string_view path,
                     const std::string* linkTarget, _Cursor& cursor) {
  const _Tree& tree = cursor.tree;
  const PathState state = cursor.stat(path);
  if (state.kind == PathState::Kind::Missing) return _Verdict::Missing;
  switch (kind) {
    case IndexedFile::Kind::Directory:
      return state.kind == PathState::Kind::Directory ? _Verdict::Fine : _Verdict::Changed;
    case IndexedFile::Kind::Link: {
      if (state.kind != PathState::Kind::Link) return _Verdict::Changed;
      std::string target;
      if (linkTarget &&
          (!readLinkAt(_onDisk(tree.installDir, _place(path)), target) || target != *linkTarget))
        return _Verdict::Changed;
      return _Verdict::Fine;
    }
    default:
      return state.kind == PathState::Kind::File && state.size == size ? _Verdict::Fine
                                                                       : _Verdict::Changed;
  }
}

// Runs `work(begin, end, worker)` over [0, count) in chunks of `chunk` on
// `threads` threads (the caller's among them); returns when all are done.
void _parallelFor(size_t count, size_t chunk, size_t threads,
                  const std::function<void(size_t, size_t, size_t)>& work) {
  threads = std::max<size_t>(1, std::min(threads, (count + chunk - 1) / chunk));
  std::atomic<size_t> next{0};
  auto run = [&](size_t worker) {
    for (;;) {
      const size_t begin = next.fetch_add(chunk);
      if (begin >= count) return;
      work(begin, std::min(count, begin + chunk), worker);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t worker = 1; worker < threads; ++worker) helpers.emplace_back(run, worker);
  run(0);
  for (std::thread& helper : helpers) helper.join();
}

struct _ShapeFindings {
  std::vector<std::string> missing, changed;
  std::vector<size_t> fine;  // indexes of files whose kind and size agree
};

// Checks the shape of every entry, in parallel; the lists are sorted.
_ShapeFindings _checkShapes(const FileIndex& index, const std::string& installDir, size_t threads,
                            bool readLinks) {
  if (index.files.size() < kParallelStatEntries) threads = 1;
  const CInstallFolder folder(installDir.empty() ? std::string() : installDir);
  const _Tree tree{installDir, folder};
  std::vector<_ShapeFindings> byWorker(threads);
  _parallelFor(index.files.size(), kStatChunk, threads,
               [&](size_t begin, size_t end, size_t worker) {
                 _ShapeFindings& found = byWorker[worker];
                 _Cursor cursor(tree);
                 for (size_t i = begin; i < end; ++i) {
                   const IndexedFile& file = index.files[i];
                   switch (_checkShape(file.kind, file.size, file.path,
                                       readLinks ? &file.linkTarget : nullptr, cursor)) {
                     case _Verdict::Missing:
                       found.missing.push_back(file.path);
                       break;
                     case _Verdict::Changed:
                       found.changed.push_back(file.path);
                       break;
                     default:
                       if (file.kind == IndexedFile::Kind::File) found.fine.push_back(i);
                   }
                 }
               });
  _ShapeFindings all = std::move(byWorker[0]);
  for (size_t worker = 1; worker < byWorker.size(); ++worker) {
    const _ShapeFindings& found = byWorker[worker];
    all.missing.insert(all.missing.end(), found.missing.begin(), found.missing.end());
    all.changed.insert(all.changed.end(), found.changed.begin(), found.changed.end());
    all.fine.insert(all.fine.end(), found.fine.begin(), found.fine.end());
  }
  std::sort(all.missing.begin(), all.missing.end());
  std::sort(all.changed.begin(), all.changed.end());
  return all;
}

// The files among `candidates` whose content differs from the index.
std::vector<std::string> _hashMismatches(const FileIndex& index, const std::string& installDir,
                                         std::vector<size_t> candidates, size_t threads) {
  // largest first, so that no thread starts a large file when the others end
  std::sort(candidates.begin(), candidates.end(),
            [&](size_t a, size_t b) { return index.files[a].size > index.files[b].size; });
  std::vector<std::vector<std::string>> byWorker(threads);
  std::vector<std::vector<unsigned char>> buffers(threads);
  _parallelFor(candidates.size(), 1, threads, [&](size_t begin, size_t end, size_t worker) {
    for (size_t i = begin; i < end; ++i) {
      const IndexedFile& file = index.files[candidates[i]];
      std::string hex;
      if (!hashFile(_onDisk(installDir, _place(file.path)), buffers[worker], hex) ||
          hex != file.sha256)
        byWorker[worker].push_back(file.path);
    }
  });
  std::vector<std::string> changed;
  for (const std::vector<std::string>& found : byWorker)
    changed.insert(changed.end(), found.begin(), found.end());
  return changed;
}

// What the covered folders hold beyond the index and the kept entries.
std::vector<std::string> _unexpected(const FileIndex& index, const std::string& installDir,
                                     const KeptEntries& kept) {
  std::unordered_set<std::string> indexed;
  std::unordered_set<std::string> folders{""};
  for (const IndexedFile& file : index.files) {
    const std::string place = _place(file.path);
    indexed.insert(place);
    if (file.kind == IndexedFile::Kind::Directory) folders.insert(place);
    for (size_t slash = place.rfind('/'); slash != std::string::npos && slash > 0;
         slash = place.rfind('/', slash - 1)) {
      const std::string folder = place.substr(0, slash);
      indexed.insert(folder);
      if (!folders.insert(folder).second) break;  // its parents are in already
    }
  }
  std::vector<std::string> unexpected;
  std::vector<std::string> names;
  for (const std::string& folder : folders) {
    const std::string base = _onDisk(installDir, folder);
    if (statPath(base).kind != PathState::Kind::Directory) continue;
    if (_Util::listNames(base, names) != 0) continue;
    for (const std::string& name : names) {
      const std::string place = folder.empty() ? name : folder + "/" + name;
      if (indexed.count(place) != 0 || !keptEntryNamedBy(place, kept).empty()) continue;
      const bool isFolder = statPath(_onDisk(installDir, place)).kind == PathState::Kind::Directory;
      unexpected.push_back(isFolder ? place + "/" : place);
    }
  }
  std::sort(unexpected.begin(), unexpected.end());
  return unexpected;
}

}  // namespace

std::vector<std::string> quickCheck(const FileIndex& index, const std::string& installDir) {
  _ShapeFindings found = _checkShapes(index, installDir, usableCoreCount(), false);
  std::vector<std::string> damaged = std::move(found.missing);
  damaged.insert(damaged.end(), found.changed.begin(), found.changed.end());
  std::sort(damaged.begin(), damaged.end());
  return damaged;
}

std::vector<std::string> quickCheck(const std::vector<CompactEntryView>& files,
                                    const std::string& installDir) {
  const size_t threads = files.size() < kParallelStatEntries ? 1 : usableCoreCount();
  const CInstallFolder folder(installDir);
  const _Tree tree{installDir, folder};
  std::vector<std::vector<std::string>> byWorker(threads);
  _parallelFor(files.size(), kStatChunk, threads, [&](size_t begin, size_t end, size_t worker) {
    _Cursor cursor(tree);
    for (size_t i = begin; i < end; ++i) {
      const CompactEntryView& file = files[i];
      if (_checkShape(file.kind, file.size, file.path, nullptr, cursor) != _Verdict::Fine)
        byWorker[worker].emplace_back(file.path);
    }
  });
  std::vector<std::string> damaged = std::move(byWorker[0]);
  for (size_t worker = 1; worker < byWorker.size(); ++worker)
    damaged.insert(damaged.end(), byWorker[worker].begin(), byWorker[worker].end());
  std::sort(damaged.begin(), damaged.end());
  return damaged;
}

InstallDamage verifyInstall(const FileIndex& index, const std::string& installDir,
                            const KeptEntries& kept, size_t threads) {
  if (threads == 0) threads = usableCoreCount();
  _ShapeFindings found = _checkShapes(index, installDir, threads, true);
  InstallDamage damage;
  damage.missing = std::move(found.missing);
  damage.changed = std::move(found.changed);
  const std::vector<std::string> differ =
      _hashMismatches(index, installDir, std::move(found.fine), threads);
  damage.changed.insert(damage.changed.end(), differ.begin(), differ.end());
  std::sort(damage.changed.begin(), damage.changed.end());
  damage.unexpected = _unexpected(index, installDir, kept);
  return damage;
}

}  // namespace Launcher
