// The manifest's "update"."index" member: resolved like the full package's
// file; a manifest without it names no index.
#include <gtest/gtest.h>

#include "UpdateInfo.h"

namespace {

using Launcher::CUpdateINFO;
using Launcher::UPDATE;

// The address the manifest was fetched from, passed to loadRemoteJSON with each manifest text.
constexpr const char* kURL = "http://127.0.0.1/v/app_game/update.json";

TEST(ManifestIndexTest, TheIndexIsResolvedLikeTheFullPackage) {
  CUpdateINFO info;
  info.setJSONPath("v/app_game/update.json");
  ASSERT_EQ(Launcher::SUCCESS, info.loadRemoteJSON(UPDATE::APP_GAME, R"({"update":{
      "name":"app_game","version":"1.2","path":"{{currentPath}}/{{version}}",
      "full":{"file":"app_game-1.2.zip","size":10},
      "index":{"file":"app_game-1.2.index.json","size":77,"sha256":"ab"}}})",
                                                   kURL));
  // The "path" template resolves {{currentPath}} to v/app_game, the folder of the JSON path, and
  // {{version}} to 1.2. The index file name is then appended to give
  // v/app_game/1.2/app_game-1.2.index.json.
  EXPECT_EQ("v/app_game/1.2/app_game-1.2.index.json", info.getIndex().file);
  EXPECT_EQ(77u, info.getIndex().size);
  EXPECT_EQ("ab", info.getIndex().sha256);
  // clear() also drops the index, so a loader that is reused names no index from an earlier
  // manifest.
  info.clear();
  EXPECT_TRUE(info.getIndex().file.empty());
}

TEST(ManifestIndexTest, AManifestWithoutAnIndexOrWithAMalformedOneNamesNone) {
  // Three variants: no member, a bare string, and an array. Each manifest still loads with SUCCESS
  // and its full package, and in none of them is an index named.
  for (const char* member : {"", R"(,"index":"app_game-1.2.index.json")", R"(,"index":[1])"}) {
    CUpdateINFO info;
    info.setJSONPath("v/app_game/update.json");
    const std::string text = std::string(R"({"update":{"name":"app_game","version":"1.2",)") +
                             R"("full":{"file":"app_game-1.2.zip","size":10})" + member + "}}";
    ASSERT_EQ(Launcher::SUCCESS, info.loadRemoteJSON(UPDATE::APP_GAME, text, kURL)) << member;
    EXPECT_TRUE(info.getIndex().file.empty()) << member;
    EXPECT_EQ("app_game-1.2.zip", info.getFullVersion().file);
  }
}

}  // namespace
