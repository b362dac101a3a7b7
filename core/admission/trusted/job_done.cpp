// A file job's report on the orchestrator's task. Only the report of the job
// in flight counts, so a late report of an earlier job never lands twice.

#include "core/admission/trusted/job_done.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "core/admission/trusted/records.hpp"
#include "core/admission/trusted/runner.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/store/admission_changes.hpp"
#include "core/state/agent_text/person.hpp"
#include "core/state/records/journal/sessions.hpp"

namespace halvern::core::trusted {

namespace {

using Code = vk::StoreRefusal::Code;

std::string job_text(const std::optional<InFlight>& f) { return f ? std::to_string(f->job) : std::string("-"); }

bool is_removal_or_party(const TrustedOp& o) { return is_priority(o); }

// ---- the sweeps

void damage_sweep(TrustedState& s) {
    std::deque<QueuedOp> queue = std::move(s.queue);
    std::vector<QueuedOp> parked = std::move(s.parked);
    s.queue.clear();
    s.parked.clear();
    s.parked_since.reset();
    std::vector<QueuedOp> dropped;
    for (QueuedOp& q : queue) {
        if (is_repair(q.op)) {
            s.queue.push_back(std::move(q));
        } else {
            dropped.push_back(std::move(q));
        }
    }
    for (QueuedOp& q : parked) dropped.push_back(std::move(q));
    if (dropped.empty()) {
        HLOG_DEBUG(kTrustedTarget, "trusted devices: the list is damaged; nothing waits to be dropped",
                   {"repairs_kept", s.queue.size()});
        return;
    }
    const auto removals = std::count_if(dropped.begin(), dropped.end(),
                                        [](const QueuedOp& q) { return is_removal_or_party(q.op); });
    HLOG_WARN(kTrustedTarget,
              "trusted devices: the list is damaged: the waiting changes are answered damaged and dropped (nothing "
              "replays after the repair)",
              {"dropped", dropped.size()}, {"removals", removals}, {"repairs_kept", s.queue.size()});
    for (QueuedOp& q : dropped) {
        HLOG_DEBUG(kTrustedTarget, "trusted devices: dropped, the list is damaged", {"op", op_name(q.op)},
                   {"kids", vk::kids_text(q.keys)});
        if (const auto* a = std::get_if<op::Admission>(&q.op)) {
            end_admission_change(s, admission_result(a->ticket, vk::StoreRefusal::of(Code::Damaged)));
        } else {
            answer_op(q, std::unexpected(TrustedRefusal::Damaged));
        }
    }
}

bool op_removes(const QueuedOp& q, const vk::KeyId& key, bool own_too) {
    if (std::find(q.keys.begin(), q.keys.end(), key) != q.keys.end()) return true;
    if (!own_too) return false;
    if (const auto* r = std::get_if<op::RemoveKey>(&q.op); r && r->key == key) return true;
    if (const auto* r = std::get_if<op::RemoveTree>(&q.op); r && r->key == key) return true;
    return false;
}

void denied_keys_sweep(TrustedState& s) {
    vk::ViewerKeyStore& store = *s.store;
    std::vector<vk::KeyId> in_hand;
    if (store.in_flight_live()) in_hand = store.in_flight->removes;
    auto entries = vk::denied_without_removal(store, in_hand);
    std::sort(entries.begin(), entries.end(),
              [](const vk::DeniedWithoutRemoval& a, const vk::DeniedWithoutRemoval& b) { return a.key < b.key; });
    const std::int64_t now = unix_now_ms(s);
    std::vector<QueuedOp> made;
    for (const vk::DeniedWithoutRemoval& e : entries) {
        auto takes = [&](const QueuedOp& q) { return op_removes(q, e.key, false); };
        if (std::any_of(s.queue.begin(), s.queue.end(), takes) || std::any_of(s.parked.begin(), s.parked.end(), takes)) {
            continue;
        }
        if (s.in_flight && s.in_flight->op && op_removes(*s.in_flight->op, e.key, true)) continue;
        const bool server = e.server_origin.value_or(false);
        HLOG_DEBUG(kTrustedTarget, "trusted devices: a key denied with no removal queued; its removal queued",
                   {"kid", vk::short_kid(e.key.text)}, {"from", e.noted ? vk::short_kid(e.noted->text) : std::string("-")},
                   {"by", server ? "Server" : "Pc"});
        vk::carry_pending_removals(store, {e.key}, server ? vk::Origin{vk::origin::Server{}} : vk::Origin{vk::origin::Pc{}},
                                   now);
        made.push_back(QueuedOp{std::nullopt, {}, op::RemoveKey{e.key, server ? vk::RemovalBy::Server : vk::RemovalBy::Pc}, 0});
    }
    for (QueuedOp& q : made) enqueue_op(s, std::move(q));
    run_binding_rule(s, "a change landed", now);
}

void sweep(TrustedState& s) {
    if (s.store->needs_reopen) s.reopen_first = true;
    if (s.store->loaded() == nullptr) {
        damage_sweep(s);
    } else {
        denied_keys_sweep(s);
    }
}

// ---- the store's reopen step

struct ReopenTaken {
    vk::KeyListDiff diff;
    std::size_t inherited_pending = 0;
    bool stale = false;
};

ReopenTaken take_reopen(vk::ViewerKeyStore& store, ReopenReading reading, std::int64_t now) {
    ReopenTaken out;
    const bool same_store = store.store_id == reading.store_id;
    if (!same_store || store.revision != reading.revision || store.path != reading.path ||
        store.backup_path != reading.backup_path) {
        store.needs_reopen = true;
        HLOG_WARN(vk::kStoreTarget, "viewer keys: a reopen's load is stale or not this store's; not taken, load again",
                  {"loaded_on", reading.revision}, {"now", store.revision}, {"same_store", same_store});
        out.stale = true;
        return out;
    }
    const bool was_damaged = store.loaded() == nullptr;
    const bool was_needing_reopen = store.needs_reopen;
    const auto before = vk::key_id_set(store);
    std::optional<vk::StoreNotes> memory;
    if (const vk::KeyList* list = store.loaded()) memory = list->notes;
    const vk::StoreNotes base = store.written_notes;
    vk::open_store(store, std::move(reading.probe));
    vk::merge_on_reload(store, "a reopen", memory, base);
    if (store.loaded() != nullptr) {
        std::vector<vk::KeyId> earlier;
        if (before) {
            for (const auto& [id, summary] : *before) earlier.push_back(id);
        }
        out.inherited_pending = vk::spread_pending(store, earlier, now).size();
    }
    if (store.in_flight && !store.in_flight_live()) {
        HLOG_ERROR(vk::kStoreTarget,
                   "viewer keys: the change in flight was lost (dropped without install or abandon); ended by the reopen",
                   {"ticket", store.in_flight->change_number});
        store.in_flight.reset();
    }
    store.needs_reopen = false;
    out.diff = vk::diff_key_lists(before, vk::key_id_set(store));
    HLOG_INFO(vk::kStoreTarget, "viewer keys: reopened", {"was_damaged", was_damaged},
              {"now_damaged", store.loaded() == nullptr}, {"was_needing_reopen", was_needing_reopen},
              {"left", out.diff.left.size()}, {"joined", out.diff.joined.size()}, {"changed", out.diff.changed.size()},
              {"in_flight", store.in_flight.has_value()}, {"pending_removal", store.denied.size()});
    return out;
}

void on_reopened(TrustedState& s, InFlight f, ReopenReading reading) {
    if (s.store == nullptr) return;
    const bool restorable = reading.backup_restorable;
    const ReopenTaken taken = take_reopen(*s.store, std::move(reading), unix_now_ms(s));
    s.backup_restorable = restorable;
    const std::string damaged = s.store->loaded() != nullptr
                                    ? std::string("no")
                                    : vk::damage_kind_name(std::get<vk::Damage>(s.store->list).kind);
    HLOG_INFO(kTrustedTarget, "trusted devices: the list read again (no session is signed yet, so none ends for a key that left)",
              {"took_ms", agent_now_ms(s) - std::min(agent_now_ms(s), f.started_ms)}, {"damaged", damaged},
              {"left", taken.diff.left.size()}, {"joined", taken.diff.joined.size()},
              {"changed", taken.diff.changed.size()}, {"inherited_pending", taken.inherited_pending},
              {"stale", taken.stale}, {"backup_restorable", restorable});
    if (taken.stale) s.reopen_first = true;
    publish_view(s, "reopened");
    if (!f.op) return;
    if (taken.stale) {
        requeue_front(s, std::move(*f.op));
        return;
    }
    answer_op(*f.op, 0u);
    if (s.store->loaded() != nullptr) {
        requeue_parked_removals(s, agent_now_ms(s));
    } else {
        HLOG_DEBUG(kTrustedTarget,
                   "trusted devices: the reopen read a damaged list; parked removals are not tried again (the damage "
                   "drops them)",
                   {"parked", s.parked.size()});
    }
}

}  // namespace

void on_file_job_done(TrustedState& s, JobResult r, std::uint64_t live, journal::Journal* journal) {
    sessions_changed(s, live);
    if (!s.in_flight || s.in_flight->job != r.job) {
        HLOG_WARN(kTrustedTarget, "trusted devices: a result for a job that is not the one in flight; dropped",
                  {"job", r.job}, {"current", job_text(s.in_flight)});
        return;
    }
    if (std::holds_alternative<JobResult::Slow>(r.outcome)) {
        InFlight& f = *s.in_flight;
        if (f.op) {
            if (const auto* a = std::get_if<op::Admission>(&f.op->op)) {
                s.ended_admissions.push_back(admission_result(a->ticket, vk::StoreRefusal::write("slow"), true));
            }
            answer_op(*f.op, std::unexpected(TrustedRefusal::Slow));
        }
        return;
    }
    InFlight f = std::move(*s.in_flight);
    s.in_flight.reset();
    const bool fits = std::visit(
        base::Overload{
            [&](JobResult::Written& w) {
                if (f.kind != InFlight::Kind::Change) return false;
                land_trusted_write(s, std::move(f), std::move(w.outcome), journal);
                return true;
            },
            [&](JobResult::Reopened& re) {
                if (f.kind != InFlight::Kind::Reopen) return false;
                on_reopened(s, std::move(f), std::move(re.reading));
                return true;
            },
            [&](JobResult::Lost& lost) {
                HLOG_ERROR(kTrustedTarget,
                           fmt::format("trusted devices: the file job's thread failed ({}); the change is lost, the "
                                       "list is read again",
                                       lost.failure),
                           {"job", r.job});
                s.reopen_first = true;
                if (f.kind == InFlight::Kind::Change && f.op) {
                    handle_refusal(s, std::move(*f.op), vk::StoreRefusal::of(Code::NeedsReopen));
                } else if (f.op) {
                    answer_op(*f.op, std::unexpected(TrustedRefusal::WriteFailed));
                }
                return true;
            },
            [](JobResult::Slow&) { return false; },
        },
        r.outcome);
    if (!fits) {
        HLOG_DEBUG(kTrustedTarget, "trusted devices: a report that does not fit the job in flight; both dropped",
                   {"job", r.job}, {"kind", r.kind_name()});
        return;
    }
    if (s.store != nullptr) sweep(s);
    run_trusted_op(s);
}

// ---- the landing of a written change

namespace {

struct Landed {
    bool installed = false;
    std::optional<vk::StoreRefusal> reason;
};

template <class Context>
Landed land_outcome(vk::ViewerKeyStore& store, vk::JobOutcome<Context>& jo, std::int64_t now) {
    const bool ours = [&](std::uint64_t number) {
        return store.in_flight && store.in_flight->change_number == number;
    }(jo.installed() ? jo.installed()->change_number : jo.abandoned()->change_number);
    const std::string in_flight = store.in_flight ? std::to_string(store.in_flight->change_number) : std::string("-");
    if (auto* a = jo.abandoned()) {
        const vk::StoreRefusal reason = a->refusal;
        std::optional<vk::ReloadReport> reread;
        if (!ours) {
            HLOG_WARN(vk::kStoreTarget,
                      "viewer keys: abandon of a change that is not this store's change in flight; the store untouched",
                      {"ticket", a->change_number}, {"in_flight", in_flight}, {"change", a->what});
        } else {
            vk::end_change(store, a->change_number, "abandoned", a->what);
            if (reason.code == Code::ChangedOnDisk) {
                if (a->probe && store.revision == a->base_revision) {
                    reread = vk::reload_store(store, std::move(*a->probe), now);
                } else {
                    store.needs_reopen = true;
                    HLOG_WARN(vk::kStoreTarget,
                              "viewer keys: the file changed on disk under a staged change, and the store moved on "
                              "since (or nothing was loaded): memory left alone, reopen needed",
                              {"staged_on", a->base_revision}, {"now", store.revision}, {"change", a->what});
                }
            } else {
                HLOG_DEBUG(vk::kStoreTarget,
                           fmt::format("viewer keys: a staged change was not saved; the store is as it was ({})",
                                       reason.display()),
                           {"reason", reason.code_name()}, {"change", a->what});
            }
        }
        if (reread) {
            HLOG_INFO(kTrustedTarget,
                      fmt::format("trusted devices: a write failed and the list was read again (no session is signed "
                                  "yet, so none ends for a key that left) ({})",
                                  reason.display()),
                      {"left", reread->diff.left.size()}, {"joined", reread->diff.joined.size()},
                      {"changed", reread->diff.changed.size()}, {"damaged", reread->diff.damaged});
        } else {
            HLOG_DEBUG(kTrustedTarget, "trusted devices: a write failed; the list is as it was",
                       {"reason", reason.code_name()});
        }
        return Landed{false, reason};
    }
    auto* i = jo.installed();
    if (!ours) {
        HLOG_WARN(vk::kStoreTarget,
                  "viewer keys: install of a change that is not this store's change in flight; refused, the store "
                  "untouched",
                  {"ticket", i->change_number}, {"in_flight", in_flight}, {"change", i->what});
        return Landed{false, vk::StoreRefusal::of(Code::NotInFlight)};
    }
    vk::end_change(store, i->change_number, "installed", i->what);
    if (store.revision == i->base_revision) {
        vk::install_change(store, std::move(i->list), i->bytes, i->what, now);
        return Landed{true, std::nullopt};
    }
    auto same_bytes = [](const std::shared_ptr<const std::string>& a, const std::shared_ptr<const std::string>& b) {
        if (a == b) return true;
        return a && b && *a == *b;
    };
    if (store.file_bytes && same_bytes(store.file_bytes, i->bytes)) {
        HLOG_INFO(vk::kStoreTarget,
                  "viewer keys: the store was reopened after this change was staged, and the file it read holds the "
                  "change: in already",
                  {"staged_on", i->base_revision}, {"now", store.revision}, {"change", i->what});
        return Landed{true, std::nullopt};
    }
    if (store.loaded() == nullptr || !same_bytes(store.file_bytes, i->base_bytes)) {
        store.needs_reopen = true;
        HLOG_WARN(vk::kStoreTarget,
                  "viewer keys: the store changed after this change was staged and its file is neither the written "
                  "one nor the one the write replaced; not installed, reopen needed",
                  {"staged_on", i->base_revision}, {"now", store.revision}, {"change", i->what});
        return Landed{false, vk::StoreRefusal::of(Code::StaleBase)};
    }
    HLOG_INFO(vk::kStoreTarget,
              "viewer keys: the store was reopened after this change was staged, on the file the write replaced: the "
              "written list taken",
              {"staged_on", i->base_revision}, {"now", store.revision}, {"change", i->what});
    vk::install_change(store, std::move(i->list), i->bytes, i->what, now);
    return Landed{true, std::nullopt};
}

std::optional<vk::GrantToken> signed_over(const vk::AdmissionChange* change) {
    const auto* add = change != nullptr ? std::get_if<vk::admission_change::Add>(change) : nullptr;
    if (add == nullptr) return std::nullopt;
    if (const auto* g = std::get_if<vk::add_ground::Grant>(&add->ground)) return g->grant_token;
    if (const auto* g = std::get_if<vk::add_ground::Party>(&add->ground)) return g->grant_token;
    return std::nullopt;
}

bool grants_ground(const vk::AdmissionChange* change) {
    const auto* add = change != nullptr ? std::get_if<vk::admission_change::Add>(change) : nullptr;
    return add != nullptr && (std::holds_alternative<vk::add_ground::Grant>(add->ground) ||
                              std::holds_alternative<vk::add_ground::Party>(add->ground));
}

// The admission's installed change told its result: refused when the key's
// removal was decided during the write, or its grant's token was replaced.
void end_installed_admission(TrustedState& s, std::uint64_t ticket, JobOutcome& outcome) {
    AdmissionResult result = admission_result(ticket, std::nullopt);
    std::visit(base::Overload{
                   [&](vk::JobOutcome<vk::AddContext>& jo) { result.added = jo.installed()->context; },
                   [&](vk::JobOutcome<vk::RecoverContext>& jo) { result.recovered = jo.installed()->context; },
                   [](const auto&) {},
               },
               outcome);
    std::optional<vk::KeyId> kid;
    std::int64_t user = 0;
    if (result.added) kid = result.added->kid, user = result.added->user_id;
    if (result.recovered) kid = result.recovered->kid, user = result.recovered->user_id;
    vk::ViewerKeyStore& store = *s.store;
    auto kept = s.admissions.find(ticket);
    const vk::AdmissionChange* change = kept != s.admissions.end() ? &kept->second : nullptr;
    if (kid) {
        if (auto state = vk::lookup_key_state(store, *kid)) {
            HLOG_INFO(kTrustedTarget,
                      "trusted devices: an admission's key landed whose removal was decided during its write (it "
                      "descends from a removed key); refused key_revoked",
                      {"ticket", ticket}, {"telegram_user_id", user}, {"kid", vk::short_kid(kid->text)},
                      {"origin", *state});
            result.refusal = vk::StoreRefusal::removed(kid->text, *state);
        } else if (grants_ground(change)) {
            const vk::KeyList* list = store.loaded();
            const auto token = signed_over(change);
            if (list == nullptr || token != list->notes.grant_token) {
                result.refusal = vk::StoreRefusal::of(Code::GrantStale);
                vk::deny_and_queue_removal(store, *kid, unix_now_ms(s));
                std::size_t cursor = 0;
                bool joined = false;
                if (QueuedOp* waiter = next_queued_guest_removal(s, cursor, user)) {
                    if (std::find(waiter->keys.begin(), waiter->keys.end(), *kid) == waiter->keys.end()) {
                        waiter->keys.push_back(*kid);
                    }
                    joined = true;
                }
                HLOG_INFO(kTrustedTarget,
                          "trusted devices: an admission's grant landed after a removal replaced its grant token; "
                          "denied at once, its removal follows (server)",
                          {"ticket", ticket}, {"telegram_user_id", user}, {"kid", vk::short_kid(kid->text)},
                          {"reason", "grant_stale"}, {"joined_untrust", joined});
            }
        }
    }
    end_admission_change(s, std::move(result));
}

journal::Person journal_person(const vk::Person& p) {
    return journal::Person{agent_text::person_display_name(p.telegram_user_id, p.first_name, p.username).text,
                           p.telegram_user_id, p.username};
}

void journal_landing(TrustedState& s, const InFlight& f, journal::Journal& journal) {
    const std::int64_t now = unix_now_ms(s);
    const TrustedOp& o = f.op->op;
    if (const auto* a = std::get_if<op::AttemptAllow>(&o)) {
        const vk::KeyList* list = s.store->loaded();
        const vk::ListedKey* key = nullptr;
        if (list != nullptr) {
            for (const vk::ListedKey& k : list->keys) {
                if (k.key.key_id == a->key && !vk::is_denied(*s.store, k)) key = &k;
            }
        }
        if (key != nullptr) {
            HLOG_DEBUG(kTrustedTarget, "trusted devices: allowed at the PC; journaled", {"kid", vk::short_kid(a->key.text)},
                       {"unconfirmed", key->unconfirmed}, {"guest_new_device", false});
            journal::write_trusted_event(journal, journal::EntryKind::DeviceAdded, journal_person(key->person),
                                         trusted_device(*key), now);
        } else {
            HLOG_WARN(kTrustedTarget, "trusted devices: the allowed key is not active after its install; not journaled",
                      {"kid", vk::short_kid(a->key.text)});
        }
    }
    if (const auto* m = std::get_if<op::SetMode>(&o)) {
        journal::write_trusted_event(journal, m->on ? journal::EntryKind::TrustedOn : journal::EntryKind::TrustedOff,
                                     std::nullopt, std::nullopt, now);
    }
    for (const LeavingKey& k : f.leaving) {
        journal::write_trusted_event(journal, journal::EntryKind::DeviceUntrusted, journal_person(k.person), k.device,
                                     now);
    }
}

}  // namespace

void land_trusted_write(TrustedState& s, InFlight f, JobOutcome outcome, journal::Journal* journal) {
    if (s.store == nullptr || !f.op) return;
    const std::uint64_t now_ms = agent_now_ms(s);
    const std::uint64_t took_ms = now_ms - std::min(now_ms, f.started_ms);
    const std::int64_t now = unix_now_ms(s);
    const Landed landed = std::visit([&](auto& jo) { return land_outcome(*s.store, jo, now); }, outcome);
    QueuedOp& q = *f.op;
    const std::string name = op_name(q.op);
    if (!landed.installed) {
        const vk::StoreRefusal reason = landed.reason.value_or(vk::StoreRefusal::of(Code::Write));
        HLOG_DEBUG(kTrustedTarget, fmt::format("trusted devices: change not installed ({})", reason.display()),
                   {"op", name}, {"reason", reason.code_name()}, {"took_ms", took_ms});
        publish_view(s, "not installed");
        handle_refusal(s, std::move(q), reason);
        return;
    }
    if (const auto* a = std::get_if<op::Admission>(&q.op)) end_installed_admission(s, a->ticket, outcome);
    HLOG_INFO(kTrustedTarget, "trusted devices: change installed", {"op", name}, {"removed", f.leaving.size()},
              {"took_ms", took_ms});
    if (std::holds_alternative<op::Restore>(q.op) || std::holds_alternative<op::Reset>(q.op)) {
        s.backup_restorable = false;
    }
    if (journal != nullptr) journal_landing(s, f, *journal);
    queue_party_ack(s, q);
    answer_op(q, op_removed_count(q));
    requeue_parked_removals(s, now_ms);
    publish_view(s, name);
}

}  // namespace halvern::core::trusted
