/*
 * Keeps event lists in time order and turns each stored event into a call on the target that
 * handles its kind. The two insert functions share one rule: a new event goes behind those already
 * listed with the same time, so equal times run first in, first out. Both rely on the destination
 * list being in order already. On the way out, the patcher sender handles the patcher kinds itself
 * and hands clock and MIDI events to its base class. Each delivered time passes through the
 * virtual adjustTime, and an event with neither a target of its own nor a default one is dropped.
 */
#include "runtime/Events.h"

#include <algorithm>

namespace GRAPH {

namespace {
// Passed to the handler when a list message carries no list, so the handler gets an empty list
// instead of a null dereference.
const list kEmptyList;
}

void insertEventByTime(EventList& events, EventVariant&& event)
{
    // Throws std::bad_variant_access for an event that holds nothing, before the list is touched.
    const MillisecondTime time = event.getTime();
    // Most events come in time order: they go at the end.
    if (events.empty() || !(time < events.back().getTime())) {
        events.push_back(std::move(event));
        return;
    }
    // The upper bound lands behind equal times: inserting time 2 into 1, 2, 2, 3 gives index 3,
    // just before the 3.
    auto pos = std::upper_bound(events.begin(), events.end(), time,
                                [](MillisecondTime t, const EventVariant& e) { return t < e.getTime(); });
    events.insert(pos, std::move(event));
}

void insertEventsByTime(EventList& events, EventList& incoming)
{
    // The incoming events in time order, equal times as they came. They come nearly in
    // order (a queue's events are due now, or at their offsets in the block), so each
    // moves back a few places at most.
    for (std::size_t i = 1; i < incoming.size(); ++i) {
        const MillisecondTime time = incoming[i].getTime();
        if (!(time < incoming[i - 1].getTime()))
            continue;
        // Taking the event out leaves a gap that later ones shift into: with times 5, 7, 6 the 6
        // is lifted, the 7 moves up and the 6 fills its place. The strict comparison stops at an
        // equal time, which keeps arrival order.
        EventVariant e = std::move(incoming[i]);
        std::size_t j = i;
        for (; j > 0 && time < incoming[j - 1].getTime(); --j)
            incoming[j] = std::move(incoming[j - 1]);
        incoming[j] = std::move(e);
    }
    // Merged from the back: only the events later than an incoming one move, once.
    const std::size_t n = events.size();
    std::size_t j = incoming.size();
    // The new slots hold nothing, and getTime would throw on them, so the merge reads only the
    // first n events. The write index k stays equal to i + j, ahead of the events still unread.
    events.resize(n + j);
    for (std::size_t i = n, k = n + j; j > 0;) {
        // On a tie the incoming event takes the later slot. Merging 2, 4 into 1, 4 places the
        // incoming 4 last, then the old 4, then the 2; the 1 is already in place when j reaches 0.
        if (i > 0 && incoming[j - 1].getTime() < events[i - 1].getTime())
            events[--k] = std::move(events[--i]);
        else
            events[--k] = std::move(incoming[--j]);
    }
    incoming.clear();
}

void EventSender::sendEvent(const EventVariant& event) const
{
    switch (event.type()) {
    case EventType::Clock: {
        const auto& e = event.get<ClockEvent>();
        if (EventTarget* t = e.target ? e.target : _defaultTarget)
            t->processClockEvent(adjustTime(e.time), e.clockIndex, e.hasValue, e.value);
        break;
    }
    case EventType::Midi: {
        const auto& e = event.get<MidiEvent>();
        if (EventTarget* t = e.target ? e.target : _defaultTarget)
            t->processMidiEvent(adjustTime(e.time), e.port, e.data, e.length);
        break;
    }
    default: break;
    }
}

void PatcherEventSender::sendEvent(const EventVariant& event) const
{
    auto targetOr = [this](PatcherEventTarget* t) { return t ? t : _defaultPatcherTarget; };

    switch (event.type()) {
    case EventType::Clock:
    // The base class calls this object's adjustTime, so the minimum time holds here too: with a
    // minimum of 10, a clock set for 8 is delivered at 10.
    case EventType::Midi: EventSender::sendEvent(event); break;
    case EventType::DataRef: {
        const auto& e = event.get<DataRefEvent>();
        if (e.type != DataRefUpdated)
            break;
        if (auto* t = targetOr(e.target))
            t->processDataViewUpdate(e.index, adjustTime(e.time));
        break;
    }
    case EventType::Outlet: {
        const auto& e = event.get<OutletEvent>();
        if (auto* t = targetOr(e.target))
            t->processOutletEvent(e.sender, e.index, e.value, adjustTime(e.time));
        break;
    }
    case EventType::Parameter: {
        const auto& e = event.get<ParameterEvent>();
        if (auto* t = targetOr(e.target))
            t->processParameterEvent(e.index, e.value, adjustTime(e.time));
        break;
    }
    case EventType::Message: {
        const auto& e = event.get<MessageEvent>();
        auto* t = targetOr(e.target);
        if (t == nullptr)
            break;
        const MillisecondTime time = adjustTime(e.time);
        switch (e.type) {
        case NumMessage: t->processNumMessage(e.tag, e.objectId, time, e.numValue); break;
        case ListMessage: {
            // Hold a share for the call: the handler may schedule events that
            // move the list this event lives in.
            const SharedList shared = e.listValue;
            t->processListMessage(e.tag, e.objectId, time, shared ? *shared : kEmptyList);
            break;
        }
        case BangMessage: t->processBangMessage(e.tag, e.objectId, time); break;
        default: break;
        }
        break;
    }
    case EventType::Tempo:
        // Tempo, transport, beat time, time signature and position events have no target field, so
        // they can go only to the default patcher target.
        if (_defaultPatcherTarget) {
            const auto& e = event.get<TempoEvent>();
            _defaultPatcherTarget->processTempoEvent(adjustTime(e.time), e.tempo);
        }
        break;
    case EventType::Transport:
        if (_defaultPatcherTarget) {
            const auto& e = event.get<TransportEvent>();
            _defaultPatcherTarget->processTransportEvent(adjustTime(e.time), e.state);
        }
        break;
    case EventType::BeatTime:
        if (_defaultPatcherTarget) {
            const auto& e = event.get<BeatTimeEvent>();
            _defaultPatcherTarget->processBeatTimeEvent(adjustTime(e.time), e.beatTime);
        }
        break;
    case EventType::TimeSignature:
        if (_defaultPatcherTarget) {
            const auto& e = event.get<TimeSignatureEvent>();
            _defaultPatcherTarget->processTimeSignatureEvent(adjustTime(e.time), e.numerator, e.denominator);
        }
        break;
    case EventType::ParameterBang: {
        const auto& e = event.get<ParameterBangEvent>();
        if (auto* t = targetOr(e.target))
            t->processParameterBangEvent(e.index, adjustTime(e.time));
        break;
    }
    case EventType::Position:
        if (_defaultPatcherTarget) {
            const auto& e = event.get<PositionEvent>();
            _defaultPatcherTarget->processPositionEvent(adjustTime(e.time), e.bar, e.beat, e.ticks);
        }
        break;
    // A variant that holds nothing also ends here and is ignored without an exception.
    default: break;
    }
}

} // namespace GRAPH
