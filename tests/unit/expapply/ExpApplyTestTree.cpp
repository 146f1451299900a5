/*
 * Builds and inspects trees on disk for the patch tests: a temporary folder that removes itself,
 * file and link makers, a snapshot that maps each path to its kind, mode and content, and a pair
 * of tree versions with every kind of change. It also wraps three patch paths: building a patch
 * with the builder library, applying patch parts through the exported ExaPatch calls while
 * collecting progress messages, and writing a patch file by hand from a manifest. Helpers report
 * through gtest, so a failed ASSERT inside a void helper returns from the helper and fails the
 * calling test.
 */
#include "ExpApplyTestTree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "PatchBuilder.h"
#include "PatchFormat.h"
#include "PatchStream.h"
#include "Sha256.h"

namespace fs = std::filesystem;

namespace ExpApplyTest {

CTempDir::CTempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/expapply-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  EXPECT_NE(p, nullptr);
  // If mkdtemp fails, the test is already marked failed, and the path falls back to a fixed name
  // instead of staying empty.
  _path = p ? p : "/nonexistent";
}

// The error_code overloads keep the destructor from throwing: the first error ends the permission
// walk and remove_all reports failure silently.
CTempDir::~CTempDir() {
  std::error_code ec;
  // a test may leave read-only folders behind
  for (auto it = fs::recursive_directory_iterator(_path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Owner rwx is added to each real folder so that remove_all can delete what lies inside
    // read-only ones; folders reached through a symlink are skipped so that nothing outside the
    // tree gets its mode changed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(_path, ec);
}

// Parents are created, the file is truncated and written, and the mode is set last, so a read-only
// mode such as 0444 cannot block the write.
void writeFile(const std::string& path, const std::string& bytes, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Returns the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void makeDir(const std::string& path) { fs::create_directories(path); }

// The target is stored as given, so a relative target is resolved from the link's own folder.
void makeLink(const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
}

void makeHardLink(const std::string& existing, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::error_code ec;
  // link() fails when the name already exists, so any old entry at `path` is removed first.
  fs::remove(path, ec);
  ASSERT_EQ(::link(existing.c_str(), path.c_str()), 0) << path;
}

size_t linkCount(const std::string& path) {
  struct stat st;
  // lstat counts the names of a link itself rather than of its target, and a missing path gives 0.
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_nlink) : 0;
}

void copyTree(const std::string& from, const std::string& to) {
  // copy_symlinks copies links as links instead of copying what they point at.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // std::filesystem::copy keeps permissions of files; folders get them here
  for (auto& e : fs::recursive_directory_iterator(from)) {
    if (e.is_directory() && !e.is_symlink()) {
      auto rel = e.path().lexically_relative(from);
      fs::permissions(fs::path(to) / rel, e.status().permissions());
    }
  }
}

// The same seed always gives the same bytes (the low 8 bits of each mt19937 draw), so old and new
// trees can share exact content while different seeds keep files apart.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(rng() & 0xFF);
  return s;
}

// The root itself is not listed. The iterator does not descend into symlinked folders, so a link
// is recorded by its target only, and two snapshots differ whenever any kind, permission bit or
// byte differs.
TSnapshot snapshot(const std::string& root) {
  TSnapshot snap;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    // lexically: fs::relative would follow a link to what it points at
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st;
    // lstat describes a link itself; stat would report what it points at.
    if (::lstat(it->path().c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot look at " << it->path();
      continue;
    }
    char head[32];
    // Masks to all permission bits, setuid, setgid and sticky included; a mode of 0755 gives " 755
    // ".
    snprintf(head, sizeof head, " %03o ", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      snap[rel] = std::string("link") + head + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      snap[rel] = std::string("dir") + head;
    } else {
      snap[rel] = std::string("file") + head + readFile(it->path());
    }
  }
  return snap;
}

void buildTwoVersions(const std::string& oldDir, const std::string& newDir, size_t bigSize) {
  // With the default 4 MiB, the edits replace 5 bytes at offset 1000, insert 3000 bytes at
  // 2097152, and then remove 4096 bytes at 3145728 of the already grown string. bigSize must be at
  // least 1000, or the replace throws.
  std::string big = randomBytes(bigSize, 7);
  writeFile(oldDir + "/readme.txt", "version 1\nsome text\n");
  writeFile(oldDir + "/bin/tool", randomBytes(200000, 1), 0755);
  writeFile(oldDir + "/bin/helper", "#!/bin/sh\necho hi\n", 0644);
  writeFile(oldDir + "/data/big.pak", big);
  writeFile(oldDir + "/data/old_name.cfg", "key=value\n");
  writeFile(oldDir + "/data/unchanged.bin", randomBytes(5000, 2));
  writeFile(oldDir + "/gone/deep/x.txt", "bye\n");
  writeFile(oldDir + "/becomes_dir", "was a file\n");
  writeFile(oldDir + "/empty.txt", "");
  makeLink("readme.txt", oldDir + "/current");

  std::string edited = big;
  edited.replace(1000, 5, "HELLO");
  edited.insert(bigSize / 2, randomBytes(3000, 3));
  edited.erase(bigSize / 4 * 3, 4096);
  writeFile(newDir + "/readme.txt", "version 2\nsome text\nmore text\n");
  // The old bytes plus four more, so the new version shares its whole start with the old one.
  writeFile(newDir + "/bin/tool", readFile(oldDir + "/bin/tool") + "tail", 0755);
  // Same content with a new mode, so only the permission changes.
  writeFile(newDir + "/bin/helper", "#!/bin/sh\necho hi\n", 0755);  // executable now
  writeFile(newDir + "/data/big.pak", edited);
  // Identical bytes under a new name, while the old name disappears.
  writeFile(newDir + "/data/new_name.cfg", "key=value\n");  // a rename
  writeFile(newDir + "/data/unchanged.bin", readFile(oldDir + "/data/unchanged.bin"));
  // The old regular file becomes a folder of the same name.
  writeFile(newDir + "/becomes_dir/inside.txt", "now a folder\n");
  writeFile(newDir + "/added/nested/new.bin", randomBytes(70000, 4));
  writeFile(newDir + "/empty.txt", "");
  writeFile(newDir + "/now_empty.txt", "");
  makeDir(newDir + "/empty_folder");
  // The link keeps its name but gets a new target, and a second link below data points one level
  // up.
  makeLink("bin/tool", newDir + "/current");
  makeLink("../readme.txt", newDir + "/data/link_to_readme");
}

void makePatch(const std::string& oldDir, const std::string& newDir, const std::string& out,
               int level, uint32_t maxFormat) {
  ZibPatch::SBuildOptions opt;
  opt.level = level;
  // Leaving maxFormat at 0 keeps the builder's default format limit.
  if (maxFormat != 0) opt.maxFormat = maxFormat;
  ZibPatch::SBuildSummary sum;
  std::string error;
  ASSERT_TRUE(ZibPatch::buildPatch(oldDir, newDir, out, opt, &sum, &error)) << error;
}

namespace {

// Carries the run, the test's answer function and its context through the single 64-bit user value
// that the apply call passes back.
struct SCallbackCtx {
  SRun* run;
  TAnswer answer;
  void* ctx;
};

// Any message other than progress gets the default answer. A progress payload is read as 4 bytes
// of phase followed by 4 bytes of fraction, copied with memcpy so alignment does not matter, and
// stored before the answer is asked, so `index` is the message's position in run.messages.
int32_t _callback(uint32_t code, void* data, uint64_t user) {
  auto* c = reinterpret_cast<SCallbackCtx*>(static_cast<uintptr_t>(user));
  if (code != EXAPATCH_MSG_PROGRESS) return EXAPATCH_ANSWER_DEFAULT;
  ExaPatchProgress msg;
  memcpy(&msg.phase, data, 4);
  memcpy(&msg.fraction, static_cast<const char*>(data) + 4, 4);
  c->run->messages.push_back(msg);
  return c->answer ? c->answer(msg, c->run->messages.size() - 1, c->ctx) : EXAPATCH_ANSWER_CONTINUE;
}

// Each byte becomes one wide character of the same value, which leaves ASCII paths unchanged.
std::wstring _wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

}  // namespace

SRun applyPatchFiles(const std::vector<std::string>& patchFiles, const std::string& dir,
                     TAnswer onMessage, void* ctx, uint32_t intervalKiB) {
  SRun run;
  std::vector<std::wstring> wide;
  std::vector<const wchar_t*> arr;
  // All wide strings are built before any pointer is taken, because a push_back that grows `wide`
  // would invalidate earlier c_str() pointers.
  for (const std::string& p : patchFiles) wide.push_back(_wide(p));
  for (const std::wstring& w : wide) arr.push_back(w.c_str());
  ExaPatchStream* stream = nullptr;
  run.rc = ExaPatchApplyOpenFileArrayAsStreamW(&stream, arr.data(),
                                               static_cast<uint32_t>(arr.size()), 1, 0);
  // When the parts cannot be opened, the run returns that code with no messages and no channel.
  if (run.rc != EXAPATCH_SUCCESS) return run;
  uint64_t channel = ExaPatchApplyOpen();
  EXPECT_NE(channel, 0u);
  ExaPatchApplySetBuffering(channel, 0x4000, 0);
  // `c` lives on this frame until ExaPatchApplyDoEntireFile returns, which covers every callback.
  SCallbackCtx c{&run, onMessage, ctx};
  std::wstring wdir = _wide(dir);
  run.rc = ExaPatchApplyDoEntireFile(channel, stream, wdir.c_str(), nullptr, nullptr, nullptr, 0,
                                     intervalKiB, _callback, &c);
  // Channel and stream are closed even when applying failed; run.rc keeps the code of the apply
  // itself.
  EXPECT_EQ(ExaPatchApplyClose(channel), EXAPATCH_SUCCESS);
  EXPECT_EQ(ExaPatchApplyCloseStream(stream), EXAPATCH_SUCCESS);
  return run;
}

ExpApply::Digest contentDigest(const std::string& bytes) {
  return ExpApply::fileDigest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

ExpApply::SEntry addedFile(const std::string& path, const std::string& bytes,
                           ExpApply::EMethod method, uint64_t blobSize) {
  // oldKind keeps its default, which makes this an entry for a path that did not exist before.
  ExpApply::SEntry e;
  e.path = path;
  e.newKind = ExpApply::EKind::File;
  e.newSize = bytes.size();
  e.newHash = contentDigest(bytes);
  e.mode = 0644;
  e.method = method;
  e.dataSize = blobSize;
  return e;
}

ExpApply::SPatchIndex indexOf(const std::string& patch) {
  ExpApply::CPatchStream stream;
  ExpApply::SPatchIndex index;
  // The patch is read as a single part.
  EXPECT_EQ(stream.open({patch}), 0);
  EXPECT_EQ(ExpApply::readPatchIndex(stream, &index), 0);
  return index;
}

std::string writeHandMadePatch(const std::string& path,
                               const std::vector<ExpApply::SEntry>& entries,
                               const std::string& data, uint32_t version) {
  // The file is laid out as header, then data, then the zstd-compressed manifest; with 100 bytes
  // of data, the manifest starts at kHeaderSize + 100.
  std::vector<uint8_t> raw = ExpApply::encodeManifest(entries);
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  // The buffer is sized for the worst case and then cut to the length that was actually
  // compressed.
  packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3));
  ExpApply::SHeader h;
  h.version = version;
  h.dataSize = data.size();
  h.manifestOffset = ExpApply::kHeaderSize + data.size();
  h.manifestSize = packed.size();
  h.manifestRawSize = raw.size();
  // The manifest hash covers the compressed bytes as stored in the file, not the raw manifest.
  h.manifestHash = ExpApply::sha256(packed.data(), packed.size());
  uint8_t head[ExpApply::kHeaderSize];
  ExpApply::encodeHeader(h, head);
  writeFile(path, std::string(reinterpret_cast<char*>(head), ExpApply::kHeaderSize) + data + packed);
  return path;
}

}  // namespace ExpApplyTest
