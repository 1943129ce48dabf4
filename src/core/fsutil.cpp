/*
 * Reads, writes and tidies files through raw descriptors, which Fd closes on every way out.
 * Whole-file writes follow the links first, fill a temporary file beside the target and rename it
 * into place; appends and reads go through open_regular, which checks the file type around the
 * open. The temporary names carry the writer's process id, and tidy_folder later reads it back to
 * tell leftovers from files still being written. Failures are thrown through fail and fail_errno,
 * while clean-up and tidying steps ignore theirs.
 */
#include "core/fsutil.hpp"

#include "core/error.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

namespace vocora::core::fsutil {
namespace {

namespace fs = std::filesystem;

constexpr mode_t FILE_MODE = 0600;
constexpr mode_t FOLDER_MODE = 0700;
// temp_name writes this mark and temp_writer looks for it, so a change here leaves temporary files
// made under the old mark unrecognised.
constexpr std::string_view TEMP_MARK = ".tmp.";

[[noreturn]] void fail(const fs::path& path, const std::string& what) {
    throw Error(path.string() + ": " + what);
}

[[noreturn]] void fail_errno(const fs::path& path, int err) {
    fail(path, std::error_code(err, std::system_category()).message());
}

// What stands where a regular file was looked for, as the refusal names it.
std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "something";
}

[[noreturn]] void refuse(const fs::path& path, mode_t mode) {
    if (S_ISDIR(mode)) {
        fail_errno(path, EISDIR);
    }
    fail(path, kind_of(mode) + ", not a regular file");
}

[[noreturn]] void refuse_fifo(const fs::path& path) {
    refuse(path, S_IFIFO);
}

// Closes on scope exit; `release` hands the descriptor back for a checked close.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The source is left holding -1, so its destructor closes nothing and the descriptor has one
    // owner.
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Links are followed; what they end at must be a regular file, looked at
// before the open (opening a device can act on it) and again after it.
// O_NONBLOCK keeps a FIFO put there in between from blocking the open.
Fd open_regular(const fs::path& path, int flags, struct stat& st) {
    // A failing stat is passed over: the file may be missing and `flags` may ask for its creation.
    // The open below reports what is really wrong.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        refuse(path, st.st_mode);
    }
    Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, FILE_MODE));
    if (fd.get() < 0) {
        // Saved at once, because entry_at below makes a system call of its own that can change
        // errno.
        const int err = errno;
        if (err == ENXIO) {
            // A FIFO without a reader.
            refuse_fifo(path);
        }
        if (err == ENOENT && entry_at(path) == Entry::SymbolicLink) {
            fail(path, "a dangling symbolic link");
        }
        fail_errno(path, err);
    }
    if (::fstat(fd.get(), &st) != 0) {
        fail_errno(path, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        refuse(path, st.st_mode);
    }
    return fd;
}

void make_private(const fs::path& path, int fd, const struct stat& st) {
    // `st` must describe `fd` itself, as open_regular's last fstat does. The mask takes in the
    // setuid, setgid and sticky bits, so 04600 is reset to 0600 as well.
    if ((st.st_mode & 07777) != FILE_MODE && ::fchmod(fd, FILE_MODE) != 0) {
        fail_errno(path, errno);
    }
}

void write_all(const fs::path& path, int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes; the loop drops what was taken and goes on with
        // the rest. EINTR means nothing was taken, so the same bytes are tried again.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno(path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void close_checked(const fs::path& path, Fd& fd) {
    // Released before the result is known, so the destructor cannot close the number a second
    // time, when it might already belong to another open file.
    if (::close(fd.release()) != 0) {
        fail_errno(path, errno);
    }
}

// A missing file may be created; anything else in its place is refused.
void require_regular_or_missing(const fs::path& shown, const fs::path& target) {
    struct stat st {};
    // `target` has had its links followed already, so lstat is enough, and a link that appeared
    // there since is refused too. Errors name `shown`, the path the caller knows.
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        refuse(shown, st.st_mode);
    }
}

// For "notes" written by process 812 the first name is ".notes.tmp.812.0.0". The counter is shared
// by the threads of the process, so two of them writing the same file get different names.
fs::path temp_name(const fs::path& path, int attempt) {
    static std::atomic<unsigned> counter{0};
    std::string name = "." + path.filename().string() + std::string(TEMP_MARK);
    for (const auto& part :
         {std::to_string(::getpid()), std::to_string(counter++), std::to_string(attempt)}) {
        name.append(part).push_back('.');
    }
    name.pop_back();
    return path.parent_path() / name;
}

// The writer's process id when `name` is one of temp_name's:
// ".<name>.tmp.<pid>.<counter>.<attempt>".
std::optional<pid_t> temp_writer(std::string_view name) {
    // The last mark counts, since the file's own name may contain ".tmp." too. `mark < 2` refuses
    // a name with nothing between the leading dot and the mark.
    const auto mark = name.rfind(TEMP_MARK);
    if (name.size() < 2 || name.front() != '.' || mark == std::string_view::npos || mark < 2) {
        return std::nullopt;
    }
    const char* at = name.data() + mark + TEMP_MARK.size();
    const char* end = name.data() + name.size();
    long numbers[3] = {};
    for (int i = 0; i < 3; ++i) {
        const auto [next, ec] = std::from_chars(at, end, numbers[i]);
        if (ec != std::errc() || numbers[i] < 0) {
            return std::nullopt;
        }
        const bool last = i == 2;
        // The first two numbers must be followed by a dot and the third by the end of the name:
        // "812.0.0" passes, "812.0" and "812.0.0x" do not.
        if (last ? next != end : next == end || *next != '.') {
            return std::nullopt;
        }
        at = next + 1;
    }
    // To kill, process id 0 means the caller's own group, which would look like a writer that
    // still runs.
    if (numbers[0] <= 0) {
        return std::nullopt;
    }
    return static_cast<pid_t>(numbers[0]);
}

bool process_runs(pid_t pid) {
    // Signal 0 delivers nothing and only checks that the process exists. EPERM means it exists but
    // belongs to someone else.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

Fd create_temp(const fs::path& path, fs::path& temp) {
    for (int attempt = 0;; ++attempt) {
        temp = temp_name(path, attempt);
        // O_EXCL makes the open fail on anything already at the name, a link included, so a
        // leftover is not written into. A taken name leads to the next attempt; after 101 of them
        // the error is thrown.
        int fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
        if (fd >= 0) {
            return Fd(fd);
        }
        if (errno != EEXIST || attempt >= 100) {
            fail_errno(path, errno);
        }
    }
}

void sync_folder(const fs::path& folder) {
    // The rename is an entry in the folder, so the folder needs its own flush to keep it through a
    // crash. The new file is already in place by then, so a failure is not reported. A bare file
    // name has an empty parent, which means the current folder.
    Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

void fill_and_close(Fd& fd, const fs::path& path, std::string_view bytes) {
    // The umask may have left less than the owner's read and write.
    if (::fchmod(fd.get(), FILE_MODE) != 0) {
        fail_errno(path, errno);
    }
    write_all(path, fd.get(), bytes);
    // Must come before the caller's rename: otherwise a crash could leave the final name on a file
    // whose bytes never reached the disk.
    if (::fsync(fd.get()) != 0) {
        fail_errno(path, errno);
    }
    close_checked(path, fd);
}

// Takes away the group's and others' bits and adds none: 0644 becomes 0600, 0755 becomes 0700. A
// mode that is already narrow succeeds without a chmod.
bool narrow(const fs::path& path, mode_t mode) {
    return (mode & 077) == 0 || ::chmod(path.c_str(), mode & 07777 & ~mode_t{077}) == 0;
}

} // namespace

fs::path link_target(const fs::path& path) {
    // As many links as the kernel follows in one open.
    constexpr int MAX_LINKS = 40;
    fs::path at = path;
    // The extra round checks what the 40th link led to; if that is a link as well, the walk ends
    // in ELOOP. A missing entry is no link, so a dangling link gives the path it points to.
    for (int followed = 0; followed <= MAX_LINKS; ++followed) {
        if (entry_at(at) != Entry::SymbolicLink) {
            return at;
        }
        std::error_code ec;
        const auto next = fs::read_symlink(at, ec);
        if (ec) {
            fail_errno(path, ec.value());
        }
        // A relative link counts from the folder that holds it: /a/b pointing to ../c gives
        // /a/../c.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    fail_errno(path, ELOOP);
}

bool holds_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Entry entry_at(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Only ENOENT proves that nothing is there. After another error, such as a folder that may
        // not be searched, the answer is unknown, so it throws.
        if (errno == ENOENT) {
            return Entry::Missing;
        }
        fail_errno(path, errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return Entry::SymbolicLink;
    }
    return S_ISREG(st.st_mode) ? Entry::RegularFile : Entry::Other;
}

void make_private(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !narrow(path, st.st_mode)) {
        fail_errno(path, errno);
    }
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
    // The new file replaces the link's target, so the link stays; what the
    // rename would replace and is no file (an empty folder) is refused.
    const auto target = link_target(path);
    require_regular_or_missing(path, target);
    fs::path temp;
    // Made beside the target, because rename cannot move a file to another filesystem.
    Fd fd = create_temp(target, temp);
    // A failure up to and including the rename removes the temporary file and leaves the old file
    // as it was.
    try {
        fill_and_close(fd, path, bytes);
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            fail_errno(path, errno);
        }
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    sync_folder(target.parent_path());
}

void append_file(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    Fd fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, st);
    make_private(path, fd.get(), st);
    try {
        write_all(path, fd.get(), bytes);
    } catch (const Error&) {
        // A full disk took part of the line: cut it off again, so the next
        // append starts a line of its own.
        if (struct stat now{}; ::fstat(fd.get(), &now) == 0 && now.st_size > st.st_size) {
            // The result is dropped on purpose: the caller gets the write's error, not this one's.
            [[maybe_unused]] const int cut = ::ftruncate(fd.get(), st.st_size);
        }
        throw;
    }
    close_checked(path, fd);
}

void create_dirs(const fs::path& folder) {
    fs::path prefix;
    // For /a/b the prefix runs through "/", "/a" and "/a/b". Only folders made here get their mode
    // set; those that exist keep theirs.
    for (const auto& part : folder) {
        prefix /= part;
        if (part.empty() || part == "/") {
            continue;
        }
        if (::mkdir(prefix.c_str(), FOLDER_MODE) == 0) {
            // mkdir applies the umask.
            ::chmod(prefix.c_str(), FOLDER_MODE);
        } else if (errno != EEXIST) {
            fail_errno(prefix, errno);
        }
    }
    // EEXIST above is also what mkdir gives for a plain file, so the end result is checked. stat
    // follows links, so a link to a folder is accepted.
    struct stat st {};
    if (!folder.empty() && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        fail_errno(folder, ENOTDIR);
    }
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
    struct stat st {};
    Fd fd = open_regular(path, O_RDONLY, st);
    const auto too_long = [&] {
        fail(path, "larger than " + std::to_string(max_bytes) + " bytes");
    };
    // Checked before the reserve, so an oversized file costs no memory.
    if (static_cast<std::size_t>(st.st_size) > max_bytes) {
        too_long();
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    // `text` stays within `max_bytes`, so the subtraction below cannot wrap. With a limit of 10
    // and 8 bytes held, a read of 2 fits and a read of 3 fails.
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno(path, errno);
        }
        if (n == 0) {
            return text;
        }
        // The file may have grown since it was measured.
        if (static_cast<std::size_t>(n) > max_bytes - text.size()) {
            too_long();
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
}

fs::path move_aside(const fs::path& path, const std::string& suffix) {
    for (int n = 0;; ++n) {
        auto aside = path;
        aside += suffix + (n == 0 ? "" : "." + std::to_string(n));
        // RENAME_NOREPLACE checks and renames in one step, so a file moved aside earlier is not
        // overwritten. Names up to ".100" are tried.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return aside;
        }
        if (errno != EEXIST || n >= 100) {
            fail_errno(path, errno);
        }
    }
}

fs::path keep_unreadable(const fs::path& path) {
    // 20261217T055242Z: sorts by time and needs no quoting in a shell.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    // A second file moved within the same second finds the name taken and gets ".1" from
    // move_aside.
    return move_aside(path, std::string(".unreadable-") + stamp);
}

void tidy_folder(const fs::path& folder) {
    std::error_code ec;
    const auto top = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(top)) {
        return;
    }
    narrow(folder, static_cast<mode_t>(top.permissions()));
    // Links are neither followed nor changed: chmod would change their target.
    for (fs::recursive_directory_iterator
             it(folder, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        // An entry that cannot be examined is skipped, and the next increment sets `ec` afresh. An
        // error from the increment itself ends the walk.
        const auto status = it->symlink_status(ec);
        if (ec || fs::is_symlink(status)) {
            continue;
        }
        const auto writer = temp_writer(it->path().filename().string());
        if (fs::is_regular_file(status) && writer && !process_runs(*writer)) {
            ::unlink(it->path().c_str());
            continue;
        }
        // Also reached by a temporary file whose writer still runs. A subfolder is narrowed before
        // the walk enters it, which works because the owner's bits stay.
        narrow(it->path(), static_cast<mode_t>(status.permissions()));
    }
}

namespace {

// $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp: the folder is named in the
// error when it is not there.
fs::path private_temp_parent() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        // A variable set to nothing counts as unset.
        if (const char* folder = std::getenv(name); folder && *folder) {
            return folder;
        }
    }
    return "/tmp";
}

} // namespace

PrivateTemp PrivateTemp::create() {
    // mkdtemp writes the chosen letters over the X's in place, so `name` is a mutable string and
    // holds the real path afterwards.
    std::string name = (private_temp_parent() / "vocora-XXXXXX").string();
    // mkdtemp makes the folder 0700 whatever the umask, under a name no one held.
    if (::mkdtemp(name.data()) == nullptr) {
        fail_errno(fs::path(name).parent_path(), errno);
    }
    return PrivateTemp(name);
}

PrivateTemp::PrivateTemp(PrivateTemp&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path has no guaranteed value. Empty marks an object that owns no folder, so
    // only the new owner removes it.
    other.path_.clear();
}

PrivateTemp::~PrivateTemp() {
    if (!path_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

fs::path PrivateTemp::create_file(const std::string& name) const {
    return write_file(name, {});
}

fs::path PrivateTemp::write_file(const std::string& name, std::string_view bytes) const {
    const auto path = path_ / name;
    // O_EXCL makes a name already used in this folder an error instead of overwriting the file.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE));
    if (fd.get() < 0) {
        fail_errno(path, errno);
    }
    fill_and_close(fd, path, bytes);
    return path;
}

} // namespace vocora::core::fsutil
