/*
 * Sends HTTPS requests through a reusable libcurl handle and supplies text encoders for URLs and
 * forms. Client::send sets the handle up anew, then blocks in curl_easy_perform while curl calls
 * back on the same thread: on_read hands out the request body, on_header collects status and
 * headers, on_body stores the answer or passes it on, and on_progress watches for a stop. The
 * callbacks share one Transfer on send's stack; on_body and on_read report trouble by leaving a
 * text there and returning a value that makes curl abort. Afterwards send turns curl's code and
 * those texts into a Response or an error.
 */
#include "util/http.hpp"

#include "util/file_ops.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace fv::http {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// Frees the whole list from its head, so a SlistPtr must hold the head and no other node.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Folds only A-Z, whatever the locale. The sizes are compared first because std::equal gets no end
// for `b` and would read past a shorter one.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Returns a view into `text`, so it lives no longer than that buffer. Line ends are cut only at
// the back, which turns the bare "\r\n" after a header block into an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Writes the high half of the byte, then the low half: '/' is 0x2F, giving digits 2 and 15, so
// "%2F". The unsigned parameter keeps the shift from yielding a negative index for bytes above
// 0x7F.
void append_escape(std::string& out, unsigned char c) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
}

// State of one transfer, reached from curl's callbacks.
struct Transfer {
    // Borrowed from send's caller, like the bytes behind memory_body; both outlast the transfer
    // because send blocks until it ends.
    const Request* request = nullptr;
    std::stop_token stop;
    Response response;
    // True once a blank line has closed a header block with status 200 or above. It decides in
    // send whether a failed transfer still counts as an answer.
    bool headers_done = false;
    bool head_checked = false;  // on_head has seen the answer whose body arrives
    std::string sink_error;     // why the body was cut, when we cut it
    std::string source_error;   // why the request body could not be read
    std::string_view memory_body;
    std::size_t memory_offset = 0;
    // Bytes of the stream body given to curl so far; it never passes stream.size, so the
    // subtraction in on_read cannot wrap.
    std::uint64_t streamed = 0;
};

// Curl calls this once per complete header line, status lines and the closing blank line included.
// Returning anything but the full length would abort the transfer, so lines of no use are still
// reported as taken.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim 1xx answer or a followed redirect
        // came before; only the final answer's headers are kept.
        transfer->response.headers.clear();
        transfer->headers_done = false;
        transfer->head_checked = false;
        std::size_t space = line.find(' ');
        // The digits after the first blank are added up from zero: "HTTP/1.1 404 Not Found" goes
        // 4, 40, 404. A line without digits there leaves 0.
        transfer->response.status = 0;
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9';
                 ++i)
                transfer->response.status = transfer->response.status * 10 + (line[i] - '0');
        }
        return length;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
        // The blank line after an interim 100 leaves this false, since the real answer is still to
        // come; after a 200 or 404 it becomes true.
        transfer->headers_done = transfer->response.status >= 200;
        return length;
    }
    std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) return length;
    transfer->response.headers.push_back({std::string(trim(content.substr(0, colon))),
                                          std::string(trim(content.substr(colon + 1)))});
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view chunk(data, length);
    // The first body bytes come after the headers are complete, so this is where on_head can judge
    // them. The flag is set before the call, so the check runs once per answer.
    if (!transfer->head_checked) {
        transfer->head_checked = true;
        if (transfer->request->on_head) {
            Result<void> accepted = transfer->request->on_head(transfer->response);
            if (!accepted) {
                transfer->sink_error = accepted.error().message;
                // Taking 0 bytes of a non-empty chunk makes curl stop with a write error; send
                // then reports sink_error in place of curl's own text.
                return 0;
            }
        }
    }
    // With a sink nothing is stored in the response and max_body does not apply; limiting the size
    // is up to on_head or the sink.
    if (transfer->request->sink) {
        Result<void> written = transfer->request->sink(chunk);
        if (!written) {
            transfer->sink_error = written.error().message;
            return 0;
        }
        return length;
    }
    // A body of exactly max_body bytes passes. With the default 4194304, a stored 4190000 plus a
    // chunk of 16384 makes 4206384, so the whole chunk is refused and the earlier bytes stay in
    // the body.
    if (transfer->response.body.size() + length > transfer->request->max_body) {
        transfer->sink_error =
            "Answer body larger than " + std::to_string(transfer->request->max_body) + " bytes";
        return 0;
    }
    transfer->response.body.append(chunk);
    return length;
}

// Fills curl's buffer with the next part of the request body, from the stream if there is one,
// else from memory. Returning 0 tells curl that the body is complete.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t room = size * count;
    if (transfer->request->stream) {
        const StreamBody& stream = *transfer->request->stream;
        std::uint64_t left = stream.size - transfer->streamed;
        if (left == 0) return 0;
        // Never asks for more than was declared: with size 100 and 70 bytes sent, a buffer of
        // 65536 is offered to `read` as 30.
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
        Result<std::size_t> got = stream.read(std::span<char>(buffer, room));
        if (!got) {
            transfer->source_error = got.error().message;
            return CURL_READFUNC_ABORT;
        }
        // Bytes are still owed here, so passing the 0 on would look like a regular end of the
        // body. Aborting with a text lets send name the cause.
        if (*got == 0) {
            transfer->source_error = "Request body ended before its declared size";
            return CURL_READFUNC_ABORT;
        }
        // Holds the count to the span's size even if `read` claims more, which keeps `streamed`
        // within stream.size.
        std::size_t given = std::min(*got, room);
        transfer->streamed += given;
        return given;
    }
    std::size_t left = transfer->memory_body.size() - transfer->memory_offset;
    // A body of 100000 bytes and a buffer of 65536 gives 65536, then 34464, then 0, which ends the
    // body.
    std::size_t n = std::min(room, left);
    std::memcpy(buffer, transfer->memory_body.data() + transfer->memory_offset, n);
    transfer->memory_offset += n;
    return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
    auto* transfer = static_cast<Transfer*>(user);
    // A non-zero return makes curl_easy_perform fail, and send turns that into the Cancelled
    // error. The stop is looked at first, so no progress is reported once it is seen.
    if (transfer->stop.stop_requested()) return 1;
    if (transfer->request->on_progress) {
        // Curl's counters are signed; zero or below becomes 0 rather than a huge unsigned number.
        auto u = [](curl_off_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0u; };
        transfer->request->on_progress(Progress{u(dlnow), u(dltotal), u(ulnow), u(ultotal)});
    }
    return 0;
}

std::once_flag g_curl_init;

}  // namespace

// The options are kept beside the handle because send resets the handle and must apply them again
// for each request.
struct Client::Impl {
    ClientOptions options;
    CurlPtr handle;
};

Client::Client(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The destructor and moves are defaulted here, where Impl is a complete type; unique_ptr cannot
// delete it from the header. A moved-from Client has no Impl and must not send.
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Client> Client::create(ClientOptions options) {
    CURLcode init = CURLE_OK;
    // Curl's global setup belongs to the process, not to a client, so it runs once however many
    // clients are created.
    std::call_once(g_curl_init, [&] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK)
        return make_error(std::string("HTTP client unavailable: ") + curl_easy_strerror(init));
    CurlPtr handle(curl_easy_init());
    if (!handle) return make_error("HTTP client unavailable: curl_easy_init failed");
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->handle = std::move(handle);
    return Client(std::move(impl));
}

Result<Response> Client::send(std::stop_token stop, const Request& request) {
    if (stop.stop_requested()) return make_error("Request cancelled", ErrorKind::Cancelled);
    if (!request.url.starts_with("https://"))
        return make_error("Refused URL: only https:// addresses are allowed",
                          ErrorKind::InvalidInput);

    CURL* curl = m_impl->handle.get();
    // Keeps the connection cache, drops every option of the previous request.
    curl_easy_reset(curl);

    Transfer transfer;
    transfer.request = &request;
    transfer.stop = stop;
    transfer.memory_body = request.body;

    char error_buffer[CURL_ERROR_SIZE] = {};
    SlistPtr headers;
    auto add_header = [&](const std::string& line) -> bool {
        // Append returns the head of the list, or null on failure with the old list untouched and
        // still owned by `headers`.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return false;
        (void)headers.release();
        // From the second header on, `next` is the same head as before. Without the release above,
        // reset would free the very list it is about to hold.
        headers.reset(next);
        return true;
    };
    // A colon in a name is refused too, since the first colon on the line is what ends the name.
    for (const Header& header : request.headers) {
        // A value with a line break would inject further headers.
        if (header.name.find_first_of("\r\n:") != std::string::npos ||
            header.value.find_first_of("\r\n") != std::string::npos)
            return make_error("Invalid header " + header.name, ErrorKind::InvalidInput);
        if (!add_header(header.name + ": " + header.value))
            return make_error("Out of memory for request headers");
    }
    // No "Expect: 100-continue" round trip before large bodies.
    if (!add_header("Expect:")) return make_error("Out of memory for request headers");

    const ClientOptions& options = m_impl->options;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION,
                     request.redirects == Redirects::Follow ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());
    // Keeps curl from using signals for its time-outs, which would not suit a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(options.low_speed_time.count()));
    if (request.total_timeout)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(request.total_timeout->count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Curl leaves progress calls off by default; without this line on_progress would never run and
    // a stop could not end a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    // Used by Post and Put only: a Get sends no body, even when the request carries one.
    auto body_size =
        static_cast<curl_off_t>(request.stream ? request.stream->size : request.body.size());
    switch (request.method) {
        case Method::Get:
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            // No body pointer is set, so curl fetches the bytes through on_read. The size given up
            // front lets it announce the length.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
            curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
            break;
        case Method::Put:
            // For HTTP, curl's upload mode sends a PUT; its size option differs from Post's, but
            // the body comes through on_read all the same.
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, body_size);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
            curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
            break;
    }

    CURLcode code = curl_easy_perform(curl);
    // The header list and error buffer die with this frame: drop curl's
    // pointers to them before anything else could use the handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    // A transfer that finished before the stop took effect still counts as an answer; only a
    // failed one becomes Cancelled.
    if (stop.stop_requested() && code != CURLE_OK)
        return make_error("Request cancelled", ErrorKind::Cancelled);
    // A broken body source outranks any status already received, because the request never went
    // out whole.
    if (!transfer.source_error.empty()) return make_error(transfer.source_error, ErrorKind::Io);
    if (code == CURLE_OK) return std::move(transfer.response);

    std::string text = curl_easy_strerror(code);
    // Our own reason for cutting the body replaces curl's general write error; otherwise curl's
    // detail is added when it left one.
    if (!transfer.sink_error.empty()) {
        text = transfer.sink_error;
    } else if (error_buffer[0] != '\0') {
        text += ": ";
        text += error_buffer;
    }
    // A connection cut after the headers of a 200 returns that Response with body_error set, so
    // callers must check both. A refused connection has no headers and becomes an Io error.
    if (transfer.headers_done) {
        transfer.response.body_error = std::move(text);
        return std::move(transfer.response);
    }
    return make_error(std::move(text), ErrorKind::Io);
}

// The view points into this Response and ends with it. Repeated headers yield the first; a header
// that is present but empty gives an empty view, not nullopt.
std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const Header& h : headers)
        if (ascii_iequal(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

// The views refer to string literals, so they stay valid for good. Codes not listed, such as 306
// or the 0 of a missing status, get the fallback text.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

std::string status_text(int status) {
    char code[8];
    // Pads to three digits: 404 gives "404 Not Found", while 0 gives "000 <unknown status code>".
    std::snprintf(code, sizeof code, "%03d", status);
    return std::string(code) + " " + std::string(reason_phrase(status));
}

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Differs from url_encode in three characters: '~' is escaped, '*' is kept and a blank
        // becomes '+'. So "a b~" gives "a+b%7E", and a real '+' becomes "%2B" to stay distinct
        // from a blank.
        if ((is_unreserved(c) && c != '~') || c == '*')
            out += ch;
        else if (c == ' ')
            out += '+';
        else
            append_escape(out, c);
    }
    return out;
}

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes. A blank is "%20" here:
// "a b*" gives "a%20b%2A".
std::string url_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c))
            out += ch;
        else
            append_escape(out, c);
    }
    return out;
}

std::string form_body(FormFields fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // After the first pair `out` holds at least its '=', so even an empty name and value are
        // followed by a separator: "=&b=2".
        if (!out.empty()) out += '&';
        out += form_encode(name);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

// The sink copies only the descriptor number and never closes it; the caller must keep it open
// until the transfer ends. A failed write travels through on_body into the answer's body_error.
BodySink write_to_fd(int fd) {
    return [fd](std::string_view chunk) -> Result<void> {
        if (auto written = write_all(system_file_ops(), fd, chunk); !written)
            return written.error().prefixed("Failed to write download: ");
        return ok();
    };
}

}  // namespace fv::http
