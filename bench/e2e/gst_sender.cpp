// The comparison sender of the glass-to-glass benchmark: GStreamer's
// webrtcbin answering a browser's offer with the X screen it captures
// (ximagesrc ! videoconvert ! openh264enc ! rtph264pay ! webrtcbin), set up
// as a GStreamer user who wants every frame set it up: a converter and an
// encoder on several threads (--threads, 4 as our encoder's), and a leaky
// queue of one picture before each, so a slow step drops the old picture
// rather than holding the capture back.
//
// Signalling is one JSON object a line: on stdin {"type":"offer","sdp"} and
// {"type":"ice","candidate","mline"}; on stdout {"type":"answer","sdp"} and
// {"type":"ice","candidate","mline"}. libnice leaves loopback interfaces
// out, so the addresses to gather on are named: --address A (repeatable).
//
//   halvern_bench_gst_sender --display :N --fps 60 [--threads 4] --address 10.77.0.1

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Options {
    std::string display = ":0";
    int fps = 60;
    int kbps = 4000;
    int threads = 4;
    std::vector<std::string> addresses;
};

Options g_options;
GstElement* g_pipe = nullptr;
GstElement* g_webrtc = nullptr;
GMainLoop* g_loop = nullptr;

void emit(const json& j) { std::cout << j.dump() << std::endl; }

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer) {
    emit({{"type", "ice"}, {"candidate", candidate}, {"mline", mline}});
}

void on_answer_created(GstPromise* promise, gpointer) {
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(promise);
    if (!answer) {
        emit({{"type", "error"}, {"message", "no answer"}});
        return;
    }
    g_signal_emit_by_name(g_webrtc, "set-local-description", answer, nullptr);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    emit({{"type", "answer"}, {"sdp", text}});
    g_free(text);
    gst_webrtc_session_description_free(answer);
}

void on_offer_set(GstPromise* promise, gpointer) {
    gst_promise_unref(promise);
    GstPromise* p = gst_promise_new_with_change_func(on_answer_created, nullptr, nullptr);
    g_signal_emit_by_name(g_webrtc, "create-answer", nullptr, p);
}

// The offer's payload type for H.264 with packetization mode 1 and a
// constrained baseline profile (what openh264enc makes).
int h264_payload(const std::string& sdp) {
    std::regex fmtp(R"(a=fmtp:(\d+) ([^\r\n]*))");
    for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), fmtp); it != std::sregex_iterator(); ++it) {
        const std::string params = (*it)[2];
        if (params.find("packetization-mode=1") != std::string::npos &&
            params.find("profile-level-id=42e01f") != std::string::npos)
            return std::stoi((*it)[1]);
    }
    return 96;
}

void name_addresses(const std::vector<std::string>& addresses) {
    GObject* ice = nullptr;
    g_object_get(g_webrtc, "ice-agent", &ice, nullptr);
    NiceAgent* agent = nullptr;
    if (ice) g_object_get(ice, "agent", &agent, nullptr);
    if (!agent) {
        emit({{"type", "error"}, {"message", "webrtcbin's ICE agent has no libnice agent"}});
        return;
    }
    for (const auto& a : addresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, a.c_str())) nice_agent_add_local_address(agent, &addr);
    }
    g_object_unref(agent);
    g_object_unref(ice);
}

void take_offer(const std::string& sdp_text) {
    const auto& [display, fps, kbps, threads, addresses] = g_options;
    const int pt = h264_payload(sdp_text);
    const std::string leaky = " ! queue max-size-buffers=1 max-size-bytes=0 max-size-time=0 leaky=downstream ! ";
    const std::string launch =
        "ximagesrc display-name=" + display + " use-damage=false show-pointer=false ! video/x-raw,framerate=" +
        std::to_string(fps) + "/1" + leaky + "videoconvert n-threads=" + std::to_string(threads) +
        " ! video/x-raw,format=I420" + leaky + "openh264enc bitrate=" + std::to_string(kbps * 1000) +
        " gop-size=3000 complexity=low usage-type=screen multi-thread=" + std::to_string(threads) + " ! " +
        "video/x-h264,profile=constrained-baseline ! h264parse ! rtph264pay config-interval=-1 " +
        "aggregate-mode=zero-latency ! application/x-rtp,media=video,encoding-name=H264,payload=" +
        std::to_string(pt) + " ! queue ! webrtcbin name=send bundle-policy=max-bundle latency=0";
    GError* error = nullptr;
    g_pipe = gst_parse_launch(launch.c_str(), &error);
    if (!g_pipe) {
        emit({{"type", "error"}, {"message", error ? error->message : "pipeline"}});
        std::exit(2);
    }
    g_webrtc = gst_bin_get_by_name(GST_BIN(g_pipe), "send");
    g_signal_connect(g_webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), nullptr);
    // Before the remote description makes the stream gather.
    name_addresses(addresses);
    gst_element_set_state(g_pipe, GST_STATE_PLAYING);
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(sdp_text.c_str(), &sdp);
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new_with_change_func(on_offer_set, nullptr, nullptr);
    g_signal_emit_by_name(g_webrtc, "set-remote-description", offer, p);
    gst_webrtc_session_description_free(offer);
}

// One signalling line from stdin, on the main loop.
gboolean on_line(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* text = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(g_loop);
        return G_SOURCE_REMOVE;
    }
    json j = json::parse(std::string(text, length), nullptr, false);
    g_free(text);
    if (!j.is_object()) return G_SOURCE_CONTINUE;
    const std::string kind = j.value("type", "");
    if (kind == "offer" && !g_pipe) {
        take_offer(j.value("sdp", ""));
    } else if (kind == "ice" && g_webrtc) {
        const std::string c = j.value("candidate", "");
        g_signal_emit_by_name(g_webrtc, "add-ice-candidate", j.value("mline", 0u), c.c_str());
    } else if (kind == "stop") {
        g_main_loop_quit(g_loop);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--display") g_options.display = argv[i + 1];
        else if (arg == "--fps") g_options.fps = std::stoi(argv[i + 1]);
        else if (arg == "--kbps") g_options.kbps = std::stoi(argv[i + 1]);
        else if (arg == "--threads") g_options.threads = std::stoi(argv[i + 1]);
        else if (arg == "--address") g_options.addresses.emplace_back(argv[i + 1]);
    }
    g_loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_line, nullptr);
    emit({{"type", "ready"}});
    g_main_loop_run(g_loop);
    if (g_pipe) {
        gst_element_set_state(g_pipe, GST_STATE_NULL);
        gst_object_unref(g_webrtc);
        gst_object_unref(g_pipe);
    }
    g_io_channel_unref(in);
    g_main_loop_unref(g_loop);
    return 0;
}
