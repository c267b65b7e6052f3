#include "runtime/Events.h"

#include <algorithm>

namespace GRAPH {

namespace {
const list kEmptyList;
}

void insertEventByTime(EventList& events, EventVariant&& event)
{
    const MillisecondTime time = event.getTime();
    auto pos = std::upper_bound(events.begin(), events.end(), time,
                                [](MillisecondTime t, const EventVariant& e) { return t < e.getTime(); });
    events.insert(pos, std::move(event));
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
    default: break;
    }
}

} // namespace GRAPH
