# qvl_juce: JUCE's modules compiled once per build folder into one static library
# that every JUCE user links (the plug-in's shared code, the AAX description, the
# headless host, the tests). Linking JUCE's module targets directly would compile
# each module's units again inside every target that links them.
#
# Every translation unit that includes a JUCE header must see the same module
# settings, so they live here and reach the users through qvl_juce's interface.
# The plug-in format wrappers are not part of it: they need the plug-in's own
# JucePlugin_* settings and are compiled with the plug-in.
#
# VST3 hosting is on for the headless host; a plug-in module built with it takes
# the VST3 SDK's implementation from here and the wrapper uses its headers only.

set(QVL_JUCE_MODULES
  juce_audio_utils juce_audio_processors juce_audio_formats juce_audio_devices
  juce_audio_basics juce_dsp juce_osc juce_gui_extra juce_gui_basics
  juce_graphics juce_events juce_data_structures juce_core)

add_library(qvl_juce STATIC ${PROJECT_SOURCE_DIR}/runtime/juce/x11/XConnection.cpp)
target_include_directories(qvl_juce PRIVATE ${PROJECT_SOURCE_DIR})
foreach(m ${QVL_JUCE_MODULES})
  # Private: the module's sources are compiled here and not handed on.
  target_link_libraries(qvl_juce PRIVATE juce::${m})
endforeach()
target_link_libraries(qvl_juce PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(qvl_juce PRIVATE
  JUCE_PLUGINHOST_VST3=1
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_USE_OGGVORBIS=0
  JUCE_USE_FLAC=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_MODAL_LOOPS_PERMITTED=1)
# The users see the modules' headers, definitions and the settings above: all of
# what the library itself is compiled with (evaluated for the library).
target_compile_definitions(qvl_juce INTERFACE
  $<TARGET_GENEX_EVAL:qvl_juce,$<TARGET_PROPERTY:qvl_juce,COMPILE_DEFINITIONS>>)
target_include_directories(qvl_juce INTERFACE
  $<TARGET_GENEX_EVAL:qvl_juce,$<TARGET_PROPERTY:qvl_juce,INCLUDE_DIRECTORIES>>)
# The X display name the GUI module reads goes through our check (see
# runtime/juce/x11/XConnection.h): with DISPLAY unset no server is dialled.
get_target_property(qvl_gui_sources juce::juce_gui_basics INTERFACE_SOURCES)
foreach(source ${qvl_gui_sources})
  if(source MATCHES "juce_gui_basics\\.cpp$")
    set_source_files_properties(${source} TARGET_DIRECTORY qvl_juce
      PROPERTIES COMPILE_OPTIONS "-include;${PROJECT_SOURCE_DIR}/runtime/juce/x11/DisplayName.h")
  endif()
endforeach()

# Hidden, as the plug-in's shared code is: a plug-in module must not export JUCE's
# symbols to a host that may carry its own JUCE.
set_target_properties(qvl_juce PROPERTIES
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

if(QVL_TSAN)
  # Sanitizer builds instrument JUCE (its locks and atomics must be seen) at the
  # sanitizer's optimisation level; its line tables are not needed: reports name
  # JUCE's functions from the symbols.
  target_compile_options(qvl_juce PRIVATE -g0)
else()
  target_link_libraries(qvl_juce PRIVATE juce::juce_recommended_config_flags)
endif()
