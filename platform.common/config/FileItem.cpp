/*
 * Defines the fixed downloadable files as function-local statics. Each maps to a local resource
 * path, or to a remote request whose placeholders are filled in.
 */
#include "FileItem.h"

#include "LauncherUtil.h"

namespace Launcher {

namespace {
bool _isEmpty(const char* text) { return text == nullptr || *text == '\0'; }
}  // namespace

FileItem::FileItem(const char* remoteName, const char* localName)
    : _remoteName(remoteName), _localName(localName) {}

const FileItem& FileItem::url_config() {
  // A function-local static is built once, on the first call, and C++11 makes that initialisation
  // thread-safe.
  static const FileItem item(
      "/v1.3/zib/launcher?clientid={{clientId}}&os={{os}}&architecture={{architecture}}"
      "&launcherVersion={{launcherVersion}}&language={{language}}&environment={{environment}}"
      "&_={{timestamp}}",
      "url_config.json");
  return item;
}

const FileItem& FileItem::launcher_config() {
  static const FileItem item("launcher_config.json", "launcher_config.json");
  return item;
}

const FileItem& FileItem::routes() {
  static const FileItem item("/v1.4/routes/tarn?clientid={{clientId}}&_={{timestamp}}",
                             "routes.json");
  return item;
}

// With no remote name there is no local path either, even when a local name is set.
std::string FileItem::fullPath(PathResolver::Type type) const {
  if (_isEmpty(_remoteName)) return std::string();
  // A null local name falls back to empty text.
  return PathResolver::resource(_localName != nullptr ? _localName : "", type);
}

std::string FileItem::Remote() const {
  if (_isEmpty(_remoteName)) return std::string();
  return adjustReserveString(_remoteName);
}

}  // namespace Launcher
