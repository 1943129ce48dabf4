#pragma once

#include "core/ports.hpp"
#include "tools/computer_use_rpc.hpp"

#include <string_view>
#include <vector>

namespace vocora::tools::computer_use {

// "computer_use_<name>", described as "Computer Use: <description>".
ToolSpec spec(std::string_view name, std::string_view description, nlohmann::json parameters);
// The schema with every common property and `required` in the given order.
nlohmann::json app_schema(const std::vector<std::string_view>& required);
// `properties` with the `app` property added.
nlohmann::json app_props(nlohmann::json properties);

// The ten tools that list, inspect and operate apps, forwarded to the
// "computer-use" tool server.
class ComputerUseToolbox : public Toolbox {
  public:
    explicit ComputerUseToolbox(rpc::Limits limits = {}) : client_(limits) {}

    std::vector<ToolSpec> specs() const override;
    awaitable<std::string> run(std::string_view name, const nlohmann::json& arguments) override;

  private:
    rpc::ComputerUse client_;
};

} // namespace vocora::tools::computer_use
