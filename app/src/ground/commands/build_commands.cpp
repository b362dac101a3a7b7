#include "app/src/ground/commands/build_commands.hpp"

#include "base/json/writer.hpp"
#include "core/state/config/build_info.hpp"

namespace halvern::app::commands {

std::string build_info_json(const core::build_info::BuildInfo& build) {
    base::json::Writer w;
    w.begin_object();
    w.member("version", build.version);
    w.member("label", core::build_info::build_label(build));
    w.member("channel", build.channel == core::build_info::BuildChannel::Release ? "release" : "dev");
    w.key("commit");
    if (build.commit) {
        w.string(*build.commit);
    } else {
        w.null();
    }
    w.key("dirty");
    if (build.dirty) {
        w.boolean(*build.dirty);
    } else {
        w.null();
    }
    w.key("built_at");
    if (build.built_at) {
        w.string(*build.built_at);
    } else {
        w.null();
    }
    w.end_object();
    return w.take();
}

void register_build_commands(Dispatcher& d) {
    d.plain("get_build_info", [](CallInputs& in) -> Answer {
        HLV_TRY(build, in.state<core::build_info::BuildInfo>("build"));
        return build_info_json(*build);
    });
}

}  // namespace halvern::app::commands
