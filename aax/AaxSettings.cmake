# The AAX settings of the plug-in target (juce_add_plugin), for a macOS or Windows
# build with Avid's AAX SDK: configure with -DQVL_AAX_SDK=<path of the SDK> and the
# plug-in target also builds "Quenvale Zuzuzor.aaxplugin" (QuenvaleZuzuzor_AAX).
# Manufacturer code (Vlmr), plug-in code (QVL1), company, name and version are the
# VST3 module's: both formats come from the same juce_add_plugin call.
# Without the SDK, or on another platform, only the VST3 module is built.
set(QVL_AAX_SDK "" CACHE PATH "Path of the AAX SDK (macOS and Windows only)")

set(QVL_AAX_PLUGIN_SETTINGS
  AAX_IDENTIFIER com.velmarch.qvlmonitor
  AAX_CATEGORY ePlugInCategory_None
  DISABLE_AAX_BYPASS FALSE
  DISABLE_AAX_MULTI_MONO FALSE)

set(QVL_AAX_FORMAT)
if(QVL_AAX_SDK AND (APPLE OR WIN32))
  juce_set_aax_sdk_path(${QVL_AAX_SDK})
  set(QVL_AAX_FORMAT AAX)
elseif(QVL_AAX_SDK)
  message(WARNING "QVL_AAX_SDK is set, but AAX modules build only on macOS and Windows")
endif()
