#include "engine/copy_workers.hpp"

#include <algorithm>

#include "engine/versioning.hpp"

namespace fv::engine {
namespace {

// Files in flight per copy thread. Handing a file to a thread and taking its
// result back each cost a wake-up when the other side sleeps; a window of
// several files per thread lets the run's thread hand files over and take
// results back in batches. Results are taken back in the run's order, so a
// thread (or the run's own) that loses its processor for a moment holds up
// the rest once the window is full: a compressing run, which keeps every
// core busy, looks further ahead. A cancellation is seen before a file is
// handed over and before a copy thread begins it, so the depth does not make
// a stopped run copy more.
std::size_t slots_per_thread(bool compression) {
    return compression ? 128 : 16;
}

// A copy refused because an earlier file of the run was copied to `target`.
Error copy_failure_refused(const std::filesystem::path& target) {
    return Error{overwrite_refused_message(target), ErrorKind::Io, 0};
}

}  // namespace

unsigned copy_thread_count(bool compression, std::uint64_t files) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned threads = compression ? cores : std::min(cores, 4u);
    return static_cast<unsigned>(
        std::min<std::uint64_t>(threads, std::max<std::uint64_t>(files, 1)));
}

CopyWorkers::CopyWorkers(unsigned threads, CopySettings settings,
                         std::optional<std::uint32_t> versions, FileOps& ops, std::stop_token stop)
    : m_settings(std::move(settings)),
      m_versions(versions),
      m_ops(ops),
      m_stop(std::move(stop)),
      m_slots(static_cast<std::size_t>(threads) *
              slots_per_thread(m_settings.compression || m_settings.encryption)) {
    for (unsigned t = 0; t < threads; ++t) m_threads.emplace_back([this] { work(); });
}

CopyWorkers::~CopyWorkers() {
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_to_workers.notify_all();
    for (auto& thread : m_threads) thread.join();
}

Slot& CopyWorkers::slot(std::uint64_t index) {
    Slot& slot = m_slots[index % m_slots.size()];
    slot.result.reset();
    slot.after.reset();
    slot.hash.reset();
    slot.folder.reset();
    slot.version_folder.reset();
    slot.hash_copy = false;
    slot.skipped = false;
    // No worker touches a slot until start(); slots that need no copy are
    // done at once.
    slot.done.store(true, std::memory_order_relaxed);
    return slot;
}

void CopyWorkers::start(std::uint64_t index, SourceFile file, SystemTime now) {
    m_slots[index % m_slots.size()].done.store(false, std::memory_order_relaxed);
    m_started.push_back({index, file, now});
}

void CopyWorkers::release() {
    if (m_started.empty()) return;
    std::size_t wake = 0;
    {
        std::lock_guard lock(m_mutex);
        wake = std::min(m_started.size(), m_idle);
        m_queue.insert(m_queue.end(), m_started.begin(), m_started.end());
    }
    m_started.clear();
    if (wake == m_threads.size()) {
        m_to_workers.notify_all();
    } else {
        for (std::size_t i = 0; i < wake; ++i) m_to_workers.notify_one();
    }
}

Slot& CopyWorkers::wait(std::uint64_t index) {
    release();
    Slot& slot = m_slots[index % m_slots.size()];
    if (!slot.done.load(std::memory_order_acquire)) {
        std::unique_lock lock(m_mutex);
        m_awaited = index;
        m_to_run.wait(lock, [&] { return slot.done.load(std::memory_order_acquire); });
        m_awaited = NOTHING_AWAITED;
    }
    // An earlier file's copy replaced this one after it was made: the file
    // is refused, as it would have been had it come second.
    if (slot.result && *slot.result && m_registry.overruled(index))
        slot.result.emplace(copy_failure_refused((*slot.result)->written_path));
    return slot;
}

void CopyWorkers::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            if (m_queue.empty() && !m_quit) {
                ++m_idle;
                m_to_workers.wait(lock, [&] { return m_quit || !m_queue.empty(); });
                --m_idle;
            }
            if (m_queue.empty()) return;
            job = m_queue.front();
            m_queue.pop_front();
            // Read under the lock, in queue order: once one file is skipped,
            // every later one is, so the files begun are the first ones of
            // the run's order.
            job.skip = m_stop.stop_requested();
        }
        Slot& slot = m_slots[job.index % m_slots.size()];
        if (job.skip) {
            slot.skipped = true;
        } else {
            copy(slot, job.index, job.file, job.now);
        }
        // The run's thread reads the slot once it sees `done`; it sleeps only
        // on the one slot it waits for, so only that one wakes it.
        slot.done.store(true, std::memory_order_release);
        bool awaited = false;
        {
            std::lock_guard lock(m_mutex);
            awaited = m_awaited == job.index;
        }
        if (awaited) m_to_run.notify_one();
    }
}

void CopyWorkers::copy(Slot& slot, std::uint64_t index, SourceFile file, SystemTime now) {
    const int folder = slot.folder->get();
    const std::string name = slot.destination.filename().native();
    if (slot.kind == Slot::Kind::Current) {
        // A current copy that the manifest does not describe: its hash is
        // what the new entry means (a hash that cannot be taken is none).
        if (auto hash = hash_copy(m_ops, folder, name.c_str())) slot.hash = std::move(*hash);
        return;
    }
    if (m_versions && slot.version_folder)
        (void)save_file_version_at(m_ops, folder, name, slot.version_folder->get(), *m_versions,
                                   now);
    // Stopping a run never cuts a copy short: a cancellation is noticed
    // before a file's turn, so a file begun is a file finished.
    slot.result.emplace(copy_one_file(std::stop_token(), file.c_path(),
                                      CopyDestination{folder, slot.destination}, m_settings,
                                      m_registry, m_ops, index));
    if (*slot.result) slot.after = (*slot.result)->source;
}

}  // namespace fv::engine
