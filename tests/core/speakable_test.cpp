#include "core/speakable.hpp"

#include <gtest/gtest.h>

using vocora::core::speakable::speakable;

namespace {

struct Case {
    const char* name;
    std::string text;
    std::string spoken;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Speakable : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(Speakable, RewritesAddressesAndPaths) {
    EXPECT_EQ(speakable(GetParam().text), GetParam().spoken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Speakable,
    ::testing::Values(Case{"UrlBetweenWords", "see https://example.com/docs/a?b=1 now",
                           "see a example.com link now"},
                      Case{"PortStaysInHost", "at http://localhost:8080/health ok",
                           "at a localhost:8080 link ok"},
                      Case{"FullStopJoinsHost", "Go to https://example.com. Then",
                           "Go to a example.com. link Then"},
                      Case{"EmptyHost", "open https:///x here", "open a  link here"},
                      Case{"CapitalSchemeUntouched", "visit HTTPS://EXAMPLE.COM today",
                           "visit HTTPS://EXAMPLE.COM today"},
                      Case{"HomePath", "saved to ~/Documents/notes.txt.", "saved to notes.txt."},
                      Case{"TrailingSlash", "look in /usr/local/bin/ first", "look in bin first"},
                      Case{"OneSlashRelative", "either a/b or c", "either a/b or c"},
                      Case{"TwoSlashRelative", "a/b/c", "ac"},
                      Case{"UnicodeNames", "open /home/jürgen/Übersicht_2.md",
                           "open Übersicht_2.md"},
                      Case{"AtDotDash", "/srv/a@b/file-1.0", "file-1.0"},
                      Case{"UrlPathNeverReachesPathPass", "https://x.org/a/b/c and /etc/ssh/config",
                           "a x.org link and config"},
                      Case{"TwoUrls", "http://a.io/x,https://b.io", "a a.io link"},
                      Case{"Plain", "nothing to change here", "nothing to change here"},
                      Case{"Empty", "", ""},
                      Case{"IllFormedBytesWithoutMatch", "caf\xe9 ok", "caf\xe9 ok"}),
    [](const auto& info) { return std::string(info.param.name); });
