// The scripted registry: keys in memory, calls recorded, failures as set.

#include "platform/registry.hpp"

namespace halvern::platform::registry {

class SimKey final : public Key {
public:
    SimKey(SimHive& hive, std::string path) : hive_(hive), path_(std::move(path)) {}

    KeyResult<RawValue> read(std::string_view name) override {
        if (auto failed = failure("read", name)) return std::unexpected(*failed);
        hive_.calls.push_back("read " + path_ + " " + std::string(name));
        auto* values = find();
        if (!values) return std::unexpected(KeyError{true, "the key was deleted"});
        auto it = values->find(name);
        if (it == values->end()) return std::unexpected(KeyError{true, "The system cannot find the file specified."});
        return it->second;
    }

    KeyResult<void> set(std::string_view name, const RawValue& value) override {
        if (auto failed = failure("set", name)) return std::unexpected(*failed);
        hive_.calls.push_back("set " + path_ + " " + std::string(name));
        auto* values = find();
        if (!values) return std::unexpected(KeyError{true, "the key was deleted"});
        (*values)[std::string(name)] = value;
        return {};
    }

    KeyResult<void> remove(std::string_view name) override {
        if (auto failed = failure("remove", name)) return std::unexpected(*failed);
        hive_.calls.push_back("remove " + path_ + " " + std::string(name));
        auto* values = find();
        if (!values) return std::unexpected(KeyError{true, "the key was deleted"});
        auto it = values->find(name);
        if (it == values->end()) return std::unexpected(KeyError{true, "The system cannot find the file specified."});
        values->erase(it);
        return {};
    }

private:
    // A failure set for this value's call, else for the call on the whole key.
    std::optional<KeyError> failure(std::string_view kind, std::string_view name) {
        const std::string call = std::string(kind) + " " + path_;
        if (auto failed = hive_.take_failure(call + " " + std::string(name))) return failed;
        return hive_.take_failure(call);
    }

    std::map<std::string, RawValue, std::less<>>* find() {
        auto it = hive_.keys.find(path_);
        return it == hive_.keys.end() ? nullptr : &it->second;
    }

    SimHive& hive_;
    std::string path_;
};

std::optional<KeyError> SimHive::take_failure(const std::string& call) {
    auto it = fail_next.find(call);
    if (it == fail_next.end()) return std::nullopt;
    KeyError e = std::move(it->second);
    fail_next.erase(it);
    calls.push_back(call + " failed");
    return e;
}

KeyResult<std::unique_ptr<Key>> SimHive::open(std::string_view path, Access) {
    std::string p(path);
    if (auto failed = take_failure("open " + p)) return std::unexpected(*failed);
    calls.push_back("open " + p);
    if (!keys.contains(p)) return std::unexpected(KeyError{true, "The system cannot find the file specified."});
    return std::make_unique<SimKey>(*this, p);
}

KeyResult<OpenedKey> SimHive::create(std::string_view path) {
    std::string p(path);
    if (auto failed = take_failure("create " + p)) return std::unexpected(*failed);
    calls.push_back("create " + p);
    bool created = keys.emplace(p, std::map<std::string, RawValue, std::less<>>{}).second;
    return OpenedKey{std::make_unique<SimKey>(*this, p), created};
}

void SimHive::put(std::string_view path, std::string_view name, RawValue value) {
    auto it = keys.find(path);
    if (it == keys.end()) it = keys.emplace(std::string(path), std::map<std::string, RawValue, std::less<>>{}).first;
    it->second[std::string(name)] = std::move(value);
}

std::optional<RawValue> SimHive::value(std::string_view path, std::string_view name) const {
    auto it = keys.find(path);
    if (it == keys.end()) return std::nullopt;
    auto v = it->second.find(name);
    if (v == it->second.end()) return std::nullopt;
    return v->second;
}

}  // namespace halvern::platform::registry
