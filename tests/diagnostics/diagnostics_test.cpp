/*
 * Writes records through Diagnostics into temporary folders and reads the files back, to pin the
 * form of a line, the appending, and the text of each failure. Since write stamps the time itself,
 * its lines are matched by pattern, while format_at is checked exactly on times built by utc.
 * Failures arrive as exceptions, which error::one_line flattens to one string for comparison.
 */
#include "diagnostics/diagnostics.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "support/paths.hpp"
#include "support/small_disk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

using namespace vocora;
using diagnostics::Diagnostics;
using std::chrono::system_clock;

namespace {

// The sum is held in nanoseconds, then cut to the system clock's tick, so the 1ns case needs a
// clock that ticks that finely.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             std::chrono::nanoseconds fraction) {
    using namespace std::chrono;
    auto date = sys_days(year(y) / month(mo) / day(d));
    return time_point_cast<system_clock::duration>(date + hours(h) + minutes(mi) + seconds(s) +
                                                   fraction);
}

// Returns only lines ended by a newline: "a\nb\n" gives a and b with start at 4, the size. For
// "a\nb" it returns a alone and fails the test, as start stays at 2 of 3. Empty text passes with
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "text after the last newline";
    return lines;
}

} // namespace

TEST(DiagnosticsAt, HourWithoutZeroAndFractionWithoutTrailingZeros) {
    using namespace std::chrono_literals;
    struct Case {
        system_clock::time_point when;
        const char* text;
    };
    // Only the hour drops its leading zero. A whole second still prints ".0", 120ms shortens to
    // ".12", and 1ns keeps the eight zeros before its digit.
    const Case cases[] = {
        {utc(2026, 12, 14, 9, 5, 3, 120ms), "2026-12-14 9:05:03.12 +00:00:00"},
        {utc(2026, 12, 14, 17, 0, 0, 0ns), "2026-12-14 17:00:00.0 +00:00:00"},
        {utc(2026, 12, 14, 7, 5, 3, 123456us), "2026-12-14 7:05:03.123456 +00:00:00"},
        {utc(2026, 1, 2, 0, 0, 59, 123456789ns), "2026-01-02 0:00:59.123456789 +00:00:00"},
        {utc(1999, 12, 31, 23, 59, 59, 1ns), "1999-12-31 23:59:59.000000001 +00:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(diagnostics::format_at(c.when), c.text);
    }
}

TEST(DiagnosticsLog, FirstRecordCreatesFolderAndFileThenLinesAppendInOrder) {
    test::TempDir dir;
    // Neither a nor b exists yet, so the first write has to create both levels.
    auto path = dir.path() / "a" / "b" / "diagnostics.jsonl";
    Diagnostics log(path);
    log.write("voice-event", {{"state", "Idle"}, {"event", "Toggle"}, {"command", nullptr}});
    auto first = core::fsutil::read_file(path);
    ASSERT_EQ(lines_of(first).size(), 1u);

    log.write("voice-event", nlohmann::json::array({1, "two"}));
    auto lines = lines_of(core::fsutil::read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    // lines_of cuts the newline off, so it is put back to show that the second write left the
    // first record's bytes alone.
    EXPECT_EQ(lines[0] + "\n", first);

    const std::regex at(R"(\{"at":"\d{4}-\d\d-\d\d [12]?\d:\d\d:\d\d\.\d{1,9} \+00:00:00",)");
    EXPECT_TRUE(std::regex_search(lines[0], at)) << lines[0];
    // The payload's keys come out in alphabetical order, not as given above, because
    // nlohmann::json keeps its objects sorted. The leading quote is the one that closes the time.
    EXPECT_NE(lines[0].find(R"(","kind":"voice-event","payload":{"command":null,)"
                            R"("event":"Toggle","state":"Idle"}})"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(R"(,"kind":"voice-event","payload":[1,"two"]})"), std::string::npos);
}

TEST(DiagnosticsLog, EarlierContentStays) {
    test::TempDir dir;
    auto path = dir.path() / "diagnostics.jsonl";
    // There is no newline at the end, so the new record continues the same line; write does not
    // start a fresh one.
    core::fsutil::write_file_atomic(path, "partial");
    Diagnostics(path).write("voice-event", nullptr);
    auto text = core::fsutil::read_file(path);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("partial{\"at\":", 0), 0u) << text;
}

TEST(DiagnosticsLog, FailuresNameTheStepOrGiveTheSystemError) {
    test::TempDir dir;
    core::fsutil::write_file_atomic(dir.path() / "file", "x");
    std::filesystem::create_directories(dir.path() / "diagnostics.jsonl");
    struct Case {
        std::filesystem::path path;
        std::string one_line;
    };
    // In the first case the parent is a regular file, so the error names the folder step and the
    // parent's path. In the other two the parent is fine and the log's own path is at fault.
    const Case cases[] = {
        {dir.path() / "file" / "diagnostics.jsonl",
         "create diagnostics dir: " + (dir.path() / "file").string() + ": Not a directory"},
        {dir.path() / "diagnostics.jsonl",
         "append diagnostics: " + (dir.path() / "diagnostics.jsonl").string() + ": Is a directory"},
        {dir.path() / "fifo.jsonl", "append diagnostics: " + (dir.path() / "fifo.jsonl").string() +
                                        ": a FIFO, not a regular file"},
    };
    // Nothing reads this FIFO, so a plain blocking open for writing would hang the test instead of
    // failing.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.jsonl").c_str(), 0600), 0);
    for (const auto& c : cases) {
        try {
            Diagnostics(c.path).write("voice-event", nullptr);
            // ADD_FAILURE does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << c.path << " written";
        } catch (const std::exception& e) {
            EXPECT_EQ(error::one_line(e), c.one_line);
        }
    }
    EXPECT_EQ(core::fsutil::read_file(dir.path() / "file"), "x");
}

// A log kept elsewhere through a link is appended to through it.
TEST(DiagnosticsLog, ALinkIsAppendedThroughAndStaysALink) {
    test::TempDir dir;
    const auto target = dir.path() / "elsewhere.jsonl";
    core::fsutil::write_file_atomic(target, "old\n");
    const auto path = dir.path() / "vocora-zelt" / "diagnostics.jsonl";
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
    Diagnostics(path).write("voice-event", nullptr);
    // Writing a new file and renaming it over the path would replace the link and leave the target
    // with only its old line.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    const auto text = core::fsutil::read_file(target);
    EXPECT_EQ(text.rfind("old\n{\"at\":", 0), 0u) << text;
}

TEST(DiagnosticsLog, AFullDiskFailsTheWriteNamingTheFile) {
    test::SmallDisk disk;
    if (disk.unavailable()) {
        GTEST_SKIP() << *disk.unavailable();
    }
    const auto path = disk.path() / "vocora-zelt" / "diagnostics.jsonl";
    Diagnostics log(path);
    // Written while there is room, so the folder and file exist and the later failure comes from
    // the append, not from creating them.
    log.write("voice-event", nullptr);
    disk.fill();
    try {
        // The first record may still fit in the page the file already has.
        for (int i = 0; i < 1000; ++i) {
            // Each record carries 100 bytes of payload, so the loop offers over 100,000 bytes
            // before giving up.
            log.write("voice-event", std::string(100, 'x'));
        }
        FAIL() << "the disk never filled";
    } catch (const std::exception& e) {
        EXPECT_EQ(error::one_line(e),
                  "append diagnostics: " + path.string() + ": No space left on device");
    }
}
