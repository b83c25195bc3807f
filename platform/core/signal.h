// Signal<Args...>: a named event that owners connect to. Emission is synchronous and runs the
// handlers in connection order; a handler may disconnect itself or others, or connect new ones
// (those run from the next emission on). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vq {

// Disconnects on destruction. Movable, so a component can keep its connections in a vector.
class Connection {
public:
    Connection() = default;
    explicit Connection(std::function<void()> disconnect) : _disconnect(std::move(disconnect)) {}
    Connection(Connection&& o) noexcept : _disconnect(std::exchange(o._disconnect, nullptr)) {}
    Connection& operator=(Connection&& o) noexcept {
        if (this != &o) {
            disconnect();
            _disconnect = std::exchange(o._disconnect, nullptr);
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { disconnect(); }

    void disconnect() {
        if (_disconnect) std::exchange(_disconnect, nullptr)();
    }
    // Keeps the handler connected for the signal's whole life.
    void release() { _disconnect = nullptr; }
    bool connected() const { return static_cast<bool>(_disconnect); }

private:
    std::function<void()> _disconnect;
};

template <typename... Args>
class Signal {
public:
    using Handler = std::function<void(Args...)>;

    Signal() : _slots(std::make_shared<std::vector<Slot>>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Connection connect(Handler handler) {
        uint64_t id = ++_next_id;
        _slots->push_back(Slot{id, std::make_shared<Handler>(std::move(handler))});
        std::weak_ptr<std::vector<Slot>> weak = _slots;
        return Connection([weak, id] {
            if (auto slots = weak.lock()) {
                for (auto& s : *slots)
                    if (s.id == id) s.handler.reset();
                std::erase_if(*slots, [id](const Slot& s) { return s.id == id; });
            }
        });
    }

    template <typename... A>
    void emit(A&&... args) const {
        // Copy the handler pointers first: handlers may change the list while we run.
        std::vector<std::weak_ptr<Handler>> snapshot;
        snapshot.reserve(_slots->size());
        for (auto& s : *_slots) snapshot.push_back(s.handler);
        for (auto& w : snapshot)
            if (auto h = w.lock()) (*h)(args...);
    }

    size_t connection_count() const { return _slots->size(); }

private:
    struct Slot {
        uint64_t id;
        std::shared_ptr<Handler> handler;
    };
    std::shared_ptr<std::vector<Slot>> _slots;
    uint64_t _next_id = 0;
};

}  // namespace vq
