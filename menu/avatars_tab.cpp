/*
 * Builds the avatar page of the menu: a column of settings widgets and one list widget that the
 * four avatar sub-tabs share. The setters copy incoming data into the private state and rebuild
 * the list only if the shown sub-tab draws on it. A rebuild filters the source by the search term
 * into a queue. Rows then move from the queue into the list a chunk at a time, the first at once
 * and later ones from a per-frame step as the user scrolls. User actions leave as events on the
 * menu context, and the stored avatar lists change only when a setter is called again.
 */
#include "menu/avatars_tab.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <type_traits>

#include "menu/settings_tab.h"
#include "persistence/app_settings.h"
#include "platform/core/text.h"

namespace vq {

namespace {

// Indexed by the sub-tab enum below, like the titles in the header and the sub_tabs array, so the
// order and the length of five must agree in all of them.
const Color SUB_TAB_COLORS[] = {
    {0.55f, 0.14f, 0.14f, 1.0f}, {0.62f, 0.55f, 0.13f, 1.0f}, {0.16f, 0.46f, 0.22f, 1.0f},
    {0.16f, 0.32f, 0.58f, 1.0f}, {0.4f, 0.2f, 0.54f, 1.0f},
};
enum { SETUP, RECENT, CATALOG, COMMUNITY, MINE };

// The public catalogue's name, as the hint of its list shows it.
constexpr const char* CATALOG_NAME = "Varquel";
// The search in rebuild() compares against its own lower-case literal of this name, so a change
// here has to be made there too.
constexpr const char* DEFAULT_AVATAR_NAME = "Default avatar";
// Used both for the placeholder image and for the list's icon size, so rows don't change shape
// when a thumbnail replaces the placeholder.
constexpr float ICON_PX = 56.0f;
constexpr size_t REJECT_REASON_CHARS = 48;
constexpr const char* REPORT_TEXT = "Report selected";
constexpr const char* REPORT_ARMED_TEXT = "Really report?";
constexpr const char* JELLYFIN_TIP =
    "Jellyfin download links play the original file, which is often a codec headsets can't decode\n"
    "(10-bit video, or Dolby audio that plays silent). This asks the server to convert instead.\n"
    "Turn off to play files exactly as stored.";

// Tag chips in the second column of the lists.
constexpr int TAG_FONT_SIZE = 14;
constexpr float TAG_CHIP_H = 24.0f;
constexpr float TAG_PAD_X = 8.0f;
constexpr float TAG_GAP = 6.0f;

// The function-local static makes the texture on the first call, not at program start, and rows
// without a thumbnail share that one texture.
std::shared_ptr<Texture> placeholder_icon() {
    static std::shared_ptr<Texture> icon =
        Texture::from_image(Image(int(ICON_PX), int(ICON_PX), Color(1.0f, 1.0f, 1.0f, 0.07f)), false);
    return icon;
}

ItemList::ChipLook tag_chip_look() {
    ItemList::ChipLook look;
    look.font_px = TAG_FONT_SIZE;
    look.height = TAG_CHIP_H;
    look.pad_x = TAG_PAD_X;
    look.gap = TAG_GAP;
    look.box = flat_box(Color(1.0f, 1.0f, 1.0f, 0.04f), Color(0.55f, 0.58f, 0.65f, 0.85f), 1, 6, Vec2(0));
    look.text = Color(0.78f, 0.81f, 0.88f, 1.0f);
    return look;
}

// The file name of a URL without its extension (after the last "/", before the last ".").
std::string url_stem(const std::string& url) {
    // With no slash the whole string is kept. For "a/fox.vrm?v=1.2" this leaves "fox.vrm?v=1.2",
    // the next step "fox.vrm" and the last "fox".
    std::string name = url.substr(url.find_last_of('/') == std::string::npos ? 0 : url.find_last_of('/') + 1);
    // The query and fragment go before the dot is looked for; otherwise the last dot could be the
    // one in "?v=1.2" and the extension would stay.
    const size_t cut = name.find_first_of("?#");
    if (cut != std::string::npos) name.resize(cut);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

// Whether an avatar's name or one of its tags holds the term (already lower-cased; tags as stored).
bool matches(const std::string& name, const std::vector<std::string>& tags, const std::string& term) {
    // The name is tried first, then each tag as a plain substring, so the term "ani" finds the tag
    // "anime".
    if (matches_search(name, term)) return true;
    for (const std::string& tag : tags)
        if (tag.find(term) != std::string::npos) return true;
    return false;
}

// Calls `step` on every visible frame step while `wanted` holds.
class FrameStep : public Widget {
public:
    FrameStep(std::function<bool()> wanted, std::function<void()> step)
        : _wanted(std::move(wanted)), _step(std::move(step)) {}
    WidgetKind kind() const override { return WidgetKind::NONE; }
    bool overlay() const override { return true; }
    void layout(const UiRect&) override {}
    void draw(UiFrame&) override {}
    // Never claims the pointer; the widget draws nothing and exists only for its frame callback.
    Widget* hit(Vec2, Vec2) override { return nullptr; }
    // Asked anew each time, so the stepping ends by itself once the condition fails; for the list
    // that is when the queue is empty.
    bool animating() const override { return _wanted(); }
    void advance(float) override { _step(); }

private:
    std::function<bool()> _wanted;
    std::function<void()> _step;
};

}  // namespace

// The first key found wins, even if its tag list is empty; lists of several keys are not merged.
// The result is a copy, so callers may move it into a row.
std::vector<std::string> AvatarsTab::tags_for(const AvatarTags& tags, const std::string& sha256,
                                              const std::vector<std::string>& urls) {
    if (tags.empty()) return {};
    // An empty digest is skipped rather than looked up. The Recent and Catalog lists pass one,
    // because their entries are matched by URL alone.
    if (!sha256.empty())
        if (auto it = tags.find(sha256); it != tags.end()) return it->second;
    for (const std::string& url : urls) {
        if (url.empty()) continue;
        if (auto it = tags.find(url); it != tags.end()) return it->second;
        const std::string stem = url_stem(url);
        // A SHA-256 digest is 64 characters in hex, so a file named by its digest finds the tags
        // stored under that digest. A stem such as "fox" is too short and is not tried, which
        // keeps ordinary file names from being taken for keys.
        if (stem.size() == 64)
            if (auto it = tags.find(stem); it != tags.end()) return it->second;
    }
    return {};
}

// State and widget pointers of the tab. Handlers capture its address, either as `this` or through
// a reference, so it must not move after construction; the tab holds it by unique_ptr for its
// whole life. The pointers are null until build_setup() and the constructor have run.
struct AvatarsTab::Widgets {
    // A reference, so the context has to outlive the tab.
    MenuContext& ctx;
    int current = SETUP;
    ToggleButton* sub_tabs[5] = {};
    Box* frame = nullptr;
    Label* progress = nullptr;
    Box* search_row = nullptr;
    TextField* search = nullptr;
    ScrollContainer* setup = nullptr;
    Box* list_box = nullptr;
    ItemList* list = nullptr;
    Spinner* spinner = nullptr;
    Button* upload = nullptr;
    Button* share = nullptr;
    Button* report = nullptr;
    Label* hint = nullptr;

    // Sources, each as last given.
    std::vector<AvatarChoice> history, catalog;
    std::vector<AvatarUpload> community, mine;
    AvatarTags tags;
    // Keyed by avatar URL and kept across rebuilds and sub-tab changes. Any entry, even one
    // holding a null texture, stops its URL from being asked for again.
    std::map<std::string, std::shared_ptr<Texture>> thumbs;

    // A row waiting to be rendered: a header, or an avatar (a display name, the URL it wears when
    // it has one, the upload it stands for, its tags).
    struct QueuedRow {
        bool header = false;
        std::string text;
        std::optional<std::string> url;
        std::optional<AvatarUpload> entry;
        std::vector<std::string> tags;
    };
    // What a rendered row stands for, parallel to the list's items.
    struct RenderedRow {
        // True when the row has a URL, including the empty URL of the default avatar. Header rows
        // and uploads that can't be worn yet leave it false.
        bool wearable = false;
        std::optional<AvatarUpload> entry;
    };
    // Rows that passed the search but are not in the list yet. They are taken from the front, so
    // the list keeps the order of its source.
    std::deque<QueuedRow> queue;
    std::vector<RenderedRow> rendered;
    // Row indexes in the list for each URL, so that a late thumbnail reaches its rows. The same
    // URL can stand in several rows, hence a vector. The indexes hold only until the next rebuild.
    std::map<std::string, std::vector<int>> rows_by_url;
    // The list's draw count when feed() last acted, which limits it to one chunk per draw.
    uint64_t seen_draw = 0;
    // Set by the first press of the report button; the second press sends the report.
    bool report_armed = false;

    // Setup
    TextField* name = nullptr;
    Slider* height = nullptr;
    ToggleButton* anchor = nullptr;
    Slider* fade = nullptr;
    Label* fade_label = nullptr;
    Slider* chat_time = nullptr;
    Slider* chat_size = nullptr;
    Slider* crouch = nullptr;
    Label* crouch_label = nullptr;
    Slider* arm = nullptr;
    Label* arm_label = nullptr;
    Slider* foot = nullptr;
    Label* foot_label = nullptr;
    CheckBox* mic = nullptr;
    CheckBox* nav = nullptr;
    CheckBox* jellyfin = nullptr;
    CheckBox* springs = nullptr;
    CheckBox* look_at = nullptr;
    CheckBox* mirror = nullptr;
    Slider* mirror_dist = nullptr;
    CheckBox* body = nullptr;
    CheckBox* slime = nullptr;
    Box* slime_fields = nullptr;
    TextField* slime_ip = nullptr;
    TextField* slime_in = nullptr;
    TextField* slime_out = nullptr;
    // Set by hide_slimevr() and not reset in this class. It overrides the switch when the address
    // fields would be shown.
    bool slime_hidden = false;
    CheckBox* seated = nullptr;

    // Holds the signal subscriptions, whose handlers point back into this struct, so that they
    // live no longer than it does.
    std::vector<Connection> connections;

    void choose(int tab) {
        // Must be set before rebuild() and the visibility changes, as rebuild() picks its source
        // by it.
        current = tab;
        for (int i = 0; i < 5; ++i) sub_tabs[i]->set_on(i == tab);
        disarm_report();
        frame->set_background(list_frame_style(SUB_TAB_COLORS[tab]));
        setup->set_visible(tab == SETUP);
        search_row->set_visible(tab != SETUP);
        list_box->set_visible(tab != SETUP);
        // Returns at once for SETUP, which leaves the old rows in the hidden list; choosing any
        // list sub-tab clears them first.
        rebuild();
    }

    // Called whenever the sub-tab, the rows or the selection change, so a confirmation never
    // carries over to a row other than the one it was asked for.
    void disarm_report() {
        report_armed = false;
        report->set_text(REPORT_TEXT);
    }

    // No URL means the row can't be worn, while an empty URL means the default avatar, so the two
    // must not be swapped.
    void queue_item(std::string text, std::optional<std::string> url, std::optional<AvatarUpload> entry,
                    std::vector<std::string> item_tags) {
        queue.push_back({false, std::move(text), std::move(url), std::move(entry), std::move(item_tags)});
    }
    void queue_header(std::string text) { queue.push_back({true, std::move(text), {}, {}, {}}); }

    void rebuild() {
        if (current == SETUP) return;
        // The list, `rendered` and `rows_by_url` share row indexes and must be emptied together.
        // The queue goes too, or leftovers of the previous source would be appended to the new
        // one.
        list->clear();
        rendered.clear();
        rows_by_url.clear();
        queue.clear();
        disarm_report();
        const std::string term = search_term(*search);
        switch (current) {
            case RECENT: {
                for (const AvatarChoice& a : history) {
                    // Tags are looked up before the filter because the search covers them, and are
                    // moved into the row only after the match has read them.
                    std::vector<std::string> t = tags_for(tags, {}, {a.url});
                    if (matches(a.name, t, term)) queue_item(a.name, a.url, {}, std::move(t));
                }
                // A header row stands in for an empty list. With no search term the source itself
                // had nothing to show; with one, the filter left nothing.
                if (queue.empty()) queue_header(term.empty() ? "nothing worn yet" : "no matches");
                break;
            }
            case CATALOG: {
                // The default avatar comes ahead of the catalogue and has an empty but present
                // URL, so picking it raises avatar_selected with "". It follows the search as
                // well: "fault" keeps it, "fox" drops it.
                if (term.empty() || std::string("default avatar").find(term) != std::string::npos)
                    queue_item(DEFAULT_AVATAR_NAME, std::string(), {}, {});
                for (const AvatarChoice& a : catalog) {
                    std::vector<std::string> t = tags_for(tags, {}, {a.url});
                    if (matches(a.name, t, term)) queue_item(a.name, a.url, {}, std::move(t));
                }
                break;
            }
            case COMMUNITY: {
                for (const AvatarUpload& u : community) {
                    std::vector<std::string> t = tags_for(tags, u.sha256, {u.cdn_url});
                    if (!matches(u.name, t, term)) continue;
                    // An upload without a download URL is still listed with its entry, so it can
                    // be selected and reported but not worn.
                    std::optional<std::string> url;
                    if (!u.cdn_url.empty()) url = u.cdn_url;
                    queue_item(u.name.empty() ? "?" : u.name, url, u, std::move(t));
                }
                if (queue.empty()) queue_header(term.empty() ? "nothing shared yet" : "no matches");
                break;
            }
            case MINE: {
                for (const AvatarUpload& u : mine) {
                    std::vector<std::string> t = tags_for(tags, u.sha256, {u.cdn_url});
                    if (!matches(u.name, t, term)) continue;
                    std::string text = u.name.empty() ? "?" : u.name;
                    std::optional<std::string> url;
                    // Only an approved upload can get a URL and so be worn. The other states show
                    // a note after the name, and a status not named here shows the bare name. The
                    // entry goes with the row in each case, so the share button works on it
                    // whatever its status.
                    if (u.status == "approved") {
                        if (u.shared) text += "   [shared]";
                        if (!u.cdn_url.empty()) url = u.cdn_url;
                    } else if (u.status == "pending" || u.status == "uploading") {
                        text += "   [checking...]";
                    } else if (u.status == "rejected") {
                        text += strf("   [rejected: %s]",
                                     utf8_prefix(u.reject_reason, REJECT_REASON_CHARS).c_str());
                    }
                    queue_item(std::move(text), url, u, std::move(t));
                }
                if (queue.empty())
                    queue_header(term.empty() ? "no uploads yet — try the button below" : "no matches");
                break;
            }
        }
        // The first chunk is rendered here without waiting for a draw, so the list is never blank
        // for a frame after a change. The actions are refreshed after it because they look up the
        // selected row in `rendered`.
        render_chunk();
        refresh_actions();
    }

    // Moves up to AVATAR_RENDER_CHUNK rows from the queue to the end of the list: 70 queued rows
    // arrive as 30, 30 and 10. Each pass adds exactly one item and one RenderedRow, headers
    // included, which keeps the two parallel.
    void render_chunk() {
        std::vector<ItemList::Item> items = list->items();
        std::vector<std::string> wanted;
        // Drops repeats within this chunk, while `wanted` keeps the row order. A URL that returns
        // in a later chunk is asked for again if its thumbnail hasn't come by then.
        std::set<std::string> asked;
        for (int n = 0; n < AVATAR_RENDER_CHUNK && !queue.empty(); ++n) {
            QueuedRow row = std::move(queue.front());
            queue.pop_front();
            if (row.header) {
                items.push_back(note_row(std::move(row.text)));
                rendered.push_back({});
                continue;
            }
            ItemList::Item item;
            item.text = row.text.empty() ? "?" : row.text;
            item.chips = std::move(row.tags);
            // A row without a URL is given the end iterator, so it takes the placeholder by the
            // same test as a URL with no thumbnail.
            auto thumb = row.url ? thumbs.find(*row.url) : thumbs.end();
            item.icon = thumb != thumbs.end() ? thumb->second : placeholder_icon();
            if (row.url) {
                item.value = *row.url;
                // Recorded before the push, when the size is the index this item is about to get.
                rows_by_url[*row.url].push_back(int(items.size()));
                // The empty URL of the default avatar is never asked for, as there is nothing to
                // fetch for it.
                if (!row.url->empty() && thumb == thumbs.end() && asked.insert(*row.url).second)
                    wanted.push_back(*row.url);
            }
            items.push_back(std::move(item));
            rendered.push_back({row.url.has_value(), std::move(row.entry)});
        }
        // The whole item list is replaced, so the selection is read first and put back after. Rows
        // are only appended, so the old index still names the same row.
        const int selected = list->selected();
        list->set_items(std::move(items));
        list->set_selected(selected);
        // Raised last, when the rows are in the list and in rows_by_url: a listener that answers
        // at once through set_avatar_thumb() then finds them.
        if (!wanted.empty()) ctx.events.avatar_thumbs_wanted.emit(wanted);
    }

    // After each draw of the list: one more chunk when the user is near the end, or when the list
    // does not scroll at all yet.
    void feed() {
        // Without the draw check, several steps between two draws would each add a chunk for a
        // single scroll position.
        if (queue.empty() || list->draw_count() == seen_draw) return;
        seen_draw = list->draw_count();
        // Waits while more than the margin is left below. With a maximum of 1500, a scroll of 1000
        // leaves 500 and waits; 1100 leaves 400 and renders. A maximum of 0 means the rows don't
        // fill the view yet, so chunks keep coming until they do.
        if (list->max_scroll_y() > 0 && list->max_scroll_y() - list->scroll_y() > AVATAR_SCROLL_MARGIN)
            return;
        render_chunk();
    }

    // Null when nothing is selected. The pointer leads into `rendered`, so don't keep it across a
    // rebuild or another chunk.
    const RenderedRow* selected_row() const {
        const int row = list->selected();
        return row >= 0 && row < int(rendered.size()) ? &rendered[size_t(row)] : nullptr;
    }
    const AvatarUpload* selected_entry() const {
        // Only these two lists hold uploads. A header row has no entry either, so it gives null
        // and the action buttons stay disabled.
        if (current != COMMUNITY && current != MINE) return nullptr;
        const RenderedRow* r = selected_row();
        return r && r->entry ? &*r->entry : nullptr;
    }

    // Must run after each change of sub-tab, rows or selection, as the buttons' state and the
    // share wording come from the selected entry at that moment.
    void refresh_actions() {
        upload->set_visible(current == MINE);
        share->set_visible(current == MINE);
        report->set_visible(current == COMMUNITY);
        const AvatarUpload* entry = selected_entry();
        share->set_disabled(!entry);
        report->set_disabled(!entry);
        // The label names what a press will do, which matches the negated flag that
        // share_pressed() sends.
        share->set_text(entry && entry->shared ? "Unshare selected" : "Share selected");
        switch (current) {
            case RECENT:
                hint->set_text("Avatars you've worn recently — tap to wear again.");
                break;
            case CATALOG:
                hint->set_text(strf("%s catalog (open source, pre-screened).", CATALOG_NAME));
                break;
            case COMMUNITY:
                hint->set_text("Avatars people uploaded and shared. Pick one to wear it.");
                break;
            case MINE:
                hint->set_text(
                    "Your uploads — private unless shared. New files are checked before use (usually a "
                    "couple of minutes).");
                break;
            default:
                break;
        }
    }

    void row_selected(int row) {
        disarm_report();
        refresh_actions();
        // Raised last and with a copy of the URL, because a listener may hand in new avatars,
        // which rebuilds the list and destroys the item the string came from.
        if (row >= 0 && row < int(rendered.size()) && rendered[size_t(row)].wearable)
            ctx.events.avatar_selected.emit(std::string(list->items()[size_t(row)].value));
    }

    void share_pressed() {
        if (const AvatarUpload* e = selected_entry())
            ctx.events.avatar_share_toggled.emit(std::string(e->sha256), !e->shared);
    }

    void report_pressed() {
        const AvatarUpload* e = selected_entry();
        if (!e) return;
        // The first press only arms the button and changes its text. A second press on the same
        // selection reports; picking another row in between starts over.
        if (!report_armed) {
            report_armed = true;
            report->set_text(REPORT_ARMED_TEXT);
            return;
        }
        disarm_report();
        ctx.events.avatar_reported.emit(std::string(e->sha256));
    }

    // Off reads "Anchor Eyes" and on reads "Scale Height", so the text names the mode in force. It
    // must be called after each change of the toggle.
    void restyle_anchor() {
        anchor->set_text(anchor->on() ? "Scale Height" : "Anchor Eyes");
        anchor->set_look(chip_look(anchor->on() ? Chip::RED : Chip::BLUE));
    }

    // Hides the whole row, which is the check box's parent. Seated is offered only while neither
    // kind of tracking is on.
    void refresh_seated() { seated->parent()->set_visible(!body->checked() && !slime->checked()); }

    void show_slime_fields(bool on) { slime_fields->set_visible(on && !slime_hidden); }

    // Tidies the three fields, writes the result back into them and raises the event only on a
    // difference from the settings. It doesn't store anything itself. Submitting, losing focus and
    // closing the menu all lead here, and the comparison keeps the later calls quiet once a
    // listener has stored the values.
    void commit_slime() {
        if (!ctx.settings) return;
        const AppSettings& s = *ctx.settings;
        std::string ip = trim(slime_ip->text());
        if (ip.empty()) ip = "auto";
        auto port = [](const TextField& f, int fallback) {
            int64_t v = 0;
            // Text that isn't a number, or lies outside 1 to 65535, gives way to the stored port:
            // with 9000 stored, "70000" or "abc" turns back into 9000.
            return parse_int(trim(f.text()), v) && v >= 1 && v <= 65535 ? int(v) : fallback;
        };
        const int in = port(*slime_in, s.slimevr_port), out = port(*slime_out, s.slimevr_hmd_port);
        slime_ip->set_text(ip);
        slime_in->set_text(std::to_string(in));
        slime_out->set_text(std::to_string(out));
        if (ip != s.slimevr_ip || in != s.slimevr_port || out != s.slimevr_hmd_port)
            ctx.events.slimevr_config_changed.emit(ip, in, out);
    }

    void build_setup(Box& page);
};

// Handlers made here reach widgets through `this` when they run, so some refer to ones created
// further down, such as `seated`. No switch may be toggled before this method is done.
void AvatarsTab::Widgets::build_setup(Box& page) {
    page.set_spacing(10);
    auto row_of = [&](const char* title) { return make_titled_row(page, title, 200); };
    auto slider_in = [&](Box& row, double min, double max, double step, double initial) {
        auto* s = row.make_child<Slider>();
        s->set_range(min, max, step);
        // The starting value is set before anything is connected to the slider, so building the
        // page stores nothing and raises nothing.
        s->set_value(initial);
        s->set_expand(true);
        return s;
    };
    // A label after `slider` that shows each value the slider takes, as `format` writes it.
    auto value_label = [this](Box& row, Slider& slider, const std::string& first,
                              std::function<std::string(double)> format) {
        auto* l = row.make_child<Label>(first);
        l->set_min_size(Vec2(84, 0));
        connections.push_back(
            slider.value_changed.connect([l, format](double v) { l->set_text(format(v)); }));
        return l;
    };
    auto green_button = [](Box& row, const char* text, const char* tip) {
        auto* b = row.make_child<Button>(text);
        b->set_look(chip_look(Chip::GREEN));
        b->set_tooltip(tip);
        return b;
    };
    // The address of the context's pointer, not the pointer itself, so handlers see settings that
    // are attached or replaced later. Each use has to check for null.
    AppSettings* const* settings = &ctx.settings;
    MenuEvents& ev = ctx.events;
    // An option the settings record keeps: each value is stored, then options_changed raised.
    auto stores_option = [this, settings, &ev](Slider& slider, auto AppSettings::*field) {
        connections.push_back(slider.value_changed.connect([settings, field, &ev](double v) {
            // The slider gives a double, which is cast to the type of the field. It is stored
            // before the event so that listeners read the new value from the settings.
            if (*settings) (*settings)->*field = static_cast<std::decay_t<decltype((*settings)->*field)>>(v);
            ev.options_changed.emit();
        }));
    };

    Box* r = row_of("Name:");
    name = r->make_child<TextField>();
    name->set_expand(true);
    if (ctx.hook_field) ctx.hook_field(*name);
    ctx.name_fields.push_back(name);
    // Captures the context and the field by pointer, not this struct, and is keyed by the field so
    // that each one has its own entry.
    ctx.commit_on_close[name] = [c = &ctx, field = name] { commit_display_name(*c, *field); };

    r = row_of("Height");
    height = slider_in(*r, 0.3, 4.0, 0.01, 1.6);
    attach_slider_popup(*height, [](double v) { return strf("%.2f m", v); });
    // Height is only announced here, not written to the settings, unlike the sliders that go
    // through stores_option().
    connections.push_back(
        height->value_changed.connect([&ev](double v) { ev.height_changed.emit(float(v)); }));
    anchor = r->make_child<ToggleButton>("Anchor Eyes");
    anchor->set_takes_focus(false);
    anchor->set_font_px(16);
    anchor->set_min_size(Vec2(140, 0));
    anchor->set_tooltip(
        "Anchor Eyes: eyes pinned at your headset.\nScale Height: feet grounded — Height moves your eye level"
        "\n(only in rooms that allow scaling).");
    // Sets the text and colour for the starting state; later changes come through the handler
    // below or apply_settings().
    restyle_anchor();
    connections.push_back(anchor->toggled.connect([this, &ev](bool on) {
        restyle_anchor();
        ev.anchor_feet_toggled.emit(on);
    }));
    Button* autob = green_button(*r, "Auto", "Measure from headset height");
    connections.push_back(autob->pressed.connect([&ev] { ev.height_reset_requested.emit(); }));

    r = row_of("Self-avatar fade");
    fade = slider_in(*r, 0.0, 2.0, 0.01, 1.0);
    fade_label = value_label(*r, *fade, "1.0 m", [](double v) { return strf("%.2f m", v); });
    stores_option(*fade, &AppSettings::self_fade_m);

    r = row_of("Chat bubble time");
    chat_time = slider_in(*r, 1, 30, 1, 5);
    attach_slider_popup(*chat_time, [](double v) { return strf("%d s", int(v)); });
    r->make_child<Label>("size:");
    chat_size = slider_in(*r, 18, 40, 1, 22);
    attach_slider_popup(*chat_size, [](double v) { return strf("%d", int(v)); });
    stores_option(*chat_time, &AppSettings::chat_bubble_s);
    stores_option(*chat_size, &AppSettings::chat_font_px);

    r = row_of("Crouch ratio");
    crouch = slider_in(*r, 0.25, 0.6, 0.01, 0.4);
    crouch_label = value_label(*r, *crouch, "0.40", [](double v) { return strf("%.2f", v); });
    connections.push_back(
        crouch->value_changed.connect([&ev](double v) { ev.crouch_ratio_changed.emit(float(v)); }));

    r = row_of("Arm length");
    arm = slider_in(*r, 0.25, 3.0, 0.05, 1.0);
    arm_label = value_label(*r, *arm, "×1.00", [](double v) { return strf("×%.2f", v); });
    // Stores the value like stores_option(), but raises its own event with the new length instead
    // of options_changed.
    connections.push_back(arm->value_changed.connect([settings, &ev](double v) {
        if (*settings) (*settings)->arm_length = v;
        ev.arm_length_changed.emit(float(v));
    }));

    r = row_of("Foot spacing");
    foot = slider_in(*r, 0.25, 3.0, 0.05, 1.0);
    foot_label = value_label(*r, *foot, "×1.00", [](double v) { return strf("×%.2f", v); });
    stores_option(*foot, &AppSettings::fbt_foot_spacing);
    Button* reanchor = green_button(*r, "Re-anchor", "Re-measure the tracked floor (feet re-plant)");
    connections.push_back(reanchor->pressed.connect([&ev] { ev.foot_reanchor_requested.emit(); }));

    // Switches
    auto* block = page.make_child<Box>(Axis::VERTICAL);
    block->set_spacing(4);
    auto pair_row = [&] {
        auto* row = block->make_child<Box>(Axis::HORIZONTAL);
        row->set_spacing(24);
        return row;
    };

    Box* pr = pair_row();
    mic = make_toggle_row(*pr, {.label = "Mic", .raises = &ev.mic_toggled, .checked = true});
    mic->parent()->set_disabled(true);  // until a room is joined
    nav = make_toggle_row(*pr, {.label = "Show navigation buttons", .raises = &ev.nav_buttons_toggled});
    // Stays hidden until set_nav_buttons() or set_nav_row_visible(true) brings it up.
    nav->parent()->set_visible(false);
    // Beside the Mic, in the row the hidden navigation switch leaves room in.
    springs = make_toggle_row(*pr, {.label = "Spring bones",
                                    .raises = &ev.spring_bones_toggled,
                                    .tooltip = "Hair and clothes swing as avatars move",
                                    .checked = true});
    look_at = make_toggle_row(*pr, {.label = "Eyes look at people",
                                    .raises = &ev.look_at_toggled,
                                    .tooltip = "Avatars' eyes follow whoever speaks, or you",
                                    .checked = true});
    jellyfin = make_toggle_row(*block, {.label = "Convert Jellyfin links",
                                        .raises = &ev.jellyfin_hls_toggled,
                                        .tooltip = JELLYFIN_TIP,
                                        .checked = true});

    auto* mirror_row = block->make_child<Box>(Axis::HORIZONTAL);
    mirror_row->set_cross_align(Align::CENTER);
    mirror = make_toggle_row(*mirror_row, {.label = "Mirror always on. ", .raises = &ev.mirror_toggled});
    mirror_row->make_child<Label>("Distance:");
    mirror_dist = slider_in(*mirror_row, 0.5, 4.0, 0.05, 2.6);
    stores_option(*mirror_dist, &AppSettings::mirror_dist_m);

    pr = pair_row();
    body = make_toggle_row(*pr, {.label = "Body tracking",
                                 .raises = &ev.body_tracking_toggled,
                                 .before = [this](bool) { refresh_seated(); }});
    slime = make_toggle_row(
        *pr, {.label = "SlimeVR / OSC trackers", .raises = &ev.slimevr_toggled, .before = [this](bool on) {
                  // Both updates depend on this switch: the Seated row goes away while it is on,
                  // and the address fields appear unless they were hidden for good.
                  refresh_seated();
                  show_slime_fields(on);
              }});

    slime_fields = block->make_child<Box>(Axis::HORIZONTAL);
    slime_fields->set_cross_align(Align::CENTER);
    slime_fields->set_font_px(16);
    slime_fields->set_visible(false);
    // Makes one labelled field and ties it to commit_slime() in three ways. Each commit reads all
    // three fields, so leaving the address field also checks the ports.
    auto slime_field = [&](const char* label, const char* placeholder) {
        slime_fields->make_child<Label>(label);
        auto* f = slime_fields->make_child<TextField>();
        f->set_placeholder(placeholder);
        if (ctx.hook_field) ctx.hook_field(*f);
        ctx.commit_on_close[f] = [this] { commit_slime(); };
        connections.push_back(f->text_submitted.connect([this](const std::string&) { commit_slime(); }));
        connections.push_back(f->focus_changed.connect([this](bool focus) {
            // Gaining focus must not commit, or the text would be rewritten just as the user
            // starts to edit it.
            if (!focus) commit_slime();
        }));
        return f;
    };
    slime_ip = slime_field("Server IP", "auto");
    slime_ip->set_min_size(Vec2(170, 0));
    slime_ip->set_expand(true);
    slime_in = slime_field("Ports: in", "9000");
    slime_in->set_fixed_size(Vec2(76, 0));
    slime_out = slime_field("out", "9001");
    slime_out->set_fixed_size(Vec2(76, 0));

    seated = make_toggle_row(*block, {.label = "Seated", .raises = &ev.seated_toggled});
}

// The widgets are built from top to bottom, the setup page before the list, and the first sub-tab
// is chosen only at the end. Handlers capture `p`, which refers to the heap object and so stays
// valid when the constructor returns.
AvatarsTab::AvatarsTab(MenuContext& ctx)
    : Box(Axis::VERTICAL, "Avatars"), _p(std::make_unique<Widgets>(Widgets{ctx})) {
    Widgets& p = *_p;
    set_spacing(8);

    auto* tabs_row = make_child<Box>(Axis::HORIZONTAL);
    tabs_row->set_spacing(6);
    for (int i = 0; i < 5; ++i) {
        auto* b = tabs_row->make_child<ToggleButton>(SUB_TAB_TITLES[i]);
        // Equal shares of the row, whatever the titles' lengths.
        b->set_fixed_size(Vec2(1, 0));
        b->set_expand(true);
        b->set_takes_focus(false);
        b->set_look(sub_tab_look(SUB_TAB_COLORS[i]));
        p.sub_tabs[i] = b;
        p.connections.push_back(b->toggled.connect([&p, i](bool on) {
            // Pressing the shown tab's button turns it off, which is undone in the other branch;
            // the rows and the scroll position are left alone.
            if (on)
                p.choose(i);
            else
                p.sub_tabs[i]->set_on(true);  // exactly one stays selected
        }));
    }

    p.frame = make_child<Box>(Axis::VERTICAL);
    p.frame->set_expand(true);
    p.progress = p.frame->make_child<Label>();
    p.progress->set_font_px(16);
    p.progress->set_visible(false);
    p.search_row = p.frame->make_child<Box>(Axis::HORIZONTAL);
    // The field is shared by the four lists, so its text stays when the user moves between them
    // and filters the next one too.
    p.search = make_search_field(ctx, *p.search_row, [&p] { p.rebuild(); });

    p.setup = p.frame->make_child<ScrollContainer>();
    p.setup->set_expand(true);
    p.build_setup(*p.setup->make_child<Box>(Axis::VERTICAL));

    p.list_box = p.frame->make_child<Box>(Axis::VERTICAL);
    p.list_box->set_expand(true);
    p.list = p.list_box->make_child<ItemList>();
    p.list->set_expand(true);
    p.list->set_icon_px(ICON_PX);
    p.list->set_detail_px(210);
    p.list->set_scroll_bar_px(48);
    p.list->set_chip_look(tag_chip_look());
    p.spinner = attach_spinner(*p.list);
    // Ties list feeding to frames: it runs while rows are queued and falls idle when the last one
    // is rendered.
    p.list_box->make_child<FrameStep>([&p] { return !p.queue.empty(); }, [&p] { p.feed(); });
    p.connections.push_back(p.list->item_selected.connect([&p](int row) { p.row_selected(row); }));
    auto* actions = p.list_box->make_child<Box>(Axis::HORIZONTAL);
    actions->set_spacing(8);
    p.upload = actions->make_child<Button>("Upload a VRM file...");
    p.upload->set_expand(true);
    p.share = actions->make_child<Button>("Share selected");
    p.report = actions->make_child<Button>(REPORT_TEXT);
    p.report->set_expand(true);
    p.connections.push_back(
        p.upload->pressed.connect([&p] { p.ctx.events.avatar_upload_pick_requested.emit(); }));
    p.connections.push_back(p.share->pressed.connect([&p] { p.share_pressed(); }));
    p.connections.push_back(p.report->pressed.connect([&p] { p.report_pressed(); }));
    p.hint = p.list_box->make_child<Label>();
    p.hint->set_font_px(16);
    p.hint->set_wrap(true);

    // Has to come last, as it touches the frame, the search row, the list box and the report
    // button, which must all exist.
    p.choose(SETUP);
}

AvatarsTab::~AvatarsTab() = default;

// Copies the stored values into the widgets. Switches such as the mic, body tracking, trackers,
// navigation and Jellyfin are not covered here and arrive through their own setters.
void AvatarsTab::apply_settings(const AppSettings& s) {
    Widgets& p = *_p;
    p.name->set_text(s.display_name);
    p.fade->set_value(s.self_fade_m);
    p.fade_label->set_text(strf("%.1f m", s.self_fade_m));
    p.foot->set_value(s.fbt_foot_spacing);
    p.foot_label->set_text(strf("×%.2f", s.fbt_foot_spacing));
    p.arm->set_value(s.arm_length);
    p.arm_label->set_text(strf("×%.2f", s.arm_length));
    p.chat_time->set_value(s.chat_bubble_s);
    p.chat_size->set_value(s.chat_font_px);
    p.mirror_dist->set_value(s.mirror_dist_m);
    p.slime_ip->set_text(s.slimevr_ip);
    p.slime_in->set_text(std::to_string(s.slimevr_port));
    p.slime_out->set_text(std::to_string(s.slimevr_hmd_port));
    p.anchor->set_on(s.anchor_feet);
    // Called directly so that text and colour fit the stored mode without relying on set_on() to
    // raise the toggle's signal.
    p.restyle_anchor();
    p.springs->set_checked(s.avatar_spring_bones);
    p.look_at->set_checked(s.avatar_look_at);
    // Zero or less counts as no stored height and leaves the slider where it is.
    if (s.avatar_height_m > 0) p.height->set_value(s.avatar_height_m);
}

void AvatarsTab::set_height(float height_m) {
    _p->height->set_value(height_m);
}

void AvatarsTab::set_mic(bool enabled) {
    _p->mic->set_checked(enabled);
}

void AvatarsTab::set_mic_enabled(bool enabled) {
    // Disables the whole row, label included, and leaves the check mark as it was.
    _p->mic->parent()->set_disabled(!enabled);
}

void AvatarsTab::set_body_tracking(bool on) {
    _p->body->set_checked(on);
    // The Seated row depends on this switch, so it is brought up to date here as well as in the
    // switch's own handler.
    _p->refresh_seated();
}

void AvatarsTab::set_slimevr(bool on) {
    _p->slime->set_checked(on);
    _p->show_slime_fields(on);
    _p->refresh_seated();
}

// Takes the tracker option off the page for good. The flag is needed beside the hidden widgets,
// since a later set_slimevr(true) would otherwise bring the address fields back.
void AvatarsTab::hide_slimevr() {
    _p->slime_hidden = true;
    _p->slime->parent()->set_visible(false);
    _p->slime_fields->set_visible(false);
}

void AvatarsTab::set_nav_buttons(bool on) {
    _p->nav->set_checked(on);
    // Giving the switch a state also reveals its row, so to keep it hidden call
    // set_nav_row_visible(false) afterwards.
    _p->nav->parent()->set_visible(true);
}

void AvatarsTab::set_nav_row_visible(bool shown) {
    _p->nav->parent()->set_visible(shown);
}

void AvatarsTab::set_jellyfin_hls(bool on) {
    _p->jellyfin->set_checked(on);
}

void AvatarsTab::set_avatars(const std::vector<AvatarChoice>& history,
                             const std::vector<AvatarChoice>& catalog) {
    Widgets& p = *_p;
    p.history = history;
    p.catalog = catalog;
    // A rebuild starts again from the first chunk, so it is skipped when another sub-tab is shown;
    // choose() rebuilds from the stored copies later.
    if (p.current == RECENT || p.current == CATALOG) p.rebuild();
}

void AvatarsTab::set_community_avatars(const std::vector<AvatarUpload>& entries) {
    Widgets& p = *_p;
    p.community = entries;
    if (p.current == COMMUNITY) p.rebuild();
}

void AvatarsTab::set_my_avatars(const std::vector<AvatarUpload>& entries) {
    Widgets& p = *_p;
    p.mine = entries;
    if (p.current == MINE) p.rebuild();
}

void AvatarsTab::set_avatar_tags(const AvatarTags& tags) {
    Widgets& p = *_p;
    p.tags = tags;
    // Tags feed both the chips and the search in all four lists, so whichever is shown has to be
    // rebuilt.
    if (p.current != SETUP) p.rebuild();
}

void AvatarsTab::set_catalog_loading(bool loading) {
    _p->spinner->spin(loading);
}

void AvatarsTab::set_avatar_thumb(const std::string& avatar_url, std::shared_ptr<Texture> texture) {
    Widgets& p = *_p;
    // Stored even if no row shows the URL now: rows still in the queue, or in another sub-tab,
    // pick it up when they are rendered.
    p.thumbs[avatar_url] = texture;
    auto rows = p.rows_by_url.find(avatar_url);
    if (rows == p.rows_by_url.end()) return;
    // Changes only the icons, which avoids a rebuild and keeps the scroll position and the
    // selection.
    for (int row : rows->second) p.list->set_item_icon(row, texture);
}

void AvatarsTab::set_avatar_progress(const std::string& text) {
    // The label sits in the frame above the search row and choose() doesn't touch it, so progress
    // shows on the settings page as well as on the lists.
    _p->progress->set_text(text);
    _p->progress->set_visible(!text.empty());
}

std::string AvatarsTab::sub_tab() const {
    return SUB_TAB_TITLES[_p->current];
}

size_t AvatarsTab::queued_rows() const {
    // Reaches zero once the list holds each row that passed the search. It doesn't count rows
    // already rendered.
    return _p->queue.size();
}

}  // namespace vq
