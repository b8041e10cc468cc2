// Loading and listing a full history: 10,000 records of 200 paths each.
#include "store/history.hpp"
#include "store/history_reader.hpp"
#include "util/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fv::store::BackupRecord;
using fv::store::HistoryFile;
using fv::store::HistoryManager;

constexpr int RECORDS = 10'000;
constexpr int PATHS_PER_RECORD = 200;

// One history.json in a private temporary folder, made once per process.
class FullHistory {
public:
    FullHistory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fv-bench-XXXXXX").string();
        m_dir = ::mkdtemp(pattern.data());
        HistoryFile history;
        history.records.reserve(RECORDS);
        std::vector<std::string> paths;
        for (int p = 0; p < PATHS_PER_RECORD; ++p)
            paths.push_back("/home/user/Documents/projects/report-" + std::to_string(p) +
                            "/chapter.txt");
        for (int i = 0; i < RECORDS; ++i) {
            BackupRecord record;
            record.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
            record.job_id = "job-" + std::to_string(i % 20);
            record.job_name = "Documents " + std::to_string(i % 20);
            record.started_at = "2025-01-01T00:00:00." + std::to_string(100000 + i) + "+00:00";
            record.completed_at = record.started_at;
            record.duration_secs = 12;
            record.backup_type = "manual";
            record.status = "success";
            record.files_copied = PATHS_PER_RECORD;
            record.copied_files = paths;
            record.source_path = "/home/user/Documents";
            record.destination_path = "/media/user/Backup/Documents";
            record.bytes_copied = 123456789;
            history.records.push_back(std::move(record));
        }
        m_text = fv::store::history_to_pretty_text(history);
        std::ofstream(path()) << m_text;
        std::ofstream(m_dir / "growing.json") << m_text;
        // A file changed within the last second is read again on every call
        // (its times may not show a second change yet); a user's history was
        // written longer ago than that.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        (void)HistoryManager(path()).load();
    }
    ~FullHistory() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::filesystem::path path() const { return m_dir / "history.json"; }
    std::filesystem::path growing_path() const { return m_dir / "growing.json"; }
    const std::string& text() const { return m_text; }

private:
    std::filesystem::path m_dir;
    std::string m_text;
};

FullHistory& full_history() {
    static FullHistory history;
    return history;
}

// Parsing alone, from text in memory.
void BM_ParseHistoryText(benchmark::State& state) {
    const std::string& text = full_history().text();
    for (auto _ : state) {
        auto parsed = fv::store::parse_history_text(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseHistoryText)->Unit(benchmark::kMillisecond);

// The quick reader of the text as this program writes it, from text in
// memory, on 1 thread and on up to 8 (the argument).
void BM_ReadShapedHistory(benchmark::State& state) {
    static const auto text = fv::store::HistoryText::copy_of(full_history().text());
    for (auto _ : state) {
        auto parsed = fv::store::read_shaped_history(
            text, {.threads = static_cast<unsigned>(state.range(0))});
        if (!parsed) state.SkipWithError("the text was not read");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text->text().size()));
}
BENCHMARK(BM_ReadShapedHistory)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The first listing after history.json changed: read, parse and index the
// whole file (its times are touched before each call, so the kept parse
// never serves it).
void BM_FirstListingAfterChange(benchmark::State& state) {
    HistoryManager manager(full_history().path());
    for (auto _ : state) {
        state.PauseTiming();
        ::utimensat(AT_FDCWD, manager.path().c_str(), nullptr, 0);
        state.ResumeTiming();
        auto records = manager.list_job("job-7", 500);
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_FirstListingAfterChange)->Unit(benchmark::kMillisecond);

// A job's 500 records from the kept parse, written as the page's answer.
void BM_JobListingAnswer(benchmark::State& state) {
    HistoryManager manager(full_history().path());
    for (auto _ : state) {
        std::string answer;
        fv::store::append_records_json(answer, manager.list_job("job-7", 500));
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_JobListingAnswer)->Unit(benchmark::kMillisecond);

// Every record from the kept parse, written as the page's answer (~113 MB).
void BM_AllRecordsAnswer(benchmark::State& state) {
    HistoryManager manager(full_history().path());
    for (auto _ : state) {
        std::string answer;
        fv::store::append_records_json(answer, manager.list_all(std::nullopt));
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_AllRecordsAnswer)->Unit(benchmark::kMillisecond);

// get_all_records: every record copied out of the kept parse, newest first.
void BM_GetAllRecords(benchmark::State& state) {
    HistoryManager manager(full_history().path());
    for (auto _ : state) {
        auto records = manager.get_all_records();
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_GetAllRecords)->Unit(benchmark::kMillisecond);

// A job's latest record, as start_backup and the health summary ask for it.
void BM_GetJobHistoryLatest(benchmark::State& state) {
    HistoryManager manager(full_history().path());
    for (auto _ : state) {
        auto records = manager.get_job_history("job-7", 1);
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_GetJobHistoryLatest)->Unit(benchmark::kMillisecond);

// A run's record added to a full history: the kept parse (this process's
// own last write), the .bak refreshed from the file as it stood (a kernel
// copy and a flush), append, trim to 10,000, history.json written durably
// in pieces as it is serialised.
void BM_AddRecordToFullHistory(benchmark::State& state) {
    HistoryManager manager(full_history().growing_path());
    int n = 0;
    for (auto _ : state) {
        BackupRecord record;
        record.id = "added-" + std::to_string(n++);
        record.job_id = "job-1";
        record.started_at = "2025-02-01T00:00:00+00:00";
        auto added = manager.add_record(std::move(record));
        benchmark::DoNotOptimize(added);
    }
}
BENCHMARK(BM_AddRecordToFullHistory)->Unit(benchmark::kMillisecond);

// The floor of add_record, its peer in the same run: the two durable writes
// alone (the .bak copy and history.json), from bytes already in memory.
void BM_TwoDurableWritesOfTheFile(benchmark::State& state) {
    const std::string& text = full_history().text();
    const auto dir = full_history().path().parent_path();
    for (auto _ : state) {
        auto bak = fv::write_durable(dir / "floor.json.bak", text);
        auto file = fv::write_durable(dir / "floor.json", text);
        benchmark::DoNotOptimize(bak);
        benchmark::DoNotOptimize(file);
    }
}
BENCHMARK(BM_TwoDurableWritesOfTheFile)->Unit(benchmark::kMillisecond);

// The pretty text of a full history, serialised in memory (no file).
void BM_PrettyText(benchmark::State& state) {
    HistoryFile history = HistoryManager(full_history().path()).load();
    for (auto _ : state) {
        std::string text = fv::store::history_to_pretty_text(history);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_PrettyText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
