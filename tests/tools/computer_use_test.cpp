/*
 * Checks the computer-use tools without a running app server: the specs they offer, the errors a
 * call gives before anything starts, and how a response becomes text. The expected specs are put
 * together at start-up from shared schema strings, and one helper compares them with what each
 * toolbox offers. Refusals run a call on an io_context and compare the error text, while the
 * response tests call the renderer directly and need no event loop.
 */
#include "tools/computer_use.hpp"

#include "support/async.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"
#include "tools/tools.hpp"

#include <gtest/gtest.h>

using namespace vocora;
using namespace vocora::tools::computer_use;
using nlohmann::json;

namespace {

// Has to stay above COMMON and TOOLS: objects at namespace scope in one file are initialised in
// the order they are defined, and both of those read this one.
const std::string APP =
    R"("app":{"description":"App name, full app path, or unambiguous bundle identifier.","type":"string"})";
// Ends right after "required": so that common() can add the list and close the object. The keys
// stand in alphabetical order because the comparison is with dump(), and nlohmann::json writes
// object keys sorted.
const std::string COMMON =
    R"({"additionalProperties":false,"properties":{"action":{"description":"Secondary accessibility action name.","type":"string"},)" +
    APP +
    R"(,"direction":{"description":"Scroll direction: up, down, left, or right.","type":"string"},)"
    R"("element_index":{"description":"Accessibility element index.","type":"string"},)"
    R"("from_x":{"description":"Start X coordinate.","type":"number"},)"
    R"("from_y":{"description":"Start Y coordinate.","type":"number"},)"
    R"("key":{"description":"Key or key combination.","type":"string"},)"
    R"("pages":{"description":"Number of pages to scroll.","type":"number"},)"
    R"("text":{"description":"Literal or target text.","type":"string"},)"
    R"("to_x":{"description":"End X coordinate.","type":"number"},)"
    R"("to_y":{"description":"End Y coordinate.","type":"number"},)"
    R"("value":{"description":"Value to assign.","type":"string"}},"required":)";

// Takes the required names as a ready JSON array, so ["app"] gives a schema ending in
// "required":["app"],"type":"object"}. Unlike object keys, the array is compared in the order
// given.
std::string common(const std::string& required) {
    return COMMON + required + R"(,"type":"object"})";
}

struct Expected {
    std::string name;
    std::string description;
    std::string parameters;
};

// The order counts, as specs are compared index by index. The click tool spells out its own schema
// because COMMON lacks x, y and click_count.
const std::vector<Expected> TOOLS{
    {"computer_use_list_apps", "Computer Use: List the desktop's apps and mark the frontmost app.",
     R"({"additionalProperties":false,"properties":{},"type":"object"})"},
    {"computer_use_get_app_state", "Computer Use: Inspect an app window before GUI actions.",
     common(R"(["app"])")},
    {"computer_use_click", "Computer Use: Click an element or screenshot coordinates.",
     R"({"additionalProperties":false,"properties":{)" + APP +
         R"(,"click_count":{"description":"Number of clicks.","type":"integer"},)"
         R"("element_index":{"description":"Element index to click.","type":"string"},)"
         R"("x":{"description":"X coordinate.","type":"number"},)"
         R"("y":{"description":"Y coordinate.","type":"number"}},"required":["app"],"type":"object"})"},
    {"computer_use_type_text", "Computer Use: Type literal text into an app.",
     common(R"(["app","text"])")},
    {"computer_use_press_key", "Computer Use: Press a key or key combination.",
     common(R"(["app","key"])")},
    {"computer_use_set_value", "Computer Use: Set the value of a settable accessibility element.",
     common(R"(["app","element_index","value"])")},
    {"computer_use_scroll", "Computer Use: Scroll an app element.",
     common(R"(["app","element_index","direction"])")},
    {"computer_use_drag", "Computer Use: Drag between screenshot coordinates.",
     common(R"(["app","from_x","from_y","to_x","to_y"])")},
    {"computer_use_select_text", "Computer Use: Select text or place a cursor in a text element.",
     common(R"(["app","element_index","text"])")},
    {"computer_use_perform_secondary_action", "Computer Use: Invoke an element's secondary action.",
     common(R"(["app","element_index","action"])")},
};

// A size mismatch ends this helper before the loop can index past the shorter list. The ASSERT
// leaves only the helper, not the calling test.
void expect_tools(const std::vector<ToolSpec>& specs) {
    ASSERT_EQ(specs.size(), TOOLS.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        EXPECT_EQ(specs[i].name, TOOLS[i].name);
        EXPECT_EQ(specs[i].description, TOOLS[i].description);
        EXPECT_EQ(specs[i].parameters.dump(), TOOLS[i].parameters) << TOOLS[i].name;
    }
}

std::string render(const std::string& message) {
    return rpc::render_response(json::parse(message));
}

// `io` outlives the toolbox: its lock is bound to the first io_context it ran on.
std::string failure(boost::asio::io_context& io, Toolbox& toolbox, std::string_view name) {
    return test::failure_of(io, toolbox.run(name, json::object()));
}

} // namespace

TEST(ComputerUseTools, OfferTheTenSpecsAsWritten) {
    expect_tools(ComputerUseToolbox().specs());
}

TEST(ComputerUseTools, MacToolboxPutsRunShellFirst) {
    auto specs = tools::MacToolbox().specs();
    ASSERT_FALSE(specs.empty());
    EXPECT_EQ(specs.front().name, "run_shell");
    EXPECT_EQ(specs.front().description.size(), 221u);
    // With run_shell gone, the remaining list has to match the computer-use list in the same
    // order.
    specs.erase(specs.begin());
    expect_tools(specs);
}

TEST(ComputerUseTools, NamesWithoutThePrefixAreRefused) {
    boost::asio::io_context io;
    ComputerUseToolbox toolbox;
    tools::MacToolbox mac;
    for (Toolbox* box : std::initializer_list<Toolbox*>{&toolbox, &mac}) {
        EXPECT_EQ(failure(io, *box, "computer_use"), "unknown computer use tool \"computer_use\"");
        // The name is quoted with control characters escaped, so a tab comes out as the two
        // characters \t and the message stays on one line.
        EXPECT_EQ(failure(io, *box, "click\t"), "unknown computer use tool \"click\\t\"");
    }
}

TEST(ComputerUseTools, WithoutAnAppServerNothingStarts) {
    // Nothing on PATH, and no Codex app on this system.
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    boost::asio::io_context io;
    ComputerUseToolbox toolbox;
    tools::MacToolbox mac;
    const std::string missing = "Codex app-server not found at "
                                "/Applications/Codex.app/Contents/Resources/codex (nor as codex "
                                "on PATH)";
    EXPECT_EQ(failure(io, mac, "computer_use_list_apps"), missing);
    // The bare prefix passes the name check, so the missing server is reported before the empty
    // remainder can be called unknown.
    EXPECT_EQ(failure(io, toolbox, "computer_use_"), missing);
}

TEST(ComputerUseResponse, KeepsTextsAndNotesScreenshots) {
    struct Case {
        // Items are joined with newlines; an image becomes a fixed note, and an item without
        // string text is dumped as JSON, so {"text":3} stays as it is. When the content is empty
        // or blank, the whole result is dumped instead. An isError flag does not throw: its text
        // is returned like other text.
        const char* message;
        std::string text;
    };
    // clang-format off
    const std::vector<Case> cases {
        {R"({"result":{"content":[{"type":"text","text":"Safari"},{"type":"image","data":"AAAA"},{"type":"audio","b":1}]}})",
         "Safari\n[Computer Use screenshot omitted from voice-brain tool output]\n{\"b\":1,\"type\":\"audio\"}"},
        {R"({"result":{"content":[{"type":"image","data":"AAAA"}],"isError":false}})",
         "[Computer Use screenshot omitted from voice-brain tool output]"},
        {R"({"result":{"content":[],"isError":false}})", R"({"content":[],"isError":false})"},
        {R"({"result":{"content":[{"type":"text","text":"  \n "}]}})", R"({"content":[{"text":"  \n ","type":"text"}]})"},
        {R"({"result":{"structured":true}})", R"({"structured":true})"},
        {R"({"result":null})", "null"},
        {R"j({"result":{"content":[{"text":"denied (-1743)","type":"text"}],"isError":true}})j", "denied (-1743)"},
        {R"({"result":{"content":[7,{"text":3}]}})", "7\n{\"text\":3}"},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(render(c.message), c.text) << c.message;
    }
    // A missing result is an error, whereas an explicit null above renders as the word null.
    try {
        render(R"({"id":3})");
        ADD_FAILURE() << "a response without result was taken";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Computer Use response missing result");
    }
}

TEST(ComputerUseResponse, CutsAtEightThousandBytesOnACharacterBoundary) {
    const auto message = [](const std::string& text) {
        json item{{"type", "text"}, {"text", text}};
        return json{{"result", json{{"content", json::array({item})}}}};
    };
    EXPECT_EQ(rpc::render_response(message(std::string(9000, 'a'))),
              std::string(8000, 'a') + "\n[output truncated]");
    // "€" takes bytes 7999 to 8001.
    EXPECT_EQ(
        rpc::render_response(message(std::string(7999, 'a') + "\u20ac" + std::string(1000, 'b'))),
        std::string(7999, 'a') + "\n[output truncated]");
    // Trimmed after the cut, at both ends.
    std::string spaced = "x";
    // Makes 7998 bytes. With two spaces in front, the cut at 8000 falls exactly after them, and
    // trimming then drops only the front two, since the marker follows the rest. Trimming first
    // would have left 7999 spaces after the x instead of 7997.
    spaced.append(7997, ' ');
    EXPECT_EQ(rpc::render_response(message("  " + spaced + "   y")),
              spaced + "\n[output truncated]");
}
