#pragma once

#include "support/paths.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vocora::test {

// A small tmpfs mounted on a fresh folder, for writes that find the disk
// full. Mounting needs root (CAP_SYS_ADMIN); without it `unavailable` says
// why and the test skips.
class SmallDisk {
  public:
    explicit SmallDisk(std::size_t bytes = 64 * 1024);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::optional<std::string>& unavailable() const { return unavailable_; }
    const std::filesystem::path& path() const { return mount_point_; }
    // Writes a file until the disk refuses more.
    void fill() const;

  private:
    TempDir dir_{"small-disk"};
    std::filesystem::path mount_point_;
    std::optional<std::string> unavailable_;
};

} // namespace vocora::test
