/*
 * Checks that a backup is refused while the drive meant to hold it is not mounted. The rule is
 * tried first on made-up lists of mount points, then the reading of the two tables on written
 * files, then whole runs whose DriveHost chooses the tables. The last test mounts for real: a
 * forked child works in a mount namespace of its own and sends each step as a line of JSON. The
 * child only reports; the parent compares the steps with what they should be.
 */
#include "engine/drive_presence.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "engine/backup.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/sys_error.hpp"

namespace fv::engine {
namespace {

namespace fs = std::filesystem;
using fv::test::TempDir;
using fv::test::write_file;
using Strings = std::vector<std::string>;

std::string unavailable(const std::string& drive) {
    return "Destination drive " + drive +
           " is not available.\n\nPlease connect the backup drive and try again.";
}

// Two signs put a destination on a drive: a path two levels below /media or /run/media, as
// desktops mount them, or a mount point listed in fstab. The drive is missing when its own folder
// is not mounted, even if a folder above it is. An fstab entry one level below /media comes first:
// with /media/Data listed, /media/Data/Backups is not taken for a drive.
TEST(MissingDrive, NamesTheFolderOfADriveThatIsNotMounted) {
    // None of these lies in /media or /mnt, so without more mounts a path there would fall on the
    // system disk. /run is mounted, which must not make /run/media/bob/Disk count as present.
    const Strings system = {"/", "/proc", "/run", "/home"};
    auto with = [&](Strings more) {
        Strings all = system;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        const char* name;
        // Passed on as spelled here. "/media/alice/USB/../Disk/./Backups" means
        // /media/alice/Disk/Backups, so the mounted USB does not help and Disk is named. A
        // relative path names no drive.
        const char* destination;
        Strings mounted;
        // Entries match by whole folder names: /mnt/data is no parent of /mnt/database/B, though
        // its text is a prefix. Of two missing entries the outer one is named, since the inner
        // folder lies within it.
        Strings fstab;
        std::optional<std::string> missing;
    } cases[] = {
        {"desktop drive not mounted", "/media/alice/USB/Backups", system, {}, "/media/alice/USB"},
        {"desktop drive folder on a mount of /media itself",
         "/media/alice/USB/Backups",
         with({"/media"}),
         {},
         "/media/alice/USB"},
        {"a drive mounted right in /media",
         "/media/Data/Backups/Docs",
         with({"/media/Data"}),
         {"/", "/media/Data"},
         std::nullopt},
        {"a drive fstab mounts right in /media, not mounted",
         "/media/Data/Backups/Docs",
         system,
         {"/", "/media/Data"},
         "/media/Data"},
        {"desktop drive mounted",
         "/media/alice/USB/Backups",
         with({"/media/alice/USB"}),
         {},
         std::nullopt},
        {"another drive of the user mounted",
         "/media/alice/USB/Backups",
         with({"/media/alice/USB2"}),
         {},
         "/media/alice/USB"},
        {"the drive folder itself, not mounted",
         "/media/alice/USB/",
         system,
         {},
         "/media/alice/USB"},
        {"the drive folder itself, mounted",
         "/media/alice/USB/",
         with({"/media/alice/USB"}),
         {},
         std::nullopt},
        {"spelled with . and ..",
         "/media/alice/USB/../Disk/./Backups",
         with({"/media/alice/USB"}),
         {},
         "/media/alice/Disk"},
        {"/run/media drive not mounted",
         "/run/media/bob/Disk/B",
         system,
         {},
         "/run/media/bob/Disk"},
        {"/run/media drive mounted",
         "/run/media/bob/Disk/B",
         with({"/run/media/bob/Disk"}),
         {},
         std::nullopt},
        {"the user's folder of /media names no drive", "/media/alice", system, {}, std::nullopt},
        {"fstab drive not mounted",
         "/mnt/data/Backups",
         system,
         {"/", "/home", "/mnt/data"},
         "/mnt/data"},
        {"fstab drive mounted",
         "/mnt/data/Backups",
         with({"/mnt/data"}),
         {"/", "/mnt/data"},
         std::nullopt},
        {"fstab drive mounted by autofs on first use",
         "/mnt/nas/B",
         with({"/mnt/nas"}),
         {"/", "/mnt/nas"},
         std::nullopt},
        {"the fstab mount point itself, written with a trailing slash",
         "/mnt/data",
         system,
         {"/", "/mnt/data/"},
         "/mnt/data"},
        {"an fstab drive inside a mounted one",
         "/mnt/data/archive/B",
         with({"/mnt/data"}),
         {"/mnt/data", "/mnt/data/archive"},
         "/mnt/data/archive"},
        {"two fstab drives missing: the outer one first",
         "/mnt/data/archive/B",
         system,
         {"/mnt/data", "/mnt/data/archive"},
         "/mnt/data"},
        {"beside an fstab drive, not in it",
         "/mnt/database/B",
         system,
         {"/", "/mnt/data"},
         std::nullopt},
        {"a plain folder", "/srv/backups", system, {"/", "/mnt/data"}, std::nullopt},
        {"on the system disk", "/home/alice/Backups", system, {"/", "/home"}, std::nullopt},
        {"relative", "media/alice/USB/B", system, {"/", "media"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(missing_drive(c.destination, {c.mounted, c.fstab}), c.missing);
    }
}

TEST(ReadMountTables, DecodesFoldersAndLeavesOutSwap) {
    TempDir dir;
    // A space in a mount point is written as its octal code, a backslash and 040, so the reader
    // has to turn that back to get "My Drive". The autofs line counts as mounted like any other.
    write_file(dir / "mounts",
               "/dev/sda1 / ext4 rw,relatime 0 0\n"
               "systemd-1 /mnt/nas autofs rw,relatime,fd=45 0 0\n"
               "/dev/sdb1 /media/alice/My\\040Drive vfat rw,nosuid 0 0\n");
    // Two of the four entries are swap, with "none" or "swap" where the folder would stand, and
    // must be dropped together with the comment and the blank line.
    write_file(dir / "fstab",
               "# <file system> <mount point> <type> <options> <dump> <pass>\n"
               "UUID=1 / ext4 errors=remount-ro 0 1\n"
               "UUID=2 none swap sw 0 0\n"
               "/swapfile swap swap defaults 0 0\n"
               "\n"
               "LABEL=Data /mnt/my\\040data ext4 defaults,nofail 0 2\n");
    auto tables = read_mount_tables((dir / "mounts").c_str(), (dir / "fstab").c_str());
    ASSERT_TRUE(tables) << tables.error().message;
    EXPECT_EQ(tables->mounted, (Strings{"/", "/mnt/nas", "/media/alice/My Drive"}));
    EXPECT_EQ(tables->fstab, (Strings{"/", "/mnt/my data"}));

    // A machine may have no fstab, so its absence gives an empty list. The list of mounts is
    // different: without it every drive would look missing, so failing to read it is an error.
    tables = read_mount_tables((dir / "mounts").c_str(), (dir / "no-fstab").c_str());
    ASSERT_TRUE(tables);
    EXPECT_TRUE(tables->fstab.empty());

    tables = read_mount_tables((dir / "no-mounts").c_str(), (dir / "fstab").c_str());
    ASSERT_FALSE(tables);
    EXPECT_EQ(tables.error().message,
              "Could not read " + (dir / "no-mounts").string() + ": " + errno_text(ENOENT));
}

// A run's surroundings that keep what the run reports, with mount tables of
// the test's choosing.
class DriveHost final : public RunHost {
public:
    std::function<Result<MountTables>()> tables = [] { return read_mount_tables(); };
    std::vector<std::string> events;
    std::vector<store::BackupRecord> records;

    void emit(std::string_view event, nlohmann::ordered_json) override {
        events.emplace_back(event);
    }
    void notify(std::string_view, std::string_view) override {}
    store::AppConfig load_config() const override {
        store::AppConfig config;
        config.ransomware_protection = false;
        return config;
    }
    void add_record(const store::BackupRecord& record) override { records.push_back(record); }
    Result<std::unique_ptr<AnswerWait>> listen_for_answer(const std::string&) override {
        return make_error("no answers in these tests");
    }
    Result<MountTables> mount_tables() const override { return tables(); }
};

BackupOptions options_for(const fs::path& source, const fs::path& destination) {
    BackupOptions options;
    options.job_id = "job-1";
    options.job_name = "Docs";
    options.source_path = source.string();
    options.local_destination = destination.string();
    return options;
}

TEST(PerformBackup, DriveNotMountedFailsBeforeMakingAnyFolder) {
    TempDir dir;
    write_file(dir / "src" / "a.txt", "alpha");
    const fs::path drive = dir / "drive";
    const auto options = options_for(dir / "src", drive / "Backups" / "Docs");

    DriveHost host;
    // The drive is listed in fstab but only "/" is mounted, so the destination would land on the
    // disk that holds the temporary folder.
    host.tables = [&] { return MountTables{{"/"}, {"/", drive.string()}}; };
    auto result = perform_backup(host, options, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, unavailable(drive.string()));
    EXPECT_TRUE(host.events.empty());
    ASSERT_EQ(host.records.size(), 1u);
    EXPECT_EQ(host.records[0].status, "failed");
    EXPECT_EQ(host.records[0].error_messages, Strings{unavailable(drive.string())});
    // Not even an empty drive folder may be left behind, which is what would be there had the run
    // made its destination before looking.
    EXPECT_FALSE(fs::exists(drive));

    // Without a mount table to go by, the run goes on as before.
    host.tables = [] { return Result<MountTables>(make_error("no mount table")); };
    result = perform_backup(host, options, {});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(fv::test::read_file(drive / "Backups" / "Docs" / "a.txt"), "alpha");
}

// One step of the real-mount child: the run's error text ("" when it
// succeeded) and whether the destination's drive folder holds anything.
nlohmann::json backup_step(const std::string& step, const fs::path& source,
                           const fs::path& destination, const fs::path& drive, const char* fstab) {
    DriveHost host;
    // /proc/self/mounts shows the mounts of the reading process's own namespace, so the child's
    // private mounts are seen here.
    host.tables = [fstab] { return read_mount_tables("/proc/self/mounts", fstab); };
    auto result = perform_backup(host, options_for(source, destination), {});
    std::error_code ec;
    // "written" looks for anything at all on the drive, so a destination folder made without a
    // copy in it shows up too. The error_code forms keep a failing lookup from throwing in the
    // child.
    return {{"step", step},
            {"error", result ? "" : result.error().message},
            {"written", fs::exists(drive, ec) && !fs::is_empty(drive, ec)},
            {"copy", fs::exists(destination / "a.txt", ec)}};
}

// In a mount namespace of the child's own, made private so nothing it
// mounts reaches the machine: a tmpfs over /media stands for the system disk
// below the desktop's drive folders, and a second one for the drive.
void real_mount_child(int report, const fs::path& source, const fs::path& fstab) {
    auto skip = [&](const std::string& why) { fv::test::report_line(report, "skip: " + why); };
    if (::unshare(CLONE_NEWNS) != 0) return skip("unshare: " + errno_text(errno));
    // Must precede the first mount. A new namespace starts as a copy whose mounts may still be
    // shared with the original, and a mount made below a shared one would show up on the machine
    // as well.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return skip("private /: " + errno_text(errno));
    const fs::path media = "/media";
    if (::mount("tmpfs", media.c_str(), "tmpfs", 0, "mode=755") != 0)
        return skip("tmpfs on /media: " + errno_text(errno));

    const fs::path drive = media / "someuser" / "DRIVE";
    const fs::path destination = drive / "Backups";
    std::error_code ec;
    fs::create_directories(media / "someuser", ec);
    auto report_step = [&](const std::string& step, const fs::path& dst, const fs::path& folder) {
        fv::test::report_line(report, backup_step(step, source, dst, folder, fstab.c_str()).dump());
    };
    report_step("drive folder missing", destination, drive);
    // Now the folder exists but is still part of the tmpfs below: being there must not be enough.
    fs::create_directory(drive, ec);
    report_step("drive folder not a mount point", destination, drive);
    if (::mount("tmpfs", drive.c_str(), "tmpfs", 0, "mode=755") != 0)
        return skip("tmpfs on the drive: " + errno_text(errno));
    report_step("drive mounted", destination, drive);

    // One level below /media, so only its fstab entry makes it a drive. The folder exists, as a
    // mount point in waiting does, with nothing mounted on it.
    const fs::path fixed = media / "fixed";
    fs::create_directory(fixed, ec);
    report_step("fstab drive not mounted", fixed / "Backups", fixed);
}

TEST(PerformBackup, BacksUpOnlyOntoAMountedDrive) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    // The child mounts over it, so it must be there already.
    if (!fs::is_directory("/media")) GTEST_SKIP() << "no /media folder on this machine";
    const fs::path media = "/media";
    TempDir dir;
    write_file(dir / "src" / "a.txt", "alpha");
    write_file(dir / "fstab", "UUID=1 none swap sw 0 0\nLABEL=Fixed " + (media / "fixed").string() +
                                  " ext4 defaults,nofail 0 2\n");
    fv::test::ForkedChild child(
        [&](int report) { real_mount_child(report, dir / "src", dir / "fstab"); });
    child.go();
    std::vector<nlohmann::json> steps;
    // Ends when the child has no more lines. A skip may also come after some steps, when a later
    // mount fails, and then the whole test is skipped; substr(6) drops the "skip: " in front.
    while (auto line = child.read_line()) {
        if (line->starts_with("skip: ")) GTEST_SKIP() << "cannot mount here: " << line->substr(6);
        steps.push_back(nlohmann::json::parse(*line));
    }
    const std::string drive = (media / "someuser" / "DRIVE").string();
    const nlohmann::json expected[] = {
        {{"step", "drive folder missing"},
         {"error", unavailable(drive)},
         {"written", false},
         {"copy", false}},
        {{"step", "drive folder not a mount point"},
         {"error", unavailable(drive)},
         {"written", false},
         {"copy", false}},
        {{"step", "drive mounted"}, {"error", ""}, {"written", true}, {"copy", true}},
        {{"step", "fstab drive not mounted"},
         {"error", unavailable((media / "fixed").string())},
         {"written", false},
         {"copy", false}},
    };
    // A child that died early sends fewer steps, and the loop alone would then pass; with more
    // steps it would read past the end of `expected`.
    ASSERT_EQ(steps.size(), std::size(expected));
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], expected[i]);
}

}  // namespace
}  // namespace fv::engine
