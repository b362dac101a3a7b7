#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/env.hpp"

extern char** environ;

namespace halvern::platform {

namespace {

class SystemEnvironment final : public Environment {
public:
    std::optional<std::string> get(const std::string& name) const override {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    }
    std::optional<std::string> host_name() const override {
        char buf[HOST_NAME_MAX + 1] = {};
        if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
        return std::string(buf);
    }
};

}  // namespace

char* const* inherited_environment() { return environ; }

const Environment& system_environment() {
    // Never destroyed: threads may still read it while the process exits.
    static const SystemEnvironment* env = new SystemEnvironment();
    return *env;
}

}  // namespace halvern::platform
