#include "plugin/vst3/EditController.h"
#include "plugin/vst3/EditorView.h"

#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>

#include <algorithm>
#include <cmath>

#include "plugin/vst3/Forwarding.h"
#include "plugin/vst3/Pairing.h"
#include "plugin/vst3/RefCount.h"
#include "plugin/vst3/ValueLink.h"

namespace VX::vst3 {
namespace {

// The edit controller, passed on as it is but for three things: the framework flags its
// "Program" parameter as a program change without making it a list, which a program
// change parameter must be; a value that is not a number is refused; and a stepped
// parameter keeps the choice the plug-in plays, not a fraction between two choices the
// host gave it (the framework would keep the fraction and report it back, while the
// processor plays and the save holds the choice). A host that keeps its own copy of the
// values (most do) hears that they changed before the next save reads them.
class Controller final : public Vst::IEditController,
                         public Vst::IEditController2,
                         public ForwardConnection,
                         public Vst::IMidiMapping,
                         public ForwardUnitInfo {
public:
    explicit Controller(FUnknown* inner)
    {
        innerUnknown = inner;
        innerUnknown->addRef();
        controller = queryFrom<Vst::IEditController>(inner, Vst::IEditController_iid);
        controller2 = queryFrom<Vst::IEditController2>(inner, Vst::IEditController2_iid);
        connection = queryFrom<Vst::IConnectionPoint>(inner, Vst::IConnectionPoint_iid);
        midiMapping = queryFrom<Vst::IMidiMapping>(inner, Vst::IMidiMapping_iid);
        units = queryFrom<Vst::IUnitInfo>(inner, Vst::IUnitInfo_iid);
        pairing::controllerMade(innerUnknown);
    }

    bool isComplete() const { return controller != nullptr; }

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override
    {
        void* self = static_cast<Vst::IEditController*>(this);
        return offerOrForward(
            *this, innerUnknown, iid, obj,
            {{FUnknown_iid, self},
             {IPluginBase_iid, self},
             {Vst::IEditController_iid, self},
             {Vst::IEditController2_iid, controller2 ? static_cast<Vst::IEditController2*>(this) : nullptr},
             {Vst::IConnectionPoint_iid, connection ? static_cast<Vst::IConnectionPoint*>(this) : nullptr},
             {Vst::IMidiMapping_iid, midiMapping ? static_cast<Vst::IMidiMapping*>(this) : nullptr},
             {Vst::IUnitInfo_iid, units ? static_cast<Vst::IUnitInfo*>(this) : nullptr}});
    }
    uint32 PLUGIN_API addRef() override { return refs.add(); }
    uint32 PLUGIN_API release() override { return refs.drop(this); }

    tresult PLUGIN_API initialize(FUnknown* context) override { return controller->initialize(context); }
    tresult PLUGIN_API terminate() override { return controller->terminate(); }

    tresult PLUGIN_API setComponentState(IBStream* state) override { return controller->setComponentState(state); }
    tresult PLUGIN_API setState(IBStream* state) override { return controller->setState(state); }
    tresult PLUGIN_API getState(IBStream* state) override
    {
        // The host reads its values back after a save: they are the save's (a program
        // chosen or a value set since the controller last heard of it), and the host is
        // told of those and of the choices it was given as fractions now, its own
        // changes all handed over (not while it hands them over one by one: a host that
        // reads every value again then would take the old value of each it has not handed
        // over yet).
        takeSavedValues();
        if (choicesToTell && handler != nullptr) {
            choicesToTell = false;
            handler->restartComponent(Vst::kParamValuesChanged);
        }
        return controller->getState(state);
    }
    int32 PLUGIN_API getParameterCount() override { return controller->getParameterCount(); }
    tresult PLUGIN_API getParameterInfo(int32 index, Vst::ParameterInfo& info) override
    {
        const tresult r = controller->getParameterInfo(index, info);
        if (r == kResultOk && (info.flags & Vst::ParameterInfo::kIsProgramChange) != 0)
            info.flags |= Vst::ParameterInfo::kIsList;
        return r;
    }
    tresult PLUGIN_API getParamStringByValue(Vst::ParamID id, Vst::ParamValue v, Vst::String128 text) override
    {
        return controller->getParamStringByValue(id, v, text);
    }
    tresult PLUGIN_API getParamValueByString(Vst::ParamID id, Vst::TChar* text, Vst::ParamValue& v) override
    {
        return controller->getParamValueByString(id, text, v);
    }
    Vst::ParamValue PLUGIN_API normalizedParamToPlain(Vst::ParamID id, Vst::ParamValue v) override
    {
        return controller->normalizedParamToPlain(id, v);
    }
    Vst::ParamValue PLUGIN_API plainParamToNormalized(Vst::ParamID id, Vst::ParamValue v) override
    {
        return controller->plainParamToNormalized(id, v);
    }
    Vst::ParamValue PLUGIN_API getParamNormalized(Vst::ParamID id) override
    {
        return controller->getParamNormalized(id);
    }
    tresult PLUGIN_API setParamNormalized(Vst::ParamID id, Vst::ParamValue v) override
    {
        // The framework would keep a value that is not a number and report it back,
        // while the processor keeps the value it had: refused, as the processor does.
        if (std::isnan(v))
            return kInvalidArgument;
        const double given = v;
        v = playedChoice(id, v);
        const tresult r = controller->setParamNormalized(id, v);
        if (r == kResultOk) {
            link.tell(*controller, id, v);
            if (v != given)
                choicesToTell = true;
        }
        return r;
    }

    // IConnectionPoint: the component's value link is kept, everything else passed on.
    tresult PLUGIN_API notify(Vst::IMessage* message) override
    {
        if (link.take(message)) {
            if (link.component() != 0)
                pairing::controllerLinked(innerUnknown, link.component());
            return kResultOk;
        }
        return connection->notify(message);
    }
    tresult PLUGIN_API setComponentHandler(Vst::IComponentHandler* newHandler) override
    {
        const tresult r = controller->setComponentHandler(newHandler);
        if (r == kResultOk && newHandler != handler) {
            if (newHandler != nullptr)
                newHandler->addRef();
            releaseIf(handler);
            handler = newHandler;
        }
        return r;
    }
    IPlugView* PLUGIN_API createView(FIDString name) override { return wrapEditorView(controller->createView(name)); }

    tresult PLUGIN_API setKnobMode(Vst::KnobMode mode) override { return controller2->setKnobMode(mode); }
    tresult PLUGIN_API openHelp(TBool onlyCheck) override { return controller2->openHelp(onlyCheck); }
    tresult PLUGIN_API openAboutBox(TBool onlyCheck) override { return controller2->openAboutBox(onlyCheck); }

    tresult PLUGIN_API getMidiControllerAssignment(int32 bus, int16 channel, Vst::CtrlNumber number,
                                                   Vst::ParamID& id) override
    {
        return midiMapping->getMidiControllerAssignment(bus, channel, number, id);
    }

private:
    friend class VX::vst3::RefCount;

    // The normalised value of the choice the plug-in plays for `v`, for a stepped
    // parameter (the processor's own rounding; the framework's for its program list);
    // `v` itself for any other.
    double playedChoice(Vst::ParamID id, double v)
    {
        v = std::clamp(v, 0.0, 1.0);
        int32 steps = 0;
        bool programChange = false;
        for (int32 k = 0, n = controller->getParameterCount(); k < n; ++k) {
            Vst::ParameterInfo info{};
            if (controller->getParameterInfo(k, info) == kResultOk && info.id == id) {
                steps = info.stepCount;
                programChange = (info.flags & Vst::ParameterInfo::kIsProgramChange) != 0;
                break;
            }
        }
        if (steps <= 0)
            return v;
        if (!programChange && link.played(*controller, id, v))
            return v;
        if (programChange)
            return controller->plainParamToNormalized(id, controller->normalizedParamToPlain(id, v));
        return std::round(v * steps) / steps;
    }

    // The values of the processor's last save, where the host has given none since.
    void takeSavedValues()
    {
        for (int32 k = 0, n = controller->getParameterCount(); k < n; ++k) {
            Vst::ParameterInfo info{};
            double saved = 0.0;
            if (controller->getParameterInfo(k, info) != kResultOk || !link.saved(*controller, info.id, saved) ||
                std::abs(controller->getParamNormalized(info.id) - saved) < 1e-9)
                continue;
            if (controller->setParamNormalized(info.id, saved) == kResultOk)
                choicesToTell = true;
        }
    }

    ~Controller()
    {
        releaseIf(handler);
        pairing::controllerGone(innerUnknown);
        releaseIf(units);
        releaseIf(midiMapping);
        releaseIf(connection);
        releaseIf(controller2);
        releaseIf(controller);
        releaseIf(innerUnknown);
    }

    RefCount refs;
    FUnknown* innerUnknown = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IEditController2* controller2 = nullptr;
    Vst::IMidiMapping* midiMapping = nullptr;
    ValueLinkEnd link;
    Vst::IComponentHandler* handler = nullptr; // the host's, as it was last set
    bool choicesToTell = false;                // a stepped value given as a fraction was kept as its choice
};

} // namespace

tresult wrapEditController(FUnknown* inner, const TUID wanted, void** obj)
{
    return handOut(new Controller(inner), wanted, obj);
}

} // namespace VX::vst3
