# The built-in routing documents (plugin/DefaultRouting.cpp) are generated from the
# page's channel model, web/lib/js/Audio.js, by tools/default-routing/default-routing.mjs
# under Node.js, so that the processor lays out an input count as the page does.
# Targets that compile DefaultRouting.cpp link qvl_default_routing for the generated
# header and the step that makes it.
find_program(QVL_NODE node)
if(NOT QVL_NODE)
  message(FATAL_ERROR "node (Node.js) makes the built-in routing documents; scripts/setup.sh installs it")
endif()
set(_qvl_routing_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(_qvl_routing_script ${PROJECT_SOURCE_DIR}/tools/default-routing/default-routing.mjs)
set(_qvl_routing_out ${_qvl_routing_gen_dir}/plugin/DefaultRoutingDocuments.inc)
add_custom_command(
  OUTPUT ${_qvl_routing_out}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_qvl_routing_gen_dir}/plugin
  COMMAND ${QVL_NODE} ${_qvl_routing_script} ${_qvl_routing_out}
  DEPENDS ${_qvl_routing_script} ${PROJECT_SOURCE_DIR}/web/lib/js/Audio.js
  COMMENT "Generating the built-in routing documents from the page's layouts"
  VERBATIM)
add_custom_target(qvl_default_routing_documents DEPENDS ${_qvl_routing_out})
add_library(qvl_default_routing INTERFACE)
target_include_directories(qvl_default_routing INTERFACE ${_qvl_routing_gen_dir})
add_dependencies(qvl_default_routing qvl_default_routing_documents)
