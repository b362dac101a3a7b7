#include "app/src/diagnostics/upload/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace halvern::app::diagnostics::upload {

namespace {

bool header_value_allowed(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string trimmed(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

struct Exchange {
    const ExchangeRequest* request = nullptr;
    base::rt::Sender<ExchangeEvent>* events = nullptr;
    std::size_t offset = 0;
    AnswerHead head;
    bool head_sent = false;
    std::string body;
    bool body_too_long = false;
};

std::uint64_t ms_since(const ExchangeRequest& r) {
    auto d = r.clock->now() - r.progress->started;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::size_t read_piece(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* ex = static_cast<Exchange*>(data);
    const ExchangeRequest& r = *ex->request;
    if (r.abort->load()) return CURL_READFUNC_ABORT;
    const std::string& body = *r.body;
    std::size_t n = std::min({size * count, kBodyPiece, body.size() - ex->offset});
    std::memcpy(buffer, body.data() + ex->offset, n);
    ex->offset += n;
    if (n > 0) {
        r.progress->taken.fetch_add(n);
        r.progress->last_take_ms.store(ms_since(r));
    }
    return n;
}

std::size_t header_line(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* ex = static_cast<Exchange*>(data);
    std::string_view line(buffer, size * count);
    if (line.starts_with("HTTP/")) {
        ex->head = AnswerHead{};
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            unsigned status = 0;
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                status = status * 10 + static_cast<unsigned>(line[i] - '0');
                if (status > 999) break;
            }
            ex->head.status = static_cast<std::uint16_t>(std::min(status, 999u));
        }
    } else if (line == "\r\n" || line == "\n") {
        // An interim answer (1xx) is followed by the real one.
        if (ex->head.status >= 200 && !ex->head_sent) {
            ex->head_sent = true;
            (void)ex->events->try_send(ExchangeEvent(ex->head));
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        ex->head.headers.emplace_back(lower(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

std::size_t body_bytes(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* ex = static_cast<Exchange*>(data);
    std::size_t n = size * count;
    if (ex->body.size() + n > kAnswerBodyMax) {
        ex->body_too_long = true;
        return 0;  // ends the transfer: a longer body is none of ours
    }
    ex->body.append(buffer, n);
    return n;
}

int progress_check(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(data);
    return ex->request->abort->load() ? 1 : 0;
}

ErrorKind kind_of(CURLcode rc, const Exchange& ex) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
            return ErrorKind::Connect;
        case CURLE_SEND_ERROR:
        case CURLE_READ_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return ex.offset < ex.request->body->size() ? ErrorKind::Body : ErrorKind::Request;
        default: return ErrorKind::Request;
    }
}

void run_exchange(const ClientSettings& settings, const ExchangeRequest& request,
                  base::rt::Sender<ExchangeEvent> events) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Exchange ex;
    ex.request = &request;
    ex.events = &events;
    ExchangeEnd end;
    for (const auto& [name, value] : request.headers) {
        if (!header_value_allowed(value)) {
            end.kind = ErrorKind::Request;
            end.error = fmt::format("the header {} holds a character a header may not hold", name);
            (void)events.try_send(ExchangeEvent(std::move(end)));
            return;
        }
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        end.kind = ErrorKind::Request;
        end.error = "curl_easy_init failed";
        (void)events.try_send(ExchangeEvent(std::move(end)));
        return;
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/zip");
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : request.headers) {
        headers = curl_slist_append(headers, fmt::format("{}: {}", name, value).c_str());
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBodyPiece));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_piece);
    curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, body_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_check);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_limit.count()));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allow_http ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.extra_ca_file) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.extra_ca_file->c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
    CURLcode rc = curl_easy_perform(curl);
    end.body = std::move(ex.body);
    end.body_too_long = ex.body_too_long;
    end.aborted = request.abort->load();
    if (rc != CURLE_OK && !(ex.head_sent && ex.body_too_long)) {
        end.kind = kind_of(rc, ex);
        end.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    (void)events.try_send(ExchangeEvent(std::move(end)));
}

}  // namespace

std::optional<std::string> AnswerHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return std::nullopt;
}

std::optional<base::rt::Receiver<ExchangeEvent>> ReportHttpClient::start(ExchangeRequest request) const {
    auto [tx, rx] = base::rt::unbounded_channel<ExchangeEvent>();
    bool queued = pool_->submit([settings = settings_, request = std::move(request), tx = std::move(tx)]() mutable {
        run_exchange(settings, request, std::move(tx));
    });
    if (!queued) return std::nullopt;
    return std::move(rx);
}

std::expected<ReportHttpClient, std::string> build_report_client(ClientSettings settings,
                                                                  base::rt::BlockingPool& pool,
                                                                  base::rt::Timers& timers) {
    for (char c : settings.user_agent) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
            return std::unexpected(std::string("HTTP client not built: the User-Agent holds a control character"));
        }
    }
    return ReportHttpClient(std::move(settings), pool, timers);
}

}  // namespace halvern::app::diagnostics::upload
