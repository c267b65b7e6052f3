#include "plugin/vst3/EditorView.h"

#include <pluginterfaces/gui/iplugviewcontentscalesupport.h>

#include <utility>
#include <vector>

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
// one the host holds, and so that each view hands the framework a run loop of its own
// (see RunLoop).
class View final : public IPlugView, public IPlugViewContentScaleSupport {
public:
    explicit View(IPlugView* inner) : view(inner), frame(*this, loop)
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
            innerAttached = false;
            madeOn = connection;
        }
        const tresult r = view->attached(parent, type);
        innerAttached = innerAttached || r == kResultTrue;
        return r;
    }
    tresult PLUGIN_API removed() override
    {
        qvlx11::settleLostDisplay();
        const tresult r = view->removed();
        innerAttached = false;
        if (!frame.held())
            letFrameGo();
        return r;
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
        // lives as long as the view. It learns which run loop an editor leaves only from
        // the frame it holds at removed(): a host that lets its frame go first (or gives
        // one without a run loop) leaves the framework ours until then, the editor's
        // event handlers staying with the host's loop they were handed to.
        auto* hostsLoop = queryFrom<Linux::IRunLoop>(hosts, Linux::IRunLoop::iid);
        if (hostsLoop != nullptr || !innerAttached)
            loop.forwardTo(hostsLoop);
        else
            releaseIf(hostsLoop);
        frame.hold(hosts);
        if (hosts != nullptr)
            return view->setFrame(&frame);
        if (!innerAttached)
            letFrameGo();
        return kResultTrue;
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
        // A host that releases an editor it never removed: the framework would keep
        // this view's run loop (which goes with it) among the loops it serves.
        if (innerAttached)
            view->removed();
        innerAttached = false;
        letFrameGo();
        releaseIf(scale);
        releaseIf(view);
    }

    void letFrameGo()
    {
        view->setFrame(nullptr);
        loop.forwardTo(nullptr);
    }

    // The host's run loop, as the framework sees it through this view: an object of the
    // view's own that passes everything on to the host's. The framework serves the
    // editors of all its views from one of the loops their frames hand it, keeping
    // them by address, and when a view's editor is removed it forgets every entry of
    // that view's loop: a host that hands all its views one loop object (as Ardour
    // does) would leave the editors still open with none, their pages no longer heard.
    // What the framework registered is kept, to move it to another loop of the host's
    // and to take it back from the host when the view goes.
    class RunLoop final : public ComponentOwned<Linux::IRunLoop> {
    public:
        RunLoop() = default;
        RunLoop(const RunLoop&) = delete;
        RunLoop& operator=(const RunLoop&) = delete;
        ~RunLoop() { forwardTo(nullptr); }

        bool offered() const { return host != nullptr; }
        // Passes on to `hosts` (whose reference it takes; null: to none) from now on,
        // moving there what was registered with the host's loop before.
        void forwardTo(Linux::IRunLoop* hosts)
        {
            if (hosts == host) {
                releaseIf(hosts);
                return;
            }
            if (host != nullptr) {
                for (const auto& [handler, fd] : handlers)
                    host->unregisterEventHandler(handler);
                for (const auto& [handler, ms] : timers)
                    host->unregisterTimer(handler);
                host->release();
            }
            host = hosts;
            if (host == nullptr) {
                handlers.clear();
                timers.clear();
                return;
            }
            for (const auto& [handler, fd] : handlers)
                host->registerEventHandler(handler, fd);
            for (const auto& [handler, ms] : timers)
                host->registerTimer(handler, ms);
        }

        tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override
        {
            if (host == nullptr)
                return kResultFalse;
            const tresult r = host->registerEventHandler(handler, fd);
            if (r == kResultOk)
                handlers.emplace_back(handler, fd);
            return r;
        }
        tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override
        {
            std::erase_if(handlers, [handler](const auto& h) { return h.first == handler; });
            return host != nullptr ? host->unregisterEventHandler(handler) : kResultFalse;
        }
        tresult PLUGIN_API registerTimer(Linux::ITimerHandler* handler, Linux::TimerInterval ms) override
        {
            if (host == nullptr)
                return kResultFalse;
            const tresult r = host->registerTimer(handler, ms);
            if (r == kResultOk)
                timers.emplace_back(handler, ms);
            return r;
        }
        tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler* handler) override
        {
            std::erase_if(timers, [handler](const auto& t) { return t.first == handler; });
            return host != nullptr ? host->unregisterTimer(handler) : kResultFalse;
        }

    private:
        Linux::IRunLoop* host = nullptr;
        std::vector<std::pair<Linux::IEventHandler*, Linux::FileDescriptor>> handlers;
        std::vector<std::pair<Linux::ITimerHandler*, Linux::TimerInterval>> timers;
    };

    // The host's frame, owned by the view: resizeView names the view the host holds,
    // the run loop is the view's own (forwarding to the host's), and everything else
    // the framework asks of the frame is the host's.
    class Frame final : public IPlugFrame {
    public:
        Frame(View& outer, RunLoop& views) : owner(outer), loop(views) {}
        ~Frame() { hold(nullptr); }
        Frame(const Frame&) = delete;
        Frame& operator=(const Frame&) = delete;

        bool held() const { return host != nullptr; }
        void hold(IPlugFrame* hosts)
        {
            if (hosts != nullptr)
                hosts->addRef();
            releaseIf(host);
            host = hosts;
        }

        tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
        {
            if (obj == nullptr)
                return kInvalidArgument;
            if (sameIid(wanted, FUnknown_iid) || sameIid(wanted, IPlugFrame_iid)) {
                *obj = static_cast<IPlugFrame*>(this);
                return kResultOk;
            }
            if (sameIid(wanted, Linux::IRunLoop::iid)) {
                *obj = loop.offered() ? static_cast<Linux::IRunLoop*>(&loop) : nullptr;
                return loop.offered() ? kResultOk : kNoInterface;
            }
            if (host == nullptr) {
                *obj = nullptr;
                return kNoInterface;
            }
            return host->queryInterface(wanted, obj);
        }
        uint32 PLUGIN_API addRef() override { return 1; }
        uint32 PLUGIN_API release() override { return 1; }
        tresult PLUGIN_API resizeView(IPlugView*, ViewRect* newSize) override
        {
            return host != nullptr ? host->resizeView(&owner, newSize) : kResultFalse;
        }

    private:
        View& owner;
        RunLoop& loop;
        IPlugFrame* host = nullptr;
    };

    RefCount refs;
    IPlugView* view = nullptr;
    IPlugViewContentScaleSupport* scale = nullptr;
    RunLoop loop;
    Frame frame;
    bool innerAttached = false;
    int madeOn = 0;
};

} // namespace

IPlugView* wrapEditorView(IPlugView* inner) { return inner != nullptr ? new View(inner) : nullptr; }

} // namespace VX::vst3
