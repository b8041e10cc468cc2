/*
 * Prepares an exFAT image step by step: format, attach to a loop device, mount. The first failing
 * step stores its reason in m_why and returns with m_mounted still false.
 */
#include "support/exfat_drive.hpp"

#include <unistd.h>

#include "support/process.hpp"

namespace fv::test {

namespace fs = std::filesystem;

ExfatDrive::ExfatDrive(const fs::path& folder, fs::path mount_point)
    : m_image(folder / "exfat.img"),
      m_mount(mount_point.empty() ? folder / "mnt" : std::move(mount_point)) {
    fs::create_directories(m_mount);
    if (::geteuid() != 0) {
        m_why = "needs root";
        return;
    }
    if (run_command("truncate -s 32M " + shell_quote(m_image) + " && mkfs.exfat " +
                    shell_quote(m_image) + " >/dev/null 2>&1")
            .exit_code != 0) {
        m_why = "mkfs.exfat (exfatprogs) is missing";
        return;
    }
    auto loop = run_command("losetup -f --show " + shell_quote(m_image) + " 2>/dev/null");
    if (loop.exit_code != 0 || loop.out.empty()) {
        m_why = "no loop device";
        return;
    }
    // losetup ends the device path with a newline, which must not reach the later commands.
    m_loop = loop.out.substr(0, loop.out.find('\n'));
    if (run_command("mount.exfat-fuse " + shell_quote(m_loop) + " " + shell_quote(m_mount) +
                    " >/dev/null 2>&1")
            .exit_code != 0) {
        m_why = "mount.exfat-fuse (exfat-fuse) cannot mount here";
        return;
    }
    m_mounted = true;
}

ExfatDrive::~ExfatDrive() {
    if (m_mounted) run_command("umount " + shell_quote(m_mount));
    // Tested apart from m_mounted, because a failed mount still leaves a loop device attached.
    // Unmounting comes first, as the mount uses the device.
    if (!m_loop.empty()) run_command("losetup -d " + shell_quote(m_loop));
}

}  // namespace fv::test
