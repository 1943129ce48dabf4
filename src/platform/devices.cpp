/*
 * Selects the audio device to record from or play to by part of its name. Input, and output with a
 * name given, list the host's devices, filter them by direction and let pick() decide; output
 * without a name asks the host for its default. List order matters throughout, since the first
 * fitting device wins.
 */
#include "platform/devices.hpp"

#include "core/error.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>

namespace vocora::platform::device {
namespace {

// Lower-cases by Unicode rules in the root locale, so matching does not change with the user's
// language, as it would for the Turkish dotted and dotless i.
std::string lower(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The devices that can go `direction`, default first, chosen by name.
audio::Device pick_listed(audio::Host& host, audio::Direction direction,
                          std::string_view preferred) {
    const bool in = direction == audio::Direction::Input;
    auto devices = with_context(in ? "list input devices" : "list output devices",
                                [&] { return host.devices(direction); });
    // pick() judges names alone, so direction has to be settled before it. Erasing keeps the
    // order, which leaves a usable default device in front.
    std::erase_if(devices,
                  [&](const audio::Device& d) { return in ? !d.can_capture() : !d.can_play(); });
    auto device = pick(std::move(devices), preferred);
    if (!device) {
        throw Error(in ? "no non-AirPods input device found"
                       : "no non-AirPods output device found");
    }
    return std::move(*device);
}

} // namespace

// With "AirPods Pro" before "USB Mic", the preference "usb" takes the mic by name, "headset"
// matches neither and falls back to the mic, and an empty preference takes the AirPods.
std::optional<audio::Device> pick(std::vector<audio::Device> devices, std::string_view preferred) {
    const std::string wanted = lower(preferred);
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const auto& d : devices) {
        names.push_back(lower(d.name.value_or("")));
    }
    auto chosen = [&](auto&& fits) -> std::optional<audio::Device> {
        auto it = std::find_if(names.begin(), names.end(), fits);
        if (it == names.end()) {
            return std::nullopt;
        }
        // `names` runs parallel to `devices`, so the position found serves for both. The device is
        // moved out, which is fine because a hit ends the search.
        return std::move(devices[static_cast<std::size_t>(it - names.begin())]);
    };
    if (auto hit =
            chosen([&](const std::string& n) { return n.find(wanted) != std::string::npos; })) {
        return hit;
    }
    return chosen([](const std::string& n) { return n.find("airpods") == std::string::npos; });
}

bool named(const audio::Device& device, std::string_view preferred) {
    return lower(device.name.value_or("")).find(lower(preferred)) != std::string::npos;
}

audio::Device input(audio::Host& host, std::string_view preferred) {
    return pick_listed(host, audio::Direction::Input, preferred);
}

audio::Device output(audio::Host& host, std::string_view preferred) {
    // The default is taken as it is, even if its name has "airpods".
    if (preferred.empty()) {
        auto device = host.default_output_device();
        if (!device) {
            throw Error("no default output device");
        }
        return std::move(*device);
    }
    return pick_listed(host, audio::Direction::Output, preferred);
}

} // namespace vocora::platform::device
