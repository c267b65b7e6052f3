#pragma once
// The replay's command line: what it takes, and its numbers read.
#include <string>

#include "tools/common/Cli.h"

namespace qvlreplay {

// --help: the forms of the command line (the top of this file and the README tell more).
extern const char* const usage;

// A number between lo and hi (a UsageError naming `what` otherwise).
double parseNumber(const std::string& text, const std::string& what, double lo, double hi);

// --rate: a whole number of Hz within what a host offers.
double parseRate(const std::string& text);

// The options the replay knows (a new one goes here too): any other is an error, not
// ignored. --set is the one that may be given more than once.
void checkReplayOptions(const qvltool::Options& o);

// The options of the signal the replay generates, which --in replaces.
extern const char* const signalOptions[5];

} // namespace qvlreplay
