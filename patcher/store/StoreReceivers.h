#pragma once
// Where the list store's cells deliver their lists. The top level implements
// StoreReceivers (StoreReceiverLinks gives it a ready base) and hands it to
// STORE with Subpatcher_3392::setReceivers.
//
// Every call carries STORE's current time: before a receiver writes into its
// section it brings that section, and every section on the way down from the
// top level, to this time. A list is passed by reference to STORE's own copy of
// what the cell last sent; it stays valid until that cell sends again.

#include "runtime/PatcherInterface.h"
#include "runtime/RuntimeBasics.h"

namespace GRAPH {

namespace post {
class Subpatcher_3391;
}
namespace contour {
class Subpatcher_3388;
}

class StoreReceivers {
public:
    virtual ~StoreReceivers() = default;

    // ---- Post processing
    // A band list with its band address in front ([111 ... 116, 211 ... 216 or
    // 21 ... 23, settings ...]), offered to every equaliser band of POST:
    // MUSIC, then EXT, then MOVIE.
    virtual void store_eq_distribute(MillisecondTime time, const list& keyedBandList) = 0;
    // "m[3]": the externaliser settings (up to 7 items).
    virtual void externaliser_list_set(MillisecondTime time, const list& settings) = 0;
    // "m[4]": the limiter settings (up to 9 items).
    virtual void limiter_list_set(MillisecondTime time, const list& settings) = 0;
    // "m[5]": item 0 becomes both gains after the externaliser.
    virtual void post_gain_list_set(MillisecondTime time, const list& settings) = 0;
    // "t[1]": the feedback-delay stage "POST/p_obj-9".
    virtual void delay_wrapper_list_set(MillisecondTime time, const list& settings) = 0;

    // ---- Room section "CONTOUR"
    // "t[2]": the spread value of the eight early voices (item 0).
    virtual void early_mix_list_set(MillisecondTime time, const list& settings) = 0;
    // "t[3]": [level, tilt] of the room filter stage "CONTOUR/p_obj-7".
    virtual void filterstage_control_list_set(MillisecondTime time, const list& settings) = 0;
    // "t[5]": [level, tilt] of the filter stage of every early voice.
    virtual void early_filter_list_set(MillisecondTime time, const list& settings) = 0;
    // "t[4]": item 0 into the late section's output stage "CONTOUR/late/p_obj-3".
    virtual void late_output_list_set(MillisecondTime time, const list& settings) = 0;
    // "t[6]": items 0 ... 3 into the late section's four level boxes.
    virtual void late_levels_list_set(MillisecondTime time, const list& settings) = 0;
    // Every value of the room gate's ramp: the room section's room gains.
    virtual void room_gain_out(MillisecondTime time, double gain) = 0;

    // ---- Top level
    // "t": [upper, lower] ring elevations of the room sources in "add".
    virtual void add_room_elevations_set(MillisecondTime time, const list& elevations) = 0;
};

// The receivers in their sections: the post-processing ones go to POST's
// setters, the room section's to CONTOUR's list inputs (after bringing CONTOUR
// to the call's time), each once its section is bound; unbound, they do
// nothing. The ring elevations of "add" belong to the top level, which derives
// from this class to provide them.
class StoreReceiverLinks : public StoreReceivers {
public:
    void bindPost(post::Subpatcher_3391* post) noexcept { _post = post; }
    void bindRoom(contour::Subpatcher_3388* room) noexcept { _room = room; }

    void store_eq_distribute(MillisecondTime time, const list& keyedBandList) override;
    void externaliser_list_set(MillisecondTime time, const list& settings) override;
    void limiter_list_set(MillisecondTime time, const list& settings) override;
    void post_gain_list_set(MillisecondTime time, const list& settings) override;
    void delay_wrapper_list_set(MillisecondTime time, const list& settings) override;

    void early_mix_list_set(MillisecondTime time, const list& settings) override;
    void filterstage_control_list_set(MillisecondTime time, const list& settings) override;
    void early_filter_list_set(MillisecondTime time, const list& settings) override;
    void late_output_list_set(MillisecondTime time, const list& settings) override;
    void late_levels_list_set(MillisecondTime time, const list& settings) override;
    void room_gain_out(MillisecondTime time, double gain) override;

    // Owned by the top level: nothing here.
    void add_room_elevations_set(MillisecondTime, const list&) override {}

private:
    // CONTOUR at the given time, or none while unbound.
    contour::Subpatcher_3388* roomAt(MillisecondTime time) noexcept;

    post::Subpatcher_3391* _post = nullptr;
    contour::Subpatcher_3388* _room = nullptr;
};

// The first step of add_room_elevations_set on the room template of "add" (16
// values, azimuth and elevation pairs: the upper ring's four sources, then the
// lower ring's): item 1, when present, becomes elements 15, 13, 11 and 9, then
// item 0, when present, elements 7, 5, 3 and 1; later items are ignored. A
// template too short takes what fits (the list's one-time range report).
void applyRingElevations(list& roomTemplate, const list& elevations) noexcept;

} // namespace GRAPH
