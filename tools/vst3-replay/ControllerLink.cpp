/*
 * Creates the plug-in's edit controller for a session, joins it to the component, and reads or
 * sets parameters through it. listParameters() and setParameters() each make a ControllerLink of
 * their own, which lasts until they return. parameterTitled() needs no controller: it searches the
 * JSON that listParameters() made.
 */
#include "tools/vst3-replay/ControllerLink.h"

#include <cstring>
#include <stdexcept>

#include "tools/common/Cli.h"
#include "tools/vst3-replay/CommandLine.h"

namespace qvlreplay {

using namespace Steinberg;

using qvltool::UsageError;

ControllerLink::ControllerLink(Session& session)
{
    // The first class of the controller category is taken; the loop ends once controller is set.
    for (int32 i = 0; i < session.factory->countClasses() && !controller; ++i) {
        PClassInfo info{};
        if (session.factory->getClassInfo(i, &info) != kResultOk ||
            std::strcmp(info.category, kVstComponentControllerClass) != 0)
            continue;
        void* obj = nullptr;
        if (session.factory->createInstance(info.cid, Vst::IEditController_iid, &obj) != kResultOk || obj == nullptr)
            throw std::runtime_error("no edit controller could be created");
        // The factory's reference already belongs to the caller, so the pointer is stored as it
        // is.
        controller.p = static_cast<Vst::IEditController*>(obj);
    }
    if (!controller)
        throw std::runtime_error("the plug-in has no edit controller");
    if (controller->initialize(static_cast<Vst::IHostApplication*>(&session.host)) != kResultOk)
        throw std::runtime_error("the edit controller did not initialise");
    componentPoint.p = query<Vst::IConnectionPoint>(session.component.p, Vst::IConnectionPoint_iid);
    controllerPoint.p = query<Vst::IConnectionPoint>(controller.p, Vst::IConnectionPoint_iid);
    // A connection runs one way, so each side is told of the other. A plug-in that lacks a
    // connection point on either side is used unconnected.
    if (componentPoint && controllerPoint) {
        componentPoint->connect(controllerPoint.p);
        controllerPoint->connect(componentPoint.p);
    }
}

ControllerLink::~ControllerLink()
{
    // The reverse of the setup: the two sides let go of each other before the controller is
    // terminated. The controller is not null here, since the constructor throws without one.
    if (componentPoint && controllerPoint) {
        componentPoint->disconnect(controllerPoint.p);
        controllerPoint->disconnect(componentPoint.p);
    }
    controller->terminate();
}

std::string parameterTitle(const Vst::ParameterInfo& p)
{
    std::string title;
    // A title that fills the array may have no terminating zero, hence the bound of 128. UTF-16
    // units are cut to one char, so only ASCII titles come through unchanged.
    for (int c = 0; c < 128 && p.title[c] != 0; ++c)
        title += static_cast<char>(p.title[c]);
    return title;
}

nlohmann::json listParameters(Session& session)
{
    nlohmann::json out = nlohmann::json::array();
    ControllerLink controller(session);
    for (int32 k = 0; k < controller->getParameterCount(); ++k) {
        Vst::ParameterInfo p{};
        // A parameter that cannot be read is left out, so a place in this list may differ from the
        // controller's index; go by the id.
        if (controller->getParameterInfo(k, p) != kResultOk)
            continue;
        out.push_back({{"title", parameterTitle(p)},
                       {"id", p.id},
                       {"stepCount", p.stepCount},
                       {"programChange", (p.flags & Vst::ParameterInfo::kIsProgramChange) != 0},
                       {"list", (p.flags & Vst::ParameterInfo::kIsList) != 0},
                       {"flags", p.flags}});
    }
    return out;
}

std::optional<Vst::ParamID> parameterTitled(const nlohmann::json& parameters, const std::string& title)
{
    // If two parameters share a title, the first one listed wins.
    for (const auto& p : parameters)
        if (p["title"] == title)
            return p["id"].get<Vst::ParamID>();
    return std::nullopt;
}

void setParameters(Session& session, const std::vector<std::string>& settings)
{
    // Without settings no controller is created, so a plug-in that has none is not an error here.
    if (settings.empty())
        return;
    ControllerLink controller(session);
    // Settings take effect in order, so a later one for the same title wins, and one that throws
    // leaves the earlier ones set.
    for (const auto& setting : settings) {
        const auto eq = setting.find('=');
        if (eq == std::string::npos)
            throw UsageError("--set takes TITLE=VALUE");
        // The first equals sign splits the text: "Volume=0.5" gives the title "Volume" and the
        // value 0.5. A title that itself contains one cannot be named.
        const auto title = setting.substr(0, eq);
        const double value = parseNumber(setting.substr(eq + 1), "--set " + title, 0, 1);
        bool found = false;
        for (int32 k = 0; k < controller->getParameterCount() && !found; ++k) {
            Vst::ParameterInfo p{};
            if (controller->getParameterInfo(k, p) != kResultOk || parameterTitle(p) != title)
                continue;
            if (controller->setParamNormalized(p.id, value) != kResultOk)
                throw std::runtime_error("the edit controller refused " + setting);
            found = true;
        }
        if (!found)
            throw UsageError("no parameter titled '" + title + "'");
    }
}

} // namespace qvlreplay
