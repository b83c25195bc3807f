/*
 * Shows an AvatarsTab on a headless canvas, drives it with pointer, wheel and key input, and
 * checks its controls, the settings and the events it raises. One fixture builds the tab and logs
 * events in order in a shared string list; a second one derives from it and adds the avatar lists
 * with their own records of worn URLs and thumbnail requests. Tests clear these records just
 * before the step they check, so an exact comparison also shows that nothing extra was raised.
 * Settings pushed in through setters are expected to raise nothing, while clicks and typing are
 * expected to raise events. The last test calls the static tag lookup directly, without a canvas.
 */
#include <gtest/gtest.h>

#include <functional>

#include "menu/avatars_tab.h"
#include "tests/menu/menu_tab_fixture.h"

namespace vq {
namespace {

// Fixture for the whole tab. Events with a switch state are logged with 1 or 0, such as "mic 0";
// the others leave only a short name, so tests read their values from the settings or the slider.
class AvatarsTabTest : public MenuTabTest {
protected:
    void SetUp() override {
        MenuTabTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // checked here before the canvas and context are used.
        if (HasFatalFailure()) return;
        // The tab is shown before the handlers are connected, so events raised while it is built
        // do not reach the log.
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
            // Without the three assignments below, the commit test would read back the old address
            // from the settings.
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
        // The predicate accepts everything, so the type alone picks the control; the result is
        // null if no label has that title.
        return l ? find_control<T>(*l->parent(), [](const T&) { return true; }) : nullptr;
    }
    // The label that shows the row's value (after the title and the slider).
    Label* value_label(const std::string& title) {
        // Relies on the order of the row's children: title at 0, slider at 1, value at 2. The
        // title must exist. at() throws if the row has fewer than three children, and the cast
        // gives null if the third is not a label.
        Label* l = find_label(*tab, title);
        const auto& kids = l->parent()->children();
        return dynamic_cast<Label*>(kids.at(2).get());
    }
    // A click at a fraction of a slider's width.
    void slide(Slider& s, float at) {
        // `at` runs from 0 at the left edge to 1 at the right. The slider may round the position
        // to its own steps, so callers compare with value() and not with a number worked out from
        // the fraction.
        click(s.rect().pos + Vec2(s.rect().size.x * at, s.rect().size.y * 0.5f));
    }

    // Not owned here: the unique_ptr was handed to show().
    AvatarsTab* tab = nullptr;
    // The events in the order they were raised. It also holds the share and report events of the
    // derived fixture.
    std::vector<std::string> raised;
    std::vector<Connection> cs;
};

// Pushes a full set of settings into the tab, checks every control without any event, then moves
// sliders by hand to see the opposite path, from control to settings.
TEST_F(AvatarsTabTest, ApplySettingsSetsValuesAndLabelsSilently) {
    // These two are the values on show before the test applies any settings of its own.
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
    // Applied settings show the fade with one decimal; a value the user sets shows two, as checked
    // further down.
    EXPECT_EQ(value_label("Self-avatar fade")->text(), "0.3 m");
    EXPECT_EQ(value_label("Foot spacing")->text(), "×2.25");
    EXPECT_DOUBLE_EQ(in_row<Slider>("Chat bubble time")->value(), 12);
    EXPECT_DOUBLE_EQ(in_row<Slider>("Distance:")->value(), 3.5);
    EXPECT_DOUBLE_EQ(in_row<Slider>("Height")->value(), 1.75);
    // The height row's button follows anchor_feet: true reads "Scale Height" on a red chip, false
    // reads "Anchor Eyes".
    EXPECT_EQ(in_row<ToggleButton>("Height")->text(), "Scale Height");
    EXPECT_EQ(in_row<ToggleButton>("Height")->look()->normal, chip_look(Chip::RED).normal);
    // The port field is found by its placeholder, which stays "9000" whatever text it holds.
    EXPECT_EQ(
        find_control<TextField>(*tab, [](const TextField& f) { return f.placeholder() == "9000"; })->text(),
        "9100");
    // Nothing has been clicked so far, so one entry here would mean that apply_settings raises
    // events.
    EXPECT_TRUE(raised.empty());
    // Without a stored height the slider stays where it is.
    settings.avatar_height_m = 0;
    settings.anchor_feet = false;
    tab->apply_settings(settings);
    // A height of 0 counts as none stored, so the 1.75 from the first call remains.
    EXPECT_DOUBLE_EQ(in_row<Slider>("Height")->value(), 1.75);
    EXPECT_EQ(in_row<ToggleButton>("Height")->text(), "Anchor Eyes");

    // Moved by the user, the fade label shows two decimals and the settings hold the value.
    Slider* fade = in_row<Slider>("Self-avatar fade");
    // 0.3 is a fraction of the width, not metres. The check below makes sure that the slider left
    // its applied 0.3, or the label and settings checks could pass on the old value.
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
    // Arm length has an event of its own, while the fade slider ends with the general "options".
    EXPECT_EQ(raised.back(), "arm");
    // The chat time slider's pop-up shows its value over the handle.
    Slider* chat_time = in_row<Slider>("Chat bubble time");
    slide(*chat_time, 0.5f);
    Label* popup = find_label(*tab, strf("%d s", int(chat_time->value())));
    ASSERT_TRUE(popup);
    EXPECT_TRUE(shown(*popup));
    // After 1.1 seconds of canvas time without further input the pop-up is hidden again.
    canvas->advance(1.1f);
    EXPECT_FALSE(shown(*popup));
}

// The sliders of options the settings keep store each value the user sets, as the setting's type
// has it, and raise options_changed; the crouch ratio is the shell's alone and only shows its value.
TEST_F(AvatarsTabTest, OptionSlidersStoreTheirValues) {
    // Returns every slider in the row, shown or not (the final false). The chat row needs this
    // because it holds two: bubble time at 0 and font size at 1.
    auto sliders_in = [&](const std::string& title) {
        return find_all<Slider>(
            *find_label(*tab, title)->parent(), [](const Slider&) { return true; }, false);
    };
    const struct {
        Slider* slider;
        // Read through a function because the settings differ in type and the value is needed
        // after the click, not when the table is built.
        std::function<double()> stored;
    } cases[] = {
        {sliders_in("Chat bubble time").at(0), [&] { return settings.chat_bubble_s; }},
        {sliders_in("Chat bubble time").at(1), [&] { return double(settings.chat_font_px); }},
        {sliders_in("Foot spacing").at(0), [&] { return settings.fbt_foot_spacing; }},
    };
    for (const auto& c : cases) {
        // Cleared for each slider, so the comparison at the end of the loop demands exactly one
        // "options" per click.
        raised.clear();
        const double before = c.slider->value();
        slide(*c.slider, 0.8f);
        // Stops the test if the click did not move the slider, since the stored value would then
        // prove nothing.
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
    // The event carries a float and the slider holds a double, so both are compared as floats.
    EXPECT_FLOAT_EQ(ratios[0], float(crouch->value()));
    EXPECT_EQ(value_label("Crouch ratio")->text(), strf("%.2f", crouch->value()));
    // A crouch change must not raise "options", which would report a change to the stored
    // settings.
    EXPECT_TRUE(raised.empty());
}

// The Seated switch is shown only while body tracking and SlimeVR are both off.
TEST_F(AvatarsTabTest, SeatedShowsOnlyWithoutBodyTrackers) {
    CheckBox* seated = toggle_of(*tab, "Seated");
    EXPECT_TRUE(shown(*seated));
    // Each step flips one switch from where the last step left it. Body on, SlimeVR on and body
    // off all keep Seated hidden, because at least one tracker source is still on; it returns at
    // the fourth step, when SlimeVR goes off too. The last two steps repeat this with SlimeVR
    // alone.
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
    // Each source is tried alone through its setter, and Seated returns only after the second one
    // is off again.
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
    // Looks fields up by placeholder, which stays the same while the tests change their text.
    auto field = [&](const char* placeholder) {
        return find_control<TextField>(*tab,
                                       [&](const TextField& f) { return f.placeholder() == placeholder; });
    };
    TextField* ip = field("auto");
    TextField* in = field("9000");
    TextField* out = field("9001");
    // The address fields stay hidden until the SlimeVR switch is on, so it has to be clicked
    // before anything can be typed.
    EXPECT_FALSE(shown(*ip));
    click(*find_button(*tab, "SlimeVR / OSC trackers"));
    ASSERT_TRUE(shown(*ip));
    tab->apply_settings(settings);  // auto, 9000, 9001
    draw();

    // What is typed into the three fields, what they should hold after the commit, and whether at
    // least one event is expected. The cases run in order on the same fields and settings, so they
    // cannot be reordered freely: a refused port falls back to the last accepted one. In the
    // fourth case "0" leaves 9100 from the third case, not the initial 9000. Ports 1 and 65535 are
    // accepted, while 0, -5 and 70000 are refused. Spaces around a value are dropped, and a blank
    // address becomes "auto".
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
        // Only the presence of events is compared, because each field commits by itself and one
        // case can raise several.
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
        // Reads the settings that the fixture's handler stored, so the event's arguments are
        // checked along with the field texts.
        EXPECT_EQ(
            strf("%s %d %d", settings.slimevr_ip.c_str(), settings.slimevr_port, settings.slimevr_hmd_port),
            strf("%s %s %s", c.want_ip, c.want_in, c.want_out));
    }
    // The keyboard closing on a field commits it as well.
    clear_field(*in);
    canvas->text_input("9200");
    draw();
    raised.clear();
    // Runs the callback registered for this field directly, in place of closing a keyboard. The
    // log was cleared after typing, so the commit must come from this call. The 1 in the result is
    // the other port left by the last case.
    ctx.commit_on_close.at(in)();
    EXPECT_EQ(raised, std::vector<std::string>{"slime config auto 9200 1"});
    // And so does leaving a field for something that takes no focus.
    clear_field(*out);
    canvas->text_input("9300");
    draw();
    raised.clear();
    // A label takes no focus, so no other field gains it; the edit must still be committed when
    // this one is left.
    click(*find_label(*tab, "Server IP"));
    draw();
    EXPECT_EQ(raised, std::vector<std::string>{"slime config auto 9200 9300"});
}

// Both switches start on. Applying a setting moves a switch silently, and a click flips it from
// the state it shows.
TEST_F(AvatarsTabTest, SpringBoneAndLookAtSwitchesShowAndRaiseTheSetting) {
    std::vector<std::string> got;
    Connection a =
        events.spring_bones_toggled.connect([&](bool on) { got.push_back(strf("springs %d", on)); });
    Connection b = events.look_at_toggled.connect([&](bool on) { got.push_back(strf("look %d", on)); });
    EXPECT_TRUE(toggle_of(*tab, "Spring bones")->checked());
    EXPECT_TRUE(toggle_of(*tab, "Eyes look at people")->checked());
    settings.avatar_spring_bones = false;
    tab->apply_settings(settings);
    draw();
    EXPECT_FALSE(toggle_of(*tab, "Spring bones")->checked());
    EXPECT_TRUE(got.empty());
    click(*find_button(*tab, "Spring bones"));
    click(*find_button(*tab, "Eyes look at people"));
    // Springs were switched off by the settings, so the click turns them on; look-at was still on,
    // so its click turns it off.
    EXPECT_EQ(got, (std::vector<std::string>{"springs 1", "look 0"}));
}

TEST_F(AvatarsTabTest, SwitchLabelsFlipTheirSwitchUnlessDisabled) {
    CheckBox* mic = toggle_of(*tab, "Mic");
    EXPECT_TRUE(mic->checked());
    // Both the label and the switch itself are clicked, since each has to respect the disabled
    // state.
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
    // Sets the switch from outside, as when the microphone changes elsewhere; the event count must
    // stay at two.
    tab->set_mic(true);
    EXPECT_TRUE(mic->checked());
    EXPECT_EQ(raised.size(), 2u);
}

// The row is hidden until set_nav_buttons gives it a state; after that set_nav_row_visible hides
// and shows it without losing the state.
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
    // The log is never cleared in this test, so a single "nav 0" also shows that the setters
    // raised nothing, and that the switch was still on after being hidden.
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

    // Each sub-tab with nothing loaded, the one row it shows, and the letters of the action
    // buttons expected on it. The letters are added in the order U, S, R.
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
    // The upload button asks for a file to pick.
    Button* upload = find_button(*tab, "Upload a VRM file...");
    // The loop ended on "Mine", so the upload button is on show here.
    click(*upload);
    EXPECT_EQ(picks, 1);
    EXPECT_FALSE(upload->effectively_disabled());
    // Clicking the sub-tab that is already open must not switch its toggle off.
    click(*find_button(*tab, "Mine"));
    EXPECT_TRUE(
        find_control<ToggleButton>(*tab, [](const ToggleButton& b) { return b.text() == "Mine"; })->on())
        << "the shown sub-tab stays selected";

    click(*find_button(*tab, "Catalog"));
    click_row(*list, 0);
    EXPECT_EQ(worn, std::vector<std::string>{""});
    // Capital letters still find "Default avatar", so the search ignores case in names.
    type_into(*search, "DEF");
    EXPECT_EQ(row_texts(*list), std::vector<std::string>{"Default avatar"});
    // Adds to the search text, giving "DEFx", which matches nothing. The Catalog list is then
    // empty, whereas Recent, with the same search still in force, shows a "no matches" row.
    canvas->text_input("x");
    draw();
    EXPECT_TRUE(list->items().empty());
    click(*find_button(*tab, "Recent"));
    EXPECT_EQ(row_texts(*list), std::vector<std::string>{"no matches"});
    // The "no matches" row is only a message; clicking it must not wear anything.
    click_row(*list, 0);
    EXPECT_EQ(worn.size(), 1u);

    click(*find_button(*tab, "Setup"));
    EXPECT_FALSE(shown(*list));
    EXPECT_TRUE(shown(*find_label(*tab, "Arm length")));
}

// The avatar lists, fed as the shell feeds them, worked by clicks, the wheel and the search field.
class AvatarListsTest : public AvatarsTabTest {
protected:
    // Adds to the base log rather than replacing it, so shares and reports stay in order with the
    // other events. The base SetUp has to run first, because it creates the tab that is searched
    // here.
    void SetUp() override {
        AvatarsTabTest::SetUp();
        if (HasFatalFailure()) return;
        list = find_control<ItemList>(*tab, [](const ItemList&) { return true; });
        search =
            find_control<TextField>(*tab, [](const TextField& f) { return f.placeholder() == "search"; });
        cs.push_back(events.avatar_thumbs_wanted.connect(
            [this](const std::vector<std::string>& urls) { thumbs_asked.push_back(urls); }));
        cs.push_back(events.avatar_selected.connect([this](const std::string& url) { worn.push_back(url); }));
        cs.push_back(events.avatar_share_toggled.connect([this](const std::string& sha, bool shared) {
            raised.push_back(strf("share %s %d", sha.c_str(), shared));
        }));
        cs.push_back(events.avatar_reported.connect(
            [this](const std::string& sha) { raised.push_back("report " + sha); }));
    }
    void open(const char* sub_tab) {
        click(*find_button(*tab, sub_tab));
        draw();
    }
    // One frame: what was drawn is looked at, then drawn again.
    void frame_step() {
        draw();
        canvas->advance(1.0f / 60.0f);
        draw();
    }
    // The wheel acts where the pointer is, so it is moved over the list first. The large step goes
    // past the end at once, and the frame step then lets the list add its next rows.
    void wheel_to_bottom() {
        canvas->pointer_move(centre(*list));
        canvas->wheel(-200);
        frame_step();
    }
    // Names and URLs follow the index, so tests can name an entry by number: 3 gives "Model 003"
    // and model_003.vrm.
    static std::vector<AvatarChoice> catalogue(int n) {
        std::vector<AvatarChoice> out;
        for (int i = 0; i < n; ++i)
            out.push_back({strf("Model %03d", i), strf("https://cdn.test/vrm/model_%03d.vrm", i)});
        return out;
    }
    static AvatarUpload upload(std::string sha, std::string name, std::string status, bool shared = false) {
        AvatarUpload u;
        u.sha256 = std::move(sha);
        u.name = std::move(name);
        u.status = std::move(status);
        u.shared = shared;
        // Only approved uploads get a URL. This reads u's own members because the parameters have
        // already been moved from.
        if (u.status == "approved") u.cdn_url = "https://cdn.test/u/" + u.sha256 + ".vrm";
        return u;
    }
    // Found by either of its two texts, since the button changes its text while it waits for the
    // second press.
    Button* report() {
        return find_control<Button>(*tab, [](const Button& b) {
            return b.text() == "Report selected" || b.text() == "Really report?";
        });
    }
    // The text follows the selected upload's shared state, so both forms have to match.
    Button* share() {
        return find_control<Button>(*tab, [](const Button& b) {
            return b.text() == "Share selected" || b.text() == "Unshare selected";
        });
    }

    ItemList* list = nullptr;
    TextField* search = nullptr;
    // One inner list for each request, so tests can count the requests as well as the URLs.
    std::vector<std::vector<std::string>> thumbs_asked;
    std::vector<std::string> worn;
};

// Rows are added 30 at a time, and thumbnails are asked for only as their rows appear.
TEST_F(AvatarListsTest, ALongCatalogueRendersInChunksAndAsksThumbnailsOnlyForRenderedRows) {
    open("Catalog");
    // Given before the catalogue arrives, so this entry's thumbnail is already known and must not
    // be asked for.
    tab->set_avatar_thumb("https://cdn.test/vrm/model_003.vrm",
                          Texture::from_image(Image(4, 4, Color(1.0f)), false));
    thumbs_asked.clear();
    tab->set_avatars({}, catalogue(300));
    frame_step();
    frame_step();
    ASSERT_EQ(list->items().size(), 30u) << "the default avatar and 29 entries";
    EXPECT_EQ(list->items()[0].text, "Default avatar");
    // 300 entries and the default avatar make 301 rows; with 30 rendered, 271 wait.
    EXPECT_EQ(tab->queued_rows(), 271u);
    ASSERT_EQ(thumbs_asked.size(), 1u) << "one request for the chunk";
    // The first chunk holds 29 entries, and model_003 is already known, which leaves 28.
    EXPECT_EQ(thumbs_asked[0].size(), 28u) << "not the default avatar, not the one already known";
    EXPECT_EQ(thumbs_asked[0].front(), "https://cdn.test/vrm/model_000.vrm");
    // At the top, the distance to the end is larger than the margin, so further rows should have
    // to wait for scrolling.
    EXPECT_GT(list->max_scroll_y(), AvatarsTab::AVATAR_SCROLL_MARGIN);

    // Each time the user reaches the end, one more chunk; its thumbnails are asked for once.
    for (size_t rows = 60; rows < 301 + 30; rows += 30) {
        wheel_to_bottom();
        ASSERT_EQ(list->items().size(), std::min<size_t>(rows, 301));
        frame_step();
        EXPECT_EQ(list->items().size(), std::min<size_t>(rows, 301)) << "no chunk without scrolling";
    }
    EXPECT_EQ(tab->queued_rows(), 0u);
    // One request for the first chunk and one for each of the ten passes.
    EXPECT_EQ(thumbs_asked.size(), 11u);
    size_t asked = 0;
    for (const auto& urls : thumbs_asked) {
        EXPECT_LE(urls.size(), 30u);
        asked += urls.size();
    }
    // All 300 entries except model_003, each counted once.
    EXPECT_EQ(asked, 299u);

    // A thumbnail that arrives later shows on its row; selecting a row wears it.
    auto thumb = Texture::from_image(Image(4, 4, Color(0.5f)), false);
    tab->set_avatar_thumb("https://cdn.test/vrm/model_010.vrm", thumb);
    // The default avatar takes row 0, so model_010 is at row 11, and row 2 further down is
    // model_001.
    EXPECT_EQ(list->items()[11].icon, thumb);
    tab->set_avatar_thumb("", thumb);  // the default avatar's
    EXPECT_EQ(list->items()[0].icon, thumb);
    // The loop left the list at its end; row 2 has to be in view before it can be clicked.
    list->set_scroll_y(0);
    draw();
    click_row(*list, 2);
    EXPECT_EQ(worn, std::vector<std::string>{"https://cdn.test/vrm/model_001.vrm"});
}

// Tags can be stored under a digest, a whole URL or the file name's stem, and a search has to find
// an entry through each of them.
TEST_F(AvatarListsTest, ATagFindsEntriesByAnyOfTheirKeys) {
    const std::string stem(64, 'a');
    std::vector<AvatarChoice> cat = catalogue(100);
    cat[7].url = "https://cdn.test/vrm/" + stem + ".vrm";
    tab->set_avatar_tags({
        {"https://cdn.test/vrm/model_002.vrm", {"fantasy", "elf"}},
        {stem, {"dark fantasy"}},
        {"https://cdn.test/vrm/model_050.vrm", {"Fantasy"}},  // tags compare as stored
        {"sha-c", {"fantasy"}},
        {"https://cdn.test/u/sha-d.vrm", {"robot"}},
        {"sha-d", {"fantasy"}},  // the digest comes first
    });
    for (int i = 60; i < 100; ++i) cat[size_t(i)].name = "Fantasy knight";
    tab->set_avatars({}, cat);
    open("Catalog");
    type_into(*search, "fantasy");
    frame_step();
    // Model 002 by its URL, Model 007 by its stem and the 40 entries named "Fantasy knight" make
    // 42. Model 050 is not counted, as its tag has a capital letter. Queued rows are added because
    // only the first chunk is rendered.
    EXPECT_EQ(list->items().size() + tab->queued_rows(), 42u);
    EXPECT_EQ(list->items()[0].text, "Model 002");
    EXPECT_EQ(list->items()[0].chips, (std::vector<std::string>{"fantasy", "elf"}));
    EXPECT_EQ(list->items()[1].text, "Model 007");

    tab->set_community_avatars({upload("sha-c", "Knight", "approved"), upload("sha-d", "Bot", "approved"),
                                upload("sha-e", "Plain", "approved")});
    open("Community");
    // The search text is carried over from Catalog. "Bot" is found through the tag under its
    // digest, "Plain" has no tags and is left out.
    EXPECT_EQ(row_texts(*list), (std::vector<std::string>{"Knight", "Bot"}));
    type_into(*search, "robot");
    // "robot" is stored only under Bot's URL, and that entry is not consulted once the digest has
    // matched.
    EXPECT_EQ(row_texts(*list), std::vector<std::string>{"no matches"});
}

TEST_F(AvatarListsTest, UploadsShowTheirStatusAndOnlyApprovedOnesCanBeWorn) {
    const std::string reason(100, 'r');
    AvatarUpload rejected = upload("sha-r", "Bad", "rejected");
    rejected.reject_reason = reason;
    tab->set_my_avatars({upload("sha-p", "Mine pending", "pending"),
                         upload("sha-s", "Shared one", "approved", true), rejected,
                         upload("sha-o", "", "odd")});
    open("Mine");
    // The bracketed note comes from the status, with a rejection reason cut to 48 characters. An
    // approved upload reads "[shared]" here, and the status "odd" adds no note.
    EXPECT_EQ(row_texts(*list),
              (std::vector<std::string>{"Mine pending   [checking...]", "Shared one   [shared]",
                                        "Bad   [rejected: " + reason.substr(0, 48) + "]", "?"}));
    EXPECT_TRUE(share()->effectively_disabled()) << "nothing selected";
    click_row(*list, 0);
    EXPECT_TRUE(worn.empty()) << "a pending upload cannot be worn";
    ASSERT_FALSE(share()->effectively_disabled());
    EXPECT_EQ(share()->text(), "Share selected");
    // A pending upload cannot be worn but can still be shared; the event carries its digest and
    // the wanted new state, 1.
    click(*share());
    EXPECT_EQ(raised, std::vector<std::string>{"share sha-p 1"});
    click_row(*list, 1);
    EXPECT_EQ(worn, std::vector<std::string>{"https://cdn.test/u/sha-s.vrm"});
    EXPECT_EQ(share()->text(), "Unshare selected");
    click(*share());
    // The upload was already shared, so the same button now asks for 0.
    EXPECT_EQ(raised.back(), "share sha-s 0");

    // The catalogue and history rows have no upload to share or report.
    tab->set_avatars({{"Worn", "https://cdn.test/vrm/worn.vrm"}}, {});
    open("Recent");
    click_row(*list, 0);
    EXPECT_EQ(worn.back(), "https://cdn.test/vrm/worn.vrm");
    EXPECT_FALSE(shown(*share()));
    EXPECT_FALSE(shown(*report()));
}

// The first press arms the button and the second one reports. Changing the selection or the
// sub-tab in between disarms it, so the report goes to the row the user confirmed.
TEST_F(AvatarListsTest, ReportNeedsTwoPressesOnTheSameSelection) {
    tab->set_community_avatars({upload("sha-1", "One", "approved"), upload("sha-2", "Two", "approved")});
    open("Community");
    EXPECT_TRUE(report()->effectively_disabled());
    click_row(*list, 0);
    click(*report());
    EXPECT_EQ(report()->text(), "Really report?");
    EXPECT_TRUE(raised.empty());
    click_row(*list, 1);
    EXPECT_EQ(report()->text(), "Report selected") << "another selection disarms";
    click(*report());
    EXPECT_TRUE(raised.empty()) << "one press only arms";
    click(*report());
    EXPECT_EQ(raised, std::vector<std::string>{"report sha-2"});
    // A sent report disarms the button too, so another one needs two presses again.
    EXPECT_EQ(report()->text(), "Report selected");

    // So does a change of sub-tab.
    click(*report());
    open("Mine");
    open("Community");
    EXPECT_EQ(report()->text(), "Report selected");
}

TEST_F(AvatarListsTest, TheDownloadsProgressShowsWhileOneRuns) {
    open("Catalog");
    EXPECT_FALSE(find_label(*tab, "12.0 of 20.0 MB"));
    tab->set_avatar_progress("12.0 of 20.0 MB");
    draw();
    Label* progress = find_label(*tab, "12.0 of 20.0 MB");
    ASSERT_TRUE(progress);
    EXPECT_TRUE(shown(*progress));
    tab->set_avatar_progress("");
    // Checked without drawing first: the setter itself has to hide the label.
    EXPECT_FALSE(shown(*progress));
}

// The digest wins over any URL. Without a match on it, a URL is tried as a whole and by its stem.
TEST(AvatarTagsFor, TriesTheDigestThenEachUrlAndItsStem) {
    const std::string stem(64, 'f');
    const AvatarTags tags = {{"d1", {"by digest"}}, {"https://x/a.vrm", {"by url"}}, {stem, {"by stem"}}};
    EXPECT_EQ(AvatarsTab::tags_for(tags, "d1", {"https://x/a.vrm"}), std::vector<std::string>{"by digest"});
    // "d2" has no tags of its own, so the lookup goes on to the URL.
    EXPECT_EQ(AvatarsTab::tags_for(tags, "d2", {"https://x/a.vrm"}), std::vector<std::string>{"by url"});
    // The folder differs from anything stored, so only the 64-character file name can match.
    EXPECT_EQ(AvatarsTab::tags_for(tags, "", {"", "https://x/y/" + stem + ".vrm"}),
              std::vector<std::string>{"by stem"});
    // The stem has to match as a whole; one extra character after it finds nothing, and the result
    // is an empty list.
    EXPECT_TRUE(AvatarsTab::tags_for(tags, "", {"https://x/y/" + stem + "0.vrm"}).empty()) << "65 characters";
    EXPECT_TRUE(AvatarsTab::tags_for(tags, "", {}).empty());
}

}  // namespace
}  // namespace vq
