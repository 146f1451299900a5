#pragma once
// The update pipeline: one pass per launcher start, on the worker thread.

#include <functional>
#include <vector>

#include "UpdateEnvironment.h"
#include "_base.h"

namespace Launcher {

class PatchManager {
 public:
  using Step = std::function<RESULT_CODE()>;

  // The start check, then the seven update steps in order, stopping at the
  // first failure or at a cancel seen between steps. The temporary folder is
  // removed only after a full success; transfers still registered and the
  // manifest prefetchers are cleaned up whenever a step ran. A step (or the
  // start check) that throws ends the pass there with BLACKSWAN, cleaned up
  // like any failure. Needs the main process: without one nothing runs and the
  // result is NOT_COMPLETE. The steps run in the main process's environment
  // (mainProcessEnvironment), built here.
  static RESULT_CODE run();

  // The engine of run() over a given step list; the steps of run() come from
  // defaultSteps().
  static RESULT_CODE runSteps(const std::vector<Step>& steps);
  // The pipeline's steps, each with its own copy of `env`.
  static std::vector<Step> defaultSteps(const CUpdateEnvironment& env);
};

}  // namespace Launcher
