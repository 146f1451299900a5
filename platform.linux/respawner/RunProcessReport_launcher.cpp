/*
 * Turns one failed application start into a queued "runProcess.fail" error record; the arguments
 * are joined into a single blank-separated value.
 */
#include "RunProcessReport.h"
#include "_base.h"
#include "rum/LogBuilder.h"

namespace RESPAWNER {

void reportRunProcessFail(const std::string& target, const ArgList& args,
                          const std::string& errorDesc, int32_t errorCode) {
  RUM::LogFactory::error("runProcess.fail")
      .putValueString("target", target)
      .putValueString("args", Launcher::toString(args, " "))
      .putValueString("error_desc", errorDesc)
      .putValueInt("error_code", errorCode)
      .enQueue(false);
}

}  // namespace RESPAWNER
