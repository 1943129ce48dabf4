/*
 * Translates between the program's key and modifier settings and the GVariants of the
 * GlobalShortcuts portal, without making a D-Bus call or keeping state between calls. On the way
 * out, modifiers and KEYS become trigger strings, then a shortcut list, then the options of a
 * creating request. On the way back, a reply is split into code and results, and the session
 * handle and bound shortcuts are read from those results. Later signals are matched by session and
 * shortcut id to an index into KEYS. The last functions look at the environment and word the
 * advice for running without the portal.
 */
#include "platform/hotkey_portal_parse.hpp"

#include "core/env_advice.hpp"
#include "core/text.hpp"
#include "settings/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

namespace vocora::platform::hotkey::portal {

std::string preferred_trigger(const OptionModifiers& option, const KeySpec& spec) {
    std::string out;
    // The order is fixed, so shift and super always give "SHIFT+LOGO+" before the key. With no
    // modifier set the result is the bare portal_key.
    for (auto [on, name] : {std::pair{option.ctrl, "CTRL"}, std::pair{option.alt, "ALT"},
                            std::pair{option.shift, "SHIFT"}, std::pair{option.super, "LOGO"}}) {
        if (on) {
            out += std::string(name) + "+";
        }
    }
    return out + spec.portal_key;
}

int qt_key(const OptionModifiers& option, const KeySpec& spec) {
    // Each modifier has a bit of its own: ctrl and alt give 0x0C000000, and the key code is or-ed
    // in below. A key code reaching 0x02000000 would read as a modifier.
    return (option.shift ? 0x02000000 : 0) | (option.ctrl ? 0x04000000 : 0) |
           (option.alt ? 0x08000000 : 0) | (option.super ? 0x10000000 : 0) | spec.qt_key;
}

GVariant* shortcuts_variant(const OptionModifiers& option) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const KeySpec& spec : KEYS) {
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&details, "{sv}", "description",
                              g_variant_new_string(spec.description));
        g_variant_builder_add(&details, "{sv}", "preferred_trigger",
                              g_variant_new_string(preferred_trigger(option, spec).c_str()));
        // The @ takes the finished dictionary as it is, and the list takes over its floating
        // reference, so nothing is unreffed here.
        g_variant_builder_add(&list, "(s@a{sv})", spec.portal_id, g_variant_builder_end(&details));
    }
    return g_variant_builder_end(&list);
}

GVariant* request_options(const std::string& token, bool creating, const OptionModifiers& option) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (creating) {
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(SESSION_TOKEN));
        g_variant_builder_add(&options, "{sv}", "shortcuts", shortcuts_variant(option));
    }
    return g_variant_builder_end(&options);
}

std::string request_path(const char* unique_name, const std::string& token) {
    std::string sender = unique_name;
    // Drops the leading colon of a unique name; with the dots replaced below, ":1.42" becomes
    // "1_42". unique_name must not be null.
    sender.erase(0, 1);
    for (char& c : sender) {
        c = c == '.' ? '_' : c;
    }
    return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
}

std::optional<Response> response_of(GVariant* parameters) {
    // g_variant_get needs a format that fits the value, so the type is checked first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return std::nullopt;
    }
    Response response;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response.code, &results);
    response.results.reset(results);
    return response;
}

std::optional<std::string> session_handle(GVariant* results) {
    // Borrowed from results, hence the copy on return.
    const gchar* handle = nullptr;
    if (results == nullptr || (!g_variant_lookup(results, "session_handle", "&s", &handle) &&
                               !g_variant_lookup(results, "session_handle", "&o", &handle))) {
        return std::nullopt;
    }
    return std::string(handle);
}

std::vector<Bound> bound_shortcuts(GVariant* results) {
    std::vector<Bound> out;
    gdbus::VariantRef list(
        results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                : nullptr);
    if (!list) {
        return out;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    const gchar* id = nullptr;
    GVariant* raw = nullptr;
    // g_variant_iter_next hands over a new reference in raw each round, which details takes.
    // g_variant_iter_loop would free raw itself as well.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &raw)) {
        gdbus::VariantRef details(raw);
        const gchar* trigger = nullptr;
        // A shortcut without a trigger description stays in the list with an empty trigger, which
        // find_bound passes over.
        Bound b{id, ""};
        if (g_variant_lookup(details.get(), "trigger_description", "&s", &trigger)) {
            b.trigger = trigger;
        }
        out.push_back(std::move(b));
    }
    return out;
}

// The pointer leads into the vector and lasts only while that is alive and unchanged.
const Bound* find_bound(const std::vector<Bound>& bound, const KeySpec& spec) {
    for (const Bound& b : bound) {
        if (b.id == spec.portal_id && !b.trigger.empty()) {
            return &b;
        }
    }
    return nullptr;
}

std::optional<Activation> activation(const gchar* signal, GVariant* parameters,
                                     const std::string& session) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
        return std::nullopt;
    }
    const gchar* from = nullptr;
    const gchar* id = nullptr;
    // The nulls skip the timestamp and the options; both strings are borrowed from parameters.
    g_variant_get(parameters, "(&o&st@a{sv})", &from, &id, nullptr, nullptr);
    if (session != from) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        if (std::string_view(KEYS[i].portal_id) == id) {
            // Any signal name but "Activated" counts as a release, so callers must pass only the
            // two shortcut signals.
            return Activation{i, std::string_view(signal) == "Activated"};
        }
    }
    return std::nullopt;
}

bool on_kde() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    // The variable can hold a colon-separated list, so KDE is searched for within it.
    return desktop != nullptr && std::string_view(desktop).find("KDE") != std::string_view::npos;
}

std::string without_portal() {
    std::string trigger;
    try {
        trigger = (settings::config_dir() / "toggle").string();
    } catch (const std::exception&) {
        trigger = "$HOME/.local/share/vocora-zelt/toggle";
    }
    std::string out = "bind a desktop shortcut to the command `touch " +
                      core::text::shell_quoted(trigger) +
                      "`, which opens and closes conversations, and start Vocora with "
                      "VOCORA_HOTKEYS=none" +
                      std::string(core::ENV_ADVICE_WHERE);
    if (on_kde()) {
        out += "; or set XwaylandEavesdrops=Combinations under [Xwayland] in ~/.config/kwinrc "
               "and start Vocora with VOCORA_HOTKEYS=x11" +
               std::string(core::ENV_ADVICE_WHERE);
    }
    return out;
}

bool started_as_our_unit() {
    std::ifstream in("/proc/self/cgroup");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // The slash ties the match to the start of a cgroup path component, while any suffix after the
    // id is accepted. An unreadable file leaves text empty and gives false.
    return text.find(std::string("/app-") + APP_ID) != std::string::npos;
}

} // namespace vocora::platform::hotkey::portal
