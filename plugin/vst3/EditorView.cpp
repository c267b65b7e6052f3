#include "plugin/vst3/EditorView.h"

#include <pluginterfaces/gui/iplugviewcontentscalesupport.h>

#include <memory>

#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/RefCount.h"
#include "runtime/juce/x11/XConnection.h"

namespace VX::vst3 {
namespace {

// The editor view, passed on as it is but for attached(): the view is shown only on an
// X display that works. When the plug-in's display was lost (its server went away, or
// restarted), the framework's windowing is made again on a new connection to the
// display DISPLAY names now; an editor the view made on an earlier connection is made
// again on the new one; with no display there, attached() answers kResultFalse. The
// host's frame is wrapped so that the view the framework names in resizeView() is the
// one the host holds.
class View final : public IPlugView, public IPlugViewContentScaleSupport {
public:
    explicit View(IPlugView* inner) : view(inner)
    {
        scale = queryFrom<IPlugViewContentScaleSupport>(view, IPlugViewContentScaleSupport_iid);
        madeOn = qvlx11::connectionsMade();
    }

    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        void* self = static_cast<IPlugView*>(this);
        return offerOrForward(
            *this, view, wanted, obj,
            {{FUnknown_iid, self},
             {IPlugView_iid, self},
             {IPlugViewContentScaleSupport_iid, scale ? static_cast<IPlugViewContentScaleSupport*>(this) : nullptr}});
    }
    uint32 PLUGIN_API addRef() override { return refs.add(); }
    uint32 PLUGIN_API release() override { return refs.drop(this); }

    tresult PLUGIN_API isPlatformTypeSupported(FIDString type) override { return view->isPlatformTypeSupported(type); }
    tresult PLUGIN_API attached(void* parent, FIDString type) override
    {
        if (parent == nullptr || view->isPlatformTypeSupported(type) != kResultTrue)
            return kResultFalse;
        if (!qvlx11::openDisplayForWindows())
            return kResultFalse;
        if (const int connection = qvlx11::connectionsMade(); connection != madeOn) {
            // The framework makes its editor anew at the next attached().
            view->removed();
            madeOn = connection;
        }
        return view->attached(parent, type);
    }
    tresult PLUGIN_API removed() override
    {
        qvlx11::settleLostDisplay();
        return view->removed();
    }
    tresult PLUGIN_API onWheel(float distance) override { return view->onWheel(distance); }
    tresult PLUGIN_API onKeyDown(char16 key, int16 keyCode, int16 modifiers) override
    {
        return view->onKeyDown(key, keyCode, modifiers);
    }
    tresult PLUGIN_API onKeyUp(char16 key, int16 keyCode, int16 modifiers) override
    {
        return view->onKeyUp(key, keyCode, modifiers);
    }
    tresult PLUGIN_API getSize(ViewRect* size) override { return view->getSize(size); }
    tresult PLUGIN_API onSize(ViewRect* newSize) override { return view->onSize(newSize); }
    tresult PLUGIN_API onFocus(TBool state) override { return view->onFocus(state); }
    tresult PLUGIN_API setFrame(IPlugFrame* hosts) override
    {
        // The framework keeps the frame it is given without a reference: the wrapper
        // lives until it is given another.
        auto next = hosts != nullptr ? std::make_unique<Frame>(*this, hosts) : nullptr;
        const tresult r = view->setFrame(next.get());
        frame = std::move(next);
        return r;
    }
    tresult PLUGIN_API canResize() override { return view->canResize(); }
    tresult PLUGIN_API checkSizeConstraint(ViewRect* rect) override { return view->checkSizeConstraint(rect); }

    tresult PLUGIN_API setContentScaleFactor(ScaleFactor factor) override
    {
        return scale->setContentScaleFactor(factor);
    }

private:
    friend class VX::vst3::RefCount;
    ~View()
    {
        qvlx11::settleLostDisplay();
        releaseIf(scale);
        releaseIf(view);
    }

    // The host's frame, owned by the view: resizeView names the view the host holds,
    // and everything else the framework asks of the frame (its run loop) is the host's.
    class Frame final : public IPlugFrame {
    public:
        Frame(View& outer, IPlugFrame* hosts) : owner(outer), host(hosts) { host->addRef(); }
        ~Frame() { host->release(); }
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

        tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
        {
            if (obj != nullptr && (sameIid(wanted, FUnknown_iid) || sameIid(wanted, IPlugFrame_iid))) {
                *obj = static_cast<IPlugFrame*>(this);
                return kResultOk;
            }
            return host->queryInterface(wanted, obj);
        }
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }
        tresult PLUGIN_API resizeView(IPlugView*, ViewRect* newSize) override
        {
            return host->resizeView(&owner, newSize);
        }

    private:
        View& owner;
        IPlugFrame* host;
    };

    RefCount refs;
    IPlugView* view = nullptr;
    IPlugViewContentScaleSupport* scale = nullptr;
    std::unique_ptr<Frame> frame;
    int madeOn = 0;
};

} // namespace

IPlugView* wrapEditorView(IPlugView* inner) { return inner != nullptr ? new View(inner) : nullptr; }

} // namespace VX::vst3
