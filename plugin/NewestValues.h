#pragma once
// Which value of each graph parameter a save holds: the value the engine plays once the
// blocks already handed to it have run. Sources stamp what they give on the engine
// front's clock (GRAPH::CoreObject::nextStamp), so that stamps order the givings:
//  - the engine front: the last set of the parameter (a host block's delivery, the
//    page, the head tracker), GRAPH::CoreObject::setStamp;
//  - the host's edit controller: the value the host keeps for the parameter, given
//    outside the blocks (a host that plays hands it to a later block as well);
//  - a restore or a program change: the preset it puts in place of the engine's;
//  - the engine's recording: its preset after an engine run, holding every set
//    stamped up to a given stamp.
// The controller's value counts as the newest only until a host block that began after
// it has run: from then on what the engine plays is the truth, whatever the host's
// blocks delivered (the same value again, or nothing). A block that began before it
// delivers what the host queued before it, however late: that is no newer. A host that
// runs no block keeps the controller's value the newest until another source gives a
// newer one.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace VX {

class NewestValues {
public:
    // What one parameter's sources gave it, by stamp (0: never).
    struct Stamps {
        std::uint64_t frontSet = 0;   // the last set through the engine front
        std::uint64_t blockSet = 0;   // the last such set a host block delivered
        std::uint64_t controller = 0; // the controller's value (0 also while it is being replaced)
        bool blockRanSince = false;   // a block that began after the controller's value has run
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
        // A restore or a program change replaces what the host gave before it, and a
        // set through the front after the controller's value is newer, but for one a
        // block that began before it delivered.
        if (s.controller > replaced && !s.blockRanSince && (s.controller > s.frontSet || s.frontSet == s.blockSet))
            return Source::controller;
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
        // Every block begun so far, the one under way included.
        v.blocksBegun.store(blocksBegun.load(std::memory_order_acquire), std::memory_order_release);
        v.controller.store(stamp, std::memory_order_release);
    }
    // The stamp of the controller's value (0: none, or being replaced right now).
    std::uint64_t controllerStamp(std::size_t p) const noexcept
    {
        if (p >= count)
            return 0;
        std::uint64_t stamp = 0, begun = 0;
        controllerValue(p, stamp, begun);
        return stamp;
    }

    // Audio thread: a host block begins (before anything of it is read), and its
    // delivery of parameter changes begins (stamped `began`), and ends (once or more: a
    // block cut into pieces delivers each piece's); `frontSet(p)` answers the front's
    // last set of parameter p. A block has run once it delivered.
    void blockBegins() noexcept { blocksBegun.fetch_add(1, std::memory_order_acq_rel); }
    void deliveryBegins(std::uint64_t began) noexcept
    {
        deliveryStart.store(began, std::memory_order_release);
        deliveries.fetch_add(1, std::memory_order_acq_rel); // odd: under way
    }
    template <typename FrontSet> void deliveryEnds(FrontSet&& frontSet) noexcept
    {
        const std::uint64_t began = deliveryStart.load(std::memory_order_relaxed); // this thread's
        for (std::size_t p = 0; p < count; ++p)
            if (const std::uint64_t set = frontSet(p); set > began)
                parameters[p].blockSet.store(set, std::memory_order_release);
        blocksRun.store(blocksBegun.load(std::memory_order_relaxed), std::memory_order_release);
        deliveries.fetch_add(1, std::memory_order_acq_rel);
    }
    // A save reads its values between two deliveries: the count before it reads (odd:
    // one is under way), compared after with moment().
    std::uint64_t moment() const noexcept { return deliveries.load(std::memory_order_acquire); }

    // The engine's preset was replaced (a restore or a program change), stamped once
    // the engine can take it.
    void replacedAt(std::uint64_t stamp) noexcept { replaced.store(stamp, std::memory_order_release); }
    std::uint64_t lastReplaced() const noexcept { return replaced.load(std::memory_order_acquire); }

    // The stamps of parameter p, with the front's last set; the controller's value goes
    // to `controllerNormalised`. A set made since a delivery still under way began counts
    // as that block's (a save that cannot wait for its end).
    Stamps stampsOf(std::size_t p, std::uint64_t frontSet, double& controllerNormalised) const noexcept
    {
        Stamps s;
        s.frontSet = frontSet;
        s.blockSet = parameters[p].blockSet.load(std::memory_order_acquire);
        if ((moment() & 1) != 0 && frontSet > deliveryStart.load(std::memory_order_acquire))
            s.blockSet = frontSet;
        std::uint64_t begun = 0;
        controllerNormalised = controllerValue(p, s.controller, begun);
        s.blockRanSince = blocksRun.load(std::memory_order_acquire) > begun;
        return s;
    }

private:
    // The controller's value, its stamp (0 when it is being replaced right now) and the
    // blocks begun before it was given.
    double controllerValue(std::size_t p, std::uint64_t& stamp, std::uint64_t& begun) const noexcept
    {
        const auto& v = parameters[p];
        stamp = v.controller.load(std::memory_order_acquire);
        const double normalised = v.normalised.load(std::memory_order_acquire);
        begun = v.blocksBegun.load(std::memory_order_acquire);
        if (v.controller.load(std::memory_order_acquire) != stamp)
            stamp = 0;
        return normalised;
    }

    struct Parameter {
        std::atomic<double> normalised{0.0};
        std::atomic<std::uint64_t> controller{0};
        std::atomic<std::uint64_t> blocksBegun{0}; // when the controller's value was given
        std::atomic<std::uint64_t> blockSet{0};
    };
    const std::size_t count;
    std::unique_ptr<Parameter[]> parameters;
    std::atomic<std::uint64_t> blocksBegun{0};
    std::atomic<std::uint64_t> blocksRun{0};  // the last block begun that has delivered its changes
    std::atomic<std::uint64_t> deliveries{0}; // twice the deliveries ended, plus one while one is under way
    std::atomic<std::uint64_t> deliveryStart{0};
    std::atomic<std::uint64_t> replaced{0};
};

} // namespace VX
