// keptEntryNamedBy: which package or patch paths reach into the player's entries.
#include "KeptEntries.h"

#include <gtest/gtest.h>

namespace {

using Launcher::keptEntriesOf;
using Launcher::keptEntryBeneath;
using Launcher::keptEntryNamedBy;
using Launcher::UPDATE;

// Each row gives a component, a path as a package might name it, and the kept entry that path
// names or reaches into, or empty for none. The rows show how matching works: a leading "./" and
// doubled slashes fold away, and whole segments must match exactly with case, so "KD.Storage2/x",
// "kd.storage" and "data/KD.Storage" name nothing.
TEST(KeptEntries, PathsNamingOrBeneathAKeptEntry) {
  struct Case {
    UPDATE component;
    const char* path;
    const char* named;
  };
  const Case cases[] = {
      {UPDATE::APP_GAME, "KD.Storage", "KD.Storage"},
      {UPDATE::APP_GAME, "KD.Storage/", "KD.Storage"},
      {UPDATE::APP_GAME, "KD.Storage/save1.dat", "KD.Storage"},
      {UPDATE::APP_GAME, "./KD.Storage//deep/x", "KD.Storage"},
      {UPDATE::APP_GAME, "windows/routes.json", "windows"},
      {UPDATE::APP_GAME, ".rum", ".rum"},
      {UPDATE::APP_GAME, "KD.Storage2/x", ""},
      {UPDATE::APP_GAME, "kd.storage", ""},
      {UPDATE::APP_GAME, "data/KD.Storage", ""},
      {UPDATE::APP_GAME, "game.bin", ""},
      {UPDATE::LAUNCHER, "Contents/Resources/configs", "Contents/Resources/configs"},
      {UPDATE::LAUNCHER, "Contents/Resources/configs/a.json", "Contents/Resources/configs"},
      {UPDATE::LAUNCHER, "Contents/Resources/", ""},
      {UPDATE::LAUNCHER, "Contents/", ""},
      {UPDATE::LAUNCHER, "KD.Storage", ""},
      {UPDATE::APP_LOADER, "KD.Storage", ""},
  };
  // The component and path go into the failure message, so a failing row can be picked out among
  // the others.
  for (const Case& c : cases)
    EXPECT_EQ(c.named, keptEntryNamedBy(c.path, keptEntriesOf(c.component)))
        << toString(c.component) << " " << c.path;
}

// This is the reverse question: a folder that holds a kept entry below it yields that entry. ""
// stands for the package root, and a kept entry's own path is not beneath itself, so it yields
// empty.
TEST(KeptEntries, FoldersHoldingAKeptEntry) {
  struct Case {
    UPDATE component;
    const char* path;
    const char* beneath;
  };
  const Case cases[] = {
      {UPDATE::LAUNCHER, "Contents", "Contents/Resources/configs"},
      {UPDATE::LAUNCHER, "./Contents/Resources/", "Contents/Resources/configs"},
      {UPDATE::LAUNCHER, "", "Contents/Resources/configs"},
      {UPDATE::LAUNCHER, "Contents/Resources/configs", ""},
      {UPDATE::LAUNCHER, "Contents/MacOS", ""},
      {UPDATE::APP_GAME, "", "KD.Storage"},
      {UPDATE::APP_GAME, "KD.Storage", ""},
      {UPDATE::APP_GAME, "data", ""},
      {UPDATE::APP_LOADER, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.beneath, keptEntryBeneath(c.path, keptEntriesOf(c.component)))
        << toString(c.component) << " " << c.path;
}

}  // namespace
