// Cloud upload figures against the fake Drive service on 127.0.0.1 (TLS on
// the loopback): one 256 MiB file through a resumable session, 2,000 small
// files through multipart requests, and the MD5 check of an unchanged tree.
// Each figure has the fake's own ceiling beside it: the same requests sent
// straight from the HTTP client, without files, checksums or the backend.
#include "cloud/drive.hpp"
#include "support/fake_drive.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace {

using fv::test::FakeDrive;

// Must stay a whole multiple of fv::cloud::CHUNK_SIZE: the ceiling loop below sends full chunks
// only, so with a remainder its last range would run past the total it states.
constexpr std::size_t LARGE = 256 * 1024 * 1024;
constexpr int SMALL_COUNT = 2000;
constexpr std::size_t SMALL_SIZE = 4096;

// The fake has to be running already, because the path of its CA file is read here and the client
// needs that file to accept the fake's TLS certificate.
fv::http::Client client_for(FakeDrive& fake) {
    return std::move(fv::http::Client::create({.ca_file = fake.server().ca_file()})).value();
}

// Both the token address and the API base point at the fake, so neither kind of request leaves the
// loopback. Callers declare the fake before the backend, so the backend is destroyed first.
fv::cloud::GoogleDriveBackend backend_for(FakeDrive& fake) {
    return fv::cloud::GoogleDriveBackend(
        "id", "secret", client_for(fake),
        {.token_url = fake.token_url(), .api_base = fake.api_base()});
}

// Repeatable content: seed 1 gives the bytes 1, 132, 12 and so on. The sequence repeats after 251
// bytes, and two seeds give the same content exactly when they differ by a multiple of 251, so
// small files 0 and 251 are equal.
std::string pattern(std::size_t size, std::size_t seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) % 251);
    return out;
}

// Entry i of `names` is the file whose content was made with seed i. The MD5 benchmark relies on
// that pairing to work out each checksum without reading the files.
struct SmallTree {
    fv::test::TempDir dir;
    std::vector<std::string> names;
    SmallTree() {
        for (int i = 0; i < SMALL_COUNT; ++i) {
            // Spreads the files evenly over 20 folders of 100; file 45 becomes d5/f45.bin. The
            // same relative name is later used as the name on Drive.
            std::string name = "d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".bin";
            fv::test::write_file(dir / name, pattern(SMALL_SIZE, static_cast<std::size_t>(i)));
            names.push_back(name);
        }
    }
};

void BM_UploadLargeResumable(benchmark::State& state) {
    fv::test::TempDir dir;
    auto path = dir / "large.bin";
    fv::test::write_file(path, pattern(LARGE, 1));
    for (auto _ : state) {
        // A new fake for each iteration means that no upload meets the result of an earlier one.
        // Its start-up is inside the timed loop, here and in the matching ceiling.
        FakeDrive fake;
        fake.server().keep_bodies(false);
        auto drive = backend_for(fake);
        auto done = drive.upload_file({}, FakeDrive::ACCESS_TOKEN, "fid", path, "large.bin");
        if (!done) state.SkipWithError(done.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LARGE));
}

void BM_FakeCeilingLargeChunks(benchmark::State& state) {
    // Built before the timed loop, so the ceiling spends no time making data. The size comes from
    // the cloud code's own constant and follows it when it changes.
    const std::string chunk = pattern(fv::cloud::CHUNK_SIZE, 2);
    for (auto _ : state) {
        FakeDrive fake;
        fake.server().keep_bodies(false);
        auto client = client_for(fake);
        auto started = client.send(
            {}, {.method = fv::http::Method::Post,
                 .url = fake.api_base() + "/upload/drive/v3/files?uploadType=resumable",
                 .headers = {{"Authorization", std::string("Bearer ") + FakeDrive::ACCESS_TOKEN},
                             {"X-Upload-Content-Length", std::to_string(LARGE)}},
                 .body = "{\"name\":\"x\",\"parents\":[\"fid\"]}"});
        // The answer to the opening POST names the session in its Location header; every PUT below
        // goes to that address.
        std::string session(*started->header("location"));
        for (std::size_t offset = 0; offset < LARGE; offset += chunk.size()) {
            // The end of a Content-Range is inclusive, hence the minus one. With chunks of 8 MiB,
            // for example, the first range would read "bytes 0-8388607/268435456".
            std::string range = "bytes " + std::to_string(offset) + "-" +
                                std::to_string(offset + chunk.size() - 1) + "/" +
                                std::to_string(LARGE);
            (void)client.send({}, {.method = fv::http::Method::Put,
                                   .url = session,
                                   .headers = {{"Content-Range", range}},
                                   .body = chunk});
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * LARGE));
}

void BM_UploadSmallFiles(benchmark::State& state) {
    // Written once per repetition, outside the timed loop; only reading and sending the files is
    // measured.
    SmallTree tree;
    for (auto _ : state) {
        FakeDrive fake;
        fake.server().keep_bodies(false);
        auto drive = backend_for(fake);
        for (const auto& name : tree.names) {
            auto done =
                drive.upload_file({}, FakeDrive::ACCESS_TOKEN, "fid", tree.dir / name, name);
            // Marks the whole benchmark as failed but does not leave the inner loop, so the
            // remaining files are still sent.
            if (!done) state.SkipWithError(done.error().message.c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * SMALL_COUNT);
}

void BM_FakeCeilingSmallPosts(benchmark::State& state) {
    // The boundary given here must equal the one in the Content-Type header below, or the receiver
    // could not split the body into its parts.
    const std::string body = fv::cloud::multipart_body(
        "b0undary", "{\"name\":\"x\",\"parents\":[\"fid\"]}", "x", pattern(SMALL_SIZE, 3));
    for (auto _ : state) {
        FakeDrive fake;
        fake.server().keep_bodies(false);
        auto client = client_for(fake);
        for (int i = 0; i < SMALL_COUNT; ++i) {
            (void)client.send(
                {},
                {.method = fv::http::Method::Post,
                 .url = fake.api_base() + "/upload/drive/v3/files?uploadType=multipart",
                 .headers = {{"Authorization", std::string("Bearer ") + FakeDrive::ACCESS_TOKEN},
                             {"Content-Type", "multipart/form-data; boundary=b0undary"}},
                 .body = body});
        }
    }
    state.SetItemsProcessed(state.iterations() * SMALL_COUNT);
}

// Every file is already in the folder with its MD5: one lookup and one local
// checksum per file, no upload.
void BM_Md5CheckUnchangedTree(benchmark::State& state) {
    SmallTree tree;
    FakeDrive fake;
    fake.server().keep_bodies(false);
    std::string folder = fake.add({.name = "F", .folder = true});
    // Makes each content again from its seed instead of reading the tree, so the stored MD5
    // matches the file on disk only while size and seed agree with SmallTree.
    for (int i = 0; i < SMALL_COUNT; ++i)
        fake.add({.name = tree.names[static_cast<std::size_t>(i)],
                  .parent = folder,
                  .md5 = fv::test::md5_hex(pattern(SMALL_SIZE, static_cast<std::size_t>(i)))});
    auto drive = backend_for(fake);
    for (auto _ : state) {
        std::size_t unchanged = 0;
        for (const auto& name : tree.names) {
            auto remote = drive.file_md5({}, FakeDrive::ACCESS_TOKEN, folder, name);
            auto local = fv::cloud::compute_file_md5(tree.dir / name);
            // `remote` has two layers: the lookup itself can fail, and a lookup that succeeds can
            // still hold no checksum. Either case leaves the file uncounted.
            if (remote && *remote && local && **remote == *local) ++unchanged;
        }
        // Guards the figure: a run in which lookups failed or checksums differed is reported as an
        // error, not as a time.
        if (unchanged != tree.names.size()) state.SkipWithError("a file did not match");
    }
    state.SetItemsProcessed(state.iterations() * SMALL_COUNT);
}

void BM_FakeCeilingLookups(benchmark::State& state) {
    FakeDrive fake;
    fake.server().keep_bodies(false);
    auto client = client_for(fake);
    // The query is written already percent-encoded and stands for 'F' in parents. No file is added
    // to this fake, so the figure is for the request and its answer without a listing to build.
    for (auto _ : state) {
        for (int i = 0; i < SMALL_COUNT; ++i) {
            (void)client.send(
                {},
                {.url = fake.api_base() +
                        "/drive/v3/files?q=%27F%27%20in%20parents&fields=files(id,md5Checksum)",
                 .headers = {{"Authorization", std::string("Bearer ") + FakeDrive::ACCESS_TOKEN}}});
        }
    }
    state.SetItemsProcessed(state.iterations() * SMALL_COUNT);
}

// Real time is used because much of an upload is spent waiting for the server, which the CPU time
// of this thread would leave out. One iteration per repetition keeps the library from choosing a
// count, and three repetitions show the spread.
BENCHMARK(BM_UploadLargeResumable)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_FakeCeilingLargeChunks)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_UploadSmallFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_FakeCeilingSmallPosts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_Md5CheckUnchangedTree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(BM_FakeCeilingLookups)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
