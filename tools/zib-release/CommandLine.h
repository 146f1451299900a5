// The command line of zib-release: parsing into options and the help texts.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Publisher.h"
#include "UrlConfig.h"

namespace ZibRelease {

extern const char* const kUsage;
extern const char* const kPublishHelp;
extern const char* const kUrlConfigHelp;

struct SUrlConfigCommand {
  SUrlConfig config;
  std::string rumKeyFile;  // read by the command: the key then stays off the command line
  std::string out;
};

// A --channel value; false with `error` set for a name that is no channel.
// "--name value", "--name=value" and the `flags` (no value), each at most
// once; arguments that are not options go to `positional` (null: refused).
// False with the reason in `error` ("unknown option '--x'", "--x given twice",
// ...).
bool parseOptions(const std::vector<std::string>& args, const std::set<std::string>& names,
                  const std::set<std::string>& flags, std::map<std::string, std::string>* out,
                  std::vector<std::string>* positional, std::string* error);

bool parseChannel(const std::string& text, std::string* channel, std::string* error);

// The decimal `text` of option `name` as a number from `lo` to `hi`; false with
// the one-line `error` otherwise.
bool parseNumber(const std::string& name, const std::string& text, long lo, long hi, long* out,
                 std::string* error);

// Each returns false with the reason in `error` for a bad command line.
// `helpOnly` is set when --help was asked (nothing else is then checked).
bool parsePublish(const std::vector<std::string>& args, SPublishOptions* out, bool* helpOnly,
                  std::string* error);
bool parseUrlConfig(const std::vector<std::string>& args, SUrlConfigCommand* out, bool* helpOnly,
                    std::string* error);

}  // namespace ZibRelease
