# The one place where each library and program of the project gets its layer
# (cmake/LayerCheck.cmake states the rules). Lowest first; a layer links only
# itself and the layers it names, so nothing links upward and the bootstrap and
# the tools stay beside the launcher, never on top of it. A new library or
# program needs a line here, or the configure step stops.
include(${CMAKE_CURRENT_LIST_DIR}/LayerCheck.cmake)

# util: the utility layer, the file-system seam, codecs and hashes, transfers
zib_layer(util
  TARGETS zibcodec zibfs ziblinktarget zibsha256 zibutil zibcurl zibplatformdirs)
# parts the launcher is built from, each usable alone: the bundle rule, the
# version record, the process runner, the per-user copy of the bundle, the
# window-or-terminal rule, the patch library, the ZIP reader, the file index
# format
zib_layer(parts USES util
  TARGETS zibbundle zibrecord zibzip zibindex zibrunner zibusercopy zibhostchoice
          expapply_format expapply_core expapply)
# the launcher logic
zib_layer(core USES util parts
  TARGETS zibcore)
# the launcher program: its host shell and what reports through the core's
# telemetry
zib_layer(host USES util parts core
  TARGETS zibhost zibrunner_launcher ZIB.launcher)
# programs beside the launcher: the relaunch tool, the bootstrap of a
# system-wide install, the publisher's tools
zib_layer(tools USES util parts
  TARGETS respawner zib-launcher zibpatchbuilder zib-patch zib-release)

zib_check_layers(${CMAKE_BINARY_DIR}/library_layers.txt)

if(ZIB_BUILD_TESTS)
  # the rules, fed graphs and small projects that break them (label "layers",
  # part of the normal stage)
  add_test(NAME layers.rules
    COMMAND ${CMAKE_COMMAND} -DZIB_SOURCE_DIR=${CMAKE_SOURCE_DIR}
            -DZIB_WORK_DIR=${CMAKE_BINARY_DIR}/layer_check_test
            -P ${CMAKE_SOURCE_DIR}/tests/layers/LayerCheck_test.cmake)
  # this build's graph, as the configure step checked it
  add_test(NAME layers.project
    COMMAND ${CMAKE_COMMAND} -DZIB_LAYER_GRAPH=${CMAKE_BINARY_DIR}/library_layers.txt
            -P ${CMAKE_SOURCE_DIR}/cmake/LayerCheck.cmake)
  # the bootstrap reads a record and copies a tree: no transfer, ZIP or
  # inflate library may load with it
  add_test(NAME layers.bootstrap_libraries
    COMMAND ${CMAKE_COMMAND} -DZIB_PROGRAM=$<TARGET_FILE:zib-launcher>
            "-DZIB_FORBIDDEN=libcurl;libminizip;libisal"
            -P ${CMAKE_SOURCE_DIR}/tests/layers/ProgramLibraries_test.cmake)
  # the launcher reads packages with its own ZIP reader (zibzip): minizip is
  # zib-release's alone
  add_test(NAME layers.launcher_libraries
    COMMAND ${CMAKE_COMMAND} -DZIB_PROGRAM=$<TARGET_FILE:ZIB.launcher>
            "-DZIB_FORBIDDEN=libminizip"
            -P ${CMAKE_SOURCE_DIR}/tests/layers/ProgramLibraries_test.cmake)
  set_tests_properties(layers.rules layers.project layers.bootstrap_libraries
    layers.launcher_libraries PROPERTIES
    LABELS layers TIMEOUT 300)
endif()
