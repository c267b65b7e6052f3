/*
 * Forwards lists, and one gain value, to the inputs of two other sections, held as plain pointers
 * that may be null. The post section's inputs take the time as an argument; the room section's do
 * not, so the time is written into that section before its input is called. A separate free
 * function spreads a pair of elevations over eight elements of a template.
 */
#include "patcher/store/StoreReceivers.h"

#include "patcher/contour/ContourSection.h"
#include "patcher/post/PostSection.h"

namespace GRAPH {

namespace {

post::Values valuesOf(const list& l) noexcept { return post::Values(l.data(), l.size()); }

// Calls the receiver's input when its section is bound.
template <typename Section, typename Input, typename... Args>
void deliver(Section* section, Input input, const Args&... args)
{
    // The arguments are already evaluated by now, so this test guards the call alone; roomAt
    // therefore needs a null test of its own.
    if (section != nullptr)
        (section->*input)(args...);
}

} // namespace

void StoreReceiverLinks::store_eq_distribute(MillisecondTime time, const list& keyedBandList)
{
    deliver(_post, &post::Subpatcher_3391::eqSettingsBroadcast, time, valuesOf(keyedBandList));
}

void StoreReceiverLinks::externaliser_list_set(MillisecondTime time, const list& settings)
{
    deliver(_post, &post::Subpatcher_3391::externaliser_settings_set, time, valuesOf(settings));
}

void StoreReceiverLinks::limiter_list_set(MillisecondTime time, const list& settings)
{
    deliver(_post, &post::Subpatcher_3391::limiter_settings_set, time, valuesOf(settings));
}

void StoreReceiverLinks::post_gain_list_set(MillisecondTime time, const list& settings)
{
    deliver(_post, &post::Subpatcher_3391::post_mode_gain_set, time, valuesOf(settings));
}

void StoreReceiverLinks::delay_wrapper_list_set(MillisecondTime time, const list& settings)
{
    deliver(_post, &post::Subpatcher_3391::delay_wrapper_list_set, time, valuesOf(settings));
}

contour::Subpatcher_3388* StoreReceiverLinks::roomAt(MillisecondTime time) noexcept
{
    // Runs while deliver's arguments are evaluated, so the section has the new time before its
    // input handles the list. A null pointer is returned as it is, for deliver to drop.
    if (_room != nullptr)
        _room->updateTime(time);
    return _room;
}

void StoreReceiverLinks::early_mix_list_set(MillisecondTime time, const list& settings)
{
    deliver(roomAt(time), &contour::Subpatcher_3388::early_mix_list_set, settings);
}

void StoreReceiverLinks::filterstage_control_list_set(MillisecondTime time, const list& settings)
{
    deliver(roomAt(time), &contour::Subpatcher_3388::filterstage_control_list_set, settings);
}

void StoreReceiverLinks::early_filter_list_set(MillisecondTime time, const list& settings)
{
    deliver(roomAt(time), &contour::Subpatcher_3388::early_filter_list_set, settings);
}

void StoreReceiverLinks::late_output_list_set(MillisecondTime time, const list& settings)
{
    deliver(roomAt(time), &contour::Subpatcher_3388::late_output_list_set, settings);
}

void StoreReceiverLinks::late_levels_list_set(MillisecondTime time, const list& settings)
{
    deliver(roomAt(time), &contour::Subpatcher_3388::late_levels_list_set, settings);
}

void StoreReceiverLinks::room_gain_out(MillisecondTime time, double gain)
{
    deliver(roomAt(time), &contour::Subpatcher_3388::room_gain_out, gain);
}

// Writes odd indices only; the azimuths at the even ones stay. For elevations [40, 10], elements
// 9, 11, 13 and 15 become 10 and elements 1, 3, 5 and 7 become 40. For [40] just the latter four
// change, and an empty list changes nothing.
void applyRingElevations(list& roomTemplate, const list& elevations) noexcept
{
    if (elevations.size() > 1)
        for (std::uint64_t i : {15u, 13u, 11u, 9u})
            roomTemplate[i] = elevations[1];
    if (elevations.size() > 0)
        for (std::uint64_t i : {7u, 5u, 3u, 1u})
            roomTemplate[i] = elevations[0];
}

} // namespace GRAPH
