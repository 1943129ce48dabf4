/*
 * Appends timestamped JSON records to a log file, one line each, with the time formatted by hand
 * in UTC and errors labelled by the step that failed.
 */
#include "diagnostics/diagnostics.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "settings/settings.hpp"

#include <cstdio>
#include <ctime>

namespace vocora::diagnostics {
namespace {

// Expects 0 to 999,999,999. Padding to nine digits keeps the leading zeros that give the value its
// place: 5,000 becomes "000005", 120,000,000 becomes "12" and 0 becomes "0".
std::string fraction_digits(long nanos) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09ld", nanos);
    std::string text(digits);
    while (text.size() > 1 && text.back() == '0') {
        text.pop_back();
    }
    return text;
}

} // namespace

std::filesystem::path Diagnostics::default_path() {
    return settings::data_file("diagnostics.jsonl");
}

std::string format_at(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto since_epoch = when.time_since_epoch();
    // Rounding down keeps the fraction non-negative before 1970 too: -0.25 s splits into -1 s and
    // 750,000,000 ns.
    auto secs = floor<seconds>(since_epoch);
    auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
    std::time_t t = secs.count();
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char head[64];
    std::snprintf(head, sizeof head, "%04d-%02d-%02d %d:%02d:%02d.", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(head) + fraction_digits(static_cast<long>(nanos)) + " +00:00:00";
}

void Diagnostics::write(std::string_view kind, nlohmann::json payload) {
    // Held from stamping to appending, so threads sharing this object write their records in the
    // order they were stamped.
    std::lock_guard guard(lock_);
    with_context("create diagnostics dir", [&] { core::fsutil::create_dirs(path_.parent_path()); });
    nlohmann::json record = {{"at", format_at(std::chrono::system_clock::now())},
                             {"kind", std::string(kind)},
                             {"payload", std::move(payload)}};
    // Ill-formed UTF-8 in a string is replaced, where the default handler would throw and lose the
    // record.
    auto line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    with_context("append diagnostics", [&] { core::fsutil::append_file(path_, line); });
}

} // namespace vocora::diagnostics
