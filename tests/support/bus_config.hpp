#pragma once

#include <string>
#include <string_view>

namespace vocora::test {

// A private session bus's configuration that starts nothing on demand (no
// <servicedir>, no <standard_session_servicedirs/>), so no real service of
// the machine is ever activated on it; `listen` is its address.
inline std::string private_bus_config(std::string_view listen) {
    std::string config = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)";
    config.append(listen);
    config.append(R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    return config;
}

} // namespace vocora::test
