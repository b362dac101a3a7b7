#pragma once
// WebKitGTK loaded at run time: the program must start (and tell the owner)
// on a machine without it. The runtime check asks it for its version; the
// GTK shell takes the few entry points it draws with.

#include <string>
#include <variant>

namespace halvern::platform::shell {

inline constexpr const char* kWebKitLibrary = "libwebkit2gtk-4.1.so.0";

struct WebKitApi {
    void* (*web_view_new)() = nullptr;
    void (*load_html)(void* view, const char* html, const char* base_uri) = nullptr;
    unsigned (*major)() = nullptr;
    unsigned (*minor)() = nullptr;
    unsigned (*micro)() = nullptr;
    // The page's messages to the program and the program's replies.
    void* (*user_content_manager)(void* view) = nullptr;
    int (*register_handler)(void* manager, const char* name) = nullptr;
    void* (*js_value)(void* result) = nullptr;
    char* (*js_to_string)(void* value) = nullptr;
    void (*evaluate)(void* view, const char* script, long length, const char* world, const char* source_uri,
                     void* cancellable, void* callback, void* data) = nullptr;
    void* (*evaluate_finish)(void* view, void* result, void** error) = nullptr;
    // The page served on the program's own scheme.
    void (*load_uri)(void* view, const char* uri) = nullptr;
    const char* (*get_uri)(void* view) = nullptr;
    // Navigation decisions: only the page's own scheme is followed.
    void* (*navigation_action)(void* decision) = nullptr;
    void* (*action_request)(void* action) = nullptr;
    const char* (*request_uri)(void* request) = nullptr;
    void (*policy_ignore)(void* decision) = nullptr;
    void (*set_background_color)(void* view, const void* rgba) = nullptr;
    void* (*default_context)() = nullptr;
    void (*register_uri_scheme)(void* context, const char* scheme, void* callback, void* data, void* destroy) = nullptr;
    void* (*security_manager)(void* context) = nullptr;
    void (*scheme_as_secure)(void* manager, const char* scheme) = nullptr;
    void (*scheme_as_cors_enabled)(void* manager, const char* scheme) = nullptr;
    const char* (*request_path)(void* request) = nullptr;
    void (*request_finish_error)(void* request, void* error) = nullptr;
    void (*request_finish_with_response)(void* request, void* response) = nullptr;
    void* (*response_new)(void* stream, long long length) = nullptr;
    void (*response_set_content_type)(void* response, const char* type) = nullptr;
    void (*response_set_headers)(void* response, void* headers) = nullptr;
    void* (*soup_headers_new)(int type) = nullptr;
    void (*soup_headers_append)(void* headers, const char* name, const char* value) = nullptr;
};

// The loaded library's entry points, or the loader's error text.
[[nodiscard]] std::variant<const WebKitApi*, std::string> load_webkit();

// The installed WebKitGTK's version ("2.44.2"), or the loader's error in the
// form the runtime check reports: "WebView2 error 0x80070002 (\"…\")" for a
// missing library, 0x80004005 otherwise, with the loader's message quoted.
[[nodiscard]] std::variant<std::string, std::string> webkit_version();

}  // namespace halvern::platform::shell
