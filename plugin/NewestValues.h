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
// delivers. The block under way when the controller got its value, and the first to
// begin after it, may have taken their queue before the host gave that value: a set
// either delivers after the controller's value is the host's older one, and does not
// outrank it. Every later block took its queue after the value was given, so that what
// it delivers is newer, whatever value it is (the host's automation through its blocks,
// or the value it gave before, set again).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace VX {

class NewestValues {
public:
    // What one parameter's sources gave it, by stamp (0: never).
    struct Stamps {
        std::uint64_t frontSet = 0;        // the last set through the engine front
        std::uint64_t blockSet = 0;        // the last such set a host block delivered
        std::uint64_t controller = 0;      // the controller's value (0 also while it is being replaced)
        bool blockTookQueueBefore = false; // that block may have taken its queue before the controller's value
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
            if (s.frontSet == s.blockSet && s.blockTookQueueBefore)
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
        v.controller.store(0, std::memory_order_release); // being written
        v.normalised.store(normalised, std::memory_order_release);
        // The delivery under way (odd count), else the next one to begin.
        v.lateUpTo.store((deliveries.load(std::memory_order_acquire) + 1) / 2, std::memory_order_release);
        v.controller.store(stamp, std::memory_order_release);
    }
    // The stamp of the controller's value (0: none, or being replaced right now).
    std::uint64_t controllerStamp(std::size_t p) const noexcept
    {
        if (p >= count)
            return 0;
        std::uint64_t stamp = 0, lateUpTo = 0;
        controllerValue(p, stamp, lateUpTo);
        return stamp;
    }

    // Audio thread: a host block's delivery of its parameter changes begins (stamped
    // `began`), and ends; `frontSet(p)` answers the front's last set of parameter p and
    // `frontValue(p)` its value now.
    void deliveryBegins(std::uint64_t began) noexcept
    {
        deliveryStart.store(began, std::memory_order_release);
        deliveries.fetch_add(1, std::memory_order_acq_rel); // odd: underway
    }
    template <typename FrontSet> void deliveryEnds(FrontSet&& frontSet) noexcept
    {
        const std::uint64_t began = deliveryStart.load(std::memory_order_relaxed); // this thread's
        const std::uint64_t delivery = deliveries.load(std::memory_order_relaxed) / 2;
        for (std::size_t p = 0; p < count; ++p) {
            const std::uint64_t set = frontSet(p);
            if (set > began) {
                parameters[p].blockDelivery.store(delivery, std::memory_order_release);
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

    // The stamps of parameter p, with the front's last set; the controller's value goes
    // to `controllerNormalised`. A set made since a delivery still underway began counts
    // as that block's (a save that cannot wait for its end).
    Stamps stampsOf(std::size_t p, std::uint64_t frontSet, double& controllerNormalised) const noexcept
    {
        const auto& v = parameters[p];
        Stamps s;
        s.frontSet = frontSet;
        std::uint64_t delivery = v.blockDelivery.load(std::memory_order_acquire);
        s.blockSet = v.blockSet.load(std::memory_order_acquire);
        const std::uint64_t now = moment();
        if ((now & 1) != 0 && frontSet > deliveryStart.load(std::memory_order_acquire)) {
            s.blockSet = frontSet;
            delivery = now / 2;
        }
        std::uint64_t lateUpTo = 0;
        controllerNormalised = controllerValue(p, s.controller, lateUpTo);
        s.blockTookQueueBefore = s.blockSet != 0 && delivery <= lateUpTo;
        return s;
    }

private:
    // The controller's value, its stamp (0 when it is being replaced right now) and the
    // last delivery that may have taken its queue before it.
    double controllerValue(std::size_t p, std::uint64_t& stamp, std::uint64_t& lateUpTo) const noexcept
    {
        const auto& v = parameters[p];
        stamp = v.controller.load(std::memory_order_acquire);
        const double normalised = v.normalised.load(std::memory_order_acquire);
        lateUpTo = v.lateUpTo.load(std::memory_order_acquire);
        if (v.controller.load(std::memory_order_acquire) != stamp)
            stamp = 0;
        return normalised;
    }

    struct Parameter {
        std::atomic<double> normalised{0.0};
        std::atomic<std::uint64_t> controller{0};
        // The last delivery (counted from 0) that may have taken its queue before the
        // controller's value was given.
        std::atomic<std::uint64_t> lateUpTo{0};
        std::atomic<std::uint64_t> blockSet{0};
        std::atomic<std::uint64_t> blockDelivery{0}; // the delivery that made that set
    };
    const std::size_t count;
    std::unique_ptr<Parameter[]> parameters;
    std::atomic<std::uint64_t> deliveryStart{0};
    std::atomic<std::uint64_t> deliveries{0};
    std::atomic<std::uint64_t> replaced{0};
};

} // namespace VX
