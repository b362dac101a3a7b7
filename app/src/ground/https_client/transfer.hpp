#pragma once
// Inside the client: the easy handle both faces share, and one request on
// it while it runs (its options, the callbacks that read the head, hand
// over the body and feed the request's body, and how it ended). Included
// only by the client's own sources.

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "app/src/ground/https_client/client.hpp"

namespace halvern::app::https::detail {

struct EasyFree {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiFree {
    void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
struct ListFree {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

class Transfer {
public:
    Transfer(CURL* easy, const ClientSettings& settings, const Request& request, Hooks& hooks);
    // Takes the request's options and callbacks off the handle.
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Puts the request on the handle; the end at once when it is refused or
    // cannot be put.
    [[nodiscard]] std::optional<Ended> start();
    // The end from curl's result.
    [[nodiscard]] Ended finish(CURLcode rc) const;
    // How many header and body callbacks have come: the async face's read
    // limit counts from the last.
    [[nodiscard]] std::uint64_t activity() const { return activity_; }

    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user);
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user);
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user);
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

private:
    CURL* easy_;
    const ClientSettings& settings_;
    const Request& request_;
    Hooks& hooks_;
    std::unique_ptr<curl_slist, ListFree> header_list_;
    char errors_[CURL_ERROR_SIZE] = {};
    std::size_t offset_ = 0;  // of the request's body
    std::uint64_t activity_ = 0;
    bool head_done_ = false;
    bool stopped_ = false;
    Head head_;
};

// The client's state: its settings and handles. The multi handle is made
// the first time the async face runs, and keeps the connection between
// exchanges, as the easy handle does for the blocking face.
struct ClientState {
    ClientSettings settings;
    // Before the handles, which point at it, so that it goes after them.
    std::unique_ptr<curl_slist, ListFree> connect_to;
    std::unique_ptr<CURL, EasyFree> easy;
    std::unique_ptr<CURLM, MultiFree> multi;
};

}  // namespace halvern::app::https::detail

namespace halvern::app::https {
struct Client::Impl : detail::ClientState {};
}  // namespace halvern::app::https
