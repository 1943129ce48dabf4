/*
 * Takes a screenshot by running ImageMagick's `import` and `convert` one after the other on a file
 * in a private temporary folder, then reads that file back into memory. A missing `import`, a
 * failed capture or an empty file ends in an Error; a failed shrink does not. The folder is held
 * until the bytes are read, as both tools and the reader work on the one path.
 */
#include "tools/screen_capture.hpp"

#include "core/child.hpp"
#include "core/error.hpp"
#include "core/fsutil.hpp"

#include <boost/system/system_error.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace vocora::tools::screen {
namespace {

namespace child = core::child;
namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int code) {
    throw Error(std::strerror(code));
}

// How `program` (from PATH) ended, run to its end.
core::ExitStatus run_tool(const std::string& program, const std::vector<std::string>& args,
                          child::Streams streams) {
    const auto exe = child::find(program);
    if (!exe) {
        throw_errno(ENOENT);
    }
    try {
        return child::run_blocking(*exe, args, streams);
    } catch (const boost::system::system_error& e) {
        throw Error(e.code().message());
    }
}

std::vector<std::uint8_t> read_private_file(const fs::path& path) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link; O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw_errno(errno);
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // close() may change errno, so the code is kept first.
            const int code = errno;
            ::close(fd);
            throw_errno(code);
        }
        if (got == 0) {
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(fd);
    return bytes;
}

} // namespace

std::vector<std::uint8_t> capture_jpeg() {
    std::optional<core::fsutil::PrivateTemp> folder;
    fs::path path;
    // The tool has nowhere to write without a temporary folder.
    const auto status = with_context("run screencapture", [&] {
        folder.emplace(core::fsutil::PrivateTemp::create());
        path = folder->create_file("vocora-screen-" + std::to_string(::getpid()) + ".jpg");
        return run_tool("import", {"-window", "root", path.string()}, child::Streams::Inherit);
    });
    if (!status.success()) {
        throw Error("screencapture failed (" + status.describe() + ")");
    }
    try {
        // The `>` shrinks only an image larger than the box and keeps its proportions: 3200x1800
        // becomes 1600x900, 1280x800 stays. A non-zero exit status is ignored too.
        run_tool("convert", {path.string(), "-resize", "1600x1600>", path.string()},
                 child::Streams::Discard);
    } catch (const std::exception&) {
        // A screenshot that could not be shrunk is used as it is.
    }
    auto bytes = with_context("read captured screen", [&] { return read_private_file(path); });
    folder.reset();
    if (bytes.empty()) {
        throw Error("screencapture produced an empty image");
    }
    return bytes;
}

} // namespace vocora::tools::screen
