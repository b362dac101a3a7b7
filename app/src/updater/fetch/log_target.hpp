#pragma once

namespace halvern::app::updater::fetch {

// Every line of the manifest fetch, the download, the signature check and
// the HTTP client.
inline constexpr const char* kTarget = "halvern_app_lib::updater::fetch";

}  // namespace halvern::app::updater::fetch
