// Compiled into the plug-in's modules (the VST3 and the AAX module): nothing in the
// module may copy the host's process. And into qvl-host, the host we play and measure
// the plug-in in, whose own framework would otherwise do the same; never into programs
// that start processes of their own (tests, tools).
//
// A fork copies the page tables of the whole host under its memory lock and leaves
// every page of the host copy-on-write: the next block of every audio thread in the
// process (the host's, every plug-in's) then faults on each page it writes, some
// hundreds of faults and a dropout; a shell (system, popen) is a fork too. The
// framework code we link forks in places a host can reach: its X windowing asks the
// desktop for the theme and the display scale through gsettings and dconf whenever no
// XSETTINGS manager answers (Xvfb, openbox, i3 and many audio desktops), each time its
// windowing is made or the settings change, and it left those children as zombies in
// the host; its file chooser runs zenity or kdialog, File::startAsProcess a shell,
// SystemStats::getUniqueDeviceID cat, juce_runSystemCommand system().
//
// Here the module answers those calls itself, and refuses: a child process is not
// available. The definitions are hidden: every reference inside the module, the
// framework's included, binds to them when the module is linked, and nothing the host
// or its other libraries call changes. The framework then takes its own defaults: a
// light theme, and the display scale from the screen's DPI (rounded to a whole
// factor). Where the desktop answers (an XSETTINGS manager: GNOME, KDE, Xfce) no child
// was ever asked for. Where none answers, the answers stay what gsettings gave on the
// desktops we test (Xvfb and openbox at 96-100 dpi: the theme "Adwaita", no scaling
// factor; a light page at scale 1); on a screen of 144 dpi and more with no manager the
// page now follows the screen's DPI instead of GNOME's scaling-factor key.
//
// What the module does start, its browser helper, goes through posix_spawn, which the
// C library (2.36) makes with clone(CLONE_VM | CLONE_VFORK): the child runs in the
// host's memory until its exec, no page table is copied and no page made
// copy-on-write, and only the thread that spawns it (the editor's, never an audio
// thread) waits meanwhile.
#include <cerrno>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "plugin/ChildProcesses.h"

namespace {
template <class T> T refuse(T failed) noexcept
{
    VX::noteChildProcessRefused();
    errno = ENOSYS;
    return failed;
}
} // namespace

extern "C" {

__attribute__((visibility("hidden"))) pid_t fork() noexcept { return refuse<pid_t>(-1); }
__attribute__((visibility("hidden"))) pid_t _Fork() noexcept { return refuse<pid_t>(-1); }
__attribute__((visibility("hidden"))) pid_t vfork() noexcept { return refuse<pid_t>(-1); }

// system(nullptr) asks whether a shell is there to run commands: none is.
__attribute__((visibility("hidden"))) int system(const char* command) { return command == nullptr ? 0 : refuse(-1); }

__attribute__((visibility("hidden"))) FILE* popen(const char*, const char*) { return refuse<FILE*>(nullptr); }

} // extern "C"
