// A real exFAT drive for tests: an image file formatted with mkfs.exfat and
// mounted through the FUSE driver on a loop device, the kind of drive most
// external disks are. Tests that cannot have one skip with the reason.
#pragma once

#include <filesystem>
#include <string>

namespace fv::test {

// Needs root, a free loop device and the exfat-fuse and exfatprogs
// packages; unmounted and detached on destruction.
class ExfatDrive {
public:
    // The image goes into `folder`; the drive is mounted on `mount_point`
    // (made when missing), by default `folder`/mnt.
    explicit ExfatDrive(const std::filesystem::path& folder,
                        std::filesystem::path mount_point = {});
    ~ExfatDrive();
    ExfatDrive(const ExfatDrive&) = delete;
    ExfatDrive& operator=(const ExfatDrive&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why_not() const { return m_why; }
    const std::filesystem::path& path() const { return m_mount; }

private:
    std::filesystem::path m_image, m_mount;
    std::string m_loop, m_why;
    bool m_mounted = false;
};

}  // namespace fv::test
