#pragma once
// The file format of a component's version record, one small JSON file:
//   {"update": {"name": "...", "version": "...", "path": "..."}}
// The one home of the record's field names: the launcher's component records
// (CVersionInfo) and the bootstrap of a system-wide install both read and
// write records through it. Loading, clearing and saving are CJsonMapper's; a
// missing field reads as "" and an empty one is not written.

#include <string>

#include "JsonMapper.h"

namespace Launcher {

class CVersionRecord : public CJsonMapper {
 public:
  CVersionRecord();
  ~CVersionRecord() override = default;
  CVersionRecord(const CVersionRecord&) = default;
  CVersionRecord& operator=(const CVersionRecord&) = default;

  std::string name;
  std::string version;
  // the last folder name of the component's install folder
  std::string path;
};

}  // namespace Launcher
