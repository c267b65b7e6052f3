/*
 * Drives a plug-in through the bare VST3 interfaces: its editor view, its set-up and activation,
 * its parameters and its saved state. Parameter titles are turned into ids by idOf before the
 * controller is asked. activate() and deactivate() run the whole sequence in order, while single
 * steps such as setActiveOnly make one call and leave the host's own fields as they were.
 */
#include "tests/hosts/RawHost.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "plugin/vst3/MemoryStream.h"
#include "tests/hosts/RawHostBlocks.h"
#include "tests/hosts/RawHostContext.h"
#include "tests/hosts/RawHostHandlers.h"

namespace qvltest {

using rawhost::addPointAtStart;
using rawhost::drop;

bool RawHost::createEditorView()
{
    if (view == nullptr)
        view = controller->createView(Vst::ViewType::kEditor);
    return view != nullptr;
}

bool RawHost::attachEditorView(unsigned long parent)
{
    // The frame goes in first, so that the view already has it while attached() runs.
    if (createEditorView() && editorFrame != nullptr)
        view->setFrame(editorFrame);
    attached = view != nullptr && view->attached(reinterpret_cast<void*>(parent),
                                                 Steinberg::kPlatformTypeX11EmbedWindowID) == Steinberg::kResultOk;
    return attached;
}

void RawHost::closeEditorView()
{
    removeEditorView();
    drop(view);
}

void RawHost::removeEditorView()
{
    // removed() answers only a successful attached(); a view that was created but never attached,
    // or that refused its window, skips it.
    if (view != nullptr && attached)
        view->removed();
    // Taken back after the view was removed, as Ardour does.
    if (view != nullptr && editorFrame != nullptr)
        view->setFrame(nullptr);
    attached = false;
}

int RawHost::resizeEditorView(int width, int height)
{
    if (view == nullptr || !attached)
        return Steinberg::kResultFalse;
    // ViewRect takes left, top, right and bottom, so from a corner at 0, 0 the width and height
    // serve as right and bottom.
    Steinberg::ViewRect rect(0, 0, width, height);
    return view->onSize(&rect);
}

void RawHost::activate(double sampleRate, int maxBlock)
{
    rate = sampleRate;
    Vst::ProcessSetup setup{offline ? Vst::kOffline : Vst::kRealtime, Vst::kSample32, maxBlock, rate};
    // VST3 takes a new set-up only while the component is inactive, so this comes before
    // setActive(true). Processing is turned on last, and deactivate() undoes the two in reverse.
    processor->setupProcessing(setup);
    if (latencyAnswer != nullptr)
        latencyAnswer->hostSetUp();
    component->activateBus(Vst::kAudio, Vst::kInput, 0, true);
    component->activateBus(Vst::kAudio, Vst::kOutput, 0, true);
    component->setActive(true);
    processor->setProcessing(true);
    active = true;
}

void RawHost::deactivate()
{
    // The block thread is stopped first, so that none of its process() calls meets the switching
    // off below.
    stopBlocks();
    processor->setProcessing(false);
    component->setActive(false);
    active = false;
}

int RawHost::setBusArrangements(std::vector<Vst::SpeakerArrangement> ins, std::vector<Vst::SpeakerArrangement> outs)
{
    return processor->setBusArrangements(ins.data(), static_cast<int32>(ins.size()), outs.data(),
                                         static_cast<int32>(outs.size()));
}

Vst::SpeakerArrangement RawHost::busArrangement(bool input, int bus)
{
    Vst::SpeakerArrangement arrangement = 0;
    processor->getBusArrangement(input ? Vst::kInput : Vst::kOutput, bus, arrangement);
    return arrangement;
}

int RawHost::setActiveOnly(bool on) { return component->setActive(on); }

int RawHost::setProcessingOnly(bool on) { return processor->setProcessing(on); }

int RawHost::activateBusOnly(bool input, bool on)
{
    return component->activateBus(Vst::kAudio, input ? Vst::kInput : Vst::kOutput, 0, on);
}

int RawHost::setupOnly(double sampleRate, int maxBlock)
{
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, maxBlock, sampleRate};
    return processor->setupProcessing(setup);
}

int RawHost::latency() { return static_cast<int>(processor->getLatencySamples()); }

Vst::ParamID RawHost::idOf(const std::string& title)
{
    auto it = ids.find(title);
    if (it == ids.end())
        throw std::runtime_error("no parameter " + title);
    return it->second;
}

void RawHost::setParameter(const std::string& title, double normalised)
{
    const auto id = idOf(title);
    if (!playing.load()) {
        controller->setParamNormalized(id, normalised);
        return;
    }
    // Given to the controller with no block between taking its changes and beginning.
    const std::lock_guard<std::mutex> lock(changesLock);
    addPointAtStart(queued, id, normalised);
    controller->setParamNormalized(id, normalised);
}

void RawHost::setOnControllerOnly(const std::string& title, double normalised)
{
    controller->setParamNormalized(idOf(title), normalised);
}

void RawHost::chooseProgram(int index)
{
    const auto id = idOf("Program");
    for (int32 k = 0; k < controller->getParameterCount(); ++k) {
        Vst::ParameterInfo p{};
        // The step count is the number of programs less one, so index 2 of 5 programs gives 2 / 4
        // = 0.5. A parameter without steps is passed over, which also keeps the division from a
        // zero divisor.
        if (controller->getParameterInfo(k, p) == kResultOk && p.id == id && p.stepCount > 0) {
            controller->setParamNormalized(id, static_cast<double>(index) / p.stepCount);
            return;
        }
    }
    throw std::runtime_error("no program list");
}

double RawHost::parameter(const std::string& title) { return controller->getParamNormalized(idOf(title)); }

std::vector<std::pair<std::string, int>> RawHost::steppedParameters()
{
    std::vector<std::pair<std::string, int>> stepped;
    for (int32 k = 0; k < controller->getParameterCount(); ++k) {
        Vst::ParameterInfo p{};
        if (controller->getParameterInfo(k, p) != kResultOk || p.stepCount <= 0)
            continue;
        // The map leads from title to id, so it is searched by value here; the outer loop keeps
        // the controller's order.
        for (const auto& [title, id] : ids)
            if (id == p.id)
                stepped.emplace_back(title, p.stepCount);
    }
    return stepped;
}

double RawHost::plainToNormalised(const std::string& title, double plain)
{
    return controller->plainParamToNormalized(idOf(title), plain);
}

std::vector<std::uint8_t> RawHost::save()
{
    auto* stream = new VX::vst3::MemoryStream();
    std::vector<std::uint8_t> out;
    if (component->getState(stream) == kResultOk)
        out = stream->bytes();
    // The bytes are copied out before this, as the release gives up the reference that came with
    // new. A failed getState leaves the answer empty.
    stream->release();
    return out;
}

std::vector<std::uint8_t> RawHost::saveAsHostsDo()
{
    auto state = save();
    auto* stream = new VX::vst3::MemoryStream();
    controller->getState(stream);
    stream->release();
    return state;
}

bool RawHost::restore(const std::vector<std::uint8_t>& bytes)
{
    auto* stream = new VX::vst3::MemoryStream(bytes);
    const bool ok = component->setState(stream) == kResultOk;
    // The component has read the stream forward, so it is rewound for the controller to read the
    // same bytes from the start. The controller is given them even when the component refused, and
    // only the component's result is answered.
    stream->seek(0, IBStream::kIBSeekSet, nullptr);
    controller->setComponentState(stream);

    stream->release();
    return ok;
}

double RawHost::savedValue(const std::vector<std::uint8_t>& state, const std::string& name)
{
    // The JSON text runs up to the first zero byte or, when there is none, to the end of the
    // state.
    const auto end = std::find(state.begin(), state.end(), std::uint8_t{0});
    const auto outer = nlohmann::json::parse(state.begin(), end, nullptr, false);
    if (!outer.is_object() || !outer.contains("graph") || !outer["graph"].is_string())
        return std::nan("");
    // The graph is JSON kept as a string inside the outer JSON, so it is parsed a second time:
    // {"Volume":{"value":0.5}} answers 0.5 for "Volume". With exceptions turned off, malformed
    // text gives a value that is no object, which ends in NaN.
    const auto graph = nlohmann::json::parse(outer["graph"].get<std::string>(), nullptr, false);
    if (!graph.is_object() || !graph.contains(name) || !graph[name].is_object() || !graph[name].contains("value"))
        return std::nan("");
    return graph[name]["value"].get<double>();
}

} // namespace qvltest
