#include "app/src/ground/https_client/client.hpp"

#include <mutex>

#include <fmt/format.h>

#include "app/src/ground/https_client/transfer.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::app::https {

namespace {

// What every request of the client gets; the request's own options come
// with it (transfer.cpp).
std::optional<std::string> configure(CURL* e, const ClientSettings& settings, curl_slist* connect_to) {
    std::string failed;
    auto set = [&](CURLoption option, auto value, const char* name) {
        if (!failed.empty()) return;
        CURLcode rc = curl_easy_setopt(e, option, value);
        if (rc != CURLE_OK) failed = fmt::format("{}: {}", name, curl_easy_strerror(rc));
    };
    set(CURLOPT_FOLLOWLOCATION, 0L, "redirects");
    set(CURLOPT_NOSIGNAL, 1L, "signals");
    set(CURLOPT_SSL_VERIFYPEER, 1L, "certificate check");
    set(CURLOPT_SSL_VERIFYHOST, 2L, "host name check");
    // A proxy's answer to CONNECT is not the server's response.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "proxy headers");
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit.count()), "connect limit");
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_limit ? settings.total_limit->count() : 0), "total limit");
    set(CURLOPT_BUFFERSIZE, 256L * 1024L, "buffer size");
    if (settings.no_proxy) {
        set(CURLOPT_PROXY, "", "proxy");
        set(CURLOPT_NOPROXY, "*", "no proxy");
    }
    if (connect_to) set(CURLOPT_CONNECT_TO, connect_to, "connect to");
    // The one place the test CA is trusted: besides the system's folder of
    // roots, never in its place.
    if (settings.extra_ca_file) {
        set(CURLOPT_CAINFO, settings.extra_ca_file->c_str(), "CA file");
        set(CURLOPT_CAPATH, "/etc/ssl/certs", "CA folder");
    }
    if (!failed.empty()) return failed;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Head::header(std::string_view name) const {
    const std::string wanted = i18n::ascii_lower(name);
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() && i18n::ascii_lower(n) == wanted) return v;
    }
    return std::nullopt;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, std::string> Client::build(ClientSettings settings) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto impl = std::make_unique<Impl>();
    impl->easy.reset(curl_easy_init());
    if (!impl->easy) return std::unexpected(std::string("curl_easy_init failed"));
    impl->settings = std::move(settings);
    for (const auto& entry : impl->settings.connect_to) {
        curl_slist* grown = curl_slist_append(impl->connect_to.get(), entry.c_str());
        if (!grown) return std::unexpected(std::string("connect to: the list could not grow"));
        if (!impl->connect_to) impl->connect_to.reset(grown);
    }
    if (auto failed = configure(impl->easy.get(), impl->settings, impl->connect_to.get())) {
        return std::unexpected(std::move(*failed));
    }
    return Client(std::move(impl));
}

Ended Client::perform(const Request& request, Hooks& hooks) {
    detail::Transfer transfer(impl_->easy.get(), impl_->settings, request, hooks);
    if (auto refused = transfer.start()) return std::move(*refused);
    return transfer.finish(curl_easy_perform(impl_->easy.get()));
}

}  // namespace halvern::app::https
