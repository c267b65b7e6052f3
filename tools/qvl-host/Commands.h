#pragma once
// qvl-host's commands, each given the options of its command line (Main.cpp).
#include "tools/common/Cli.h"

namespace qvlhost {

int runInfo(const qvltool::Options& o);
int runRender(const qvltool::Options& o);
int runGenerate(const qvltool::Options& o);
int runEditor(const qvltool::Options& o);
int runWatch(const qvltool::Options& o);

} // namespace qvlhost
