// A stand-alone window with the browser view and the test page, as a host would
// hold it. Prints one line when the page has loaded:
//   loaded <milliseconds from construction> helper <pid>
// and then runs until it is killed. Usage: qvl_webview_probe <helper> [--no-gpu]

#include "tests/webview/TestPage.h"

#include <cstdio>
#include <cstring>

namespace VX::TestSupport {
void installLenientX11ErrorHandler();
}

namespace {
struct ProbeView : VX::WebBrowserComponent {
    using VX::WebBrowserComponent::WebBrowserComponent;
    void pageFinishedLoading(const juce::String&) override
    {
        if (reported)
            return;
        reported = true;
        std::printf("loaded %.1f helper %d\n", juce::Time::getMillisecondCounterHiRes() - started,
                    getHelperProcessId());
        std::fflush(stdout);
    }
    double started = juce::Time::getMillisecondCounterHiRes();
    bool reported = false;
};
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const bool gpu = !(argc > 2 && std::strcmp(argv[2], "--no-gpu") == 0);

    VX::TestSupport::installLenientX11ErrorHandler();
    juce::ScopedJuceInitialiser_GUI juce;
    juce::Component window;
    window.setBounds(50, 50, 640, 400);
    window.addToDesktop(0);
    window.setVisible(true);

    const double started = juce::Time::getMillisecondCounterHiRes();
    ProbeView view(VX::TestPage::makeOptions(juce::File(argv[1]), nullptr, nullptr).withHardwareAcceleration(gpu));
    view.started = started;
    window.addAndMakeVisible(view);
    view.setBounds(window.getLocalBounds());
    view.goToURL(VX::WebBrowserComponent::getResourceProviderRoot());

    juce::MessageManager::getInstance()->runDispatchLoop();
    return 0;
}
