// The control plane's whole durable state behind one object, and how a store is chosen: the
// embedded SQLite file by default, or a shared PostgreSQL database that several control-plane
// nodes use at once.
#pragma once

#include <memory>
#include <string>

#include "server/store/account_store.h"
#include "server/store/avatar_store.h"
#include "server/store/room_store.h"

namespace vq::server {

class Store : public AccountStore, public RoomStore, public AvatarStore {
public:
    // The schema version after open (the number of migrations applied over the store's life).
    virtual int schema_version() const = 0;
};

// True for a location that names a PostgreSQL database (postgresql://... or postgres://...).
bool is_postgresql_location(const std::string& location);

// Opens the store at `location`: a PostgreSQL URL, or else the path of a SQLite file. Returns
// nullptr with `error` when it cannot be opened, checked or migrated.
std::unique_ptr<Store> open_store(const std::string& location, std::string& error);

}  // namespace vq::server
