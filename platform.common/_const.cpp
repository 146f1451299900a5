/*
 * Defines the running build's version text from the ZIB_CI_BUILD_VERSION macro.
 */
#include "_const.h"

namespace _Const {
const char* const CIBuildVersion = ZIB_CI_BUILD_VERSION;
}  // namespace _Const
