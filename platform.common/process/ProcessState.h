#pragma once
// Every piece of process-wide state of the launcher, listed in one place, with
// one reset for tests. The launcher itself never resets: each piece is set up
// once during a start and lives until the process ends.
//
//  piece                                   written by                  reset here
//  1  the current main process, and the   MainProcess ctor/dtor       no: must be gone
//     installation check it gives
//     CVersionInfo
//  2  launcher configuration (Config)      awake, UI thread            yes
//  3  path caches and the bundle folder    first use (PathResolver)    yes
//  4  API service URL list                 URL configuration load      yes
//  5  CDN URL list                         URL configuration load      yes
//  6  telemetry endpoint (URLConfig::RUM)  URL configuration load      yes
//  7  in-game resource images              URL configuration load      yes
//  8  manifest paths                       URL configuration load      yes
//  9  version records (CVersionInfo)       start; worker writes        yes
//  10 manifest prefetchers                 pipeline step 2, worker     yes (joined)
//  11 telemetry common values              init, UI thread             no: init rewrites them
//  12 HTTP user agent                      init, UI thread             no: same text each time
//  13 file-error handler                   init, UI thread             yes
//  14 failure facts for the message        any thread (own lock)       yes
//  15 test hooks: staging step hook,
//     self-check time limit                                            yes (to defaults)
//  16 telemetry reporter and its worker    init; onExiting ends it     no: see below
//  17 telemetry identifiers (IDFactory)    reporter init               no: once per process
//  18 logger and its listeners             first use                   no: tests install
//                                                                      their captures once
//  19 libcurl global state, the file-system seam, environment
//     variables published for child processes                        no
//  20 removed files held for a later release
//     (HeldFiles)                          the update worker           yes (released)
//  21 the current folder                   applyRTP (the patch         yes (to /)
//                                          destination, which stays)
//  22 loaded patch libraries (dlopen       first applyRTP per path     no: keyed by path,
//     cache)                                                           never unloaded
//  23 open channels and streams of         applyRTP                    no: closed by their
//     libexpapply (its registry)                                       owning handles
//  24 stored-range split of the unpacker   tests                       no: _ScopedStoredSplit
//  25 log file switch and folder           first log line              no: fixed per process;
//     (LogFile)                                                        unit tests run with
//                                                                      ZIB_LOG_LEVEL unset
//
// What an update runs in (file system, volume, limits, cancel, progress, the
// patch library, the host's answers) is no process state: it is a
// CUpdateEnvironment handed down from whoever starts the update.
//
// Pieces marked "no" are either stateless between tests (one reporter for the
// whole process; tests that drive a reporter make their own instance, and a
// test that changes the process-wide reporter's tick ends its worker and puts
// the tick back) or are scoped by their own guard (ScopedFileSystem,
// ScopedEnv, _ScopedStoredSplit).

namespace Launcher {

// Tests only: brings every resettable piece above back to the state of a
// process that has asked nothing yet, and points the path resolver at
// `moduleDir` (a folder ending with a slash: the launcher executable's folder
// of a test bundle), or back at the running executable's folder for null.
// Joins prefetch threads still running (cancel them first). Call it while no
// update worker runs; a test's main process may exist. Writes nothing to
// disk.
void resetProcessStateForTesting(const char* moduleDir = nullptr);

}  // namespace Launcher
