/*
 * Tests the upload planner against CDN folders that the fixture builds one file at a time in a
 * temporary directory. planUpload either refuses a folder with an error message, or returns its
 * files split into Packages, Signatures and Manifests steps, in that order. Other tests check the
 * helpers the uploader uses: uploadStepOf puts one relative path into a step, and
 * uploadCacheControl gives each step its header. remoteBackendType, configuredRemoteName and
 * headerSupportOf read an rclone remote string, and rcloneCopyArgs builds the rclone copy command
 * for one step.
 */
#include "CdnUploadPlan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestDirs.h"
#include "util/Util_File.h"

namespace ZibRelease {
namespace {

// A CDN folder built file by file, as publish leaves it.
class CdnUploadPlanTest : public ::testing::Test {
 protected:
  // The CDN root is the temp folder's path with "cdn" appended, and it does not exist until put or
  // forceDirectory creates it.
  std::string cdn() const { return _dir.path() + "cdn"; }

  // Writes content at a path relative to the CDN root and creates its parent folders first. An
  // ASSERT inside this void helper returns only from put, so the calling test goes on running but
  // is marked failed.
  void put(const std::string& relative, const std::string& content) {
    const std::string path = cdn() + "/" + relative;
    ASSERT_TRUE(_Util::forceDirectory(_Util::getParentPath(path)));
    ASSERT_TRUE(_Util::writeFile(content, path));
  }

  // A live manifest of app_game `version` naming its full package of `size` bytes.
  void putManifest(const std::string& version, size_t size) {
    // The path field keeps its {{currentPath}}/{{version}} placeholders as literal text. The
    // planner must resolve full.file to app_game/linux/<version>/app_game-<version>.zip and
    // compare the stated size with the file on disk.
    put("app_game/linux/manifest.json",
        "{\"update\": {\"name\": \"app_game\", \"version\": \"" + version +
            "\", \"path\": \"{{currentPath}}/{{version}}\", \"full\": {\"file\": \"app_game-" +
            version + ".zip\", \"size\": " + std::to_string(size) + ", \"type\": \"zip\"}}}");
  }

  // The package body is the 7-byte text "package", which matches the size 7 written into the
  // manifest; changing only one of them makes planUpload refuse the folder.
  void publishGame(const std::string& version) {
    put("app_game/linux/" + version + "/app_game-" + version + ".zip", "package");
    putManifest(version, 7);
  }

  // Returns the files of the first step of the given kind. The "<no such step>" sentinel makes a
  // missing step fail the comparison with a readable value instead of an out-of-range access.
  std::vector<std::string> filesOf(const std::vector<SUploadStep>& steps, EUploadStep step) {
    for (const SUploadStep& s : steps)
      if (s.step == step) return s.files;
    return {"<no such step>"};
  }

  ZibTest::ScopedTempDir _dir;
};

// ---- refused folders: nothing may go up ----------------------------------

TEST_F(CdnUploadPlanTest, RefusesAManifestNamingAMissingFile) {
  // Only the manifest exists, so the zip it names is missing, and the error must give that zip's
  // full relative path.
  putManifest("1.0", 7);
  std::vector<SUploadStep> steps;
  std::string error;
  EXPECT_FALSE(planUpload(cdn(), &steps, &error));
  EXPECT_NE(error.find("names app_game/linux/1.0/app_game-1.0.zip, which is missing"),
            std::string::npos)
      << error;
}

TEST_F(CdnUploadPlanTest, RefusesAManifestNamingAFileOfAnotherSize) {
  put("app_game/linux/1.0/app_game-1.0.zip", "package");
  // The file holds 7 bytes but the manifest claims 8, so the size check fails even though the file
  // exists.
  putManifest("1.0", 8);
  std::vector<SUploadStep> steps;
  std::string error;
  EXPECT_FALSE(planUpload(cdn(), &steps, &error));
  EXPECT_NE(error.find("which has another size"), std::string::npos) << error;
}

TEST_F(CdnUploadPlanTest, RefusesAnUnreadableManifest) {
  // A lone brace cannot be parsed, and the message must state that nothing was uploaded, so a
  // refused plan sends no files at all.
  put("app_game/linux/manifest.json", "{");
  std::vector<SUploadStep> steps;
  std::string error;
  EXPECT_FALSE(planUpload(cdn(), &steps, &error));
  EXPECT_NE(error.find("nothing was uploaded"), std::string::npos) << error;
}

TEST_F(CdnUploadPlanTest, RefusesALinkAndALineBreakInAName) {
  publishGame("1.0");
  // The link points at the real package beside it, so the refusal comes from the link itself and
  // not from a dangling target.
  ASSERT_EQ(::symlink("app_game-1.0.zip", (cdn() + "/app_game/linux/1.0/link.zip").c_str()), 0);
  std::vector<SUploadStep> steps;
  std::string error;
  EXPECT_FALSE(planUpload(cdn(), &steps, &error));
  EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;

  // The link is removed first so that the second refusal comes only from the newline in the name.
  // error is cleared so the search cannot match the earlier message.
  ASSERT_TRUE(_Util::removeFile(cdn() + "/app_game/linux/1.0/link.zip"));
  put("app_game/linux/1.0/two\nlines", "x");
  error.clear();
  EXPECT_FALSE(planUpload(cdn(), &steps, &error));
  EXPECT_NE(error.find("line break"), std::string::npos) << error;
}

TEST_F(CdnUploadPlanTest, RefusesAMissingFolder) {
  std::vector<SUploadStep> steps;
  std::string error;
  // The "-none" suffix gives a path that no test creates.
  EXPECT_FALSE(planUpload(cdn() + "-none", &steps, &error));
  EXPECT_NE(error.find("is not a folder"), std::string::npos) << error;
}

// ---- the plan --------------------------------------------------------------

TEST_F(CdnUploadPlanTest, ManifestsGoLastSignaturesBeforeThemHiddenNamesNever) {
  // Mixes live files with leftovers: the lock file, a dot-prefixed staging folder, a dot-prefixed
  // temporary manifest and .new files from stopped writes. None of the leftovers may appear in any
  // step.
  publishGame("1.1");
  put("app_game/linux/1.0/app_game-1.0.zip", "old");
  put("app_game/linux/1.1/app_game-1.0-to-1.1.rtp", "patch");
  put("app_game/linux/manifest.json.sig", "sig");
  // The beta manifest names no full package, so the planner has no file to check for it.
  put("app_game/linux/beta/manifest.json",
      "{\"update\": {\"version\": \"1.1\", \"path\": "
      "\"/app_game/linux/{{version}}\"}}");
  // robots.txt lies outside every component folder and lands in Manifests, the last step.
  put("robots.txt", "user-agent: *");
  put(".zib-release.lock", "");
  put("app_game/linux/.1.2.staging-0123abcd/app_game-1.2.zip", "half");
  put("app_game/linux/.manifest.json.tmp", "{");
  put("app_game/linux/manifest.json.new", "{");  // a stopped manifest write
  // The name ends in .new, so the file is left out rather than uploaded as a signature.
  put("app_game/linux/beta/manifest.json.sig.new", "{");
  std::vector<SUploadStep> steps;
  std::string error;
  ASSERT_TRUE(planUpload(cdn(), &steps, &error)) << error;
  // The order is fixed: packages, then the signatures, then the manifests, so the files a manifest
  // names are already uploaded before the manifest itself.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].step, EUploadStep::Packages);
  EXPECT_EQ(steps[1].step, EUploadStep::Signatures);
  EXPECT_EQ(steps[2].step, EUploadStep::Manifests);
  // Each list is sorted by path. The old 1.0 zip goes up as well, not only the package the live
  // manifest names.
  EXPECT_EQ(filesOf(steps, EUploadStep::Packages),
            (std::vector<std::string>{"app_game/linux/1.0/app_game-1.0.zip",
                                      "app_game/linux/1.1/app_game-1.0-to-1.1.rtp",
                                      "app_game/linux/1.1/app_game-1.1.zip"}));
  EXPECT_EQ(filesOf(steps, EUploadStep::Signatures),
            (std::vector<std::string>{"app_game/linux/manifest.json.sig"}));
  // beta/manifest.json sorts before manifest.json because "b" comes before "m".
  EXPECT_EQ(filesOf(steps, EUploadStep::Manifests),
            (std::vector<std::string>{"app_game/linux/beta/manifest.json",
                                      "app_game/linux/manifest.json", "robots.txt"}));
}

// Even with no files the plan keeps all three steps, and each one has an empty list.
TEST_F(CdnUploadPlanTest, AnEmptyFolderHasThreeEmptySteps) {
  ASSERT_TRUE(_Util::forceDirectory(cdn()));
  std::vector<SUploadStep> steps;
  std::string error;
  ASSERT_TRUE(planUpload(cdn(), &steps, &error)) << error;
  ASSERT_EQ(steps.size(), 3u);
  for (const SUploadStep& s : steps) EXPECT_TRUE(s.files.empty());
}

// Under <component>/linux/, names ending in .sig are signatures and manifest.json is a manifest,
// while other files inside a subfolder are packages; beta counts as a version folder, so
// beta/notes.txt is a package. A path outside the listed components or linux, or lying directly in
// the platform folder, falls to Manifests.
TEST(UploadStepOf, EachPathItsStep) {
  const struct {
    const char* path;
    EUploadStep step;
  } cases[] = {
      {"app_game/linux/1.0/app_game-1.0.zip", EUploadStep::Packages},
      {"launcher/linux/0.1.0.2/launcher-0.1.0.1-to-0.1.0.2.rtp", EUploadStep::Packages},
      {"app_loader/linux/1.1/app_loader-1.1.zip.index.json", EUploadStep::Packages},
      {"app_game/linux/1.0/sub/deeper.bin", EUploadStep::Packages},
      {"app_game/linux/manifest.json.sig", EUploadStep::Signatures},
      {"app_game/linux/beta/manifest.json.sig", EUploadStep::Signatures},
      {"app_game/linux/1.0/extra.sig", EUploadStep::Signatures},
      {"app_game/linux/manifest.json", EUploadStep::Manifests},
      {"app_game/linux/beta/manifest.json", EUploadStep::Manifests},
      {"app_game/linux/beta/notes.txt", EUploadStep::Packages},  // a version's name: its folder
      {"app_game/linux/readme.txt", EUploadStep::Manifests},
      {"url_config.json", EUploadStep::Manifests},
      {"other/linux/1.0/file", EUploadStep::Manifests},  // not a component
      {"app_game/macos/1.0/file", EUploadStep::Manifests},
  };
  // Streaming the path into the message shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(uploadStepOf(c.path), c.step) << c.path;
}

TEST(UploadCacheControl, VersionFoldersImmutableTheRestRevalidated) {
  // Packages get a long-lived immutable header. Signatures and manifests get no-cache, so caches
  // revalidate them on every fetch.
  EXPECT_STREQ(uploadCacheControl(EUploadStep::Packages), "public, max-age=31536000, immutable");
  EXPECT_STREQ(uploadCacheControl(EUploadStep::Signatures), "no-cache");
  EXPECT_STREQ(uploadCacheControl(EUploadStep::Manifests), "no-cache");
}

// A remote with no colon before a slash, such as ./a:b or --dashed, is a local path. A leading
// colon starts an inline backend whose type runs to the first comma or colon. Any other name
// before a colon or comma is a configured remote, whose type stays empty.
TEST(RemoteBackend, TypeNameAndHeaders) {
  const struct {
    const char* remote;
    const char* type;
    const char* name;
    EHeaderSupport headers;
  } cases[] = {
      {"/srv/cdn", "local", "", EHeaderSupport::Ignored},
      {"relative/dir", "local", "", EHeaderSupport::Ignored},
      {"./a:b", "local", "", EHeaderSupport::Ignored},
      {"--dashed", "local", "", EHeaderSupport::Ignored},
      {":webdav,url='http://127.0.0.1:8080':", "webdav", "", EHeaderSupport::Sent},
      {":s3,provider=AWS:bucket/cdn", "s3", "", EHeaderSupport::Stored},
      {":sftp,host=example.org:/srv", "sftp", "", EHeaderSupport::Ignored},
      {":local:/tmp/x", "local", "", EHeaderSupport::Ignored},
      {"mys3:bucket/path", "", "mys3", EHeaderSupport::Sent},
      {"mys3,acl=private:bucket", "", "mys3", EHeaderSupport::Sent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remoteBackendType(c.remote), c.type) << c.remote;
    EXPECT_EQ(configuredRemoteName(c.remote), c.name) << c.remote;
    // Header support is looked up only for rows with a known type, never for the empty type of a
    // configured remote.
    if (*c.type != '\0') EXPECT_EQ(headerSupportOf(c.type), c.headers) << c.remote;
  }
  // headerSupportOf also takes type names that are not in the table above.
  EXPECT_EQ(headerSupportOf("google cloud storage"), EHeaderSupport::Stored);
  EXPECT_EQ(headerSupportOf("azureblob"), EHeaderSupport::Stored);
}

// The folder and the remote both start with dashes, so the test can check that they come after a
// literal "--", where rclone reads them as paths and not as options.
TEST(RcloneCopyArgs, PathsAfterTheEndOfOptionsAndTheStepsHeader) {
  SRcloneCopy copy;
  copy.cdnDir = "-cdn";
  copy.remote = "--delete-after";
  copy.filesFrom = "/tmp/list";
  std::vector<std::string> args = rcloneCopyArgs(copy, EUploadStep::Packages);
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[0], "rclone");
  EXPECT_EQ(args[1], "copy");
  EXPECT_EQ((std::vector<std::string>(args.end() - 3, args.end())),
            (std::vector<std::string>{"--", "-cdn", "--delete-after"}));
  // has requires exactly one occurrence, so a duplicated flag also fails.
  auto has = [&](const std::string& a) { return std::count(args.begin(), args.end(), a) == 1; };
  EXPECT_TRUE(has("--files-from-raw=/tmp/list"));
  EXPECT_TRUE(has("--header-upload=Cache-Control: public, max-age=31536000, immutable"));
  EXPECT_FALSE(has("--dry-run"));
  // No argument may contain "sync", so the command can only copy and never delete remote files.
  for (const std::string& a : args) EXPECT_EQ(a.find("sync"), std::string::npos) << a;

  // Setting dryRun and bwlimit adds their flags, and the "--" separator must still be third from
  // the end.
  copy.dryRun = true;
  copy.bwlimit = "8M";
  // has captures args by reference, so after this assignment it checks the new vector.
  args = rcloneCopyArgs(copy, EUploadStep::Manifests);
  EXPECT_TRUE(has("--header-upload=Cache-Control: no-cache"));
  EXPECT_TRUE(has("--dry-run"));
  EXPECT_TRUE(has("--bwlimit=8M"));
  EXPECT_EQ(args[args.size() - 3], "--");
}

}  // namespace
}  // namespace ZibRelease
