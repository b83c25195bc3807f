// LinkWatch: tells a quiet connection from a dead one. The owner of a socket tells it whenever
// anything arrives and asks it once per poll what to do: ping the far end (the protocol's own
// ping, whose answer counts as hearing it), tell the user that the link has gone quiet, tell that
// it is heard again, or give the link up. A server that is paused or cut off without a closed
// connection is only found this way. Pure policy with time passed in; owned by each socket's
// owner (the control-plane client, the relay connection). Main thread only.
#pragma once

namespace vq {

class LinkWatch {
public:
    struct Times {
        double ping_after_s = 2.0;     // quiet this long: ping, and again as often while quiet
        double stalled_after_s = 4.0;  // quiet this long: the user is told
        double dead_after_s = 12.0;    // quiet this long: the link is given up
    };
    struct Step {
        bool ping = false;
        bool stalled = false;    // the link has just gone quiet
        bool recovered = false;  // heard again after going quiet
        bool dead = false;       // give the link up (once per start)
    };

    LinkWatch() = default;
    explicit LinkWatch(Times times) : _times(times) {}

    // A connection opened: it counts as heard now.
    void start(double now) {
        _last_heard = now;
        _last_ping = now;
        _stalled = false;
        _dead = false;
    }
    void heard(double now) { _last_heard = now; }

    Step check(double now) {
        Step s;
        if (_dead) return s;  // nothing more to say until the next start
        double quiet = now - _last_heard;
        if (_stalled && quiet < _times.stalled_after_s) {
            _stalled = false;
            s.recovered = true;
        }
        if (!_dead && quiet >= _times.dead_after_s) {
            _dead = true;
            s.dead = true;
            return s;
        }
        if (!_stalled && quiet >= _times.stalled_after_s) {
            _stalled = true;
            s.stalled = true;
        }
        if (quiet >= _times.ping_after_s && now - _last_ping >= _times.ping_after_s) {
            _last_ping = now;
            s.ping = true;
        }
        return s;
    }

    bool stalled() const { return _stalled; }
    double quiet_s(double now) const { return now - _last_heard; }
    const Times& times() const { return _times; }

private:
    Times _times;
    double _last_heard = 0;
    double _last_ping = 0;
    bool _stalled = false;
    bool _dead = false;
};

}  // namespace vq
