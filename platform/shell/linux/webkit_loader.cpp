#include "platform/shell/webkit_loader.hpp"
#include "platform/env.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include <fmt/format.h>
#include <mutex>

namespace halvern::platform::shell {

std::variant<const WebKitApi*, std::string> load_webkit() {
    static std::once_flag once;
    static WebKitApi api;
    static std::string error;
    std::call_once(once, [] {
        // Tests name a library that is not there to see the way out.
        const std::string named = system_environment().get("HALVERN_WEBKIT_LIBRARY").value_or("");
        const char* name = named.empty() ? kWebKitLibrary : named.c_str();
        // Bound lazily: the runtime check needs four entry points of a large library.
        void* lib = ::dlopen(name, RTLD_LAZY | RTLD_GLOBAL);
        if (!lib) {
            const char* e = ::dlerror();
            error = e ? e : "unknown error";
            return;
        }
        auto sym = [&](const char* name) { return ::dlsym(lib, name); };
        api.web_view_new = reinterpret_cast<void* (*)()>(sym("webkit_web_view_new"));
        api.load_html = reinterpret_cast<void (*)(void*, const char*, const char*)>(sym("webkit_web_view_load_html"));
        api.major = reinterpret_cast<unsigned (*)()>(sym("webkit_get_major_version"));
        api.minor = reinterpret_cast<unsigned (*)()>(sym("webkit_get_minor_version"));
        api.micro = reinterpret_cast<unsigned (*)()>(sym("webkit_get_micro_version"));
        api.user_content_manager = reinterpret_cast<void* (*)(void*)>(sym("webkit_web_view_get_user_content_manager"));
        api.register_handler =
            reinterpret_cast<int (*)(void*, const char*)>(sym("webkit_user_content_manager_register_script_message_handler"));
        api.js_value = reinterpret_cast<void* (*)(void*)>(sym("webkit_javascript_result_get_js_value"));
        api.js_to_string = reinterpret_cast<char* (*)(void*)>(sym("jsc_value_to_string"));
        api.evaluate = reinterpret_cast<void (*)(void*, const char*, long, const char*, const char*, void*, void*, void*)>(
            sym("webkit_web_view_evaluate_javascript"));
        api.evaluate_finish = reinterpret_cast<void* (*)(void*, void*, void**)>(
            sym("webkit_web_view_evaluate_javascript_finish"));
        api.load_uri = reinterpret_cast<void (*)(void*, const char*)>(sym("webkit_web_view_load_uri"));
        api.get_uri = reinterpret_cast<const char* (*)(void*)>(sym("webkit_web_view_get_uri"));
        api.navigation_action =
            reinterpret_cast<void* (*)(void*)>(sym("webkit_navigation_policy_decision_get_navigation_action"));
        api.action_request = reinterpret_cast<void* (*)(void*)>(sym("webkit_navigation_action_get_request"));
        api.request_uri = reinterpret_cast<const char* (*)(void*)>(sym("webkit_uri_request_get_uri"));
        api.policy_ignore = reinterpret_cast<void (*)(void*)>(sym("webkit_policy_decision_ignore"));
        api.set_background_color =
            reinterpret_cast<void (*)(void*, const void*)>(sym("webkit_web_view_set_background_color"));
        api.default_context = reinterpret_cast<void* (*)()>(sym("webkit_web_context_get_default"));
        api.register_uri_scheme = reinterpret_cast<void (*)(void*, const char*, void*, void*, void*)>(
            sym("webkit_web_context_register_uri_scheme"));
        api.security_manager = reinterpret_cast<void* (*)(void*)>(sym("webkit_web_context_get_security_manager"));
        api.scheme_as_secure = reinterpret_cast<void (*)(void*, const char*)>(
            sym("webkit_security_manager_register_uri_scheme_as_secure"));
        api.scheme_as_cors_enabled = reinterpret_cast<void (*)(void*, const char*)>(
            sym("webkit_security_manager_register_uri_scheme_as_cors_enabled"));
        api.request_path = reinterpret_cast<const char* (*)(void*)>(sym("webkit_uri_scheme_request_get_path"));
        api.request_finish_error =
            reinterpret_cast<void (*)(void*, void*)>(sym("webkit_uri_scheme_request_finish_error"));
        api.request_finish_with_response =
            reinterpret_cast<void (*)(void*, void*)>(sym("webkit_uri_scheme_request_finish_with_response"));
        api.response_new = reinterpret_cast<void* (*)(void*, long long)>(sym("webkit_uri_scheme_response_new"));
        api.response_set_content_type =
            reinterpret_cast<void (*)(void*, const char*)>(sym("webkit_uri_scheme_response_set_content_type"));
        api.response_set_headers =
            reinterpret_cast<void (*)(void*, void*)>(sym("webkit_uri_scheme_response_set_http_headers"));
        api.soup_headers_new = reinterpret_cast<void* (*)(int)>(sym("soup_message_headers_new"));
        api.soup_headers_append =
            reinterpret_cast<void (*)(void*, const char*, const char*)>(sym("soup_message_headers_append"));
        if (!api.web_view_new || !api.load_html || !api.major || !api.minor || !api.micro) {
            error = fmt::format("{}: an entry point is missing", kWebKitLibrary);
        }
    });
    if (!error.empty()) return error;
    return &api;
}

std::variant<std::string, std::string> webkit_version() {
    auto loaded = load_webkit();
    if (auto* e = std::get_if<std::string>(&loaded)) {
        // A missing file is what the Windows loader reports as
        // ERROR_FILE_NOT_FOUND; any other failure is E_FAIL.
        bool missing = e->find("No such file") != std::string::npos || e->find("cannot open shared object") != std::string::npos;
        return std::variant<std::string, std::string>(
            std::in_place_index<1>,
            fmt::format("WebView2 error {} (\"{}\")", missing ? "0x80070002" : "0x80004005", *e));
    }
    const WebKitApi* api = std::get<const WebKitApi*>(loaded);
    return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                  fmt::format("{}.{}.{}", api->major(), api->minor(), api->micro()));
}

}  // namespace halvern::platform::shell
