// The name the host gives for itself (IHostApplication), by which the plug-in knows
// how the host fills a multichannel bus.
#include <pluginterfaces/vst/ivsthostapplication.h>

#include <cstdint>
#include <string>

#include "plugin/HostApplication.h"
#include "plugin/vst3/Forwarding.h"

namespace VX::vst3 {

void rememberHostApplication(FUnknown* context)
{
    auto* application = queryFrom<Vst::IHostApplication>(context, Vst::IHostApplication_iid);
    if (application == nullptr)
        return;
    Vst::String128 name{};
    if (application->getName(name) == kResultOk) {
        name[127] = 0;
        std::string utf8;
        for (int i = 0; i < 128 && name[i] != 0; ++i) {
            const auto c = static_cast<std::uint32_t>(name[i]);
            // Names are plain text: surrogate pairs come out as U+FFFD each.
            const std::uint32_t code = c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c;
            if (code < 0x80) {
                utf8 += static_cast<char>(code);
            } else if (code < 0x800) {
                utf8 += static_cast<char>(0xC0 | (code >> 6));
                utf8 += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                utf8 += static_cast<char>(0xE0 | (code >> 12));
                utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (code & 0x3F));
            }
        }
        VX::setHostApplicationName(std::move(utf8));
    }
    application->release();
}

} // namespace VX::vst3
