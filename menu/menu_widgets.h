// What every tab of the main menu shares: the button looks (chips, toggle chips, sub-tab buttons),
// the framed list and pop-up box styles, and the composite widgets (search fields, toggle rows,
// slider pop-ups, list spinners). A tab gets the menu's MenuContext: the settings record, the
// events, the status line and the hook that puts a text field on the menu's one on-screen
// keyboard. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "menu/menu_events.h"
#include "platform/ui/widgets.h"

namespace vq {

class AppSettings;

enum class Chip { RED, GREEN, GREY, BLUE };

ButtonLook chip_look(Chip chip);
// The green chip when `active`, else the theme's own look.
void chip_if(Button& button, bool active);
// A toggle button in a hue: dim when off, lighter when on.
ButtonLook toggle_chip_look(Color hue);
// A toggle button of a group (filters, sub-tabs) in its colour.
ButtonLook sub_tab_look(Color color);
// A box of one colour with a border, rounded corners and a margin inside.
BoxStyle flat_box(Color bg, Color border, float border_px, float radius, Vec2 margin);
// The frame around a sub-tab's list, bordered in the active colour.
BoxStyle list_frame_style(Color active);
// The modal's and the upload dialog's box.
BoxStyle popup_box_style();

Color lightened(Color c, float amount);
Color darkened(Color c, float amount);

// Hues of the toggle chips.
inline const Color HUE_GREEN{0.2f, 0.62f, 0.24f, 1.0f};
inline const Color HUE_YELLOW{0.85f, 0.72f, 0.15f, 1.0f};
inline const Color HUE_RED{0.75f, 0.22f, 0.2f, 1.0f};

struct MenuContext {
    MenuEvents& events;
    AppSettings* settings = nullptr;  // set by the menu's apply_settings; controls write into it
    std::function<void(const std::string&)> set_status;
    // Hooks a text field to the menu's on-screen keyboard.
    std::function<void(TextField&)> hook_field;
    // Search fields and the list each rebuilds; the menu rebuilds it when the keyboard changes it.
    std::map<TextField*, std::function<void()>> searches;
    // Fields committed when the keyboard closes on them (display names, SlimeVR address).
    std::map<TextField*, std::function<void()>> commit_on_close;
    // The display-name fields; set_display_name writes the name into all but `from`, stores it in
    // the settings and raises identity_changed.
    std::vector<TextField*> name_fields;
    std::function<void(const std::string& name, TextField* from)> set_display_name;
};

// A search field filling `row` (placeholder "search", hooked to the keyboard) and its clear button
// "×", shown only while the field holds text; every change (and clearing) runs `rebuild`.
TextField* make_search_field(MenuContext& ctx, Box& row, std::function<void()> rebuild);
// The clear button beside a search field shows while the field holds text.
void refresh_search_clear(TextField& field);

// A search field's text as a term: trimmed and lower-cased. Whether `name` holds `term` (any name
// holds the empty term), without regard to case.
std::string search_term(const TextField& field);
bool matches_search(const std::string& name, const std::string& term);

// Marks a control whose feature does not exist yet: disabled, its tooltip saying so ("Not
// available yet: <feature> comes in a later version."). The feature, when it lands, makes it
// available with control.set_unavailable({}).
void set_not_yet_available(Widget& control, const char* feature);

// A list row that only informs (an empty list's note, a heading): grey and not selectable.
ItemList::Item note_row(std::string text);
// "name   [tag, tag]", or the name alone when there are no tags.
std::string tagged_name(const std::string& name, const std::vector<std::string>& tags);

// A row of a page, its items centred across, opened by `title` in a label at least `title_px`
// wide, so that the rows of a page line up.
Box* make_titled_row(Box& parent, const std::string& title, float title_px);

// One switch of a tab, as a row of its table: the label, the event a flip raises (after `before`,
// which stores what the event's listeners read), the tooltip over the whole row, the first state.
struct ToggleRow {
    const char* label;
    Signal<bool>* raises = nullptr;
    const char* tooltip = nullptr;
    std::function<void(bool)> before = {};
    bool checked = false;
};

// A check button followed by its label, 8 px apart; a click on the label flips the check button
// (unless it is disabled) and raises its toggle as a direct click would. Returns the check box.
CheckBox* make_toggle_row(Box& parent, const ToggleRow& row);

// A small label over the slider's handle showing `format(value)` on every change by the user,
// hidden 1.0 s after the last change (driven by the canvas's advance).
void attach_slider_popup(Slider& slider, std::function<std::string(double)> format);

// Room names the control plane takes: at most this many characters.
inline constexpr size_t ROOM_NAME_MAX_CHARS = 64;
inline constexpr const char* ROOM_NAME_TOO_LONG = "room names can be at most 64 characters";

// Keeps `connection` alive as long as `owner` (a signal handler that belongs with a control).
void keep_connection(Widget& owner, Connection connection);

// A spinner centred over `over` (a list), hidden and idle.
Spinner* attach_spinner(Widget& over, float px = 48.0f);

}  // namespace vq
