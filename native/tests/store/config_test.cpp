/*
 * Checks how configuration text becomes an AppConfig with its jobs, how it is written back, and
 * how load, save and modify treat the files on disk. The first tests work on strings alone: reader
 * defaults, exact error messages, exact output and the conversion of older formats. The
 * ConfigFiles tests run in a temporary config home and cover recovery from the .bak file, the
 * degraded mode that holds back saves, and changes made at once by threads and processes. There,
 * recovery_state() is read after a load, because it tells how that load went.
 */
#include "store/config.hpp"

#include "store/persist.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace fv::store {
namespace {

namespace fs = std::filesystem;

Result<BackupJob> job_from_text(std::string_view text) {
    return json::parse_text<BackupJob>(text, read_backup_job);
}

// Builds the smallest valid job, with extra members added at the end. The fixed part takes columns
// 1 to 45 and the comma 46, so the extra text starts at column 47. Changing the fixed part shifts
// the columns expected in the messages below.
std::string job_text(std::string_view extra) {
    std::string text = R"({"id":"j1","name":"Docs","source_path":"/src")";
    if (!extra.empty()) text += std::string(",") + std::string(extra);
    return text + "}";
}

// Only id, name and source_path are required. The exclusion list stays empty here, unlike in a job
// made by BackupJob::create, which starts with eight patterns.
TEST(BackupJobReader, MinimalJobTakesReaderDefaults) {
    auto job = job_from_text(job_text(""));
    ASSERT_TRUE(job.has_value()) << job.error().message;
    EXPECT_TRUE(job->enabled);
    EXPECT_FALSE(job->destination_path);
    EXPECT_EQ(job->versioning, (VersioningSettings{false, 5}));
    EXPECT_EQ(job->sync_delay_secs, 30u);
    EXPECT_TRUE(job->exclusion_patterns.empty());
    EXPECT_EQ(job->schedule, triggers::Schedule{});
    EXPECT_TRUE(job->cloud_destinations.empty());
}

TEST(BackupJobReader, DestinationPathBlankMeansNone) {
    struct Case {
        const char* value;
        std::optional<std::string> expected;
    } cases[] = {
        {"null", std::nullopt},          {R"("")", std::nullopt},       {R"("   ")", std::nullopt},
        {R"("\u00a0\t")", std::nullopt}, {R"(" /mnt/b ")", " /mnt/b "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto job = job_from_text(job_text(std::string(R"("destination_path":)") + c.value));
        ASSERT_TRUE(job.has_value()) << job.error().message;
        EXPECT_EQ(job->destination_path, c.expected);
        // No destination is written as an explicit null; the key is not left out.
        auto written = to_json(*job);
        EXPECT_EQ(written["destination_path"],
                  c.expected ? nlohmann::ordered_json(*c.expected) : nlohmann::ordered_json());
    }
}

// Each case: members added to a minimal job, and the message the text reader
// gives (the value reader gives the same without the position).
TEST(BackupJobReader, RefusesBadMembersWithReaderMessages) {
    // For a bad value or a repeated key the column is where the value starts: "enabled" fills
    // columns 47 to 55, the colon is 56, so its null is reported at 57. For a missing field it is
    // one past the closing brace of the object that lacks it: {"id":"1"} is 10 characters long, so
    // 11. The camelCase and snake_case spellings in a schedule are one field, so giving both is a
    // repeat, reported under the camelCase name.
    struct Case {
        // Either a whole document, where the minimal members themselves are missing, or the result
        // of job_text().
        std::string text;
        const char* message;
    } cases[] = {
        {R"({"name":"a","source_path":"/s"})", "missing field `id` at line 1 column 32"},
        {R"({"id":"1"})", "missing field `name` at line 1 column 11"},
        {job_text(R"("name":"again")"), "duplicate field `name` at line 1 column 54"},
        {job_text(R"("enabled":null)"),
         "invalid type: null, expected a boolean at line 1 column 57"},
        {job_text(R"("versioning":null)"),
         "invalid type: null, expected struct VersioningSettings at line 1 column 60"},
        {job_text(R"("exclusion_patterns":null)"),
         "invalid type: null, expected a sequence at line 1 column 68"},
        {job_text(R"("exclusion_patterns":["a",null])"),
         "invalid type: null, expected a string at line 1 column 73"},
        {job_text(R"("versioning":{"enabled":true})"),
         "missing field `max_versions` at line 1 column 76"},
        {job_text(R"("versioning":{"max_versions":3})"),
         "missing field `enabled` at line 1 column 78"},
        {job_text(R"("sync_delay_secs":-1)"),
         "invalid value: integer `-1`, expected u32 at line 1 column 65"},
        {job_text(R"("sync_delay_secs":4294967296)"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 65"},
        {job_text(R"("sync_delay_secs":2.5)"),
         "invalid type: floating point `2.5`, expected u32 at line 1 column 65"},
        {job_text(R"("destination_path":7)"),
         "invalid type: integer `7`, expected a string at line 1 column 66"},
        {job_text(R"("schedule":null)"),
         "invalid type: null, expected struct Schedule at line 1 column 58"},
        {job_text(R"("schedule":{"enabled":true,"scheduleType":"Daily","time":"1","days":[]})"),
         "unknown variant `Daily`, expected one of `daily`, `weekly`, `monthly` at line 1 column "
         "89"},
        {job_text(R"("schedule":{"scheduleType":"daily","schedule_type":"daily"})"),
         "duplicate field `scheduleType` at line 1 column 98"},
        {job_text(R"("schedule":{"dayOfMonth":5,"day_of_month":null})"),
         "duplicate field `dayOfMonth` at line 1 column 89"},
        {job_text(R"("schedule":{"scheduleType":"daily","days":[]})"),
         "missing field `enabled` at line 1 column 92"},
        {job_text(R"("schedule":{"enabled":true,"scheduleType":"daily","time":"x"})"),
         "missing field `days` at line 1 column 108"},
        {job_text(
             R"("schedule":{"enabled":true,"scheduleType":"daily","time":"x","days":[],"dayOfMonth":256})"),
         "invalid value: integer `256`, expected u8 at line 1 column 131"},
        {job_text(R"("schedule":{"enabled":true,"scheduleType":"daily","time":"x","days":[-1]})"),
         "invalid value: integer `-1`, expected u8 at line 1 column 116"},
        {job_text(R"("cloud_destinations":[{"id":"d","provider":"google_drive"}])"),
         "unknown variant `google_drive`, expected one of `GoogleDrive`, `OneDrive`, `Dropbox` at "
         "line 1 column 90"},
        {job_text(
             R"("cloud_destinations":[{"id":"d","provider":"Dropbox","name":"n","folder_path":"f","refresh_token":"t"}])"),
         "missing field `enabled` at line 1 column 149"},
        {job_text(
             R"("cloud_destinations":[{"provider":"Dropbox","name":"n","enabled":true,"folder_path":"f"}])"),
         "missing field `id` at line 1 column 135"},
        {job_text(
             R"("cloud_destinations":[{"id":"d","provider":"Dropbox","name":"n","enabled":true,"folder_path":"f","refresh_token":null}])"),
         "invalid type: null, expected a string at line 1 column 160"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto from_text = job_from_text(c.text);
        ASSERT_FALSE(from_text.has_value());
        EXPECT_EQ(from_text.error().message, c.message);

        // The already-parsed form names the same fault without a position
        // (a repeated key cannot survive parsing, except under an alias).
        nlohmann::json value = nlohmann::json::parse(c.text);
        auto from_value = parse_job_value(value);
        std::string expected = c.message;
        expected = expected.substr(0, expected.rfind(" at line "));
        // Parsing keeps one `name`, so the reader sees an ordinary job and accepts it. The two
        // schedule repeats use different spellings, both survive parsing, and they are still
        // refused below.
        if (expected == "duplicate field `name`") {
            EXPECT_TRUE(from_value.has_value());
            continue;
        }
        ASSERT_FALSE(from_value.has_value());
        EXPECT_EQ(from_value.error().message, expected);
    }
}

// Takes the largest u32, 4294967295, and the largest u8, 255; one more in either is refused in the
// table above. The reader checks types but not meaning: the time "25:99" and the days 7, 7, 0 are
// kept as given. An unknown key may even appear twice, as "note" does.
TEST(BackupJobReader, AcceptsBoundaryValuesAndSkipsUnknownKeys) {
    auto job = job_from_text(
        job_text(R"("sync_delay_secs":4294967295,"note":{"any":[1,2]},"note":1,)"
                 R"("schedule":{"note":[],"enabled":true,"schedule_type":"weekly","time":"25:99",)"
                 R"("days":[7,7,0],"day_of_month":255},)"
                 R"("cloud_destinations":[{"refresh_token":"","folder_path":"f","enabled":false,)"
                 R"("name":"n","provider":"OneDrive","id":"d","extra":null}])"));
    ASSERT_TRUE(job.has_value()) << job.error().message;
    EXPECT_EQ(job->sync_delay_secs, 4294967295u);
    EXPECT_EQ(job->schedule.schedule_type, triggers::ScheduleType::Weekly);
    EXPECT_EQ(job->schedule.days, (std::vector<std::uint8_t>{7, 7, 0}));
    EXPECT_EQ(job->schedule.day_of_month, 255);
    // The schedule was read from snake_case keys but is written in camelCase.
    EXPECT_EQ(
        json::dump_compact(triggers::to_json(job->schedule)),
        R"({"enabled":true,"scheduleType":"weekly","time":"25:99","days":[7,7,0],"dayOfMonth":255})");
    ASSERT_EQ(job->cloud_destinations.size(), 1u);
    EXPECT_EQ(
        json::dump_compact(cloud::to_json(job->cloud_destinations[0])),
        R"({"id":"d","provider":"OneDrive","name":"n","enabled":false,"folder_path":"f","refresh_token":""})");
    // Unknown members are not stored, so saving a job drops them.
    auto written = json::dump_compact(to_json(*job));
    EXPECT_EQ(written.find("note"), std::string::npos);
    EXPECT_EQ(written.find("extra"), std::string::npos);
}

TEST(BackupJobWriter, NewJobPrettyOutputIsExact) {
    BackupJob job = BackupJob::create("Docs", "/home/u/Docs", std::nullopt);
    // The pattern is that of a version 4 UUID: a 4 opens the third group, and one of 8, 9, a or b
    // opens the fourth.
    EXPECT_TRUE(std::regex_match(job.id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                    "[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
    // The generated id differs from run to run, so a fixed one takes its place before the exact
    // comparison.
    job.id = "00000000-0000-4000-8000-000000000000";
    // Pins the key order, the indent of two spaces and the nulls written for unset members. Adding
    // or moving a member in the writer means changing this text as well.
    EXPECT_EQ(json::dump_pretty(to_json(job)), R"({
  "id": "00000000-0000-4000-8000-000000000000",
  "name": "Docs",
  "source_path": "/home/u/Docs",
  "destination_path": null,
  "versioning": {
    "enabled": false,
    "max_versions": 5
  },
  "last_backup": null,
  "enabled": true,
  "auto_sync": false,
  "sync_delay_secs": 30,
  "last_backup_type": null,
  "last_auto_sync": null,
  "exclusion_patterns": [
    "*.tmp",
    "*.log",
    "node_modules",
    "**/.git",
    "target",
    ".next",
    ".turbo",
    "dist"
  ],
  "schedule": {
    "enabled": false,
    "scheduleType": "daily",
    "time": "02:00",
    "days": [],
    "dayOfMonth": null
  },
  "last_scheduled_run": null,
  "cloud_destinations": [],
  "compression": false,
  "encryption_enabled": false,
  "encryption_password_hash": null,
  "verify_after_backup": false,
  "auto_backup_on_connect": false
})");
    // An empty destination given to a new job stays empty until read back.
    EXPECT_EQ(BackupJob::create("a", "/a", "").destination_path, "");
}

// Only version and jobs are required; the rest equals a default AppConfig, and writing it back
// spells out every default.
TEST(AppConfigReader, MinimalConfigTakesDefaults) {
    auto config = parse_config_text(R"({"version":3,"jobs":[]})");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(*config, AppConfig{});
    EXPECT_EQ(json::dump_pretty(to_json(*config)), R"({
  "version": 3,
  "jobs": [],
  "cloud_credentials": {
    "google_client_id": null,
    "google_client_secret": null
  },
  "desktop_notifications": true,
  "upload_speed_limit_kbps": null,
  "ransomware_protection": true
})");
    // Leaving cloud_credentials out is fine but null is not. The list also refuses a missing jobs
    // member, a value that is not an object, a negative version, text after the closing brace and
    // empty input.
    for (const char* bad :
         {R"({"version":3,"jobs":[],"cloud_credentials":null})", R"({"version":3})", R"("text")",
          "12", R"({"version":-1,"jobs":[]})", R"({"version":3,"jobs":[]} x)", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_config_text(bad).has_value());
    }
}

// ---- older formats -------------------------------------------------------

constexpr const char* FORMAT_2 = R"({
  "version": 2,
  "active_profile_id": "p1",
  "profiles": {
    "p1": {"id": "p1", "name": "Main", "source_paths": ["/home/a/Docs", "/"],
           "destination_path": "/mnt/b", "versioning": {"enabled": true, "max_versions": 9},
           "last_backup": "2024-01-01T00:00:00+00:00"},
    "p2": {"id": "p2", "name": "NoDest", "source_paths": ["/x"],
           "versioning": {"enabled": false, "max_versions": 1}},
    "p3": {"id": "p3", "name": "Empty", "source_paths": [], "destination_path": "/d",
           "versioning": {"enabled": false, "max_versions": 1}},
    "p4": {"id": "p4", "name": "Other", "source_paths": ["/srv/data/./", "/srv/.."],
           "destination_path": "/e", "versioning": {"enabled": false, "max_versions": 2}}
  }
})";

// Each source path of a profile becomes its own job, whichever profile is active. p1 and p4 give
// two jobs each; p2 has no destination and p3 no paths, so they give none, for 4 in all. The name
// is the last real part of the path: "/srv/data/./" gives "data", while "/" and "/srv/.." have no
// usable part and become "Backup".
TEST(LegacyFormats, ProfilesBecomeJobsInFileOrderWithStableIds) {
    auto first = parse_config_text(FORMAT_2);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_EQ(first->jobs.size(), 4u);
    // A converted configuration carries the current version, not the 2 it was read from.
    EXPECT_EQ(first->version, 3u);
    const BackupJob& docs = first->jobs[0];
    EXPECT_EQ(docs.name, "Docs");
    EXPECT_EQ(docs.destination_path, "/mnt/b");
    EXPECT_EQ(docs.versioning, (VersioningSettings{true, 9}));
    EXPECT_EQ(docs.last_backup, "2024-01-01T00:00:00+00:00");
    // Converted jobs get the default exclusions, whereas a current-format job without the member
    // gets an empty list.
    EXPECT_EQ(docs.exclusion_patterns.size(), DEFAULT_EXCLUSION_PATTERNS.size());
    EXPECT_EQ(first->jobs[1].name, "Backup");
    EXPECT_EQ(first->jobs[1].source_path, "/");
    EXPECT_EQ(first->jobs[2].name, "data");
    EXPECT_EQ(first->jobs[3].name, "Backup");
    EXPECT_FALSE(first->jobs[2].last_backup);

    // Reading the same text again must give the same ids, so they cannot be random. The set then
    // shows that they are also distinct, even for the two jobs both named "Backup".
    auto second = parse_config_text(FORMAT_2);
    ASSERT_TRUE(second.has_value());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < first->jobs.size(); ++i) {
        EXPECT_EQ(first->jobs[i].id, second->jobs[i].id);
        ids.insert(first->jobs[i].id);
    }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_TRUE(std::regex_match(*ids.begin(), std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                          "[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
}

TEST(ConfigFormats, OlderFormatsWithoutADestinationConvertAsTheyReadBack) {
    // "" and blanks mean no destination when converting, as when reading, so
    // a converted job reads back unchanged once saved.
    const char* texts[] = {
        R"({"version":1,"source_path":"/a","destination_path":""})",
        R"({"version":1,"source_path":"/a","destination_path":" \t"})",
        R"({"version":2,"profiles":{"p":{"id":"p","name":"P","source_paths":["/a"],)"
        R"("destination_path":"","versioning":{"enabled":false,"max_versions":5}}}})",
    };
    // A blank destination still yields a job, without a destination. That differs from profile p2
    // in FORMAT_2, where the key is absent and no job comes out.
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto converted = parse_config_text(text);
        ASSERT_TRUE(converted.has_value()) << converted.error().message;
        ASSERT_EQ(converted->jobs.size(), 1u);
        EXPECT_EQ(converted->jobs[0].destination_path, std::nullopt);
        // Goes through the current format and back; equality covers the ids and every other
        // member.
        auto read_back = parse_config_text(json::dump_pretty(to_json(*converted)));
        ASSERT_TRUE(read_back.has_value());
        EXPECT_EQ(read_back.value(), converted.value());
    }
}

// An absent or null version is accepted for the single-folder format as long as both paths are
// there. Version 3 with those old members is refused, and an unknown version 9 is read like the
// current format when it has jobs. One malformed profile refuses the whole text.
TEST(LegacyFormats, RecognisesEachFormatOrRefuses) {
    struct Case {
        const char* text;
        int jobs;  // -1: refused
    } cases[] = {
        {R"({"version":2,"profiles":{}})", 0},
        {R"({"version":1,"source_path":"/a","destination_path":"/b"})", 1},
        {R"({"source_path":"/a","destination_path":"/b","last_backup":null})", 1},
        {R"({"version":null,"source_path":"/a","destination_path":"/b"})", 1},
        {R"({"source_path":"/a"})", -1},
        {R"({})", -1},
        {R"({"version":2,"profiles":{"p":{"id":"p"}}})", -1},
        {R"({"version":3,"source_path":"/a","destination_path":"/b"})", -1},
        {R"({"version":9,"jobs":[]})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto config = parse_config_text(c.text);
        if (c.jobs < 0) {
            ASSERT_FALSE(config.has_value());
            continue;
        }
        ASSERT_TRUE(config.has_value()) << config.error().message;
        EXPECT_EQ(config->jobs.size(), static_cast<std::size_t>(c.jobs));
    }
    // The single-folder format has no name or versioning here, so the job is named after the last
    // part of its path and keeps 5 versions with versioning off.
    auto v1 = parse_config_text(R"({"version":1,"source_path":"/a","destination_path":"/b"})");
    ASSERT_TRUE(v1.has_value());
    EXPECT_EQ(v1->jobs[0].name, "a");
    EXPECT_EQ(v1->jobs[0].versioning, (VersioningSettings{false, 5}));
    // The unknown version is kept as it is and not lowered to 3.
    EXPECT_EQ(parse_config_text(R"({"version":9,"jobs":[]})")->version, 9u);
}

// ---- loading and saving ----------------------------------------------------

class ConfigFiles : public ::testing::Test {
protected:
    // Points the configuration folder into a temporary directory for the life of the test; the
    // paths below are derived from it.
    test::ScopedConfigHome home;
    fs::path folder() const { return home.path() / "config" / "FerroVane"; }
    fs::path file() const { return folder() / "config.json"; }
    void write(std::string_view name, std::string_view text) {
        test::write_file(folder() / name, text);
    }
};

// The .bak file is valid and holds a job, yet it is not used: a missing main file means a fresh
// start, while only a damaged one leads to recovery.
TEST_F(ConfigFiles, MissingFileGivesDefaultsAndWritesNothing) {
    write("config.json.bak", R"({"version":3,"jobs":[{"id":"x","name":"n","source_path":"/"}]})");
    AppConfig config = AppConfig::load();
    EXPECT_EQ(config, AppConfig{});
    EXPECT_EQ(recovery_state(), RecoveryState::Ok);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigFiles, DamagedFileRecoversFromBakUntilSaved) {
    write("config.json", "{");
    write("config.json.bak", R"({"version":3,"jobs":[{"id":"x","name":"n","source_path":"/"}]})");
    AppConfig config = AppConfig::load();
    EXPECT_EQ(recovery_state(), RecoveryState::Recovered);
    ASSERT_EQ(config.jobs.size(), 1u);
    // Loading from the backup does not repair the main file; the damaged text stays until the next
    // save.
    EXPECT_EQ(test::read_file(file()), "{");

    ASSERT_TRUE(config.save().has_value());
    AppConfig again = AppConfig::load();
    EXPECT_EQ(recovery_state(), RecoveryState::Ok);
    EXPECT_EQ(again, config);
    // After the save the backup has the same bytes as the main file, so the earlier backup content
    // is gone.
    EXPECT_EQ(test::read_file(folder() / "config.json.bak"), test::read_file(file()));
}

// The main file is valid JSON but lacks jobs, and the backup is no JSON at all, so neither can be
// loaded. In this state save() reports success but leaves the file untouched, so a caller cannot
// tell from the result that nothing was written. Only the explicit reset ends it.
TEST_F(ConfigFiles, DegradedModeBlocksSavesUntilReset) {
    write("config.json", R"({"version":3})");
    write("config.json.bak", "not json");
    AppConfig config = AppConfig::load();
    EXPECT_EQ(recovery_state(), RecoveryState::Degraded);
    EXPECT_EQ(config, AppConfig{});

    config.add_job(BackupJob::create("a", "/a", "/b"));
    ASSERT_TRUE(config.save().has_value());
    EXPECT_EQ(test::read_file(file()), R"({"version":3})");

    ASSERT_TRUE(AppConfig::clear_degraded_and_reset().has_value());
    EXPECT_EQ(AppConfig::load(), AppConfig{});
    EXPECT_EQ(recovery_state(), RecoveryState::Ok);
}

TEST_F(ConfigFiles, SaveKeepsUnknownVersionAndCreatesPrivateFiles) {
    write("config.json", R"({"version":9,"jobs":[],"future":1})");
    AppConfig config = AppConfig::load();
    ASSERT_TRUE(config.save().has_value());
    // Sixteen characters reach exactly to the digit: brace, newline, two spaces, nine for the
    // quoted key, colon, space and the 9.
    EXPECT_EQ(test::read_file(file()).substr(0, 16), "{\n  \"version\": 9");
    EXPECT_EQ(test::read_file(file()).find("future"), std::string::npos);

    // Removes the folder so that save() has to create both folder and file. The folder must then
    // be open to its owner only (0700) and the file readable and writable by its owner only
    // (0600).
    fs::remove_all(home.path() / "config");
    ASSERT_TRUE(AppConfig{}.save().has_value());
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A plain file sits at the folder's path, so the folder cannot be created. The end of the message
// is the system's text for that error.
TEST_F(ConfigFiles, SaveReportsBlockedFolder) {
    fs::create_directories(home.path() / "config");
    test::write_file(folder(), "a file where the folder belongs");
    auto saved = AppConfig{}.save();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, "Failed to create config directory: File exists");
}

// Loading does not store the conversion, so each load converts anew. The ids must therefore come
// out equal every time, or a job id taken from one load would be unknown in the next.
TEST_F(ConfigFiles, ConvertedJobsKeepTheirIdsAcrossLoads) {
    write("config.json", FORMAT_2);
    AppConfig first = AppConfig::load();
    AppConfig second = AppConfig::load();
    EXPECT_EQ(recovery_state(), RecoveryState::Ok);
    ASSERT_EQ(first.jobs.size(), 4u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(test::read_file(file()), FORMAT_2);  // only a save rewrites it
}

TEST_F(ConfigFiles, EarlierProductFolderIsTakenOver) {
    fs::path earlier = home.path() / "config" / "Quarrymint";
    test::write_file(earlier / "config.json",
                     R"({"version":1,"source_path":"/a","destination_path":"/b"})");
    AppConfig config = AppConfig::load();
    // The earlier folder is gone after the load, and its version 1 content has become the one job
    // below.
    EXPECT_FALSE(fs::exists(earlier));
    ASSERT_EQ(config.jobs.size(), 1u);
    EXPECT_EQ(config.jobs[0].name, "a");

    // With our folder present the earlier one is left alone.
    test::write_file(earlier / "config.json", R"({"version":3,"jobs":[]})");
    // Removes only the file. Our folder still exists, and that alone is enough to keep the earlier
    // folder from being taken over again.
    fs::remove(file());
    EXPECT_TRUE(AppConfig::load().jobs.empty());
    EXPECT_TRUE(fs::exists(earlier / "config.json"));
}

// Each modify() must read, change and save as one step. If two threads could read the same list,
// the later save would drop the other's job and fewer than 8 would remain.
TEST_F(ConfigFiles, ModifySerialisesConcurrentChanges) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Copies i, since the loop goes on changing it while the thread runs. The inner lambda may
        // refer to that copy because it runs within the same thread function.
        threads.emplace_back([i] {
            auto added =
                AppConfig::modify<std::string>([&](AppConfig& config) -> Result<std::string> {
                    return config.add_job(BackupJob::create("job" + std::to_string(i), "/s", "/d"));
                });
            EXPECT_TRUE(added.has_value());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(AppConfig::load().jobs.size(), 8u);

    // A failed change saves nothing.
    auto refused = AppConfig::modify([](AppConfig& config) -> Result<void> {
        // The list is emptied before the error is returned, so the 8 jobs found afterwards show
        // that the changed copy was dropped.
        config.jobs.clear();
        return make_error("Job not found", ErrorKind::NotFound);
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(AppConfig::load().jobs.size(), 8u);
}

// Each child process adds `per_child` jobs through modify(); none may be lost
// to another process saving over it.
TEST_F(ConfigFiles, ModifyIsSerialisedAcrossProcesses) {
    ASSERT_TRUE(AppConfig{}.save().has_value());  // the folder exists, as after start-up
    // Four children with eight additions each must leave 4 * 8 = 32 jobs.
    constexpr int CHILDREN = 4, PER_CHILD = 8;
    EXPECT_TRUE(test::run_in_child_processes(CHILDREN, [](int) {
        bool all = true;
        for (int i = 0; i < PER_CHILD; ++i) {
            // With &= the call on the right runs even after an earlier failure, so each child
            // always makes all its attempts.
            all &= AppConfig::modify<std::string>([&](AppConfig& config) -> Result<std::string> {
                       return config.add_job(BackupJob::create("job", "/s", "/d"));
                   }).has_value();
        }
        return all;
    }));
    EXPECT_EQ(AppConfig::load().jobs.size(), static_cast<std::size_t>(CHILDREN * PER_CHILD));
    // The lock file stays behind after the changes, so finding it there does not mean that someone
    // holds the lock.
    EXPECT_TRUE(fs::exists(folder() / "config.json.lock"));
}

TEST(AppConfigJobs, AddThenRemoveLeavesListAsItWas) {
    AppConfig config;
    config.add_job(BackupJob::create("a", "/a", std::nullopt));
    // A full copy, so the comparisons below cover the other job and the settings as well as the
    // list's length.
    AppConfig before = config;
    std::string id = config.add_job(BackupJob::create("b", "/b", std::nullopt));
    EXPECT_NE(config.find_job(id), nullptr);
    config.remove_job(id);
    EXPECT_EQ(config, before);
    // Removing an id that is not in the list changes nothing.
    config.remove_job("no-such-id");
    EXPECT_EQ(config, before);
}

}  // namespace
}  // namespace fv::store
