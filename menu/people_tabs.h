// The Folks tab (everyone online, the two presence switches, invite and befriend) and the Friends
// tab (the friends this device remembers, invite and remove). Pages of the main menu.
#pragma once

#include <vector>

#include "menu/menu_records.h"
#include "menu/menu_widgets.h"

namespace vq {

class FolksTab : public Box {
public:
    explicit FolksTab(MenuContext& ctx);
    ~FolksTab() override;
    void set_folks_loading();
    void set_folks(const std::vector<Folk>& entries);
    void apply_settings(const AppSettings& settings);

private:
    struct Widgets;
    std::unique_ptr<Widgets> _p;
};

class FriendsTab : public Box {
public:
    explicit FriendsTab(MenuContext& ctx);
    ~FriendsTab() override;
    void set_friends(const std::vector<FriendEntry>& entries);
    // Where the friends are kept, in the hint: "this headset" or, off a headset, "this device".
    void set_on_headset(bool headset);

private:
    struct Widgets;
    std::unique_ptr<Widgets> _p;
};

}  // namespace vq
