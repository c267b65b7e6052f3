/*
 * Builds the live document the page draws from. A request for "draw.json" takes the meters out of
 * the processor, refreshes the head angles kept there, compares the lot with what was last drawn
 * and returns JSON only on a difference. Taking empties the meters, so a request has its effect on
 * the processor even when it returns nothing.
 */
#include "editor/QVLAudioEditor.h"

#include <cmath>

QVLAudioEditor::QVLAudioEditor(QVLAudioProcessor& p, GRAPH::CoreObject& core, VX::WebBrowserComponent::Options options)
    : VX::JuceAudioEditor(p, core, std::move(options), windowDimensions), qvlProcessor(p)
{
}

bool QVLAudioEditor::DrawValues::differsFrom(const DrawValues& other) const noexcept
{
    for (std::size_t i = 0; i < inPeaks.size(); ++i)
        if (!(inPeaks[i] == other.inPeaks[i]))
            return true;
    for (std::size_t i = 0; i < outPeaks.size(); ++i)
        if (!(outPeaks[i] == other.outPeaks[i]))
            return true;
    if (enabled != other.enabled || limiterState != other.limiterState || problem != other.problem)
        return true;
    // With the tracker off in both, a leftover difference in the angles does not call for a new
    // document.
    return enabled && !(yaw == other.yaw && pitch == other.pitch && roll == other.roll);
}

juce::var QVLAudioEditor::DrawValues::toVar() const
{
    auto numbers = [](const auto& values) {
        juce::Array<juce::var> a;
        for (const float v : values)
            a.add(static_cast<double>(v));
        return juce::var(a);
    };

    auto* head = new juce::DynamicObject();
    // The var takes its reference at once, so the object is owned before the properties are added.
    juce::var headHolder(head);
    head->setProperty("yaw", static_cast<double>(yaw));
    head->setProperty("pitch", static_cast<double>(pitch));
    head->setProperty("roll", static_cast<double>(roll));
    head->setProperty("enabled", enabled);
    if (problem.isNotEmpty())
        head->setProperty("problem", problem);

    auto* doc = new juce::DynamicObject();
    juce::var holder(doc);
    doc->setProperty("inPeaks", numbers(inPeaks));
    doc->setProperty("outPeaks", numbers(outPeaks));
    doc->setProperty("limiterState", limiterState);
    doc->setProperty("headTracker", headHolder);
    return holder;
}

std::optional<juce::var> QVLAudioEditor::getJsonResource(const juce::String& path)
{
    if (path != "draw.json")
        return std::nullopt;

    auto& p = qvlProcessor;

    // Head angles, shown while the "Head Tracker" parameter is on (NaN counts as on).
    const auto& parameters = p.getParameters();
    // With four parameters or fewer the index is out of range and the tracker counts as off.
    const float headTracker =
        headTrackerParameter < parameters.size() ? parameters[headTrackerParameter]->getValue() : 0.0f;
    if (headTracker != 0.0f) {
        // Whole degrees also limit the traffic: a turn from 12.3 to 12.4 stays 12 and makes no new
        // document.
        p.displayAngles = {std::round(p.headTracker.getYaw()), std::round(p.headTracker.getPitch()),
                           std::round(p.headTracker.getRoll())};
        p.displayEnabled = true;
    } else {
        p.displayAngles = {0.0f, 0.0f, 0.0f};
        p.displayEnabled = false;
    }

    // The meters are taken (and so cleared) in one step each: a peak the audio
    // thread raises meanwhile lands in the next document.
    DrawValues now;
    auto& meters = p.blockPath;
    for (std::size_t i = 0; i < now.inPeaks.size() && i < meters.inPeaks.size(); ++i)
        now.inPeaks[i] = meters.inPeaks[i].take();
    for (std::size_t i = 0; i < now.outPeaks.size() && i < meters.outPeaks.size(); ++i)
        now.outPeaks[i] = meters.outPeaks[i].take();
    // Read and cleared in one step, so a limiter hit set just after this is kept for the next
    // request.
    now.limiterState = meters.limiterState.exchange(false);
    now.yaw = p.displayAngles[0];
    now.pitch = p.displayAngles[1];
    now.roll = p.displayAngles[2];
    now.enabled = p.displayEnabled;
    now.problem = p.pageNotice();

    // Meters that fall back to rest are a change too: after a peak of 0.5 the page gets one more
    // document, then none while the values stay the same.
    const bool changed = now.differsFrom(lastDrawn);
    lastDrawn = now;
    if (!changed)
        return std::nullopt;
    return now.toVar();
}
