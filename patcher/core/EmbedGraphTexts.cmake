# Embeds the graph's description and presets (resources/graph/*.json) into
# qvl_patcher as two raw-string literals in a generated header. configure_file
# makes CMake re-run when either text changes.
set(_qvl_graph_dir ${PROJECT_SOURCE_DIR}/resources/graph)
set(_qvl_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(READ ${_qvl_graph_dir}/description.json QVL_GRAPH_DESCRIPTION_TEXT)
file(READ ${_qvl_graph_dir}/presets.json QVL_GRAPH_PRESETS_TEXT)
configure_file(${CMAKE_CURRENT_LIST_DIR}/GraphTexts.inc.in
  ${_qvl_gen_dir}/patcher/core/GraphTexts.inc @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_qvl_graph_dir}/description.json ${_qvl_graph_dir}/presets.json)
target_include_directories(qvl_patcher PRIVATE ${_qvl_gen_dir})
