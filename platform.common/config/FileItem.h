#pragma once
// A file the launcher downloads: its remote name (a request path with
// placeholders, or a plain file name) paired with its local file name.

#include <string>

#include "PathResolver.h"

namespace Launcher {

class FileItem {
 public:
  // Both texts are static and never freed; either may be null.
  FileItem(const char* remoteName, const char* localName);

  // The URL configuration: "/v1.3/zib/launcher?..." stored as "url_config.json".
  static const FileItem& url_config();
  // The launcher configuration shipped in the bundle: "launcher_config.json".
  static const FileItem& launcher_config();
  // The routes document of the game client: "/v1.4/routes/tarn?..." as "routes.json".
  static const FileItem& routes();

  // Empty when the remote name is absent or empty; otherwise
  // PathResolver::resource(local name, type).
  std::string fullPath(PathResolver::Type type) const;
  // Empty when the remote name is absent or empty; otherwise the remote name
  // with its placeholders filled in, anew on every call.
  std::string Remote() const;

  const char* remoteName() const { return _remoteName; }
  const char* localName() const { return _localName; }

 private:
  const char* _remoteName;
  const char* _localName;
};

}  // namespace Launcher
