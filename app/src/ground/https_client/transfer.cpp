#include "app/src/ground/https_client/transfer.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace halvern::app::https::detail {

namespace {

Fault fault_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OK: return Fault::None;
        case CURLE_OPERATION_TIMEDOUT: return Fault::TimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Fault::Unresolved;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE: return Fault::NoConnection;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return Fault::NotBuilt;
        case CURLE_SEND_ERROR:
        case CURLE_READ_ERROR: return Fault::Sending;
        case CURLE_ABORTED_BY_CALLBACK: return Fault::Aborted;
        case CURLE_BAD_CONTENT_ENCODING: return Fault::Decoding;
        default: return Fault::Other;
    }
}

Ended refused(std::string text) { return Ended{Fault::NotBuilt, std::move(text), 0, false, std::nullopt}; }

}  // namespace

Transfer::Transfer(CURL* easy, const ClientSettings& settings, const Request& request, Hooks& hooks)
    : easy_(easy), settings_(settings), request_(request), hooks_(hooks) {}

Transfer::~Transfer() {
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    // Without it the next POST on the handle would read this one's body.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
}

std::optional<Ended> Transfer::start() {
    if (auto refusal = address_refusal(request_.url, settings_.plain_http)) return refused(std::move(*refusal));
    if (!header_value_allowed(request_.user_agent)) return refused("the User-Agent holds a control character");
    // No Expect: a body is sent at once, not after a wait for "100 Continue".
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    header_list_.reset(list);
    for (const auto& [name, value] : request_.headers) {
        if (!header_value_allowed(value)) {
            return refused(fmt::format("the header {} holds a character a header may not hold", name));
        }
        list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
        if (!list) return refused("the request's headers could not be kept");
    }
    // Only the address's own scheme: the rule above has judged it.
    const char* protocol = request_.url.scheme() == "http" ? "http" : "https";
    std::string failed;
    auto set = [&](CURLoption option, auto value, const char* name) {
        if (!failed.empty()) return;
        CURLcode rc = curl_easy_setopt(easy_, option, value);
        if (rc != CURLE_OK) failed = fmt::format("{}: {}", name, curl_easy_strerror(rc));
    };
    set(CURLOPT_PROTOCOLS_STR, protocol, "protocols");
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocol, "redirect protocols");
    set(CURLOPT_URL, request_.url.href().c_str(), "address");
    set(CURLOPT_USERAGENT, request_.user_agent.c_str(), "User-Agent");
    set(CURLOPT_HTTPHEADER, header_list_.get(), "headers");
    set(CURLOPT_ERRORBUFFER, errors_, "error buffer");
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header, "head");
    set(CURLOPT_HEADERDATA, this, "head");
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body, "body");
    set(CURLOPT_WRITEDATA, this, "body");
    if (request_.method == Request::Method::Post) {
        const auto size = static_cast<curl_off_t>(request_.body ? request_.body->size() : 0);
        set(CURLOPT_POST, 1L, "POST");
        set(CURLOPT_POSTFIELDSIZE_LARGE, size, "body size");
        if (hooks_.on_sent || hooks_.go_on) {
            set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(request_.body_piece), "body piece");
            set(CURLOPT_READFUNCTION, &Transfer::on_read, "body source");
            set(CURLOPT_READDATA, this, "body source");
        } else {
            // A body nobody counts or may stop is handed over whole: a small
            // one then leaves in the same write as the head, as a server that
            // reads the request in one go expects.
            set(CURLOPT_POSTFIELDS, request_.body ? request_.body->data() : "", "body");
        }
    } else {
        set(CURLOPT_HTTPGET, 1L, "GET");
    }
    if (hooks_.go_on) {
        set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress, "abort check");
        set(CURLOPT_XFERINFODATA, this, "abort check");
        set(CURLOPT_NOPROGRESS, 0L, "abort check");
    }
    if (!failed.empty()) return refused(std::move(failed));
    return std::nullopt;
}

Ended Transfer::finish(CURLcode rc) const {
    Ended end;
    end.fault = stopped_ ? Fault::Stopped : fault_of(rc);
    if (rc != CURLE_OK) end.error = errors_[0] ? std::string(errors_) : std::string(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    end.status = static_cast<unsigned>(std::clamp(status, 0L, 999L));
    curl_off_t connect_time = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
    end.connected = connect_time > 0;
    char* redirect = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &redirect);
    if (redirect) end.redirect_url = redirect;
    return end;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    ++t->activity_;
    // Trailers of a chunked body come this way too: the head is delivered once.
    if (t->head_done_) return bytes;
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->head_.headers.clear();
        return bytes;
    }
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            t->head_.headers.emplace_back(std::string(line.substr(0, colon)),
                                          std::string(base::trim_ascii_blank(line.substr(colon + 1))));
        }
        return bytes;
    }
    long status = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return bytes;  // an interim answer; the real one follows
    t->head_done_ = true;
    t->head_.status = static_cast<unsigned>(std::clamp(status, 0L, 999L));
    char* url = nullptr;
    curl_easy_getinfo(t->easy_, CURLINFO_EFFECTIVE_URL, &url);
    t->head_.url = url ? url : "";
    if (t->hooks_.on_head && t->hooks_.on_head(t->head_) == Step::Stop) {
        t->stopped_ = true;
        return 0;
    }
    return bytes;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    ++t->activity_;
    if (bytes == 0 || !t->hooks_.on_chunk) return bytes;
    auto chunk = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), bytes);
    if (t->hooks_.on_chunk(chunk) == Step::Stop) {
        t->stopped_ = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

std::size_t Transfer::on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->hooks_.go_on && !t->hooks_.go_on()) return CURL_READFUNC_ABORT;
    if (!t->request_.body) return 0;
    const std::string& body = *t->request_.body;
    const std::size_t taken = std::min({size * n, t->request_.body_piece, body.size() - t->offset_});
    std::memcpy(buffer, body.data() + t->offset_, taken);
    t->offset_ += taken;
    if (taken > 0 && t->hooks_.on_sent) t->hooks_.on_sent(taken);
    return taken;
}

int Transfer::on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->hooks_.go_on() ? 0 : 1;
}

}  // namespace halvern::app::https::detail
