#include <gtest/gtest.h>

#include <functional>

#include "menu/avatars_tab.h"
#include "tests/menu/menu_tab_fixture.h"

namespace vq {
namespace {

class AvatarsTabTest : public MenuTabTest {
protected:
    void SetUp() override {
        MenuTabTest::SetUp();
        if (HasFatalFailure()) return;
        tab = show(std::make_unique<AvatarsTab>(ctx));
        cs.push_back(events.options_changed.connect([this] { raised.push_back("options"); }));
        cs.push_back(events.arm_length_changed.connect([this](float) { raised.push_back("arm"); }));
        cs.push_back(events.height_changed.connect([this](float) { raised.push_back("height"); }));
        cs.push_back(events.anchor_feet_toggled.connect([this](bool) { raised.push_back("anchor"); }));
        cs.push_back(events.mic_toggled.connect([this](bool on) { raised.push_back(strf("mic %d", on)); }));
        cs.push_back(
            events.seated_toggled.connect([this](bool on) { raised.push_back(strf("seated %d", on)); }));
        cs.push_back(
            events.nav_buttons_toggled.connect([this](bool on) { raised.push_back(strf("nav %d", on)); }));
        cs.push_back(
            events.body_tracking_toggled.connect([this](bool on) { raised.push_back(strf("body %d", on)); }));
        cs.push_back(
            events.slimevr_toggled.connect([this](bool on) { raised.push_back(strf("slime %d", on)); }));
        // As the shell does: it stores the SlimeVR address it is told about.
        cs.push_back(events.slimevr_config_changed.connect([this](const std::string& ip, int in, int out) {
            raised.push_back(strf("slime config %s %d %d", ip.c_str(), in, out));
            settings.slimevr_ip = ip;
            settings.slimevr_port = in;
            settings.slimevr_hmd_port = out;
        }));
    }
    // The first control of type T in the Setup row titled `title`.
    template <typename T>
    T* in_row(const std::string& title) {
        Label* l = find_label(*tab, title);
        return l ? find_control<T>(*l->parent(), [](const T&) { return true; }) : nullptr;
    }
    // The label that shows the row's value (after the title and the slider).
    Label* value_label(const std::string& title) {
        Label* l = find_label(*tab, title);
        const auto& kids = l->parent()->children();
        return dynamic_cast<Label*>(kids.at(2).get());
    }
    // A click at a fraction of a slider's width.
    void slide(Slider& s, float at) {
        click(s.rect().pos + Vec2(s.rect().size.x * at, s.rect().size.y * 0.5f));
    }

    AvatarsTab* tab = nullptr;
    std::vector<std::string> raised;
    std::vector<Connection> cs;
};

TEST_F(AvatarsTabTest, ApplySettingsSetsValuesAndLabelsSilently) {
    EXPECT_EQ(value_label("Self-avatar fade")->text(), "1.0 m");
    EXPECT_EQ(value_label("Crouch ratio")->text(), "0.40");
    settings.display_name = "Calm Heron";
    settings.arm_length = 1.5;
    settings.self_fade_m = 0.3;
    settings.fbt_foot_spacing = 2.25;
    settings.chat_bubble_s = 12;
    settings.chat_font_px = 30;
    settings.mirror_dist_m = 3.5;
    settings.slimevr_ip = "10.0.0.9";
    settings.slimevr_port = 9100;
    settings.slimevr_hmd_port = 9101;
    settings.anchor_feet = true;
    settings.avatar_height_m = 1.75;
    tab->apply_settings(settings);
    draw();
    EXPECT_EQ(ctx.name_fields.at(0)->text(), "Calm Heron");
    EXPECT_DOUBLE_EQ(in_row<Slider>("Arm length")->value(), 1.5);
    EXPECT_EQ(value_label("Arm length")->text(), "×1.50");
    EXPECT_EQ(value_label("Self-avatar fade")->text(), "0.3 m");
    EXPECT_EQ(value_label("Foot spacing")->text(), "×2.25");
    EXPECT_DOUBLE_EQ(in_row<Slider>("Chat bubble time")->value(), 12);
    EXPECT_DOUBLE_EQ(in_row<Slider>("Distance:")->value(), 3.5);
    EXPECT_DOUBLE_EQ(in_row<Slider>("Height")->value(), 1.75);
    EXPECT_EQ(in_row<ToggleButton>("Height")->text(), "Scale Height");
    EXPECT_EQ(in_row<ToggleButton>("Height")->look()->normal, chip_look(Chip::RED).normal);
    EXPECT_EQ(
        find_control<TextField>(*tab, [](const TextField& f) { return f.placeholder() == "9000"; })->text(),
        "9100");
    EXPECT_TRUE(raised.empty());
    // Without a stored height the slider stays where it is.
    settings.avatar_height_m = 0;
    settings.anchor_feet = false;
    tab->apply_settings(settings);
    EXPECT_DOUBLE_EQ(in_row<Slider>("Height")->value(), 1.75);
    EXPECT_EQ(in_row<ToggleButton>("Height")->text(), "Anchor Eyes");

    // Moved by the user, the fade label shows two decimals and the settings hold the value.
    Slider* fade = in_row<Slider>("Self-avatar fade");
    slide(*fade, 0.3f);
    EXPECT_NE(fade->value(), 0.3);
    EXPECT_EQ(value_label("Self-avatar fade")->text(), strf("%.2f m", fade->value()));
    EXPECT_DOUBLE_EQ(settings.self_fade_m, fade->value());
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised.back(), "options");
    raised.clear();
    Slider* arm = in_row<Slider>("Arm length");
    slide(*arm, 0.8f);
    EXPECT_DOUBLE_EQ(settings.arm_length, arm->value());
    EXPECT_EQ(value_label("Arm length")->text(), strf("×%.2f", arm->value()));
    EXPECT_EQ(raised.back(), "arm");
    // The chat time slider's pop-up shows its value over the handle.
    Slider* chat_time = in_row<Slider>("Chat bubble time");
    slide(*chat_time, 0.5f);
    Label* popup = find_label(*tab, strf("%d s", int(chat_time->value())));
    ASSERT_TRUE(popup);
    EXPECT_TRUE(shown(*popup));
    canvas->advance(1.1f);
    EXPECT_FALSE(shown(*popup));
}

// The sliders of options the settings keep store each value the user sets, as the setting's type
// has it, and raise options_changed; the crouch ratio is the shell's alone and only shows its value.
TEST_F(AvatarsTabTest, OptionSlidersStoreTheirValues) {
    auto sliders_in = [&](const std::string& title) {
        return find_all<Slider>(
            *find_label(*tab, title)->parent(), [](const Slider&) { return true; }, false);
    };
    const struct {
        Slider* slider;
        std::function<double()> stored;
    } cases[] = {
        {sliders_in("Chat bubble time").at(0), [&] { return settings.chat_bubble_s; }},
        {sliders_in("Chat bubble time").at(1), [&] { return double(settings.chat_font_px); }},
        {sliders_in("Foot spacing").at(0), [&] { return settings.fbt_foot_spacing; }},
    };
    for (const auto& c : cases) {
        raised.clear();
        const double before = c.slider->value();
        slide(*c.slider, 0.8f);
        ASSERT_NE(c.slider->value(), before);
        EXPECT_DOUBLE_EQ(c.stored(), c.slider->value());
        EXPECT_EQ(raised, std::vector<std::string>{"options"});
    }
    EXPECT_EQ(value_label("Foot spacing")->text(), strf("×%.2f", sliders_in("Foot spacing").at(0)->value()));

    std::vector<float> ratios;
    cs.push_back(events.crouch_ratio_changed.connect([&](float r) { ratios.push_back(r); }));
    raised.clear();
    Slider* crouch = in_row<Slider>("Crouch ratio");
    slide(*crouch, 0.2f);
    ASSERT_EQ(ratios.size(), 1u);
    EXPECT_FLOAT_EQ(ratios[0], float(crouch->value()));
    EXPECT_EQ(value_label("Crouch ratio")->text(), strf("%.2f", crouch->value()));
    EXPECT_TRUE(raised.empty());
}

TEST_F(AvatarsTabTest, SeatedShowsOnlyWithoutBodyTrackers) {
    CheckBox* seated = toggle_of(*tab, "Seated");
    EXPECT_TRUE(shown(*seated));
    struct Step {
        const char* click;
        bool seated_shown;
    } steps[] = {{"Body tracking", false},          {"SlimeVR / OSC trackers", false},
                 {"Body tracking", false},          {"SlimeVR / OSC trackers", true},
                 {"SlimeVR / OSC trackers", false}, {"SlimeVR / OSC trackers", true}};
    for (const Step& s : steps) {
        click(*toggle_of(*tab, s.click));
        EXPECT_EQ(shown(*seated), s.seated_shown) << "after " << s.click;
    }
    EXPECT_EQ(raised,
              (std::vector<std::string>{"body 1", "slime 1", "body 0", "slime 0", "slime 1", "slime 0"}));
    // The setters too, silently.
    raised.clear();
    tab->set_body_tracking(true);
    EXPECT_FALSE(shown(*seated));
    tab->set_body_tracking(false);
    tab->set_slimevr(true);
    EXPECT_FALSE(shown(*seated));
    tab->set_slimevr(false);
    EXPECT_TRUE(shown(*seated));
    EXPECT_TRUE(raised.empty());
}

TEST_F(AvatarsTabTest, SlimeVrFieldsCommitNormalised) {
    auto field = [&](const char* placeholder) {
        return find_control<TextField>(*tab,
                                       [&](const TextField& f) { return f.placeholder() == placeholder; });
    };
    TextField* ip = field("auto");
    TextField* in = field("9000");
    TextField* out = field("9001");
    EXPECT_FALSE(shown(*ip));
    click(*find_button(*tab, "SlimeVR / OSC trackers"));
    ASSERT_TRUE(shown(*ip));
    tab->apply_settings(settings);  // auto, 9000, 9001
    draw();

    struct Case {
        const char *ip, *in, *out;
        const char *want_ip, *want_in, *want_out;
        bool raised;
    } cases[] = {
        {"", "70000", "abc", "auto", "9000", "9001", false},
        {"  ", " 9000 ", "9001", "auto", "9000", "9001", false},
        {" 10.0.0.5 ", "9100", "", "10.0.0.5", "9100", "9001", true},
        {"10.0.0.5", "0", "65535", "10.0.0.5", "9100", "65535", true},
        {"auto", "-5", "1", "auto", "9100", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strf("'%s' '%s' '%s'", c.ip, c.in, c.out));
        raised.clear();
        // Each field is left for the next (a commit each time), the last by Enter.
        for (auto [f, text] : {std::pair{ip, c.ip}, {in, c.in}, {out, c.out}}) {
            clear_field(*f);
            canvas->text_input(text);
            draw();
        }
        tap(KeyCode::ENTER);
        draw();
        EXPECT_EQ(ip->text(), c.want_ip);
        EXPECT_EQ(in->text(), c.want_in);
        EXPECT_EQ(out->text(), c.want_out);
        EXPECT_EQ(!raised.empty(), c.raised);
        EXPECT_EQ(
            strf("%s %d %d", settings.slimevr_ip.c_str(), settings.slimevr_port, settings.slimevr_hmd_port),
            strf("%s %s %s", c.want_ip, c.want_in, c.want_out));
    }
    // The keyboard closing on a field commits it as well.
    clear_field(*in);
    canvas->text_input("9200");
    draw();
    raised.clear();
    ctx.commit_on_close.at(in)();
    EXPECT_EQ(raised, std::vector<std::string>{"slime config auto 9200 1"});
    // And so does leaving a field for something that takes no focus.
    clear_field(*out);
    canvas->text_input("9300");
    draw();
    raised.clear();
    click(*find_label(*tab, "Server IP"));
    draw();
    EXPECT_EQ(raised, std::vector<std::string>{"slime config auto 9200 9300"});
}

TEST_F(AvatarsTabTest, SwitchLabelsFlipTheirSwitchUnlessDisabled) {
    CheckBox* mic = toggle_of(*tab, "Mic");
    EXPECT_TRUE(mic->checked());
    click(*find_button(*tab, "Mic"));
    click(*mic);
    EXPECT_TRUE(mic->checked()) << "outside a room the Mic switch takes no clicks";
    tab->set_mic_enabled(true);
    draw();
    click(*find_button(*tab, "Mic"));
    EXPECT_FALSE(mic->checked());
    click(*find_button(*tab, "Seated"));
    EXPECT_TRUE(toggle_of(*tab, "Seated")->checked());
    EXPECT_EQ(raised, (std::vector<std::string>{"mic 0", "seated 1"}));
    tab->set_mic(true);
    EXPECT_TRUE(mic->checked());
    EXPECT_EQ(raised.size(), 2u);
}

TEST_F(AvatarsTabTest, NavigationRowShowsOnceSetAndFollowsItsVisibility) {
    CheckBox* nav = toggle_of(*tab, "Show navigation buttons");
    EXPECT_FALSE(shown(*nav));
    tab->set_nav_buttons(true);
    draw();
    EXPECT_TRUE(shown(*nav));
    EXPECT_TRUE(nav->checked());
    tab->set_nav_row_visible(false);
    EXPECT_FALSE(shown(*nav));
    tab->set_nav_row_visible(true);
    draw();
    click(*find_button(*tab, "Show navigation buttons"));
    EXPECT_EQ(raised, std::vector<std::string>{"nav 0"});
}

TEST_F(AvatarsTabTest, SubTabsShowTheirListsAndTheDefaultAvatar) {
    std::vector<std::string> worn;
    int picks = 0;
    cs.push_back(events.avatar_selected.connect([&](const std::string& url) { worn.push_back(url); }));
    cs.push_back(events.avatar_upload_pick_requested.connect([&] { ++picks; }));
    ItemList* list = find_control<ItemList>(*tab, [](const ItemList&) { return true; });
    TextField* search =
        find_control<TextField>(*tab, [](const TextField& f) { return f.placeholder() == "search"; });
    EXPECT_FALSE(shown(*list)) << "Setup comes first";
    EXPECT_FALSE(shown(*search));

    struct Case {
        const char* sub_tab;
        const char* row;
        const char* shown_actions;  // of Upload, Share, Report
    } cases[] = {
        {"Recent", "nothing worn yet", ""},
        {"Catalog", "Default avatar", ""},
        {"Community", "nothing shared yet", "R"},
        {"Mine", "no uploads yet — try the button below", "US"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sub_tab);
        click(*find_button(*tab, c.sub_tab));
        ASSERT_TRUE(shown(*list));
        EXPECT_TRUE(shown(*search));
        EXPECT_EQ(row_texts(*list), std::vector<std::string>{c.row});
        std::string actions;
        if (shown(*find_button(*tab, "Upload a VRM file..."))) actions += "U";
        if (shown(*find_button(*tab, "Share selected"))) actions += "S";
        if (shown(*find_button(*tab, "Report selected"))) actions += "R";
        EXPECT_EQ(actions, c.shown_actions);
    }
    // Uploads are not there yet: the button says so and picks nothing.
    Button* upload = find_button(*tab, "Upload a VRM file...");
    click(*upload);
    EXPECT_EQ(picks, 0);
    EXPECT_TRUE(upload->effectively_disabled());
    EXPECT_EQ(upload->shown_tooltip().rfind("Not available yet: ", 0), 0u);
    click(*find_button(*tab, "Mine"));
    EXPECT_TRUE(
        find_control<ToggleButton>(*tab, [](const ToggleButton& b) { return b.text() == "Mine"; })->on())
        << "the shown sub-tab stays selected";

    click(*find_button(*tab, "Catalog"));
    click_row(*list, 0);
    EXPECT_EQ(worn, std::vector<std::string>{""});
    type_into(*search, "DEF");
    EXPECT_EQ(row_texts(*list), std::vector<std::string>{"Default avatar"});
    canvas->text_input("x");
    draw();
    EXPECT_TRUE(list->items().empty());
    click(*find_button(*tab, "Recent"));
    EXPECT_EQ(row_texts(*list), std::vector<std::string>{"no matches"});
    click_row(*list, 0);
    EXPECT_EQ(worn.size(), 1u);

    click(*find_button(*tab, "Setup"));
    EXPECT_FALSE(shown(*list));
    EXPECT_TRUE(shown(*find_label(*tab, "Arm length")));
}

}  // namespace
}  // namespace vq
