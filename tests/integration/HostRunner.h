#pragma once
// Runs the headless host (qvl-host) and reads its JSON answer.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qvltest {

struct HostResult {
    int exitCode = -1;
    std::string out;             // standard output
    std::string err;             // standard error
    nlohmann::json json;         // parsed standard output (null when it is not JSON)
    double peakResidentMb = 0.0; // the program's largest resident size
};

// Runs qvl-host with the arguments (no shell involved).
HostResult runHost(const std::vector<std::string>& args);
// Runs any program with the arguments (no shell involved).
HostResult runProgram(const std::string& exe, const std::vector<std::string>& args);

// The built plug-in bundle and a scratch folder for this test run.
std::string pluginPath();
std::string scratchDir();

} // namespace qvltest
