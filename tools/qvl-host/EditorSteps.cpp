/*
 * Turns the text of --steps into single steps and refuses a malformed one before anything runs.
 * splitSteps cuts the text at semicolons, and checkSteps then takes each step's kind and argument
 * and hands the argument to the parser for that kind. checkSteps keeps none of the parsed values:
 * integers and keySeries return theirs for callers that need them, and here they serve as checks.
 * Errors leave as exceptions, so the first bad step ends the check.
 */
#include "tools/qvl-host/EditorSteps.h"

#include "tools/common/Cli.h"
#include "tools/qvl-host/KeyNames.h"

namespace qvlhost {

using qvltool::parseInteger;
using qvltool::UsageError;

std::vector<int> integers(const std::string& text, size_t count, const char* what, int minimum)
{
    std::vector<int> values;
    size_t start = 0;
    // With `<=`, an empty piece at the end still reaches parseInteger: "3," gives "3" and then "".
    while (start <= text.size()) {
        const auto end = text.find(',', start);
        values.push_back((int)parseInteger(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start), what, minimum, 10000));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    // Counted only once all pieces are parsed, so "1,2,3" for a click fails here with three values
    // against two.
    if (values.size() != count)
        throw UsageError(std::string(what) + " takes " + std::to_string(count) + " numbers");
    return values;
}

KeySeries keySeries(const std::string& arg)
{
    const auto colon = arg.find(':');
    if (colon == std::string::npos || colon + 1 >= arg.size())
        throw UsageError("a keys step is keys:MS:NAME,NAME,... (the keys MS milliseconds apart)");
    KeySeries series;
    series.apartMs = (int)parseInteger(arg.substr(0, colon), "keys", 1, 10000);
    for (size_t start = colon + 1; start <= arg.size();) {
        const auto end = arg.find(',', start);
        const auto name = arg.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Called for its check alone; the series keeps the name as text, to be resolved again when
        // the key is pressed.
        keyCombination(name);
        series.keys.push_back(name);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return series;
}

void checkSteps(const std::vector<std::string>& steps)
{
    if (steps.empty())
        throw UsageError("--steps names no step (wait:TEXT, click:X,Y, ...; leave it out to wait for the page)");
    for (const auto& step : steps) {
        const auto colon = step.find(':');
        // Only the first colon splits: "keys:50:a,b" gives "keys" and "50:a,b", which keySeries
        // splits again. Without a colon the whole step is the kind and the argument is empty.
        const auto kind = step.substr(0, colon), arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (kind == "click" || kind == "rclick")
            integers(arg, 2, kind.c_str());
        else if (kind == "point")
            integers(arg, 2, "point", -10000);
        else if (kind == "drag")
            integers(arg, 4, "drag");
        else if (kind == "resize")
            integers(arg, 2, "resize");
        else if (kind == "sleep")
            parseInteger(arg, "sleep", 0, 600000);
        else if ((kind == "wait" || kind == "type") && arg.empty())
            throw UsageError("the step '" + step + "' needs a text after '" + kind + ":'");
        else if (kind == "type")
            for (const char c : arg)
                keyCombination(keyNameOf(c));
        else if (kind == "key")
            keyCombination(arg);
        else if (kind == "keys" || kind == "busy-keys")
            keySeries(arg);
        else if (kind == "hold" || kind == "release") {
            // Takes one key, not a combination, with the same short names as keyCodeOfName.
            // Whether the keyboard has that key shows only once a display is open.
            if (arg != "ctrl" && arg != "shift" && arg != "alt" && XStringToKeysym(arg.c_str()) == NoSymbol)
                throw UsageError("no key named '" + arg + "' in the step '" + step +
                                 "' (ctrl, shift, alt or an X key name)");
        } else if (kind != "wait")
            throw UsageError(
                "unknown step '" + step +
                "' (wait, click, rclick, drag, point, key, keys, busy-keys, type, hold, release, resize, sleep)");
    }
}

std::vector<std::string> splitSteps(const std::string& text)
{
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find(';', start);
        const auto step = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Drops the empty pieces of "a;;b;", so text of semicolons alone gives an empty list,
        // which checkSteps refuses.
        if (!step.empty())
            steps.push_back(step);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return steps;
}

} // namespace qvlhost
