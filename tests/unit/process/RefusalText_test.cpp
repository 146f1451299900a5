// A manifest refused by the release check is told as a refusal, naming the
// server and the reason, never as a network problem.
#include <gtest/gtest.h>

#include <string>

#include "ErrorText.h"
#include "FailureDetail.h"

using namespace Launcher;

namespace {

// Failure facts are process-wide, so each test clears them before and after it runs.
class RefusalTextTest : public ::testing::Test {
 protected:
  void SetUp() override { clearFailureFacts(); }
  void TearDown() override { clearFailureFacts(); }
};

TEST_F(RefusalTextTest, EachReasonIsToldInWordsWithTheServer) {
  // Known reasons map to set phrases, while the channel case shows that an unrecognised reason is
  // passed through in parentheses as it is.
  const struct {
    const char* reason;
    const char* words;
  } cases[] = {
      {"bad signature", "(signature does not match)"},
      {"missing signature", "(it carries no signature)"},
      {"expired", "(its signature has expired)"},
      {"rollback", "(it is older than a release this launcher already installed)"},
      {"unknown key", "(it is signed by a key this launcher does not know)"},
      {"channel 'beta', asked for 'live'", "(channel 'beta', asked for 'live')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string("The update from cdn.example.com could not be verified ") + c.words +
                  ". Contact the publisher; this is not a network problem.",
              refusalSentence("cdn.example.com", c.reason));
  }
}

TEST_F(RefusalTextTest, ARefusalOutweighsANetworkFailureOfAnotherBaseUrl) {
  noteRefusal("APP_GAME", "https://user:pw@cdn.example.com/app_game/manifest.json", "expired");
  // the last base URL did not answer at all
  noteDownloadFailure("https://mirror.example.com/app_game/manifest.json", 0);
  const FailureFacts facts = lastFailureFacts();
  SMessageContext context;
  context.name = "Korrin";
  context.runId = "GdXZ1";
  context.logPath = "/home/p/.local/state/zib-launcher/launcher.log";
  // Both a remote-version failure and a config-download failure are explained by the refusal, even
  // though a later base URL's network failure was noted after it.
  for (RESULT_CODE rc : {FAIL_TO_LOAD_REMOTE_VERSION, FAIL_TO_DOWNLOAD_CONFIG}) {
    const SErrorMessage message = describeFailure(rc, facts, context);
    EXPECT_EQ("Korrin", message.title);
    EXPECT_EQ(refusalSentence("cdn.example.com", "expired"), message.sentence);
    // A refusal gives no facts line, and the details hold only the code, run id and log path.
    EXPECT_EQ("", message.facts);
    EXPECT_EQ(std::string("Code: ") + toString(rc) +
                  "\nRun id: GdXZ1\nLog: /home/p/.local/state/zib-launcher/launcher.log",
              message.details);
    const std::string text = messageText(message);
    EXPECT_EQ(std::string::npos, text.find("internet")) << text;
    EXPECT_EQ(std::string::npos, text.find("PID")) << text;
    EXPECT_EQ(0u, text.find("The update from cdn.example.com could not be verified")) << text;
  }
  // a download failure of a package is not explained by the refusal
  EXPECT_EQ(playerSentence(FAIL_TO_DOWNLOAD),
            describeFailure(FAIL_TO_DOWNLOAD, facts, context).sentence);
}

// Refusals are kept per component and the newest is reported; clearing it brings back the older
// one, and clearing both leaves the plain player sentence.
TEST_F(RefusalTextTest, AnAdmittedManifestWithdrawsItsComponentsRefusal) {
  noteRefusal("LAUNCHER", "https://a.example.com/l.json", "bad signature");
  noteRefusal("APP_GAME", "https://b.example.com/g.json", "rollback");
  EXPECT_EQ("b.example.com", lastFailureFacts().refusedHost);
  clearRefusal("APP_GAME");  // the next base URL served a good one
  EXPECT_EQ("a.example.com", lastFailureFacts().refusedHost);
  EXPECT_EQ("bad signature", lastFailureFacts().refusalReason);
  clearRefusal("LAUNCHER");
  const FailureFacts facts = lastFailureFacts();
  EXPECT_EQ("", facts.refusedHost);
  EXPECT_EQ(playerSentence(FAIL_TO_LOAD_REMOTE_VERSION),
            describeFailure(FAIL_TO_LOAD_REMOTE_VERSION, facts, SMessageContext()).sentence);
}

// playerPath maps anything in the temporary folder, or the folder itself without its slash, to the
// game folder. A sibling that only shares the name prefix is left alone, and an empty temporary
// folder turns the mapping off.
TEST_F(RefusalTextTest, PathsInTheUpdatesTemporaryFolderAreNamedAsAPlayerKnowsThem) {
  const std::string tmp = "/home/p/.local/share/.qvtmp/";
  const std::string game = "/home/p/.local/share/ZIBKorrin";
  EXPECT_EQ(game, playerPath(tmp + "ZIBKorrin/app_game/x.zip", tmp, game));
  EXPECT_EQ(game, playerPath("/home/p/.local/share/.qvtmp", tmp, game));
  EXPECT_EQ("/home/p/.local/share/.qvtmpx/a",
            playerPath("/home/p/.local/share/.qvtmpx/a", tmp, game));
  EXPECT_EQ("/opt/a", playerPath("/opt/a", tmp, game));
  EXPECT_EQ(tmp + "a", playerPath(tmp + "a", "", game));

  // playerFile drops the temporary folder and the first folder under it and adds a note, while the
  // bare folder becomes the downloaded update.
  EXPECT_EQ(
      "replace.launcher.tmp/Contents/Resources/release_keys.json (in the downloaded update)",
      playerFile(tmp + "ZIBKorrin/replace.launcher.tmp/Contents/Resources/release_keys.json", tmp));
  EXPECT_EQ("the downloaded update", playerFile(tmp + "ZIBKorrin", tmp));
  EXPECT_EQ("/opt/a.json", playerFile("/opt/a.json", tmp));

  FailureFacts facts;
  facts.file = tmp + "ZIBKorrin/app_game.part";
  EXPECT_EQ(
      "File: app_game.part (in the downloaded update)",
      describeFailure(FAIL_TO_WRITE_FILE, facts, SMessageContext{"", "", "", tmp, game}).facts);
  // A disk folder inside the temporary folder is shown as the game folder, and sizes use decimal
  // units: 5000000 bytes read 5.0 MB and 2000000000 read 2.00 GB.
  facts.diskFolder = tmp + "ZIBKorrin/";
  facts.diskNeeded = 2000000000;
  facts.diskFree = 5000000;
  SMessageContext context;
  context.tmpFolder = tmp;
  context.gameFolder = game;
  EXPECT_EQ("Folder: " + game + "\nFree: 5.0 MB, needed: 2.00 GB",
            describeFailure(NOT_ENOUGH_DISK_FREE_SPACE, facts, context).facts);
  // With no name in the context, the title falls back to the launcher's own name.
  EXPECT_EQ("ZIB Launcher", describeFailure(NOT_ENOUGH_DISK_FREE_SPACE, facts, context).title);
}

}  // namespace
