// The offer proof's readers over any JSON text, taken as the server message
// hands the proof on (each key once, its last value): what is accepted keeps
// the proof's bounds, and the size count agrees with the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/admission/viewer_keys/key/key_readers.hpp"
#include "core/admission/viewer_keys/proof/offer_proof.hpp"
#include "fuzz/quiet_log.hpp"
#include "transport/signaling/messages/json_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace vk = halvern::core::viewer_keys;
    auto parsed = halvern::base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    auto value = halvern::transport::signaling::detail::canonical_json(*parsed);
    if (size < 65'536 && vk::json_size(value) != halvern::base::json::to_string(value).size()) std::abort();
    if (auto proof = vk::parse_offer_proof(value)) {
        if (!vk::capped_json_size(value, vk::kMaxProofSize)) std::abort();
        if (vk::json_depth_fits(value, vk::kMaxProofDepth) > vk::kMaxProofDepth) std::abort();
        if (proof->admit.size() > vk::kMaxGrounds) std::abort();
        if (proof->key_reg) (void)vk::verify_key_card(*proof->key_reg);
        for (const auto& ground : proof->admit) {
            if (const auto* grant = std::get_if<vk::ground::Grant>(&ground.kind); grant && grant->invite) {
                (void)vk::parse_invitation(*grant->invite);
            }
        }
    }
    if (auto members = vk::check_json_object_limits(value)) {
        if (!vk::capped_json_size(value, vk::kMaxSignedObjectSize)) std::abort();
    }
    return 0;
}
