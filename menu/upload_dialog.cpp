/*
 * Builds the avatar upload dialog's controls, refills them whenever a picked file is shown, and
 * turns a press on "Upload" into an avatar_upload_requested event. The constructor has to run
 * first, because showing and submitting both go through the widget pointers it sets. The path
 * handed to show() is stored unchanged and goes out with the event, while the file label and the
 * name field only carry text derived from it. No file is opened or read here.
 */
#include "menu/upload_dialog.h"

#include <algorithm>

#include "platform/core/text.h"
#include "platform/ui/ui_canvas.h"

namespace vq {

namespace {

constexpr float BOX_MIN_W = 620.0f;
constexpr float MARGIN = 24.0f;
constexpr int FILE_FONT_PX = 16;
constexpr const char* CONTENT_PREFIX = "content://";
constexpr const char* WARNING =
    "New avatars are checked before they can be used — usually a couple of minutes. Also: anyone who "
    "shares a room with you can copy your avatar file (shared or not) — don't upload a model you need "
    "to keep control of.";

bool is_content_ref(const std::string& path) {
    return path.rfind(CONTENT_PREFIX, 0) == 0;
}

std::string file_name(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

size_t utf8_length(std::string_view s) {
    // UTF-8 continuation bytes look like 10xxxxxx, so counting all the others counts code points:
    // "é" is C3 A9, only C3 counts, and the result is 1.
    return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

// The text cut (with an ellipsis) to fit `px` at the font size.
std::string fitted(const std::string& text, int font_px, float px) {
    if (UiCanvas::text_size(font_px, text).x <= px) return text;
    // The count drops before each cut, so the first try already lacks one character; every try is
    // measured with its ellipsis, and the ellipsis alone is the last resort.
    size_t n = utf8_length(text);
    while (n > 0) {
        std::string cut = utf8_prefix(text, --n) + "…";
        if (UiCanvas::text_size(font_px, cut).x <= px) return cut;
    }
    return "…";
}

}  // namespace

std::string UploadDialog::proposed_name(const std::string& path) {
    if (is_content_ref(path)) return {};
    std::string name = file_name(path);
    const size_t dot = name.rfind('.');
    // Only the last extension goes, and a leading dot is kept: "my_fox.v2.vrm" ends up as "my
    // fox.v2", while ".vrm" stays as it is.
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    std::replace(name.begin(), name.end(), '_', ' ');
    return trim(name);
}

UploadDialog::UploadDialog(MenuContext& ctx, Widget& layer, Box& box) : _ctx(ctx), _layer(layer) {
    BoxStyle style = popup_box_style();
    style.margin = Vec2(MARGIN - style.border_px);
    box.set_background(style);
    box.set_spacing(14);
    box.set_min_size(Vec2(BOX_MIN_W, 0.0f));
    // 620 less 24 on both sides leaves 572 px, the width at which the warning wraps.
    const float inner_w = BOX_MIN_W - 2.0f * MARGIN;

    auto* title = box.make_child<Label>("Upload avatar");
    title->set_font_px(28);
    _file = box.make_child<Label>();
    _file->set_font_px(FILE_FONT_PX);

    Box* row = make_titled_row(box, "Name", 0);
    _name = row->make_child<TextField>();
    _name->set_expand(true);
    _name->set_max_length(NAME_MAX_CHARS);
    if (ctx.hook_field) ctx.hook_field(*_name);

    _share = box.make_child<CheckBox>("Share with everyone (shows in Community)");
    _switch = box.make_child<CheckBox>("Switch to it when it's ready");

    auto* warning = box.make_child<Label>(WARNING);
    warning->set_font_px(16);
    warning->set_color(Color(1.0f, 0.85f, 0.6f, 1.0f));
    warning->set_wrap(true);
    warning->set_fixed_size(Vec2(inner_w, 0.0f));

    auto* buttons = box.make_child<Box>(Box::Axis::HORIZONTAL);
    buttons->set_spacing(24);
    buttons->set_align(Align::CENTER);
    auto* upload = buttons->make_child<Button>("Upload");
    auto* cancel = buttons->make_child<Button>("Cancel");
    for (Button* b : {upload, cancel}) {
        b->set_fixed_size(Vec2(160.0f, 60.0f));
        b->set_font_px(26);
    }
    keep_connection(*upload, upload->pressed.connect([this] { _upload(); }));
    keep_connection(*cancel, cancel->pressed.connect([this] { _layer.set_visible(false); }));
}

void UploadDialog::show(const std::string& path) {
    _path = path;
    const bool content = is_content_ref(path);
    _file->set_text(fitted(content ? std::string("picked file") : file_name(path), FILE_FONT_PX,
                           BOX_MIN_W - 2.0f * MARGIN));
    // The cap matches the field's own maximum length. A content reference proposes nothing, so it
    // falls through to DEFAULT_NAME.
    const std::string name = utf8_prefix(proposed_name(path), NAME_MAX_CHARS);
    _name->set_text(name.empty() ? DEFAULT_NAME : name);
    // Both boxes are reset on every opening, so a choice made for an earlier file does not carry
    // over.
    _share->set_checked(false);
    _switch->set_checked(true);
    _layer.set_visible(true);
}

void UploadDialog::_upload() {
    _layer.set_visible(false);
    // Typing might have left the keyboard on the name field; the dialog is done with it.
    if (UiCanvas* c = _name->canvas(); c && c->focused() == _name) c->release_focus();
    // Trimming comes before the empty test, so a name of spaces alone also becomes DEFAULT_NAME.
    std::string name = trim(_name->text());
    if (name.empty()) name = DEFAULT_NAME;
    _ctx.events.avatar_upload_requested.emit(_path, name, _share->checked(), _switch->checked());
}

}  // namespace vq
