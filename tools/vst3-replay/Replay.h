#pragma once
// A replay as the command line asks for it (Main.cpp's top tells the options).
#include <nlohmann/json.hpp>

#include <memory>

#include "tools/common/Cli.h"
#include "tools/common/OutputFile.h"
#include "tools/common/WavFile.h"

namespace qvlreplay {

// The files a run wrote (--out, --state-out), whole and on the disk under names of
// their own, to take their places once the run's answer is out: a run that cannot
// give it leaves every old file as it was (their destructors remove them unplaced).
struct Outputs {
    std::unique_ptr<qvltool::WavWriter> wav;
    std::unique_ptr<qvltool::OutputFile> state;
    void place()
    {
        if (wav != nullptr)
            wav->place();
        if (state != nullptr)
            state->place();
    }
};

// The exit status; what it found goes into answer, what it wrote into outputs.
int run(const qvltool::Options& o, nlohmann::json& answer, Outputs& outputs);

} // namespace qvlreplay
