// Test media made with ffmpeg at run time, and a loopback HTTP server for it: files with range
// requests, a 404 for anything missing, HLS, and paths that stall (a playlist or a segment that is
// never answered). Shared by the video player's tests and benchmark.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/http_server.h"

namespace vq::test {

// The output is thrown away, so the result tells only whether the command succeeded. A missing
// ffmpeg also gives false, since the shell then exits with an error. The arguments pass through
// the shell and need its quoting.
inline bool run_ffmpeg(const std::string& args) {
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A temporary folder with the clips, removed with the object.
struct VideoMedia {
    // Stays empty when no folder could be made, which the destructor checks before it removes
    // anything.
    std::filesystem::path dir;
    // True only when both clips and both playlists were made.
    bool ok = false;

    // w x h, top half red and bottom half blue, 30 fps, a key frame every 2 s, `seconds` long,
    // with a 440 Hz tone from `tone_from_s` on (silence before).
    static std::string clip_args(int w, int h, double seconds, double tone_from_s, const std::string& out,
                                 int gop = 60) {
        // The two colour sources have half the height each and are stacked, so 240 gives 120 red
        // rows above 120 blue ones. The sources have no end of their own, and -t cuts them to
        // length. A key frame distance of 60 at 30 fps is 2 s; the equal minimum and the scene
        // threshold of 0 keep other key frames out. The commas inside the tone's expression are
        // escaped because a bare one would end the filter.
        std::ostringstream a;
        a << "-f lavfi -i color=c=red:s=" << w << "x" << h / 2 << ":r=30 "
          << "-f lavfi -i color=c=blue:s=" << w << "x" << h / 2 << ":r=30 "
          << "-f lavfi -i \"aevalsrc=if(gte(t\\," << tone_from_s
          << ")\\,0.5*sin(2*PI*440*t)\\,0):s=48000:c=stereo\" "
          << "-filter_complex \"[0:v][1:v]vstack,format=yuv420p[v]\" -map \"[v]\" -map 2:a -t " << seconds
          << " -c:v libx264 -preset ultrafast -g " << gop << " -keyint_min " << gop
          << " -sc_threshold 0 -c:a aac -b:a 96k "
             "-movflags +faststart "
          << out;
        return a.str();
    }

    explicit VideoMedia(int w = 320, int h = 240, double seconds = 4.0, double tone_from_s = 0.0) {
        // mkdtemp writes the real name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/vq_video_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        std::string clip = (dir / "clip.mp4").string();

        // Stops at the first step that fails. The second clip has a key frame every 30 frames, so
        // its 6 s can be cut into segments of one second. That gives it segments from number 3 on,
        // which the server's stalling path needs.
        ok = run_ffmpeg(clip_args(w, h, seconds, tone_from_s, clip)) && hls(clip, "hls") &&
             run_ffmpeg(clip_args(w, h, 6.0, 0.0, path("clip1.mp4"), 30)) && hls(path("clip1.mp4"), "hls1");
        // The fixed seed makes the same junk in every run.
        std::mt19937 rng(7);
        std::string junk(64 * 1024, '\0');
        for (auto& c : junk) c = char(rng());
        std::ofstream(dir / "garbage.mp4", std::ios::binary) << junk;
    }
    ~VideoMedia() {
        // With an error code remove_all reports failure without throwing, as a destructor must not
        // throw.
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // A VOD playlist cut at every key frame.
    bool hls(const std::string& clip, const std::string& sub) const {
        std::filesystem::create_directories(dir / sub);
        return run_ffmpeg("-i " + clip +
                          " -c copy -f hls -hls_time 1 -hls_playlist_type vod -hls_segment_filename " +
                          (dir / sub / "seg%d.ts").string() + " " + (dir / sub / "index.m3u8").string());
    }
};

// Serves the media folder on 127.0.0.1. "/stall/<path>": playlists and segments 0 to 2 are
// served, later ones never answered; "/hang/<path>": nothing is ever answered.
class VideoServer {
public:
    explicit VideoServer(std::filesystem::path root) : _root(std::move(root)) {
        _server.set_async_http_handler([this](const ServerRequest& req, HttpResponder respond) {
            std::string path = req.path;
            if (path.rfind("/hang/", 0) == 0) {
                // Keeping the responder leaves the request open and unanswered.
                _keep(std::move(respond));
                return;
            }
            bool stall = path.rfind("/stall/", 0) == 0;
            // Drops the 6 characters of "/stall" and keeps the slash: "/stall/hls1/seg3.ts"
            // becomes "/hls1/seg3.ts".
            if (stall) path = path.substr(6);
            if (stall && path.find("seg") != std::string::npos) {
                size_t at = path.find("seg") + 3;
                // The number ends at the dot, so "seg2.ts" gives 2 and is served, while "seg3.ts"
                // is held.
                if (std::atoi(path.c_str() + at) >= 3) {
                    _keep(std::move(respond));
                    return;
                }
            }
            respond(_serve(path, req.header("range")));
        });
    }
    bool start() { return _server.start({}) == Error::OK; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(_server.port()) + path;
    }
    // Members are destroyed in reverse order, so the mutex and the held responders go before the
    // server. It is stopped first because its handler uses them.
    ~VideoServer() { _server.stop(); }

private:
    void _keep(HttpResponder r) {
        std::lock_guard<std::mutex> lock(_mutex);
        _held.push_back(std::move(r));
    }

    ServerResponse _serve(const std::string& path, const std::string& range) {
        ServerResponse res;
        std::string body;
        // The leading slash is cut off because joining an absolute path would replace the root.
        if (path.find("..") != std::string::npos ||
            read_file_bytes(_root / path.substr(1), body) != Error::OK) {
            res.status = 404;
            res.content_type = "text/plain";
            res.body = "not found";
            return res;
        }
        res.content_type = path.ends_with(".m3u8") ? "application/vnd.apple.mpegurl"
                           : path.ends_with(".ts") ? "video/mp2t"
                                                   : "video/mp4";
        res.headers.push_back({"Accept-Ranges", "bytes"});
        // Both ends are inclusive. An empty body keeps 0, since its size minus one would wrap
        // around.
        size_t from = 0, to = body.size() ? body.size() - 1 : 0;
        if (range.rfind("bytes=", 0) == 0 && !body.empty()) {
            std::string spec = range.substr(6);
            size_t dash = spec.find('-');
            // "bytes=100-199" of a 1000 byte file gives from 100 and to 199, answered as "bytes
            // 100-199/1000" with 100 bytes. Without a number after the dash the range runs to the
            // end, and ends past the file are pulled back to its last byte.
            from = std::min<size_t>(std::strtoull(spec.c_str(), nullptr, 10), body.size() - 1);
            if (dash != std::string::npos && dash + 1 < spec.size())
                to = std::min<size_t>(std::strtoull(spec.c_str() + dash + 1, nullptr, 10), body.size() - 1);
            res.status = 206;
            res.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                        std::to_string(to) + "/" +
                                                        std::to_string(body.size())});
            body = body.substr(from, to - from + 1);
        }
        res.body = std::move(body);
        return res;
    }

    static Error read_file_bytes(const std::filesystem::path& p, std::string& out) {
        std::ifstream f(p, std::ios::binary);
        if (!f) return Error::FILE_NOT_FOUND;
        std::ostringstream s;
        s << f.rdbuf();
        out = s.str();
        return Error::OK;
    }

    std::filesystem::path _root;
    HttpServer _server;
    std::mutex _mutex;
    std::vector<HttpResponder> _held;
};

}  // namespace vq::test
