#pragma once

#include "platform/audio_host.hpp"
#include "ui/frame.hpp"

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

// The developer self-tests: each checks one piece on the real desktop,
// prints what it saw and ends with a line ending in "self-test: ok", or
// throws.
namespace vocora::selftest {

// "{w}x{h} nontransparent={n} checksum={16 hex digits}"
std::string frame_check(const ui::UiFrame& frame);

// A decimal number of milliseconds, optionally after one "+"; the default
// when unset or anything else.
std::uint64_t env_ms(const char* name, std::uint64_t fallback);

void run_ui(std::ostream& out);
void run_native_ui(std::ostream& out);
void run_mic(std::ostream& out);
void run_mic(std::ostream& out, platform::audio::Host& host, const std::filesystem::path& settings);
void run_hotkey(std::ostream& out);

} // namespace vocora::selftest
