#pragma once
// The plug-in's edit controller beside a session's component, and its parameters.
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tools/vst3-replay/InterfaceRef.h"
#include "tools/vst3-replay/Session.h"

namespace qvlreplay {

// The edit controller of a session, initialised and connected to the component as
// hosts do (the controller learns its parameters so); disconnected and terminated with
// the object.
class ControllerLink {
public:
    explicit ControllerLink(Session& session);
    ~ControllerLink();
    Steinberg::Vst::IEditController* operator->() const { return controller.p; }

private:
    Ref<Steinberg::Vst::IEditController> controller;
    Ref<Steinberg::Vst::IConnectionPoint> componentPoint, controllerPoint;
};

// A parameter's title as the controller gives it.
std::string parameterTitle(const Steinberg::Vst::ParameterInfo& p);
// The edit controller's parameters as a host lists them.
nlohmann::json listParameters(Session& session);
// The component's parameter with the given title (its id), as the controller lists it.
std::optional<Steinberg::Vst::ParamID> parameterTitled(const nlohmann::json& parameters, const std::string& title);
// Each "TITLE=V" sets the parameter of that title to the normalised value V through the
// edit controller, as a host's generic editor does while nothing plays.
void setParameters(Session& session, const std::vector<std::string>& settings);

} // namespace qvlreplay
