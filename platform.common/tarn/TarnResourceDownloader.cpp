#include "tarn/TarnResourceDownloader.h"

#include "DownloadUtil.h"
#include "FileItem.h"
#include "PathResolver.h"
#include "URLConfig.h"
#include "UpdateInfoLoader.h"
#include "util/FileName.h"
#include "util/Logger.h"
#include "util/Util_File.h"

namespace Launcher {

void TarnResourceDownloader::run(const CUpdateEnvironment& env) {
  download_tarn_resources(env);
  download_routes_json(env);
}

void TarnResourceDownloader::download_tarn_resources(const CUpdateEnvironment& env) {
  // std::map keeps its names in ascending byte order
  for (const auto& entry : URLConfig::InGameResources()) {
    const std::string& fileName = entry.first;
    if (!_Util::isPlainFileName(fileName)) {
      // the name becomes a path in persist storage: never let it leave the folder
      _Util::Logger::debug("skip in-game resource with invalid name \"%s\"", fileName.c_str());
      continue;
    }
    const std::string localPath = PathResolver::resourceInPersistStorage(fileName);
    const RESULT_CODE r = DownloadUtil::updateCDNFile(env, entry.second.c_str(), localPath.c_str());
    if (r == SUCCESS && fileName == kSplashImageName) env.refreshSplash();
  }
}

void TarnResourceDownloader::download_routes_json(const CUpdateEnvironment& env) {
  const std::string requestPath = FileItem::routes().Remote();
  const std::string localPath = PathResolver::resourceInPersistStorage(kRoutesFileName);
  // no answer or an unwritable copy: an earlier copy stays
  (void)CUpdateInfoLoader::downloadText(
      env, URLConfig::Vesko(), requestPath,
      [&localPath](const std::string& body, const std::string&) {
        (void)_Util::writeFile(body, localPath);  // reported by the file layer
        return SUCCESS;
      },
      kRoutesTimeoutSeconds);
}

}  // namespace Launcher
