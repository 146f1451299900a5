# The layer rules of cmake/LayerCheck.cmake: graphs that break them are
# refused with the offending edge or cycle named, and small projects whose
# target_link_libraries break them stop at the configure step.
#   cmake -DZIB_SOURCE_DIR=<source> -DZIB_WORK_DIR=<scratch folder> -P LayerCheck_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${ZIB_SOURCE_DIR}/cmake/LayerCheck.cmake)

set(failures)

# _graph_case(<name> <expected violation regex, or "PASS"> <graph text>)
function(_graph_case name expected text)
  zib_check_layer_graph("${text}" errors)
  list(JOIN errors " | " shown)
  if(expected STREQUAL "PASS")
    if(errors)
      set(failures ${failures} "${name}: expected no violation, got: ${shown}" PARENT_SCOPE)
    endif()
  elseif(NOT shown MATCHES "${expected}")
    set(failures ${failures} "${name}: expected '${expected}', got: '${shown}'" PARENT_SCOPE)
  endif()
endfunction()

set(layers "layer util\nlayer parts util\nlayer core util parts\nlayer host util parts core\nlayer tools util parts\n")
set(targets "target u util\ntarget u2 util\ntarget p parts\ntarget c core\ntarget h host\ntarget t tools\n")

_graph_case(upward_edge "^upward edge c \\(core\\) -> h \\(host\\): core may link util, parts$"
  "${layers}${targets}edge c h\n")
_graph_case(upward_edge_from_the_lowest_layer "^upward edge u \\(util\\) -> p \\(parts\\): util may link nothing below it$"
  "${layers}${targets}edge u p\nexists u\nexists p\n")
_graph_case(tool_on_top_of_the_core "^upward edge t \\(tools\\) -> c \\(core\\)"
  "${layers}${targets}edge t c\n")
_graph_case(core_on_a_tool "^upward edge c \\(core\\) -> t \\(tools\\)"
  "${layers}${targets}edge c t\n")
_graph_case(cycle_inside_a_layer "^cycle u -> u2 -> u$"
  "${layers}${targets}edge u u2\nedge u2 u\nedge p u\n")
_graph_case(cycle_of_three_after_a_chain "cycle (a -> b -> c -> a|b -> c -> a -> b|c -> a -> b -> c)$"
  "${layers}target a parts\ntarget b parts\ntarget c parts\ntarget d parts\nedge d a\nedge a b\nedge b c\nedge c a\n")
_graph_case(cycle_across_layers "upward edge u \\(util\\) -> c \\(core\\).* \\| cycle (c -> u -> c|u -> c -> u)$"
  "${layers}${targets}edge c u\nedge u c\n")
_graph_case(link_to_itself "^cycle p -> p$"
  "${layers}${targets}edge p p\n")
_graph_case(edge_to_a_target_of_no_layer "^edge c -> stray: stray has no layer$"
  "${layers}${targets}edge c stray\n")
_graph_case(project_target_of_no_layer "^target stray has no layer: declare it in cmake/LibraryLayers.cmake$"
  "${layers}${targets}exists stray\nexists c\n")
_graph_case(layer_naming_a_later_layer "^layer low uses high, which is not a layer declared below it$"
  "layer low high\nlayer high\n")
_graph_case(target_in_an_unknown_layer "^target x is in nowhere, which is not a declared layer$"
  "${layers}target x nowhere\n")
_graph_case(target_in_two_layers "^target u is declared in two layers$"
  "${layers}${targets}target u core\n")
_graph_case(unreadable_line "^cannot read the line 'edge a'$"
  "${layers}${targets}edge a\n")
_graph_case(downward_sideways_and_same_layer_edges PASS
  "${layers}${targets}# a comment\nedge h c\nedge h p\nedge h u\nedge c p\nedge c u\nedge p u\nedge u u2\nedge t p\nedge t u\nexists h\nexists c\n\n")

# _project_case(<name> <expected configure output regex, or "PASS"> <CMake text>)
# configures a project of empty C libraries made by the text
function(_project_case name expected body)
  set(src "${ZIB_WORK_DIR}/${name}/src")
  set(bin "${ZIB_WORK_DIR}/${name}/build")
  file(REMOVE_RECURSE "${ZIB_WORK_DIR}/${name}")
  file(MAKE_DIRECTORY "${src}/tests")
  file(WRITE "${src}/empty.c" "int layer_case_empty(void);\n")
  file(WRITE "${src}/main.c" "int main(void) { return 0; }\n")
  file(WRITE "${src}/tests/CMakeLists.txt"
       "add_executable(test_high ../main.c)\ntarget_link_libraries(test_high PRIVATE high low)\n")
  file(WRITE "${src}/CMakeLists.txt"
"cmake_minimum_required(VERSION 3.25)
project(layer_case LANGUAGES C)
include(${ZIB_SOURCE_DIR}/cmake/LayerCheck.cmake)
add_library(low STATIC empty.c)
add_library(mid STATIC empty.c)
add_library(high STATIC empty.c)
add_executable(tool main.c)
add_subdirectory(tests)
zib_layer(util TARGETS low)
zib_layer(parts USES util TARGETS mid)
zib_layer(core USES util parts TARGETS high)
zib_layer(tools USES util parts TARGETS tool)
${body}
zib_check_layers(\${CMAKE_BINARY_DIR}/graph.txt)
")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${src}" -B "${bin}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(expected STREQUAL "PASS")
    file(READ "${bin}/graph.txt" graph)
    if(NOT status EQUAL 0)
      set(failures ${failures} "${name}: configure failed: ${said}" PARENT_SCOPE)
    elseif(NOT graph MATCHES "edge high mid\nedge high low\n")
      # the graph holds the links the project made
      set(failures ${failures} "${name}: the links are not in the graph: ${graph}" PARENT_SCOPE)
    endif()
  elseif(status EQUAL 0)
    set(failures ${failures} "${name}: configure passed, expected '${expected}'" PARENT_SCOPE)
  elseif(NOT said MATCHES "${expected}")
    set(failures ${failures} "${name}: expected '${expected}', got: ${said}" PARENT_SCOPE)
  endif()
endfunction()

_project_case(project_private_upward_link
  "Library layers broken .* upward edge low \\(util\\) -> high \\(core\\)"
  "target_link_libraries(high PUBLIC mid low)\ntarget_link_libraries(low PRIVATE high)")
_project_case(project_cycle_of_static_libraries
  "Library layers broken .* cycle (low -> mid -> low|mid -> low -> mid)"
  "target_link_libraries(mid PUBLIC low)\ntarget_link_libraries(low PUBLIC mid)")
_project_case(project_tool_on_the_core
  "upward edge tool \\(tools\\) -> high \\(core\\)"
  "target_link_libraries(tool PRIVATE mid high)")
_project_case(project_conditional_link_counts
  "upward edge mid \\(parts\\) -> high \\(core\\)"
  "target_link_libraries(mid PRIVATE $<$<BOOL:OFF>:high>)")
_project_case(project_library_of_no_layer
  "target stray has no layer"
  "add_library(stray STATIC empty.c)\ntarget_link_libraries(high PRIVATE stray)")
_project_case(project_in_layers PASS
  "target_link_libraries(high PUBLIC mid low)\ntarget_link_libraries(mid PRIVATE low)\ntarget_link_libraries(tool PRIVATE mid)")

if(failures)
  list(JOIN failures "\n  " shown)
  message(FATAL_ERROR "layer check cases failed:\n  ${shown}")
endif()
message(STATUS "every layer check case passed")
