#include "engine/copy_workers.hpp"

#include <algorithm>

#include "engine/versioning.hpp"

namespace fv::engine {
namespace {

// Copies in flight per copy thread. Handing a file to a thread and taking its
// result back each cost a wake-up when the other side sleeps; several files
// per thread let the run's thread hand files over and take results back in
// batches. Results are taken back in the run's order, so a thread (or the
// run's own) that loses its processor for a moment holds up the rest once
// the copies in flight are at their bound: a compressing run, which keeps
// every core busy, looks further ahead. A cancellation is seen before a file
// is handed over and before a copy thread begins it, so the depth does not
// make a stopped run copy more.
std::size_t copies_per_thread(bool compression) {
    return compression ? 128 : 16;
}

// Files a run may look at ahead of the oldest one not yet taken back,
// copied or not. A rerun copies few of its files, spread over the tree:
// with one file in a hundred changed, a window of the copies' depth alone
// would hold one copy at a time, and the copy threads would take turns.
// A slot is about half a kilobyte.
constexpr std::size_t MIN_WINDOW = 2048;

constexpr unsigned MAX_COPY_THREADS = 16;

// A copy refused because an earlier file of the run was copied to `target`.
Error copy_failure_refused(const std::filesystem::path& target) {
    return Error{overwrite_refused_message(target), ErrorKind::Io, 0};
}

}  // namespace

unsigned copy_thread_count(bool compression, std::uint64_t files) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Each copy thread holds a few files open at a time (source, staged copy,
    // a kept version's two); the cap keeps a run's descriptors bounded on
    // machines with many cores.
    unsigned threads = std::min(compression ? cores : 4u, MAX_COPY_THREADS);
    return static_cast<unsigned>(
        std::min<std::uint64_t>(threads, std::max<std::uint64_t>(files, 1)));
}

CopyWorkers::CopyWorkers(unsigned threads, std::uint64_t files, CopySettings settings,
                         std::optional<std::uint32_t> versions, FileOps& ops, std::stop_token stop)
    : m_settings(std::move(settings)),
      m_versions(versions),
      m_ops(ops),
      m_stop(std::move(stop)),
      m_copies_ahead(static_cast<std::size_t>(threads) *
                     copies_per_thread(m_settings.compression || m_settings.encryption)),
      // No more slots than files: a run over a few large files would
      // otherwise make and touch a megabyte of them for nothing.
      m_slots(static_cast<std::size_t>(
          std::clamp<std::uint64_t>(files, 1, std::max(m_copies_ahead, MIN_WINDOW)))) {
    for (unsigned t = 0; t < threads; ++t) m_threads.emplace_back([this] { work(); });
}

CopyWorkers::~CopyWorkers() {
    (void)m_shared.with_locked([](Shared& shared) { shared.quit = true; });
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
    slot.replaces = false;
    slot.compare = false;
    slot.matched = false;
    slot.skipped = false;
    slot.in_flight = false;
    // No worker touches a slot until start(); slots that need no copy are
    // done at once.
    slot.done.store(true, std::memory_order_relaxed);
    return slot;
}

void CopyWorkers::start(std::uint64_t index, SourceFile file, SystemTime now) {
    Slot& slot = m_slots[index % m_slots.size()];
    if (m_folders.empty() || m_folders.back().folder != slot.folder.get() ||
        m_folders.back().version_folder != slot.version_folder.get())
        m_folders.push_back({index, slot.folder.get(), slot.version_folder.get()});
    slot.done.store(false, std::memory_order_relaxed);
    slot.in_flight = true;
    ++m_in_flight;
    m_started.push_back({index, file, now});
}

void CopyWorkers::release() {
    if (m_started.empty()) return;
    const std::size_t wake =
        m_shared
            .with_locked([&](Shared& shared) {
                shared.queue.insert(shared.queue.end(), m_started.begin(), m_started.end());
                return std::min(m_started.size(), shared.idle);
            })
            .value_or(m_threads.size());
    m_started.clear();
    if (wake == m_threads.size()) {
        m_to_workers.notify_all();
    } else {
        for (std::size_t i = 0; i < wake; ++i) m_to_workers.notify_one();
    }
}

Slot& CopyWorkers::wait(std::uint64_t index) {
    Slot& slot = m_slots[index % m_slots.size()];
    release();
    // The file waited for, if no worker has begun it yet (on a busy machine
    // a woken worker can wait long for a processor), is copied here on the
    // run's thread rather than slept on: the run needs it before anything
    // else. It is the first file not begun in the run's order, so taking it
    // from the front of the queue keeps the stop test in order.
    if (!slot.done.load(std::memory_order_acquire)) {
        auto own = m_shared.with_locked([&](Shared& shared) { return take(shared, index); });
        if (own && *own) finish(**own);
    }
    if (!slot.done.load(std::memory_order_acquire)) {
        // A worker that finishes the slot after `awaited` is set wakes the
        // run's thread; one that finished it before is seen by `ready`.
        (void)m_shared.with_locked([&](Shared& shared) { shared.awaited = index; });
        (void)m_shared.with_locked_when(
            m_to_run, [&](const Shared&) { return slot.done.load(std::memory_order_acquire); },
            [](Shared& shared) { shared.awaited = NOTHING_AWAITED; });
    }
    if (slot.in_flight) {
        slot.in_flight = false;
        --m_in_flight;
    }
    // Its worker let its folders go; a slot never started lets them go here.
    slot.folder.reset();
    slot.version_folder.reset();
    // The folders of files up to this one are no longer held by a slot.
    while (m_folders.size() > 1 && m_folders[1].first <= index + 1) m_folders.pop_front();
    // An earlier file's copy replaced this one after it was made: the file
    // is refused, as it would have been had it come second.
    if (slot.result && *slot.result && m_registry.overruled(index))
        slot.result.emplace(copy_failure_refused((*slot.result)->written_path));
    return slot;
}

std::optional<CopyWorkers::Job> CopyWorkers::take(Shared& shared,
                                                  std::optional<std::uint64_t> only) {
    if (shared.queue.empty() || (only && shared.queue.front().index != *only)) return std::nullopt;
    Job job = shared.queue.front();
    shared.queue.pop_front();
    job.skip = m_stop.stop_requested();
    return job;
}

void CopyWorkers::finish(const Job& job) {
    Slot& slot = m_slots[job.index % m_slots.size()];
    if (job.skip) {
        slot.skipped = true;
    } else {
        copy(slot, job.index, job.file, job.now);
    }
    slot.folder.reset();
    slot.version_folder.reset();
    // The run's thread reads the slot once it sees `done`.
    slot.done.store(true, std::memory_order_release);
}

void CopyWorkers::work() {
    for (;;) {
        // A worker that finds nothing counts itself idle before it waits, so
        // that release() wakes no more workers than it has files for.
        bool waits = false;
        Result<std::optional<Job>> next = m_shared.with_locked([&](Shared& shared) {
            waits = shared.queue.empty() && !shared.quit;
            if (waits) ++shared.idle;
            return take(shared);
        });
        if (waits) {
            next = m_shared.with_locked_when(
                m_to_workers,
                [](const Shared& shared) { return shared.quit || !shared.queue.empty(); },
                [&](Shared& shared) {
                    --shared.idle;
                    return take(shared);
                });
        }
        if (!next || !*next) return;
        const Job job = **next;
        finish(job);
        // The run's thread sleeps only on the one slot it waits for, so
        // only that one wakes it.
        const bool awaited =
            m_shared.with_locked([&](Shared& shared) { return shared.awaited == job.index; })
                .value_or(true);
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
    // A copy that holds the source's bytes already is no older content to
    // keep: keeping it would push out a version that holds one.
    if (slot.compare) {
        if (auto match = match_copy(m_ops, file.c_path(), folder, name.c_str())) {
            slot.matched = true;
            slot.hash = std::move(match->blake3);
            slot.after = match->source;
            return;
        }
    }
    if (m_versions && slot.version_folder)
        (void)save_file_version_at(m_ops, folder, name, slot.version_folder->get(), *m_versions,
                                   now);
    // Stopping a run never cuts a copy short: a cancellation is noticed
    // before a file's turn, so a file begun is a file finished.
    slot.result.emplace(copy_one_file(std::stop_token(), file.c_path(),
                                      CopyDestination{folder, slot.destination, slot.replaces},
                                      m_settings, m_registry, m_ops, index));
    if (*slot.result) slot.after = (*slot.result)->source;
}

}  // namespace fv::engine
