// A loadable module with the browser-view support code linked in, standing in
// for the plug-in: it reports where it believes it lives.

#include "editor/WebViewHelperProcess.h"

extern "C" __attribute__((visibility("default"))) const char* qvlWebViewModulePath()
{
    static const std::string path = VX::pathOfThisModule();
    return path.c_str();
}

extern "C" __attribute__((visibility("default"))) const char* qvlWebViewHelperPath()
{
    static const std::string path = VX::defaultWebViewHelperPath();
    return path.c_str();
}
