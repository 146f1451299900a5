#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "DurableFile.h"
#include "FileSystem.h"
#include "JournalFile.h"
#include "TreeFs.h"
#include "expapply.h"

namespace ExpApply {

namespace {

constexpr uint64_t kMaxJournal = 1ull << 30;

}  // namespace

int CJournalFile::create(int rootFd, const SJournal& journal) {
  _root = rootFd;
  const std::vector<uint8_t> bytes = encodeJournal(journal);
  _Util::CDurableFile file;
  int err = file.create(rootFd, kJournalName, kJournalNewName, 0600, false);
  if (err != 0) return codeForErrno(err, EXAPATCH_CANT_BUILD_TEMPFILE);
  err = file.write(bytes.data(), bytes.size());
  // a failure up to the rename leaves no journal: nothing was changed yet
  if (err != 0) return codeForErrno(err, EXAPATCH_WRITE_FAILED);
  // open for writing: the stage byte is rewritten in place later
  err = file.commit(true);
  if (file.failedStep() == _Util::CDurableFile::Step::Rename)
    return codeForErrno(err, EXAPATCH_RENAME_FAILED);
  if (file.failedStep() == _Util::CDurableFile::Step::FlushFolder) {
    // nothing was changed yet; a journal left here says so to the next run
    (void)_Util::fileSystem().unlinkAt(rootFd, kJournalName, 0);
    return codeForErrno(err, EXAPATCH_WRITE_FAILED);
  }
  if (err != 0) return codeForErrno(err, EXAPATCH_WRITE_FAILED);
  _fd = CFd(file.release());
  return EXAPATCH_SUCCESS;
}

int CJournalFile::open(int rootFd, SJournal* out, bool* found) {
  _root = rootFd;
  *found = false;
  // open for writing: the stage byte is rewritten in place later
  CFd fd(_Util::fileSystem().openAt(rootFd, kJournalName, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd.valid()) {
    if (errno == ENOENT) return EXAPATCH_SUCCESS;
    *found = true;
    return errno == ELOOP ? EXAPATCH_FILE_MANIPULATION_FAILED : EXAPATCH_READ_FAILED;
  }
  *found = true;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return EXAPATCH_READ_FAILED;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxJournal)
    return EXAPATCH_FILE_MANIPULATION_FAILED;
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return EXAPATCH_READ_FAILED;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != bytes.size() || !decodeJournal(bytes.data(), bytes.size(), out))
    return EXAPATCH_FILE_MANIPULATION_FAILED;
  _fd = std::move(fd);
  return EXAPATCH_SUCCESS;
}

int CJournalFile::setStage(EJournalStage stage) {
  const uint8_t b = static_cast<uint8_t>(stage);
  _Util::FileSystem& fsys = _Util::fileSystem();
  if (fsys.pwrite(_fd.get(), &b, 1, static_cast<off_t>(kJournalStageOffset)) != 1)
    return codeForErrno(errno, EXAPATCH_WRITE_FAILED);
  if (fsys.fdatasync(_fd.get()) != 0) return codeForErrno(errno, EXAPATCH_WRITE_FAILED);
  return EXAPATCH_SUCCESS;
}

int CJournalFile::remove() {
  _fd = CFd();
  _Util::FileSystem& fsys = _Util::fileSystem();
  if (fsys.unlinkAt(_root, kJournalName, 0) != 0 && errno != ENOENT) return EXAPATCH_DELETE_FAILED;
  // a journal that comes back after a crash is settled again, to the same end
  (void)fsys.fsync(_root);
  return EXAPATCH_SUCCESS;
}

}  // namespace ExpApply
