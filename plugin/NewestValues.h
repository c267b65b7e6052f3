#pragma once
// Which value of each graph parameter a save holds: the newest, whichever source gave
// it. Every source stamps what it gives on the engine front's clock
// (GRAPH::CoreObject::nextStamp), so that stamps order the givings:
//  - the engine front: the last set of the parameter (a host block's delivery, the
//    page, the head tracker), GRAPH::CoreObject::setStamp;
//  - the host's edit controller: the value the host keeps for the parameter, given
//    outside the blocks (a host that plays hands it to its next block as well);
//  - a restore or a program change: the preset it puts in place of the engine's;
//  - the engine's recording: its preset after an engine run, holding every set
//    stamped up to a given stamp.
// The one exception to plain stamp order: a host that plays queues each value for its
// next block when it gives it to the controller, and a block takes its queue before it
// delivers. A block that delivers, after the controller got a newer value, one the
// controller held before is late with the host's older value: that set does not
// outrank the controller's. (A host that automates only through its blocks never gives
// the controller those values: there the block's set is the newest.)
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace VX {

class NewestValues {
public:
    // What one parameter's sources gave it, by stamp (0: never).
    struct Stamps {
        std::uint64_t frontSet = 0;                 // the last set through the engine front
        std::uint64_t blockSet = 0;                 // the last such set a host block delivered
        std::uint64_t controller = 0;               // the controller's value (0 also while it is being replaced)
        bool blockGaveOlderControllerValue = false; // that block set a value the controller held before
    };
    enum class Source {
        recording,   // the engine's recording holds the newest value
        engineFront, // a set the engine has not taken yet: the front's value
        controller,  // the host's edit controller's value
    };

    // The source of the newest value, for a recording that holds every set stamped up
    // to `recorded`, the engine's preset having been replaced last at `replaced` (a
    // recording that does not hold that replacement yet is no source: see holds()).
    static Source newest(const Stamps& s, std::uint64_t recorded, std::uint64_t replaced) noexcept
    {
        // A restore or a program change replaces what the host gave before it.
        if (s.controller > replaced) {
            if (s.controller > s.frontSet)
                return Source::controller;
            // The front's last set is a block's, late with the host's older value.
            if (s.frontSet == s.blockSet && s.blockGaveOlderControllerValue)
                return Source::controller;
        }
        if (s.frontSet > recorded && s.frontSet > replaced)
            return Source::engineFront;
        return Source::recording;
    }
    // Whether a recording holding every set up to `recorded` holds the engine's newest
    // preset (the replacement at `replaced` had been taken by the engine by then).
    static bool holds(std::uint64_t recorded, std::uint64_t replaced) noexcept { return recorded >= replaced; }

    explicit NewestValues(std::size_t numParameters)
        : count(numParameters), parameters(std::make_unique<Parameter[]>(numParameters))
    {
    }

    // Any thread but the audio thread: the host gave its controller a value.
    void controllerGave(std::size_t p, double normalised, std::uint64_t stamp) noexcept
    {
        if (p >= count)
            return;
        auto& v = parameters[p];
        const std::uint64_t before = v.controller.exchange(0, std::memory_order_acq_rel); // being written
        if (before != 0) {
            const unsigned k = v.olderCount.load(std::memory_order_relaxed);
            v.older[k % olderKept].store(v.normalised.load(std::memory_order_relaxed), std::memory_order_release);
            v.olderCount.store(k + 1, std::memory_order_release);
        }
        v.normalised.store(normalised, std::memory_order_release);
        v.controller.store(stamp, std::memory_order_release);
    }
    // The controller's value, and its stamp (0 when it is being replaced right now).
    double controllerValue(std::size_t p, std::uint64_t& stamp) const noexcept
    {
        const auto& v = parameters[p];
        stamp = v.controller.load(std::memory_order_acquire);
        const double normalised = v.normalised.load(std::memory_order_acquire);
        if (v.controller.load(std::memory_order_acquire) != stamp)
            stamp = 0;
        return normalised;
    }

    // Audio thread: a host block's delivery of its parameter changes begins (stamped
    // `began`), and ends; `frontSet(p)` answers the front's last set of parameter p and
    // `frontValue(p)` its value now.
    void deliveryBegins(std::uint64_t began) noexcept
    {
        deliveryStart.store(began, std::memory_order_release);
        deliveries.fetch_add(1, std::memory_order_acq_rel); // odd: underway
    }
    template <typename FrontSet, typename FrontValue>
    void deliveryEnds(FrontSet&& frontSet, FrontValue&& frontValue) noexcept
    {
        const std::uint64_t began = deliveryStart.load(std::memory_order_relaxed); // this thread's
        for (std::size_t p = 0; p < count; ++p) {
            const std::uint64_t set = frontSet(p);
            if (set > began) {
                parameters[p].blockValue.store(frontValue(p), std::memory_order_release);
                parameters[p].blockSet.store(set, std::memory_order_release);
            }
        }
        deliveries.fetch_add(1, std::memory_order_acq_rel);
    }
    // A save reads its values between two deliveries: the count before it reads (odd:
    // one is underway), compared after with moment().
    std::uint64_t moment() const noexcept { return deliveries.load(std::memory_order_acquire); }

    // The engine's preset was replaced (a restore or a program change), stamped once
    // the engine can take it.
    void replacedAt(std::uint64_t stamp) noexcept { replaced.store(stamp, std::memory_order_release); }
    std::uint64_t lastReplaced() const noexcept { return replaced.load(std::memory_order_acquire); }

    // The stamps of parameter p, with the front's last set; the controller's value
    // goes to `controllerNormalised`. same(normalised, value) tells whether a
    // controller's value is the front's value `value`. A set made since a delivery still
    // underway began counts as that block's (a save that cannot wait for its end).
    template <typename Same>
    Stamps stampsOf(std::size_t p, std::uint64_t frontSet, double frontValue, double& controllerNormalised,
                    Same&& same) const noexcept
    {
        const auto& v = parameters[p];
        Stamps s;
        s.frontSet = frontSet;
        s.blockSet = v.blockSet.load(std::memory_order_acquire);
        double blockValue = v.blockValue.load(std::memory_order_acquire);
        if ((moment() & 1) != 0 && frontSet > deliveryStart.load(std::memory_order_acquire)) {
            s.blockSet = frontSet;
            blockValue = frontValue;
        }
        controllerNormalised = controllerValue(p, s.controller);
        if (s.blockSet != 0 && !same(controllerNormalised, blockValue)) {
            const unsigned n = v.olderCount.load(std::memory_order_acquire);
            for (unsigned k = 0; k < std::min(n, olderKept) && !s.blockGaveOlderControllerValue; ++k)
                s.blockGaveOlderControllerValue = same(v.older[k].load(std::memory_order_acquire), blockValue);
        }
        return s;
    }

private:
    // The controller's values before its current one that a late block may still
    // deliver (a host queues at most a few blocks ahead).
    static constexpr unsigned olderKept = 4;
    struct Parameter {
        std::atomic<double> normalised{0.0};
        std::atomic<std::uint64_t> controller{0};
        std::array<std::atomic<double>, olderKept> older{};
        std::atomic<unsigned> olderCount{0};
        std::atomic<std::uint64_t> blockSet{0};
        std::atomic<double> blockValue{0.0}; // what that set left (the front's value)
    };
    const std::size_t count;
    std::unique_ptr<Parameter[]> parameters;
    std::atomic<std::uint64_t> deliveryStart{0};
    std::atomic<std::uint64_t> deliveries{0};
    std::atomic<std::uint64_t> replaced{0};
};

} // namespace VX
