// A page call's argument text as the dispatcher decodes it: any bytes, read
// as every kind of argument, give a value or a failure text, never more.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/src/ground/commands/inputs.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace commands = halvern::app::commands;
    halvern::platform::shell::CommandCall call;
    call.command = "set_hotkey";
    call.args.assign(reinterpret_cast<const char*>(data), size);
    commands::CallInputs in(nullptr, call);
    for (const char* key : {"action", "combo", "telegramUserId", "shown", "height", "enabled"}) {
        (void)in.text(key);
        (void)in.opt_text(key);
        (void)in.flag(key);
        (void)in.opt_flag(key);
        (void)in.integer(key);
        (void)in.opt_count(key);
        (void)in.number(key);
        (void)in.opt_number(key);
        auto combo = in.opt_combo(key);
        if (combo && *combo && (*combo)->code.size() > size) std::abort();
    }
    return 0;
}
