#pragma once

namespace _Const {
// The version of the running build: project version plus build number.
extern const char* const CIBuildVersion;
}  // namespace _Const
