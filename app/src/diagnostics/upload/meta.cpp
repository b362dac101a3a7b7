/*
 * Turns a report's description into the text of its metadata header. The build facts are first
 * copied into a plain struct, then the whole description is written as compact JSON, and that is
 * encoded and measured against the server's limit. Build facts that are unknown are written as
 * null, while other optional parts are left out altogether.
 */
#include "app/src/diagnostics/upload/meta.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json/writer.hpp"

namespace halvern::app::diagnostics::upload {

namespace {

// Writes the key in either case, with null for an absent value.
void optional_text(base::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) {
        w.string(*v);
    } else {
        w.null();
    }
}

}  // namespace

std::string_view trigger_name(AutoTrigger trigger) {
    switch (trigger) {
        case AutoTrigger::Crash: return "crash";
        case AutoTrigger::Offline: return "offline";
        case AutoTrigger::SessionFailed: return "session_failed";
        case AutoTrigger::Stall: return "stall";
    }
    // Reached only by a value outside the enumeration, since each named trigger returns above.
    return "crash";
}

ReportBuild report_build(const core::build_info::BuildInfo& build) {
    // Filled by position, so the order must follow the members of ReportBuild; swapping two
    // strings would still compile.
    return ReportBuild{build.version,  std::string(core::build_info::channel_text(build.channel)), core::build_info::build_label(build),
                       build.commit,   build.built_at,                            build.dirty};
}

std::string report_meta_json(const ReportMeta& meta) {
    base::json::Writer w;
    w.begin_object();
    w.key("build").begin_object();
    w.member("version", meta.build.version);
    optional_text(w, "commit", meta.build.commit);
    w.key("dirty");
    if (meta.build.dirty) {
        w.boolean(*meta.build.dirty);
    } else {
        w.null();
    }
    w.member("channel", meta.build.channel);
    optional_text(w, "built_at", meta.build.built_at);
    w.member("label", meta.build.label);
    w.end_object();
    w.member("client_time", meta.client_time);
    if (meta.comment) w.member("comment", *meta.comment);
    w.key("files").begin_array();
    for (const auto& file : meta.files) {
        w.begin_object().member("name", file.name).member("bytes", file.bytes);
        if (file.truncated) w.member("truncated", *file.truncated);
        w.end_object();
    }
    w.end_array();
    // An absent list leaves the key out, whereas a list that is present but empty is written as
    // [].
    if (meta.session_ids) {
        w.key("session_ids").begin_array();
        for (const auto& id : *meta.session_ids) w.string(id);
        w.end_array();
    }
    if (meta.os) w.member("os", *meta.os);
    // The struct's member has a trailing underscore because auto is a keyword; the JSON key has
    // none.
    if (meta.auto_) {
        w.key("auto").begin_object();
        w.member("trigger", trigger_name(meta.auto_->trigger)).member("at", meta.auto_->at);
        if (meta.auto_->detail) w.member("detail", *meta.auto_->detail);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

std::expected<std::string, std::string> report_meta(const ReportMeta& meta) {
    const std::string json = report_meta_json(meta);
    std::string text = base::base64url_encode(std::string_view(json));
    // The limit applies to the encoded text, and exactly 12,288 characters still pass. One byte of
    // JSON over 9,216 gives 12,290 characters and a refusal; nothing is shortened to fit.
    if (text.size() > kMetaMaxChars) {
        return std::unexpected(fmt::format("metadata header of {} characters, over the server's {}", text.size(),
                                           kMetaMaxChars));
    }
    return text;
}

}  // namespace halvern::app::diagnostics::upload
