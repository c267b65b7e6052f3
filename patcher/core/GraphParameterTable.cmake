# The graph's parameter table (patcher/core/GraphParameters.*) is generated from the
# "parameters" section of the graph description, resources/graph/description.json,
# the text the host adapter reads: one source for names, identifiers, ranges, initial
# values, steps, enum texts, units and start-up order. Two headers come out:
#   GraphParameterIndices.inc  the enumerators kModeParam ... kNumGraphParameters
#   GraphParameterRows.inc     the enum texts and the rows
# Editing the description re-runs CMake, which rewrites a header only when it changes.
set(_qvl_param_json_file ${PROJECT_SOURCE_DIR}/resources/graph/description.json)
set(_qvl_param_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qvl_param_json_file})
file(READ ${_qvl_param_json_file} _qvl_param_json)

function(_qvl_param_fail message)
  message(FATAL_ERROR "${_qvl_param_json_file}: ${message}")
endfunction()

# A C++ string literal of a text.
function(_qvl_param_quote out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

string(JSON _qvl_param_count LENGTH "${_qvl_param_json}" parameters)
string(JSON _qvl_param_declared GET "${_qvl_param_json}" numParameters)
if(NOT _qvl_param_count EQUAL _qvl_param_declared)
  _qvl_param_fail("${_qvl_param_count} parameters, but numParameters is ${_qvl_param_declared}")
endif()

set(_qvl_param_indices "")
set(_qvl_param_texts "")
set(_qvl_param_rows "")
math(EXPR _qvl_param_last "${_qvl_param_count} - 1")
foreach(i RANGE ${_qvl_param_last})
  foreach(key index name paramId minimum maximum initialValue steps isEnum unit order)
    string(JSON _p_${key} GET "${_qvl_param_json}" parameters ${i} ${key})
  endforeach()
  if(NOT _p_index EQUAL i)
    _qvl_param_fail("parameter ${i} has index ${_p_index}")
  endif()
  if(NOT _p_name STREQUAL _p_paramId)
    _qvl_param_fail("parameter ${i}: name \"${_p_name}\" and paramId \"${_p_paramId}\" differ")
  endif()
  # Stepped parameters count in whole numbers from their minimum, which the
  # constraining and the conversions rely on.
  if(_p_steps EQUAL 1 OR _p_steps LESS 0)
    _qvl_param_fail("parameter \"${_p_name}\" has ${_p_steps} steps")
  endif()
  if(_p_steps GREATER 0)
    if(NOT _p_minimum MATCHES "^-?[0-9]+$" OR NOT _p_maximum MATCHES "^-?[0-9]+$")
      _qvl_param_fail("stepped parameter \"${_p_name}\" needs a whole-number range")
    endif()
    math(EXPR _p_span "${_p_maximum} - (${_p_minimum}) + 1")
    if(NOT _p_span EQUAL _p_steps)
      _qvl_param_fail("stepped parameter \"${_p_name}\" has ${_p_steps} steps over ${_p_span} values")
    endif()
  endif()

  # "Head Tracker" -> kHeadTrackerParam
  string(REGEX REPLACE "[^A-Za-z0-9]" "" _p_ident "${_p_name}")
  string(APPEND _qvl_param_indices "    k${_p_ident}Param = ${i},\n")

  set(_p_texts_name nullptr)
  set(_p_num_texts 0)
  if(_p_isEnum STREQUAL "ON")
    string(JSON _p_num_texts LENGTH "${_qvl_param_json}" parameters ${i} enumValues)
    set(_p_list "")
    math(EXPR _p_last_text "${_p_num_texts} - 1")
    foreach(t RANGE ${_p_last_text})
      string(JSON _p_text GET "${_qvl_param_json}" parameters ${i} enumValues ${t})
      _qvl_param_quote(_p_text "${_p_text}")
      list(APPEND _p_list "${_p_text}")
    endforeach()
    list(JOIN _p_list ", " _p_list)
    set(_p_texts_name k${_p_ident}Texts)
    string(APPEND _qvl_param_texts "const char* const ${_p_texts_name}[] = {${_p_list}};\n")
  endif()
  _qvl_param_quote(_p_name_literal "${_p_name}")
  _qvl_param_quote(_p_unit_literal "${_p_unit}")
  string(APPEND _qvl_param_rows "    {${_p_name_literal}, ${_p_minimum}, ${_p_maximum}, ${_p_initialValue}, "
    "${_p_steps}, ${_p_texts_name}, ${_p_num_texts}, ${_p_unit_literal}, ${_p_order}},\n")
endforeach()

set(_qvl_param_banner "// Generated from resources/graph/description.json by patcher/core/GraphParameterTable.cmake; do not edit.\n")
file(CONFIGURE OUTPUT ${_qvl_param_gen_dir}/patcher/core/GraphParameterIndices.inc @ONLY
  CONTENT "${_qvl_param_banner}${_qvl_param_indices}    kNumGraphParameters = ${_qvl_param_count}\n")
file(CONFIGURE OUTPUT ${_qvl_param_gen_dir}/patcher/core/GraphParameterRows.inc @ONLY
  CONTENT "${_qvl_param_banner}${_qvl_param_texts}\nconst GraphParameterRow kRows[kNumGraphParameters] = {\n${_qvl_param_rows}};\n")
# The header with the enumerators is read by every user of GraphParameters.h.
target_include_directories(qvl_patcher PUBLIC $<BUILD_INTERFACE:${_qvl_param_gen_dir}>)
