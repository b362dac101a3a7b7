#include "hw/vm_markers.hpp"

#include <array>

#include "i18n/unicode_text.hpp"

namespace halvern::hw {

namespace {

using F = MarkerField;
using M = MarkerMatch;

// Tried in this order; the first match decides. Some rows repeat others on
// purpose: the table is kept as it is known.
constexpr std::array<VmMarker, 34> kMarkers{{
    {F::Manufacturer, M::StartsWith, "vmware", "vmware"},
    {F::ProductName, M::StartsWith, "vmware", "vmware"},
    {F::ProductName, M::StartsWith, "vmware", "vmware"},
    {F::BiosVendor, M::StartsWith, "vmware", "vmware"},
    {F::Manufacturer, M::Equals, "innotek gmbh", "virtualbox"},
    {F::ProductName, M::Equals, "virtualbox", "virtualbox"},
    {F::BiosVendor, M::Equals, "innotek gmbh", "virtualbox"},
    {F::BiosVersion, M::Equals, "virtualbox", "virtualbox"},
    {F::Manufacturer, M::Equals, "qemu", "qemu"},
    {F::ProductName, M::StartsWith, "standard pc (", "qemu"},
    {F::ProductName, M::StartsWith, "standard pc (", "qemu"},
    {F::ProductName, M::Equals, "kvm", "qemu"},
    {F::BiosVendor, M::Equals, "seabios", "qemu"},
    {F::BiosVendor, M::Contains, "ovmf", "qemu"},
    {F::ProductName, M::Equals, "virtual machine", "hyper-v"},
    {F::BiosVersion, M::StartsWith, "hyper-v", "hyper-v"},
    {F::Manufacturer, M::Equals, "xen", "xen"},
    {F::ProductName, M::Equals, "hvm domu", "xen"},
    {F::BiosVendor, M::Equals, "xen", "xen"},
    {F::Manufacturer, M::StartsWith, "parallels", "parallels"},
    {F::Manufacturer, M::StartsWith, "parallels", "parallels"},
    {F::ProductName, M::StartsWith, "parallels", "parallels"},
    {F::BiosVendor, M::StartsWith, "parallels", "parallels"},
    {F::Manufacturer, M::Equals, "bochs", "bochs"},
    {F::ProductName, M::Equals, "bochs", "bochs"},
    {F::BiosVendor, M::Equals, "bochs", "bochs"},
    {F::ProductName, M::Equals, "bhyve", "bhyve"},
    {F::BiosVendor, M::Equals, "bhyve", "bhyve"},
    {F::Manufacturer, M::Equals, "amazon ec2", "amazon-ec2"},
    {F::ProductName, M::Equals, "google compute engine", "google-compute-engine"},
    {F::Manufacturer, M::Equals, "digitalocean", "digitalocean"},
    {F::ProductName, M::Equals, "openstack nova", "openstack"},
    {F::Manufacturer, M::Equals, "openstack foundation", "openstack"},
    {F::ProductName, M::Equals, "alibaba cloud ecs", "alibaba-cloud"},
}};

std::optional<std::string> normalised(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return i18n::ascii_lower(i18n::trim_unicode(*text));
}

}  // namespace

std::optional<std::string_view> match_vm_marker(const SmbiosTexts& texts) {
    const std::optional<std::string> fields[] = {normalised(texts.manufacturer), normalised(texts.product_name),
                                                 normalised(texts.bios_vendor), normalised(texts.bios_version)};
    for (const auto& row : kMarkers) {
        const auto& value = fields[static_cast<int>(row.field)];
        if (!value) continue;
        bool hit = row.match == M::Equals       ? *value == row.text
                   : row.match == M::StartsWith ? value->starts_with(row.text)
                                                : value->find(row.text) != std::string::npos;
        if (hit) return row.label;
    }
    return std::nullopt;
}

}  // namespace halvern::hw
