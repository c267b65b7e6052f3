// The helper is found next to the module that contains the view, even when the
// module was loaded by a relative path and the program that loads it carries
// (and exports) the same code.

#include "editor/WebViewHelperProcess.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

TEST(WebViewModulePath, HelperPathComesFromTheLoadedModuleItself)
{
    const std::string module = QVL_WEBVIEW_MODULE;
    const auto slash = module.rfind('/');
    const auto folder = module.substr(0, slash);

    // Load it as "./name", the way a host given a relative path would.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    void* handle = dlopen(("./" + module.substr(slash + 1)).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_NE(handle, nullptr) << dlerror();

    using Query = const char* (*)();
    auto modulePath = reinterpret_cast<Query>(dlsym(handle, "qvlWebViewModulePath"));
    auto helperPath = reinterpret_cast<Query>(dlsym(handle, "qvlWebViewHelperPath"));
    ASSERT_NE(modulePath, nullptr);
    ASSERT_NE(helperPath, nullptr);

    // This program exports its own copy of the same code; the module still answers for itself.
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(module.c_str(), resolved), nullptr);
    EXPECT_EQ(std::string(modulePath()), resolved);
    EXPECT_NE(VX::pathOfThisModule(), modulePath());

    ASSERT_NE(realpath(folder.c_str(), resolved), nullptr);
    EXPECT_EQ(std::string(helperPath()), std::string(resolved) + "/" + VX::webViewHelperFileName);
    dlclose(handle);
}
