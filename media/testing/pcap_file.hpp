#pragma once
// A pcap file of raw IPv4/UDP frames on 127.0.0.1, for handing what the
// stack wrote to an independent reader (tshark, GStreamer's pcapparse).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace pelago::simnet {

class PcapFile {
public:
    explicit PcapFile(const std::filesystem::path& path) : out_(path, std::ios::binary) {
        put32(0xa1b2c3d4);
        put16(2);
        put16(4);
        put32(0);
        put32(0);
        put32(65535);
        put32(101);  // LINKTYPE_RAW
    }

    // One datagram from 127.0.0.1:`src_port` to 127.0.0.1:`dst_port`,
    // captured `at` after the file's start.
    void add(const std::vector<std::uint8_t>& payload, std::uint16_t src_port = 50000,
             std::uint16_t dst_port = 50001, std::chrono::microseconds at = {}) {
        std::vector<std::uint8_t> ip = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        const std::size_t total = 20 + 8 + payload.size();
        ip[2] = static_cast<std::uint8_t>(total >> 8);
        ip[3] = static_cast<std::uint8_t>(total);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<std::uint8_t>(~sum >> 8);
        ip[11] = static_cast<std::uint8_t>(~sum);
        const std::size_t udp_len = 8 + payload.size();
        const std::vector<std::uint8_t> udp = {
            static_cast<std::uint8_t>(src_port >> 8), static_cast<std::uint8_t>(src_port),
            static_cast<std::uint8_t>(dst_port >> 8), static_cast<std::uint8_t>(dst_port),
            static_cast<std::uint8_t>(udp_len >> 8),  static_cast<std::uint8_t>(udp_len),
            0,                                        0};
        // Frame numbers as seconds keep files without times readable in
        // order; with times, the times.
        const auto us = at.count();
        put32(us == 0 ? ++frames_ : static_cast<std::uint32_t>(us / 1'000'000));
        put32(us == 0 ? 0 : static_cast<std::uint32_t>(us % 1'000'000));
        put32(static_cast<std::uint32_t>(total));
        put32(static_cast<std::uint32_t>(total));
        write(ip);
        write(udp);
        write(payload);
        out_.flush();
    }

private:
    void put16(std::uint16_t v) { out_.write(reinterpret_cast<const char*>(&v), 2); }
    void put32(std::uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
    void write(const std::vector<std::uint8_t>& b) {
        out_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    std::ofstream out_;
    std::uint32_t frames_ = 0;
};

}  // namespace pelago::simnet
