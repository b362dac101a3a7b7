/*
 * Computes per-key dependents, recent attempts and never-keyed snapshot people by scanning a key
 * list, without changing it. key_dependents works on a list handed to it, while the other public
 * functions take the store's loaded list and give an empty or absent result when there is none.
 * person_attempts filters and copies what recent_attempts returns, so the 30-day window is decided
 * in one place.
 */
#include "core/admission/trusted/view_walk.hpp"

#include <algorithm>
#include <limits>

#include "core/admission/viewer_keys/store/tree.hpp"

namespace halvern::core::trusted {

namespace vk = viewer_keys;

namespace {

std::int64_t age(std::int64_t now, std::int64_t at) {
    // Saturating: a try after now has no age.
    if (at >= now) return 0;
    // now - at overflows when at is negative and now is large. With at = -10 the bound is max -
    // 10, so now = max - 5 gives max. The sum here cannot overflow, because at is negative.
    if (at < 0 && now > std::numeric_limits<std::int64_t>::max() + at) return std::numeric_limits<std::int64_t>::max();
    return now - at;
}

}  // namespace

std::vector<std::size_t> key_dependents(const vk::KeyList& list) {
    const vk::KeyTree tree = vk::key_tree(list);
    vk::KeyIdMap<bool> listed;
    for (const vk::ListedKey& k : list.keys) listed[k.key.key_id] = true;
    std::vector<std::size_t> out;
    out.reserve(list.keys.size());
    for (const vk::ListedKey& k : list.keys) {
        const std::vector<vk::KeyId> walk = vk::walk_key_tree(tree, {k.key.key_id});
        // The start key is left out of its own count, and ids found in the walk but not listed,
        // such as removed keys, are passed through without being counted.
        out.push_back(static_cast<std::size_t>(std::count_if(walk.begin(), walk.end(), [&](const vk::KeyId& id) {
            return !(id == k.key.key_id) && listed.contains(id);
        })));
    }
    return out;
}

std::vector<const vk::Attempt*> recent_attempts(const vk::ViewerKeyStore* store, std::int64_t now) {
    std::vector<const vk::Attempt*> out;
    const vk::KeyList* list = store != nullptr ? store->loaded() : nullptr;
    if (list == nullptr) return out;
    for (const vk::Attempt& a : list->notes.attempts) {
        // The pointers lead into the store's own list, so they hold only while its attempts are
        // neither changed nor replaced.
        if (age(now, a.last_at) <= kAttemptShownMs) out.push_back(&a);
    }
    return out;
}

std::vector<AttemptEntry> person_attempts(const vk::ViewerKeyStore* store, std::int64_t user, std::int64_t now) {
    std::vector<AttemptEntry> out;
    for (const vk::Attempt* a : recent_attempts(store, now)) {
        if (a->telegram_user_id != user) continue;
        out.push_back(AttemptEntry{a->key.key_id, a->kind, a->platform, a->first_at, a->last_at, a->count});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const AttemptEntry& x, const AttemptEntry& y) { return x.last_at < y.last_at; });
    return out;
}

std::optional<std::vector<std::int64_t>> first_use_waiting(const vk::ViewerKeyStore& store) {
    const vk::KeyList* list = store.loaded();
    if (list == nullptr) return std::nullopt;
    std::vector<std::int64_t> out;
    if (!list->first_use_snapshot) return out;
    for (const vk::SnapshotPerson& p : list->first_use_snapshot->people) {
        const std::int64_t user = p.person.telegram_user_id;
        // A tombstone counts as having had a key, so a person whose keys were all removed is not
        // reported as waiting.
        const bool had_key =
            std::any_of(list->keys.begin(), list->keys.end(),
                        [&](const vk::ListedKey& k) { return k.person.telegram_user_id == user; }) ||
            std::any_of(list->tombstones.begin(), list->tombstones.end(),
                        [&](const vk::RemovedKey& t) { return t.telegram_user_id == user; });
        if (!had_key) out.push_back(user);
    }
    return out;
}

}  // namespace halvern::core::trusted
