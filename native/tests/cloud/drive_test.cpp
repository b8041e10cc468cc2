/*
 * Runs the Google Drive backend against a fake HTTPS service and checks what it returns, what it
 * sent and the exact wording of its errors. A test usually builds a backend wired to the fake's
 * addresses, calls it, then reads the fake's stored files and its log of requests. Overridden
 * routes and chunk hooks stay in force within a test, so steps that need the fake's own answers
 * again clear them with nullptr first. The log grows in the same way, and tests that look at its
 * first entry in a loop empty it each round. The last two tests need no service: they cover the
 * backend factory, local checksums and query literals.
 */
#include "cloud/drive.hpp"

#include "support/fake_drive.hpp"
#include "support/faulty_ops.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fv::cloud {
namespace {

using test::FakeDrive;
using test::RecordedRequest;
using test::Reply;

// GoogleTest builds a new fixture for each test, so stored files, logged requests and route
// overrides do not carry over from one test to the next.
class DriveTest : public ::testing::Test {
protected:
    // The defaults suit most tests; one passes other credentials to see how they are encoded,
    // another passes its own file layer to make reads fail.
    GoogleDriveBackend backend(std::string client_id = "client-id",
                               std::string client_secret = "client-secret",
                               FileOps& ops = system_file_ops()) {
        // The client is given the fake server's own CA file, without which its certificate would
        // not verify.
        auto client = http::Client::create({.ca_file = fake.server().ca_file()});
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_TRUE(client.has_value());
        return GoogleDriveBackend(
            std::move(client_id), std::move(client_secret), std::move(client).value(),
            {.token_url = fake.token_url(), .api_base = fake.api_base()}, ops);
    }
    std::filesystem::path file_of(const std::string& name, std::string content) {
        auto path = dir / name;
        test::write_file(path, content);
        return path;
    }
    // Byte i is 7i plus the number of its 4096-byte block, modulo 256. Byte 1 is 7; byte 4096 is
    // 1, since 7 * 4096 is a multiple of 256. Neighbouring blocks therefore differ although the 7i
    // part repeats every 256 bytes.
    static std::string pattern(std::size_t size) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) % 256);
        return out;
    }
    // Compares the path without its query and keeps the order of arrival, so index 0 is the
    // earliest request. The method is not compared: a search and a create on the same path both
    // appear.
    std::vector<RecordedRequest> requests_to(const std::string& path) {
        std::vector<RecordedRequest> out;
        for (auto& r : fake.server().requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    FakeDrive fake;
    test::TempDir dir;
    // No test requests a stop; this only supplies the token that the backend calls take.
    std::stop_source stop;
};

TEST_F(DriveTest, RefreshSendsTheFormAndReadsTheAccessToken) {
    // The blanks must come out as "+" in the form body, and the empty secret must still be sent as
    // a field with nothing after its "=".
    auto drive = backend("id with space", "");
    auto token = drive.get_access_token(stop.get_token(), FakeDrive::REFRESH_TOKEN);
    ASSERT_TRUE(token.has_value()) << token.error().message;
    EXPECT_EQ(*token, FakeDrive::ACCESS_TOKEN);
    auto sent = fake.server().requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.body,
              "client_id=id+with+space&client_secret=&refresh_token=1%2F%2Frefresh-token"
              "&grant_type=refresh_token");
}

TEST_F(DriveTest, RefreshFailuresName) {
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;  // whole text, or a prefix when it ends with '*'
    };
    // Used in two ways: after a 503 the expected message ends right after the colon, so none of
    // the blanks may show up in it; inside a 200 answer it pushes the body past the 1048576-byte
    // limit.
    const std::string big(10'000'000, ' ');
    const std::vector<Case> cases = {
        {"refused with the service's error object",
         {400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})"},
         R"(Token refresh failed (400 Bad Request): {"error":"invalid_grant"})"},
        {"refused with an empty body", {400, {}, ""}, "Token refresh failed (400 Bad Request): "},
        {"refused with a status without a phrase",
         {499, {}, "x"},
         "Token refresh failed (499 <unknown status code>): x"},
        {"refused with a huge body",
         {503, {}, big},
         "Token refresh failed (503 Service Unavailable): "},
        {"not JSON",
         {200, {{"Content-Type", "text/html"}}, "<html>"},
         "Failed to parse token response: *"},
        {"no access_token",
         {200, {{"Content-Type", "application/json"}}, R"({"expires_in":3599})"},
         "Failed to parse token response: missing field `access_token` at line 1 column 20"},
        {"access_token of the wrong type",
         {200, {}, R"({"access_token":null})"},
         "Failed to parse token response: invalid type: null, expected *"},
        {"10 MB long",
         {200, {{"Content-Type", "application/json"}}, "{\"a\":\"" + big + "\"}"},
         "Failed to parse token response: Answer body larger than 1048576 bytes"},
    };
    auto drive = backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler captures its own copy, and each round's override takes the place of the one
        // before.
        Reply reply = c.reply;
        fake.override_route("POST", "/token", [reply](auto&) { return reply; });
        auto token = drive.get_access_token(stop.get_token(), FakeDrive::REFRESH_TOKEN);
        ASSERT_FALSE(token.has_value());
        // A trailing "*" is cut off and the rest compared as a prefix, which leaves the end of a
        // parser's message open. Without it the whole text must match, so anything added after
        // "(400 Bad Request): " would fail the test.
        if (c.expected.ends_with('*'))
            EXPECT_TRUE(
                token.error().message.starts_with(c.expected.substr(0, c.expected.size() - 1)))
                << token.error().message;
        else
            EXPECT_EQ(token.error().message, c.expected);
    }
}

TEST_F(DriveTest, RefreshThatCannotBeSentSaysWhy) {
    auto client = http::Client::create({.ca_file = fake.server().ca_file()});
    std::string dead_url;
    {
        // The server lives only to the end of this block. That yields a well-formed address with a
        // port nobody listens on any more, so the failure comes from connecting and not from
        // parsing the URL.
        test::HttpsServer gone;
        dead_url = gone.url("/token");
    }
    GoogleDriveBackend drive("id", "secret", std::move(client).value(),
                             {.token_url = dead_url, .api_base = fake.api_base()});
    auto token = drive.get_access_token(stop.get_token(), "t");
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(token.error().message.starts_with("Failed to refresh token: Couldn't connect"))
        << token.error().message;
}

TEST_F(DriveTest, FolderIsFoundByItsWholeNameOrCreatedOnce) {
    auto drive = backend();
    auto token = FakeDrive::ACCESS_TOKEN;
    // Has the same name as the folder asked for, so a search that did not leave out trashed items
    // would return this id instead of creating a new folder.
    std::string trashed = fake.add({.name = "Backups", .folder = true, .trashed = true});

    // The slashes at both ends are dropped before the search and the create: the requests checked
    // below carry plain "Backups". The loop then reaches the same folder through two other
    // spellings.
    auto created = drive.ensure_folder(stop.get_token(), token, "/Backups/");
    ASSERT_TRUE(created.has_value()) << created.error().message;
    EXPECT_NE(*created, trashed);
    for (const char* path : {"Backups", "//Backups"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(drive.ensure_folder(stop.get_token(), token, path).value(), *created);
    }
    EXPECT_EQ(fake.named("Backups").size(), 2u);  // the trashed one and the new one

    auto searches = requests_to("/drive/v3/files");
    // Stops the test before the indexing below. Entry 0 is the search that found nothing, entry 1
    // the create that followed it.
    ASSERT_GE(searches.size(), 2u);
    EXPECT_EQ(searches[0].query("q"),
              "name = 'Backups' and mimeType = 'application/vnd.google-apps.folder' and "
              "trashed = false");
    EXPECT_EQ(searches[0].query("fields"), "files(id)");
    EXPECT_EQ(searches[1].method, "POST");
    EXPECT_EQ(searches[1].body,
              R"({"name":"Backups","mimeType":"application/vnd.google-apps.folder"})");
    EXPECT_EQ(searches[1].header("Authorization"), std::string("Bearer ") + token);

    // Quotes, backslashes and slashes stay inside the literal and the name.
    for (const char* name :
         {"Summer's photos", "back\\slash", "Backups/Photos", "a' or name != '"}) {
        // A bare quote would end the query literal early and turn the rest of the name into a
        // condition of its own. "Backups/Photos" is one folder with a slash in its name, not a
        // folder inside another.
        SCOPED_TRACE(name);
        auto first = drive.ensure_folder(stop.get_token(), token, name);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_EQ(drive.ensure_folder(stop.get_token(), token, name).value(), *first);
        // Exactly one folder shows that the second call found the first one's folder; had the
        // search missed it, there would be two.
        EXPECT_EQ(fake.named(name).size(), 1u);
    }
}

TEST_F(DriveTest, FolderErrorsName) {
    auto drive = backend();
    // The wrong token is not reported as an HTTP status: the answer is parsed as a search result,
    // and the error names the field it lacks.
    auto refused = drive.ensure_folder(stop.get_token(), "expired", "Backups");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with(
        "Failed to parse search response: missing field `files`"))
        << refused.error().message;

    // Only POST is replaced, so the search still gets the fake's own answer, finds no "New" and
    // leads on to the create that fails.
    fake.override_route("POST", "/drive/v3/files", [](auto&) {
        return Reply{500, {}, "{\"error\":{}}"};
    });
    auto failed = drive.ensure_folder(stop.get_token(), FakeDrive::ACCESS_TOKEN, "New");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(
        failed.error().message.starts_with("Failed to parse create response: missing field `id`"))
        << failed.error().message;
}

TEST_F(DriveTest, ChecksumOfTheFirstFileOfThatNameInTheFolder) {
    auto drive = backend();
    auto token = FakeDrive::ACCESS_TOKEN;
    // The order of these entries matters. The "doc" without a checksum comes before the one with
    // "bbb", and the first match decides, so the result is empty. The trashed "a.txt" comes first
    // too, but must be passed over for "aaa"; the one in another folder must not count either.
    std::string folder = fake.add({.name = "F", .folder = true});
    fake.add({.name = "doc", .parent = folder});  // a document: no checksum
    fake.add({.name = "doc", .parent = folder, .md5 = "bbb"});
    fake.add({.name = "a.txt", .parent = folder, .trashed = true, .md5 = "old"});
    fake.add({.name = "a.txt", .parent = folder, .md5 = "aaa"});
    fake.add({.name = "a.txt", .parent = "elsewhere", .md5 = "zzz"});
    fake.add({.name = "sub/it's.txt", .parent = folder, .md5 = "ccc"});

    struct Case {
        const char* name;
        // Empty both for a file that is not there and for one without a checksum; neither is an
        // error, as the check that the call succeeded shows.
        std::optional<std::string> md5;
    };
    const Case cases[] = {{"a.txt", "aaa"},
                          {"doc", std::nullopt},
                          {"missing", std::nullopt},
                          {"sub/it's.txt", "ccc"},
                          {"it's.txt", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = drive.file_md5(stop.get_token(), token, folder, c.name);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.md5);
    }
    // The first search belongs to the first case, which is why the expected query names a.txt.
    auto sent = requests_to("/drive/v3/files").at(0);
    EXPECT_EQ(sent.query("q"),
              "'" + folder + "' in parents and name = 'a.txt' and trashed = false");
    EXPECT_EQ(sent.query("fields"), "files(id,md5Checksum)");
    EXPECT_NE(sent.target.find("q=%27"), std::string::npos);  // the whole q is encoded

    auto refused = drive.file_md5(stop.get_token(), "expired", folder, "a.txt");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with("Failed to parse response: "));
}

TEST_F(DriveTest, SmallFilesGoUpInOneMultipartRequest) {
    auto drive = backend();
    auto token = FakeDrive::ACCESS_TOKEN;
    struct Case {
        const char* remote;
        std::string content;
    };
    // These cover an empty body, content with line breaks and dashes like those around a boundary,
    // a name with characters that would break the part header, and the largest size that still
    // goes up in one request.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"photos/2024/a.jpg", "jpeg bytes\r\n--not a boundary\r\n"},
        {"quote\"cr\rlf\n.txt", "x"},
        {"just-below-limit.bin", pattern(MULTIPART_LIMIT - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        // Empties the log so that the first entry read below belongs to this case's upload.
        fake.server().clear_requests();
        auto path = file_of("local.bin", c.content);
        auto uploaded = drive.upload_file(stop.get_token(), token, "fid", path, c.remote);
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message;
        auto stored = fake.named(c.remote);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].parent, "fid");
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
        // content.
        EXPECT_TRUE(stored[0].content == c.content);

        auto sent = fake.server().requests().at(0);
        EXPECT_EQ(sent.target, "/upload/drive/v3/files?uploadType=multipart");
        std::string type = sent.header("Content-Type").value_or("");
        ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
        // The boundary is read back from the request's own header, so the expected body can be
        // rebuilt byte for byte without fixing its value here.
        std::string boundary = type.substr(type.find('=') + 1);
        // The JSON part carries the real name, escaped by JSON's rules; only the filename in the
        // part header is percent-encoded.
        std::string metadata = nlohmann::json{{"name", c.remote}, {"parents", {"fid"}}}.dump();
        std::string quoted = c.remote;
        // Each replacement contains none of the characters searched for, so the inner loop ends.
        // The name with a quote, CR and LF becomes quote%22cr%0Dlf%0A.txt.
        for (auto [from, to] : {std::pair{"\"", "%22"}, {"\r", "%0D"}, {"\n", "%0A"}})
            for (auto at = quoted.find(from); at != std::string::npos; at = quoted.find(from))
                quoted.replace(at, 1, to);
        EXPECT_TRUE(sent.body == "--" + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n"
                                     "Content-Type: application/json\r\n\r\n" +
                                     metadata + "\r\n--" + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"file\"; "
                                     "filename=\"" +
                                     quoted + "\"\r\n\r\n" + c.content + "\r\n--" + boundary +
                                     "--\r\n");
    }
}

TEST_F(DriveTest, LargeFilesGoUpInOneMebibyteChunks) {
    auto drive = backend();
    // The limit itself already takes the resumable way. Both sizes must be whole multiples of
    // CHUNK_SIZE, because the checks below divide by it and expect each chunk to be full.
    for (std::uint64_t size : {MULTIPART_LIMIT, std::uint64_t{6 * 1024 * 1024}}) {
        SCOPED_TRACE(size);
        fake.server().clear_requests();
        std::string content = pattern(size);
        auto path = file_of("big.bin", content);
        auto uploaded = drive.upload_file(stop.get_token(), FakeDrive::ACCESS_TOKEN, "fid", path,
                                          "dir/big.bin");
        ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message;
        auto stored = fake.named("dir/big.bin");
        ASSERT_FALSE(stored.empty());
        // The same remote name is uploaded once per size, so the last entry is the one to compare.
        EXPECT_TRUE(stored.back().content == content);

        auto init = fake.server().requests().at(0);
        EXPECT_EQ(init.target, "/upload/drive/v3/files?uploadType=resumable");
        EXPECT_EQ(init.header("X-Upload-Content-Type"), "application/octet-stream");
        EXPECT_EQ(init.header("X-Upload-Content-Length"), std::to_string(size));
        EXPECT_EQ(init.header("Content-Type"), "application/json");
        EXPECT_EQ(init.body, R"({"name":"dir/big.bin","parents":["fid"]})");
        auto chunks = requests_to("/upload/session");
        // For 6 MiB this is 6 chunks, and the last one's range is "bytes 5242880-6291455/6291456":
        // both ends are inclusive, hence the size - 1 below.
        ASSERT_EQ(chunks.size(), size / CHUNK_SIZE);
        std::string total = "/" + std::to_string(size);
        EXPECT_EQ(chunks.front().header("Content-Range"), "bytes 0-1048575" + total);
        EXPECT_EQ(
            chunks.back().header("Content-Range"),
            "bytes " + std::to_string(size - CHUNK_SIZE) + "-" + std::to_string(size - 1) + total);
        for (auto& chunk : chunks) {
            // The access token goes with the request that opens the session, not with the chunks
            // sent to the session's address.
            EXPECT_FALSE(chunk.header("Authorization"));
            EXPECT_EQ(chunk.header("Content-Length"), std::to_string(CHUNK_SIZE));
        }
    }
}

TEST_F(DriveTest, ResumableUploadSucceedsOnlyWhenTheServiceConfirms) {
    auto drive = backend();
    auto token = FakeDrive::ACCESS_TOKEN;
    const std::string content = pattern(6 * CHUNK_SIZE);

    // The service confirms early: the rest is not sent.
    auto path = file_of("a.bin", content);
    int chunks = 0;
    fake.override_route("PUT", "/upload/session", [&](auto&) -> std::optional<Reply> {
        // Answers the second of six chunks as finished; nullopt passes the others on to the fake's
        // normal handling. A count of 2 shows that the remaining four were not sent.
        if (++chunks == 2) return Reply{201, {}, "{}"};
        return std::nullopt;
    });
    ASSERT_TRUE(drive.upload_file(stop.get_token(), token, "fid", path, "a.bin").has_value());
    EXPECT_EQ(chunks, 2);
    // Removes the early confirmation, which would otherwise hide what the next uploads are meant
    // to show.
    fake.override_route("PUT", "/upload/session", nullptr);

    // The file shrinks after its size was read: the reads end early and the
    // upload is not reported done.
    fake.on_chunk = [&](const RecordedRequest&) {
        // Runs again at later chunks, where the same size changes nothing. Only 2 of the 6
        // announced chunks remain, so the file ends before its announced size is reached.
        std::filesystem::resize_file(path, 2 * CHUNK_SIZE);
    };
    auto shrunk = drive.upload_file(stop.get_token(), token, "fid", path, "shrinks.bin");
    ASSERT_FALSE(shrunk.has_value());
    EXPECT_EQ(shrunk.error().message, "Chunk upload failed: file changed during upload");

    // A file that grows is sent as large as it was announced.
    test::write_file(path, content);
    // The file was cut short above and has just been written anew. The temporary stream closes at
    // the end of its statement, so the added bytes are on disk before the chunk is answered.
    fake.on_chunk = [&](const RecordedRequest&) {
        std::ofstream(path, std::ios::app) << "more bytes";
    };
    ASSERT_TRUE(drive.upload_file(stop.get_token(), token, "fid", path, "grows.bin").has_value());
    EXPECT_TRUE(fake.named("grows.bin").at(0).content == content);
    fake.on_chunk = nullptr;

    // The file vanishes once the session is open.
    fake.override_route("POST", "/upload/drive/v3/files", [&](auto&) -> std::optional<Reply> {
        // Removed while the session is being opened, after the size was read. The error therefore
        // comes from opening the file; one missing from the start fails earlier, at its metadata.
        std::filesystem::remove(path);
        return std::nullopt;
    });
    auto vanished = drive.upload_file(stop.get_token(), token, "fid", path, "vanishes.bin");
    ASSERT_FALSE(vanished.has_value());
    EXPECT_EQ(vanished.error().message, "Failed to open file: No such file or directory");
}

TEST_F(DriveTest, UploadFailuresName) {
    auto drive = backend();
    auto token = FakeDrive::ACCESS_TOKEN;
    auto small = file_of("small", "abc");
    // Exactly at the limit, so it goes up through a session, while the three-byte file goes in one
    // request. Both start with a POST to the same path, so the file chosen in a case decides which
    // failure is reached.
    auto big = file_of("big", pattern(MULTIPART_LIMIT));
    struct Case {
        const char* name;
        std::string method, path;
        Reply reply;
        std::filesystem::path file;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"multipart refused",
         "POST",
         "/upload/drive/v3/files",
         {403, {}, "quota"},
         small,
         "Upload failed (403 Forbidden): quota"},
        {"session refused",
         "POST",
         "/upload/drive/v3/files",
         {401, {}, "who?"},
         big,
         "Resumable upload init failed (401 Unauthorized): who?"},
        {"session without address",
         "POST",
         "/upload/drive/v3/files",
         {200, {}, ""},
         big,
         "No session URI in resumable upload response"},
        {"session at a plain http address",
         "POST",
         "/upload/drive/v3/files",
         {200, {{"Location", "http://127.0.0.1:9/s"}}, ""},
         big,
         "Chunk upload failed: Refused URL: only https:// addresses are allowed"},
        {"chunk refused",
         "PUT",
         "/upload/session",
         {500, {}, "oops"},
         big,
         "Chunk upload failed (500 Internal Server Error): oops"},
        {"chunk answered 204",
         "PUT",
         "/upload/session",
         {204, {}, ""},
         big,
         "Chunk upload failed (204 No Content): "},
    };
    // The "204" case shows that not every 2xx status counts as confirmation of a chunk.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = c.reply;
        fake.override_route(c.method, c.path, [reply](auto&) { return reply; });
        auto uploaded = drive.upload_file(stop.get_token(), token, "fid", c.file, "name");
        ASSERT_FALSE(uploaded.has_value());
        EXPECT_EQ(uploaded.error().message, c.expected);
        // The chunk cases need the fake to open a real session, which a leftover POST override
        // would prevent.
        fake.override_route(c.method, c.path, nullptr);
    }
    auto missing = drive.upload_file(stop.get_token(), token, "fid", dir / "nothing", "n");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Failed to read metadata: No such file or directory");
    // Holds for all the cases together: no failed upload may leave a finished file behind.
    EXPECT_EQ(fake.uploads(), 0u);
}

TEST_F(DriveTest, LocalFilesAreReadThroughTheFileLayer) {
    const std::string small_content = "abc";
    // Three bytes over the limit, so the last chunk is a short one, which the whole-chunk sizes of
    // the earlier tests do not reach.
    const std::string big_content = pattern(MULTIPART_LIMIT + 3);
    auto small = file_of("small", small_content);
    auto big = file_of("big", big_content);
    struct Case {
        const char* name;
        std::filesystem::path file;
        bool fail_reads;
        std::string expected;  // empty: uploaded whole
    };
    const Case cases[] = {
        {"interrupted reads of a small file", small, false, ""},
        {"interrupted reads of a large file", big, false, ""},
        {"a small file that cannot be read", small, true,
         "Failed to read file: Input/output error"},
        {"a large file that cannot be read", big, true,
         "Failed to read file chunk: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so a read failure set for one file does not last into the next, and
        // declared before the backend that takes it by reference.
        test::FaultyOps ops;
        // Interruptions are on in the failing cases too, so a read that is retried must still end
        // in the real error.
        ops.interrupt = true;
        if (c.fail_reads) ops.fail_read_of = c.file.string();
        auto drive = backend("client-id", "client-secret", ops);
        // Earlier cases have already uploaded files, so a failed one is checked against this count
        // and not against zero.
        const std::size_t uploads = fake.uploads();
        auto uploaded =
            drive.upload_file(stop.get_token(), FakeDrive::ACCESS_TOKEN, "fid", c.file, c.name);
        if (c.expected.empty()) {
            ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message;
            auto stored = fake.named(c.name);
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_TRUE(stored[0].content == test::read_file(c.file));
        } else {
            ASSERT_FALSE(uploaded.has_value());
            EXPECT_EQ(uploaded.error().message, c.expected);
            EXPECT_EQ(fake.uploads(), uploads);
        }
    }
    // A FIFO in the file's place is refused, not waited on.
    const auto fifo = dir / "fifo";
    // Nothing ever opens the other end, and a plain blocking open for reading would wait for a
    // writer.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto drive = backend();
    auto refused = drive.upload_file(stop.get_token(), FakeDrive::ACCESS_TOKEN, "fid", fifo, "p");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Failed to open file: Invalid argument");
}

TEST(CloudBackend, FactoryAndLocalChecksum) {
    test::ScopedConfigHome home;  // no configuration at all
    EXPECT_TRUE(create_backend(CloudProvider::GoogleDrive).has_value());
    EXPECT_EQ(create_backend(CloudProvider::OneDrive).error().message,
              "OneDrive is not yet implemented. This feature is coming soon.");
    EXPECT_EQ(create_backend(CloudProvider::Dropbox).error().message,
              "Dropbox is not yet implemented. This feature is coming soon.");
    EXPECT_EQ(PLACEHOLDER_CLIENT_ID.size(), 48u);
    EXPECT_EQ(PLACEHOLDER_CLIENT_SECRET.size(), 25u);

    test::TempDir dir;
    test::write_file(dir / "f", "hello world");
    test::write_file(dir / "empty", "");
    EXPECT_EQ(compute_file_md5(dir / "f").value(), "5eb63bbbe01eeed093cb22bb8f5acdc3");
    // The MD5 of zero bytes: an empty file has a checksum and is not an error.
    EXPECT_EQ(compute_file_md5(dir / "empty").value(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(compute_file_md5(dir / "missing").error().message,
              "Failed to open file for MD5: No such file or directory");
    // A directory can be opened for reading but not read, so the message names the read and not
    // the open.
    EXPECT_EQ(compute_file_md5(dir.path()).error().message,
              "Failed to read file for MD5: Is a directory");

    // Through the file layer: interrupted reads are retried, failed ones named.
    test::FaultyOps ops;
    ops.interrupt = true;
    EXPECT_EQ(compute_file_md5(dir / "f", ops).value(), "5eb63bbbe01eeed093cb22bb8f5acdc3");
    // Interruptions stay switched on, so this call meets both kinds of fault and must report only
    // the lasting one.
    ops.fail_read_of = (dir / "f").string();
    EXPECT_EQ(compute_file_md5(dir / "f", ops).error().message,
              "Failed to read file for MD5: Input/output error");
}

TEST(DriveQuery, LiteralsEscapeQuotesAndBackslashes) {
    EXPECT_EQ(drive_query_literal("plain"), "'plain'");
    // C++ doubles the backslashes here: the literal is 'it\'s', and on the next line each single
    // backslash becomes two. An empty text still gets its pair of quotes.
    EXPECT_EQ(drive_query_literal("it's"), "'it\\'s'");
    EXPECT_EQ(drive_query_literal("a\\b"), "'a\\\\b'");
    EXPECT_EQ(drive_query_literal(""), "''");
}

}  // namespace
}  // namespace fv::cloud
